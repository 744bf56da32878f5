// SHA-256, for the CodeSha256 Lambda reports of a package; the digest itself is nettle's.
#pragma once

#include <nettle/sha2.h>

#include <array>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "local/core/error.hpp"

namespace local::core {

class Sha256 {
 public:
  Sha256() noexcept;
  // Takes more of the message; any cut of it gives the same digest.
  void Update(std::string_view bytes) noexcept;
  // The digest of all that was taken; the object is spent afterwards.
  [[nodiscard]] std::array<std::uint8_t, 32> Final() noexcept;

 private:
  sha256_ctx ctx_;
};

// The digest of `bytes` in Base64, as CodeSha256 is written.
[[nodiscard]] std::string Sha256Base64(std::string_view bytes);

struct FileDigest {
  std::string sha256_base64;
  std::uint64_t size = 0;
};
// The same of a file, read a piece at a time; kSystem when it cannot be read.
[[nodiscard]] std::expected<FileDigest, Error> Sha256OfFile(const std::string& path);

}  // namespace local::core
