// The few file operations the service's data needs, each with its error as a value.
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "local/error.hpp"

namespace local {

// The whole file; kSystem when it cannot be read.
[[nodiscard]] std::expected<std::string, Error> ReadFile(const std::string& path);

// Every byte to `fd`, retrying EINTR and short writes; false on a fault (errno says which).
[[nodiscard]] bool WriteAll(int fd, std::string_view data);

// Writes `data` to `path` so that a crash leaves either the old file or the whole new one:
// a temporary file, flushed, renamed over it, and the folder flushed.
[[nodiscard]] std::expected<void, Error> WriteDurably(const std::string& path, std::string_view data);

// Flushes the folder that holds `path`, so a rename or an unlink in it lasts.
void SyncFolderOf(const std::string& path);

}  // namespace local
