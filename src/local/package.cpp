/*
 * Turns a deployment zip into a fresh folder under /tmp and returns the object that owns it.
 * UnpackZip holds the whole file in memory, locates the central directory through the record at
 * its end, and walks it: ReadEntry advances a running offset, Target picks the path, Content
 * yields the verified bytes, which are then written out. The first failed check ends the walk, and
 * the folder is removed with its owner. CheckBootstrap comes last, since the archive may list its
 * files in any order.
 */
#include "local/package.hpp"

#include <sys/stat.h>
#include <zlib.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string_view>
#include <vector>

namespace local {
namespace {

namespace fs = std::filesystem;

// Little-endian fields of the zip format (APPNOTE.TXT section 4.3).
std::uint32_t U16(std::string_view s, std::size_t at) {
  // The casts keep bytes of 0x80 and above from sign-extending; bytes 34 12 give 0x1234. The range
  // is not checked here, so callers must first establish that `at + 1` lies inside `s`.
  return static_cast<std::uint32_t>(static_cast<unsigned char>(s[at]) | static_cast<unsigned char>(s[at + 1]) << 8);
}
std::uint32_t U32(std::string_view s, std::size_t at) { return U16(s, at) | U16(s, at + 2) << 16; }

std::expected<std::string, std::string> Inflate(std::string_view data, std::size_t size) {
  // The buffer is allocated once at the declared size and never grows, so a stream that yields
  // more or fewer bytes than that fails the `complete` test.
  std::string out(size, '\0');
  z_stream z{};
  // Negative window bits select raw deflate, as zip entries carry no zlib header or trailer.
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
    // With an error_code, a file system error during removal does not throw out of the destructor.
    std::error_code ec;
    fs::remove_all(root_, ec);
  }
}

namespace {

// Lambda's own bound on an unpacked package; it also keeps a forged size from asking for
// more memory than any real package needs.
constexpr std::uint64_t kUnzippedMax = 262144000;

// One central directory entry (APPNOTE.TXT section 4.3.12).
struct Entry {
  std::string name;
  std::uint32_t method, crc;
  std::size_t compressed, size, local;
  std::uint32_t made_by, mode;
};

std::expected<std::string, Error> ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::unexpected(Error{ErrorKind::kPackage, "cannot read " + path});
  std::ostringstream buf;
  buf << in.rdbuf();
  return buf.str();
}

// The end of central directory record: its signature within the last 64 KiB + 22 bytes.
std::optional<std::size_t> FindEnd(std::string_view z) {
  // Scans backwards because a comment of up to 65535 bytes may follow the 22-byte record: 22 +
  // 65535 = 65557. A file shorter than 22 bytes starts at npos and skips the loop.
  for (std::size_t i = z.size() >= 22 ? z.size() - 22 : std::string::npos;
       i != std::string::npos && z.size() - i <= 65557; --i) {
    if (U32(z, i) == 0x06054b50) return i;
    if (i == 0) break;
  }
  return std::nullopt;
}

// The entry at `at`, which moves past it; a message when it is cut short.
std::expected<Entry, std::string> ReadEntry(std::string_view z, std::size_t& at) {
  if (at + 46 > z.size() || U32(z, at) != 0x02014b50) return std::unexpected(std::string("bad central directory"));
  Entry e{};
  e.method = U16(z, at + 10);
  e.crc = U32(z, at + 16);
  e.compressed = U32(z, at + 20);
  e.size = U32(z, at + 24);
  const std::size_t name_len = U16(z, at + 28), extra_len = U16(z, at + 30), comment_len = U16(z, at + 32);
  e.made_by = U16(z, at + 4) >> 8;
  e.mode = U32(z, at + 38) >> 16;
  e.local = U32(z, at + 42);
  if (at + 46 + name_len > z.size()) return std::unexpected(std::string("bad central directory"));
  e.name = std::string(z.substr(at + 46, name_len));
  // The new offset may lie past the end of `z`; the next call's first test rejects that before it
  // reads anything.
  at += 46 + name_len + extra_len + comment_len;
  return e;
}

// The entry's bytes, checked against its sizes and checksum.
std::expected<std::string, std::string> Content(std::string_view z, const Entry& e) {
  if (e.local + 30 > z.size() || U32(z, e.local) != 0x04034b50)
    return std::unexpected("bad local header for " + e.name);
  // The name and extra lengths are read again from the local header, because its extra field may
  // differ in length from the central one. The sizes still come from the central directory.
  const std::size_t data_at = e.local + 30 + U16(z, e.local + 26) + U16(z, e.local + 28);
  if (data_at + e.compressed > z.size()) return std::unexpected("entry " + e.name + " runs past the end");
  const std::string_view data = z.substr(data_at, e.compressed);
  std::string content;
  if (e.method == 0) {
    if (e.compressed != e.size) return std::unexpected("stored entry " + e.name + " has two sizes");
    content = std::string(data);
  } else if (e.method == 8) {
    auto inflated = Inflate(data, e.size);
    if (!inflated) return std::unexpected(inflated.error() + " in " + e.name);
    content = std::move(*inflated);
  } else {
    return std::unexpected("entry " + e.name + " uses compression method " + std::to_string(e.method));
  }
  if (crc32(0, reinterpret_cast<const Bytef*>(content.data()), static_cast<uInt>(content.size())) != e.crc) {
    return std::unexpected("checksum mismatch in " + e.name);
  }
  return content;
}

// Where the entry lands in the task root; a message when that would be outside it.
std::expected<fs::path, std::string> Target(const fs::path& root, const std::string& name) {
  // Normalizing is purely textual and brings any escape to the front: "a/../b" becomes "b" and
  // passes, while "a/../../b" becomes "../b" and is refused.
  const fs::path relative = fs::path(name).lexically_normal();
  if (name.empty() || relative.is_absolute() || name.find('\\') != std::string::npos ||
      (!relative.empty() && *relative.begin() == "..")) {
    return std::unexpected("entry \"" + name + "\" points outside the package");
  }
  return root / relative;
}

std::expected<void, std::string> CheckBootstrap(const fs::path& root) {
  struct stat st {};
  if (stat((root / "bootstrap").c_str(), &st) != 0 || !S_ISREG(st.st_mode))
    return std::unexpected(std::string("no bootstrap at its top"));
  if ((st.st_mode & 0111) == 0) {
    char m[8];
    std::snprintf(m, sizeof m, "%04o", static_cast<unsigned>(st.st_mode & 07777));
    return std::unexpected("bootstrap is not executable (mode " + std::string(m) + ")");
  }
  return {};
}

}  // namespace

