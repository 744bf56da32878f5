/*
 * File reading, file writing and run folders over POSIX calls, with kSystem errors that name the
 * path. ReadFile builds on OpenFile; WriteDurably chains WriteFlushed on a temporary file, a
 * rename and SyncFolderOf, in that order. MakeRunFolder first calls SweepRunFolders, and the two
 * share one name format, PREFIX-PID-..., from which the sweep learns whose folder it sees.
 */
#include "local/core/files.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <vector>

namespace local::core {

std::expected<OpenedFile, Error> OpenFile(const std::string& path, Links links) {
  const auto fault = [&](const std::string& why) {
    return std::unexpected(Error{ErrorKind::kSystem, "cannot read " + path + ": " + why});
  };
  // O_NONBLOCK keeps open from waiting on a FIFO that has no writer; the fstat check then turns it
  // away as not regular.
  const int flags = O_RDONLY | O_CLOEXEC | O_NONBLOCK | (links == Links::kRefuse ? O_NOFOLLOW : 0);
  const int fd = open(path.c_str(), flags);
  if (fd < 0) return fault(errno == ELOOP ? "a symbolic link where a file of ours belongs" : std::strerror(errno));
  struct stat st {};
  // Asked of the descriptor, not the path, so the file checked is the one read even if the path is
  // replaced meanwhile.
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    close(fd);
    return fault("not a regular file");
  }
  // The caller now owns fd and has to close it, as ReadFile does.
  return OpenedFile{fd, static_cast<std::uint64_t>(st.st_size)};
}

std::expected<std::string, Error> ReadFile(const std::string& path, std::size_t limit, Links links) {
  const auto fault = [&](const std::string& why) {
    return std::unexpected(Error{ErrorKind::kSystem, "cannot read " + path + ": " + why});
  };
  const auto opened = OpenFile(path, links);
  if (!opened) return std::unexpected(opened.error());
  const int fd = opened->fd;
  // Read to the end rather than to the size it reports: files of the kernel's report none.
  std::string text;
  char chunk[65536];
  for (;;) {
    const ssize_t n = read(fd, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      const int err = errno;
      close(fd);
      return fault(std::strerror(err));
    }
    if (n == 0) break;
    // Checked before appending, so text never outgrows limit; a file of exactly limit bytes
    // passes.
    if (text.size() + static_cast<std::size_t>(n) > limit) {
      close(fd);
      return fault("larger than " + std::to_string(limit) + " bytes");
    }
    text.append(chunk, static_cast<std::size_t>(n));
  }
  close(fd);
  return text;
}

std::string TemporaryFolder() {
  const char* tmp = std::getenv("TMPDIR");
  return tmp != nullptr && *tmp != '\0' ? tmp : "/tmp";
}

bool WriteAll(int fd, std::string_view data) {
  for (std::size_t done = 0; done < data.size();) {
    // write may take only part: of 10 bytes, 4 written leave done at 4 and the next call sends the
    // other 6.
    const ssize_t n = write(fd, data.data() + done, data.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

void SyncFolderOf(const std::string& path) {
  const int fd = open(std::filesystem::path(path).parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd >= 0) {
    fsync(fd);
    close(fd);
  }
}

std::expected<void, Error> WriteFlushed(const std::string& path, std::string_view data, Links links) {
  const int flags = O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | (links == Links::kRefuse ? O_NOFOLLOW : 0);
  const int fd = open(path.c_str(), flags, 0600);
  if (fd < 0 || !WriteAll(fd, data) || fsync(fd) != 0) {
    const int err = errno;
    if (fd >= 0) close(fd);
    // Only a file this call managed to open is removed; when open failed, whatever is at the path
    // stays.
    if (fd >= 0) unlink(path.c_str());
    return std::unexpected(Error{ErrorKind::kSystem, "cannot write " + path + ": " + std::strerror(err), err});
  }
  close(fd);
  return {};
}

std::expected<void, Error> WriteDurably(const std::string& path, std::string_view data) {
  const std::string tmp = path + ".tmp";
  // The temporary file lies in the same folder, so rename can replace path in one step and a
  // reader sees the old content or the new. The flush comes first, so the new name does not reach
  // disk ahead of its data.
  if (auto written = WriteFlushed(tmp, data, Links::kFollow); !written) return written;
  if (rename(tmp.c_str(), path.c_str()) != 0) {
    const int err = errno;
    unlink(tmp.c_str());
    return std::unexpected(Error{ErrorKind::kSystem, "cannot write " + path + ": " + std::strerror(err), err});
  }
  SyncFolderOf(path);
  return {};
}

void SweepRunFolders(const std::string& parent, std::string_view prefix) {
  const std::string head = std::string(prefix) + "-";
  if (DIR* d = opendir(parent.c_str())) {
    std::vector<std::string> gone;
    while (const dirent* e = readdir(d)) {
      const std::string_view entry = e->d_name;
      if (!entry.starts_with(head)) continue;
      const std::string_view rest = entry.substr(head.size());
      // For prefix "run", the entry "run-812-ab" leaves "812-ab": digits is 3 and the pid 812. An
      // entry with no leading digit, or no '-' after the digits, is left alone.
      const std::size_t digits = rest.find_first_not_of("0123456789");
      if (digits == 0 || digits == std::string_view::npos || rest[digits] != '-') continue;
      const long pid = std::atol(std::string(rest.substr(0, digits)).c_str());
      struct stat st {};
      const std::string path = parent + "/" + std::string(entry);
      if (pid <= 0 || pid == getpid() || lstat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) ||
          st.st_uid != geteuid()) {
        continue;
      }
      // Signal 0 only tests that the process exists. EPERM would mean it does, so ESRCH alone
      // marks a folder as left behind.
      if (kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH) gone.push_back(path);
    }
    closedir(d);
    for (const std::string& path : gone) {
      std::error_code ec;
      std::filesystem::remove_all(path, ec);
    }
  }
}

std::expected<std::string, Error> MakeRunFolder(const std::string& parent, std::string_view prefix,
                                                std::string_view name) {
  SweepRunFolders(parent, prefix);
  const std::string head = std::string(prefix) + "-";
  std::string folder = parent + "/" + head + std::to_string(getpid()) + "-" +
                       (name.empty() ? std::string() : std::string(name) + "-") + "XXXXXX";
  // mkdtemp writes over the XXXXXX in place, so folder then holds the real name.
  if (mkdtemp(folder.data()) == nullptr) {
    return std::unexpected(Error{ErrorKind::kSystem, "cannot make a folder " + folder + ": " + std::strerror(errno)});
  }
  return folder;
}

}  // namespace local::core
