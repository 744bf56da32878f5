/*
 * Wraps nettle's incremental SHA-256 in a small class and builds two Base64 digests on it, one of
 * bytes in memory and one of a file. The constructor readies the context, Update feeds it any
 * number of pieces, and Final closes it. The file's form owns the descriptor OpenFile hands it,
 * and closes it on both ways out of its loop.
 */
#include "local/core/sha256.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "local/core/encoding.hpp"
#include "local/core/files.hpp"

namespace local::core {

Sha256::Sha256() noexcept { sha256_init(&ctx_); }

void Sha256::Update(std::string_view bytes) noexcept {
  sha256_update(&ctx_, bytes.size(), reinterpret_cast<const std::uint8_t*>(bytes.data()));
}

std::array<std::uint8_t, 32> Sha256::Final() noexcept {
  std::array<std::uint8_t, 32> digest{};
  static_assert(SHA256_DIGEST_SIZE == 32);
  sha256_digest(&ctx_, digest.size(), digest.data());
  return digest;
}

std::string Sha256Base64(std::string_view bytes) {
  Sha256 sha;
  sha.Update(bytes);
  const auto digest = sha.Final();
  return Base64(std::string_view(reinterpret_cast<const char*>(digest.data()), digest.size()));
}

std::expected<FileDigest, Error> Sha256OfFile(const std::string& path) {
  // A regular file only, opened without blocking: a FIFO or a device in its place is refused
  // rather than waited on or read forever.
  const auto opened = OpenFile(path, Links::kFollow);
  if (!opened) return std::unexpected(opened.error());
  const int fd = opened->fd;
  Sha256 sha;
  FileDigest out;
  std::vector<char> chunk(1 << 20);
  for (;;) {
    const ssize_t n = read(fd, chunk.data(), chunk.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // Kept before close, which may set errno itself.
      const int error = errno;
      close(fd);
      return std::unexpected(Error{ErrorKind::kSystem, "cannot read " + path + ": " + std::strerror(error)});
    }
    if (n == 0) break;
    sha.Update(std::string_view(chunk.data(), static_cast<std::size_t>(n)));
    // Counted from what was read, not taken from `opened->size`, so size and digest tell of the
    // same bytes even if the file changes meanwhile.
    out.size += static_cast<std::uint64_t>(n);
  }
  close(fd);
  const auto digest = sha.Final();
  out.sha256_base64 = Base64(std::string_view(reinterpret_cast<const char*>(digest.data()), digest.size()));
  return out;
}

}  // namespace local::core