std::expected<UnpackedZip, Error> UnpackZip(const std::string& path) {
  const auto zip = ReadFile(path);
  if (!zip) return std::unexpected(zip.error());
  const std::string_view z = *zip;
  const auto bad = [&](const std::string& why) {
    return std::unexpected(Error{ErrorKind::kPackage, path + " is not a usable zip: " + why});
  };
  const auto eocd = FindEnd(z);
  if (!eocd) return bad("no end of central directory");
  const std::uint32_t entries = U16(z, *eocd + 10);
  std::size_t at = U32(z, *eocd + 16);

  char tmpl[] = "/tmp/local-lambda-task-XXXXXX";
  if (mkdtemp(tmpl) == nullptr) return std::unexpected(Error{ErrorKind::kPackage, "cannot make a task root in /tmp"});
  // From here on `unpacked` owns the folder, so every early return below also deletes what has
  // been extracted so far.
  UnpackedZip unpacked(tmpl);
  const fs::path root = unpacked.root();
  std::uint64_t unzipped = 0;
  for (std::uint32_t i = 0; i < entries; ++i) {
    const auto entry = ReadEntry(z, at);
    if (!entry) return bad(entry.error());
    const auto target = Target(root, entry->name);
    if (!target) return bad(target.error());
    std::error_code ec;
    // back() needs a non-empty name, which Target has already ensured.
    if (entry->name.back() == '/') {
      fs::create_directories(*target, ec);
      continue;
    }
    // The declared size is added before Content runs, so the limit is applied before Inflate
    // allocates its output.
    unzipped += entry->size;
    if (unzipped > kUnzippedMax) return bad("unzipped size must be smaller than 262144000 bytes");
    const auto content = Content(z, *entry);
    if (!content) return bad(content.error());
    fs::create_directories(target->parent_path(), ec);
    std::ofstream out(*target, std::ios::binary | std::ios::trunc);
    out.write(content->data(), static_cast<std::streamsize>(content->size()));
    // Closing flushes the buffered bytes, so a late write failure such as a full disk shows in the
    // test below.
    out.close();
    if (!out) return std::unexpected(Error{ErrorKind::kPackage, "cannot write " + target->string()});
    // Unix modes come with entries made on Unix (version made by, high byte 3).
    const mode_t perms =
        entry->made_by == 3 && (entry->mode & 0777) != 0 ? static_cast<mode_t>(entry->mode & 0777) : 0644;
    // Only the nine permission bits are applied: a Unix mode of 0100755 gives 0755, and an entry
    // without any of them gets 0644.
    chmod(target->c_str(), perms);
  }
  if (auto checked = CheckBootstrap(root); !checked) return bad(checked.error());
  return unpacked;
}

}  // namespace local
