#include "local/package.hpp"

#include <sys/stat.h>
#include <zlib.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string_view>
#include <vector>

namespace local {
namespace {

namespace fs = std::filesystem;

// Little-endian fields of the zip format (APPNOTE.TXT section 4.3).
std::uint32_t U16(std::string_view s, std::size_t at) {
  return static_cast<std::uint32_t>(static_cast<unsigned char>(s[at]) | static_cast<unsigned char>(s[at + 1]) << 8);
}
std::uint32_t U32(std::string_view s, std::size_t at) { return U16(s, at) | U16(s, at + 2) << 16; }

std::expected<std::string, std::string> Inflate(std::string_view data, std::size_t size) {
  std::string out(size, '\0');
  z_stream z{};
  if (inflateInit2(&z, -MAX_WBITS) != Z_OK) return std::unexpected(std::string("inflate cannot start"));
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  z.avail_in = static_cast<uInt>(data.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  const int rc = inflate(&z, Z_FINISH);
  const bool complete = rc == Z_STREAM_END && z.total_out == size;
  inflateEnd(&z);
  if (!complete) return std::unexpected(std::string("corrupt deflated data"));
  return out;
}

}  // namespace

UnpackedZip::~UnpackedZip() {
  if (!root_.empty()) {
    std::error_code ec;
    fs::remove_all(root_, ec);
  }
}

std::expected<UnpackedZip, std::string> UnpackZip(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::unexpected("cannot read " + path);
  std::ostringstream buf;
  buf << in.rdbuf();
  const std::string zip = buf.str();
  const std::string_view z = zip;
  const auto bad = [&](const std::string& why) { return std::unexpected(path + " is not a usable zip: " + why); };

  // The end of central directory record: its signature within the last 64 KiB + 22 bytes.
  std::size_t eocd = std::string::npos;
  for (std::size_t i = z.size() >= 22 ? z.size() - 22 : std::string::npos; i != std::string::npos && z.size() - i <= 65557; --i) {
    if (U32(z, i) == 0x06054b50) {
      eocd = i;
      break;
    }
    if (i == 0) break;
  }
  if (eocd == std::string::npos) return bad("no end of central directory");
  const std::uint32_t entries = U16(z, eocd + 10);
  std::size_t at = U32(z, eocd + 16);
  // Lambda's own bound on an unpacked package; it also keeps a forged size from asking for
  // more memory than any real package needs.
  constexpr std::uint64_t kUnzippedMax = 262144000;
  std::uint64_t unzipped = 0;

  char tmpl[] = "/tmp/local-lambda-task-XXXXXX";
  if (mkdtemp(tmpl) == nullptr) return std::unexpected(std::string("cannot make a task root in /tmp"));
  UnpackedZip unpacked(tmpl);
  const fs::path root = unpacked.root();

  for (std::uint32_t e = 0; e < entries; ++e) {
    if (at + 46 > z.size() || U32(z, at) != 0x02014b50) return bad("bad central directory");
    const std::uint32_t method = U16(z, at + 10);
    const std::uint32_t crc = U32(z, at + 16);
    const std::size_t compressed = U32(z, at + 20), size = U32(z, at + 24);
    const std::size_t name_len = U16(z, at + 28), extra_len = U16(z, at + 30), comment_len = U16(z, at + 32);
    const std::uint32_t made_by = U16(z, at + 4) >> 8;
    const std::uint32_t mode = U32(z, at + 38) >> 16;
    const std::size_t local = U32(z, at + 42);
    if (at + 46 + name_len > z.size()) return bad("bad central directory");
    const std::string name(z.substr(at + 46, name_len));
    at += 46 + name_len + extra_len + comment_len;

    // Nothing may land outside the task root.
    const fs::path relative = fs::path(name).lexically_normal();
    if (name.empty() || relative.is_absolute() || name.find('\\') != std::string::npos ||
        (!relative.empty() && *relative.begin() == "..")) {
      return bad("entry \"" + name + "\" points outside the package");
    }
    const fs::path target = root / relative;
    std::error_code ec;
    if (name.back() == '/') {
      fs::create_directories(target, ec);
      continue;
    }
    unzipped += size;
    if (unzipped > kUnzippedMax) return bad("unzipped size must be smaller than 262144000 bytes");
    if (local + 30 > z.size() || U32(z, local) != 0x04034b50) return bad("bad local header for " + name);
    const std::size_t data_at = local + 30 + U16(z, local + 26) + U16(z, local + 28);
    if (data_at + compressed > z.size()) return bad("entry " + name + " runs past the end");
    const std::string_view data = z.substr(data_at, compressed);
    std::string content;
    if (method == 0) {
      if (compressed != size) return bad("stored entry " + name + " has two sizes");
      content = std::string(data);
    } else if (method == 8) {
      auto inflated = Inflate(data, size);
      if (!inflated) return bad(inflated.error() + " in " + name);
      content = std::move(*inflated);
    } else {
      return bad("entry " + name + " uses compression method " + std::to_string(method));
    }
    if (crc32(0, reinterpret_cast<const Bytef*>(content.data()), static_cast<uInt>(content.size())) != crc) {
      return bad("checksum mismatch in " + name);
    }
    fs::create_directories(target.parent_path(), ec);
    std::ofstream out(target, std::ios::binary | std::ios::trunc);
    out.write(content.data(), static_cast<std::streamsize>(content.size()));
    out.close();
    if (!out) return std::unexpected("cannot write " + target.string());
    // Unix modes come with entries made on Unix (version made by, high byte 3).
    const mode_t perms = made_by == 3 && (mode & 0777) != 0 ? static_cast<mode_t>(mode & 0777) : 0644;
    chmod(target.c_str(), perms);
  }
  const fs::path bootstrap = root / "bootstrap";
  struct stat st{};
  if (stat(bootstrap.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return bad("no bootstrap at its top");
  if ((st.st_mode & 0111) == 0) return bad("bootstrap is not executable (mode " + [&] {
    char m[8];
    std::snprintf(m, sizeof m, "%04o", static_cast<unsigned>(st.st_mode & 07777));
    return std::string(m);
  }() + ")");
  return unpacked;
}

}  // namespace local
