// The few file operations the service's data needs, each with its error as a value.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "local/core/error.hpp"

namespace local::core {

enum class Links : bool { kRefuse, kFollow };

// A regular file, open for reading (the descriptor is the caller's to close), and its size;
// kSystem, saying why, when it cannot be. Opened as ReadFile opens it.
struct OpenedFile {
  int fd;
  std::uint64_t size;
};
[[nodiscard]] std::expected<OpenedFile, Error> OpenFile(const std::string& path, Links links = Links::kRefuse);

// The whole of a regular file of at most `limit` bytes; kSystem, saying why, when it cannot
// be read. Opened without blocking, so a FIFO or a device in its place is refused rather
// than waited on or read forever; a symbolic link is refused too unless it is to be
// followed (a file the user named, rather than one of the service's own).
[[nodiscard]] std::expected<std::string, Error> ReadFile(const std::string& path,
                                                         std::size_t limit = std::size_t{64} << 20,
                                                         Links links = Links::kRefuse);

// Every byte to `fd`, retrying EINTR and short writes; false on a fault (errno says which).
[[nodiscard]] bool WriteAll(int fd, std::string_view data);

// Writes `data` to `path` (made, or emptied first; through a link only when `links` says so)
// and flushes it; kSystem naming `path` when it cannot be, and then nothing of it is left.
[[nodiscard]] std::expected<void, Error> WriteFlushed(const std::string& path, std::string_view data, Links links);

// Writes `data` to `path` so that a crash leaves either the old file or the whole new one:
// a temporary file, flushed, renamed over it, and the folder flushed.
[[nodiscard]] std::expected<void, Error> WriteDurably(const std::string& path, std::string_view data);

// Flushes the folder that holds `path`, so a rename or an unlink in it lasts.
void SyncFolderOf(const std::string& path);

// Where the service's folders of a run go: $TMPDIR, else /tmp.
[[nodiscard]] std::string TemporaryFolder();

// Removes the folders in `parent` named PREFIX-PID-... whose service (PID) is gone: those a
// service killed with SIGKILL could not remove itself. Only folders of this user go.
void SweepRunFolders(const std::string& parent, std::string_view prefix);

// A fresh folder in `parent` named PREFIX-PID-NAME-XXXXXX (NAME may be empty), mode 0700,
// after removing the folders of that shape whose service (PID) is gone: those a service
// killed with SIGKILL could not remove itself. Only folders of this user are swept.
[[nodiscard]] std::expected<std::string, Error> MakeRunFolder(const std::string& parent, std::string_view prefix,
                                                              std::string_view name);

}  // namespace local::core
