#include "local/async/destinations.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>

#include "json/json.hpp"
#include "local/core/arn.hpp"
#include "local/core/files.hpp"

namespace local::async {
namespace {

// The text member `name` of the object member `outer` of the object at the decoder's
// cursor; empty when there is none.
std::string MemberText(json::Decoder& d, std::string_view outer, std::string_view name) {
  std::string found;
  if (!d.Object({}, "line")) return found;
  for (std::string_view key; d.NextKey(key);) {
    if (key != outer) {
      d.Skip();
      continue;
    }
    if (!d.Object({}, "member")) continue;
    for (std::string_view k; d.NextKey(k);) {
      if (k == name && d.Peek() == json::Kind::kString) {
        d.Text(found, name);
      } else {
        d.Skip();
      }
    }
  }
  return found;
}

}  // namespace

std::string RecordedRequestId(std::string_view line, RecordKind kind) {
  auto d = json::Open(line, json::Extent::kWholeDocument);
  if (!d) return {};
  return kind == RecordKind::kInvocationRecord ? MemberText(*d, "requestContext", "requestId")
                                               : MemberText(*d, "attributes", "RequestID");
}

std::expected<Destinations, core::Error> Destinations::Open(const std::string& dir) {
  std::error_code ec;
  std::filesystem::create_directories(dir + "/destinations", ec);
  if (ec)
    return std::unexpected(
        core::Error{core::ErrorKind::kSystem, "cannot make " + dir + "/destinations: " + ec.message()});
  return Destinations(dir + "/destinations");
}

std::expected<void, core::Error> Destinations::Append(std::string_view arn, std::string_view line, std::size_t& torn) {
  torn = 0;
  auto name = core::TargetFileName(arn);
  if (!name) return std::unexpected(name.error());
  const std::string path = dir_ + "/" + *name;
  std::string whole(line);
  whole += '\n';
  std::lock_guard lock(mu_);
  // Records are the operator's: readable by the service's user only.
  const int fd = open(path.c_str(), O_RDWR | O_CREAT | O_APPEND | O_CLOEXEC | O_NOFOLLOW, 0600);
  const auto fault = [&](int err) {
    return std::unexpected(core::Error{core::ErrorKind::kSystem, "cannot write " + path + ": " + std::strerror(err)});
  };
  if (fd < 0) return fault(errno);
  struct stat st {};
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    close(fd);
    return std::unexpected(core::Error{core::ErrorKind::kSystem, "cannot write " + path + ": not a regular file"});
  }
  auto size = static_cast<off_t>(st.st_size);
  // A torn last line (no newline) is cut back to the last whole one, so this line starts
  // on a boundary and both stay readable.
  if (size > 0) {
    char last = '\n';
    if (pread(fd, &last, 1, size - 1) == 1 && last != '\n') {
      off_t keep = size - 1;
      char chunk[4096];
      for (bool found = false; keep > 0 && !found;) {
        const off_t from = std::max<off_t>(0, keep - static_cast<off_t>(sizeof chunk));
        const ssize_t n = pread(fd, chunk, static_cast<std::size_t>(keep - from), from);
        if (n <= 0) break;
        for (ssize_t i = n; i > 0; --i) {
          if (chunk[i - 1] == '\n') {
            keep = from + i;
            found = true;
            break;
          }
        }
        if (!found) keep = from;
      }
      if (ftruncate(fd, keep) == 0) {
        torn = static_cast<std::size_t>(size - keep);
        size = keep;
      }
    }
  }
  // One write of the whole line, under the lock, then flushed before the event counts as
  // done; what a failed write left is taken back.
  const bool ok = core::WriteAll(fd, whole) && fsync(fd) == 0;
  const int err = errno;
  if (!ok) (void)!ftruncate(fd, size);
  close(fd);
  if (!ok) return fault(err);
  return {};
}

bool Destinations::Holds(std::string_view arn, std::string_view id, RecordKind kind) {
  auto name = core::TargetFileName(arn);
  if (!name) return false;
  std::lock_guard lock(mu_);
  std::ifstream in(dir_ + "/" + *name, std::ios::binary);
  std::string line;
  while (std::getline(in, line)) {
    // Only whole lines count: a torn last one was never written as far as anyone knows.
    if (in.eof()) break;
    if (RecordedRequestId(line, kind) == id) return true;
  }
  return false;
}

}  // namespace local::async
