/*
 * Reads whole files and replaces them durably through POSIX calls. WriteDurably ties the helpers
 * together: WriteAll fills the temporary file, and SyncFolderOf runs only once the rename has
 * succeeded.
 */
#include "local/files.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace local {

std::expected<std::string, Error> ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::unexpected(Error{ErrorKind::kSystem, "cannot read " + path});
  std::ostringstream buf;
  buf << in.rdbuf();
  return std::move(buf).str();
}

bool WriteAll(int fd, std::string_view data) {
  for (std::size_t done = 0; done < data.size();) {
    const ssize_t n = write(fd, data.data() + done, data.size() - done);
    if (n < 0 && errno == EINTR) continue;
    // Zero bytes taken is treated as a fault too, so the loop ends instead of retrying forever.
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

std::expected<void, Error> WriteDurably(const std::string& path, std::string_view data) {
  const std::string tmp = path + ".tmp";
  const int fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  // Reads errno when called, so close below must not be allowed to change it first.
  const auto fault = [&](const std::string& what) {
    return std::unexpected(Error{ErrorKind::kSystem, "cannot write " + what + ": " + std::strerror(errno)});
  };
  if (fd < 0) return fault(tmp);
  const bool written = WriteAll(fd, data) && fsync(fd) == 0;
  const int err = errno;
  close(fd);
  errno = err;
  if (!written || rename(tmp.c_str(), path.c_str()) != 0) {
    // Built before the unlink, which could replace the errno of the write or rename that failed.
    const auto error = fault(path);
    unlink(tmp.c_str());
    return error;
  }
  SyncFolderOf(path);
  return {};
}

}  // namespace local
