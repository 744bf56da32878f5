#include "local/config/package.hpp"

#include "local/core/files.hpp"
#include "local/core/limits.hpp"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string_view>
#include <vector>

namespace local::config {
namespace {

namespace fs = std::filesystem;

struct ReaderDeleter {
  void operator()(archive* a) const { archive_read_free(a); }
};
// Freeing the disk writer also closes it, and libarchive sets some folder attributes only then, so
// the Writer must be gone before the tree is used.
struct WriterDeleter {
  void operator()(archive* a) const { archive_write_free(a); }
};
using Reader = std::unique_ptr<archive, ReaderDeleter>;
using Writer = std::unique_ptr<archive, WriterDeleter>;

// Where the entry lands in the task root; a message when that would be outside it.
std::expected<fs::path, std::string> Target(const fs::path& root, const std::string& name) {
  // Normalising first folds inner steps, so only a name that really climbs still begins with "..":
  // "a/../b" becomes "b" and passes, "a/../../b" becomes "../b" and is refused. The test is on a
  // whole component, so "..b" passes.
  const fs::path relative = fs::path(name).lexically_normal();
  if (name.empty() || relative.is_absolute() || name.find('\\') != std::string::npos ||
      (!relative.empty() && *relative.begin() == "..")) {
    return std::unexpected("entry \"" + name + "\" points outside the package");
  }
  // Joining an absolute path would drop root altogether, which is why those are refused above.
  return root / relative;
}

// Whether `name`, below `root`, stays below it when it is looked up as the kernel would:
// each link on the way replaced by what it names, relative to the folder that holds it,
// and ".." taking back the component before it. A component that is not there is taken as
// a plain name, so a link is judged by what it says whether or not its target exists.
bool StaysInside(const fs::path& root, const fs::path& name) {
  std::vector<std::string> at;  // the components below the root reached so far
  std::vector<std::string> todo;  // those still to walk, the next one last
  for (const fs::path& part : name) todo.insert(todo.begin(), part.string());
  // As the kernel stops a chain of links (ELOOP).
  constexpr int kMostLinks = 40;
  int links = 0;
  while (!todo.empty()) {
    const std::string part = std::move(todo.back());
    todo.pop_back();
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      if (at.empty()) return false;
      at.pop_back();
      continue;
    }
    at.push_back(part);
    fs::path here = root;
    for (const std::string& a : at) here /= a;
    struct stat st {};
    if (lstat(here.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) continue;
    std::error_code ec;
    const fs::path to = fs::read_symlink(here, ec);
    if (ec || to.is_absolute() || ++links > kMostLinks) return false;
    at.pop_back();
    // What the link names is walked next, its first component first.
    const std::vector<fs::path> steps(to.begin(), to.end());
    for (auto step = steps.rbegin(); step != steps.rend(); ++step) todo.push_back(step->string());
  }
  return true;
}

// Every link names only what lies inside the task root, once every link on the way is
// followed; checked when all entries are in place.
std::expected<void, std::string> CheckLinks(const fs::path& root, const std::vector<std::string>& links) {
  for (const std::string& name : links) {
    if (!StaysInside(root, name)) return std::unexpected("link \"" + name + "\" points outside the package");
  }
  return {};
}

std::expected<void, std::string> CheckBootstrap(const fs::path& root) {
  struct stat st {};
  // stat, not lstat, so that a link is judged by the file it leads to.
  if (stat((root / "bootstrap").c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
    return std::unexpected(std::string("no bootstrap at its top"));
  }
  // One execute bit is enough: 0744 & 0111 leaves 0100 and passes, 0644 & 0111 leaves 0.
  if ((st.st_mode & 0111) == 0) {
    char m[8];
    std::snprintf(m, sizeof m, "%04o", static_cast<unsigned>(st.st_mode & 07777));
    return std::unexpected("bootstrap is not executable (mode " + std::string(m) + ")");
  }
  return {};
}

// Copies the entry's data, counting it against what is left of the package's bound.
std::expected<void, std::string> CopyData(archive* in, archive* out, std::uint64_t& unzipped) {
  for (;;) {
    const void* block = nullptr;
    std::size_t size = 0;
    la_int64_t offset = 0;
    const int rc = archive_read_data_block(in, &block, &size, &offset);
    if (rc == ARCHIVE_EOF) return {};
    if (rc != ARCHIVE_OK) return std::unexpected(std::string(archive_error_string(in)));
    // The count is shared by all entries and raised before the write, so a block that would pass
    // the bound never reaches the disk, whatever size its header declared.
    unzipped += size;
    if (unzipped > core::kUnzippedMax)
      return std::unexpected(std::string("unzipped size must be smaller than 262144000 bytes"));
    if (archive_write_data_block(out, block, size, offset) != ARCHIVE_OK) {
      return std::unexpected(std::string(archive_error_string(out)));
    }
  }
}

std::expected<void, std::string> Extract(const std::string& path, const fs::path& root) {
  Reader in(archive_read_new());
  // The central directory decides, as for Lambda: what local headers claim does not.
  archive_read_support_format_zip_seekable(in.get());
  if (archive_read_open_filename(in.get(), path.c_str(), 64 * 1024) != ARCHIVE_OK) {
    return std::unexpected(std::string(archive_error_string(in.get())));
  }
  Writer out(archive_write_disk_new());
  // Nothing is written through a link or above the root; names were checked by Target and
  // are written as absolute paths below the root.
  archive_write_disk_set_options(
      out.get(), ARCHIVE_EXTRACT_PERM | ARCHIVE_EXTRACT_SECURE_SYMLINKS | ARCHIVE_EXTRACT_SECURE_NODOTDOT);
  std::uint64_t unzipped = 0;
  std::vector<std::string> links;
  for (;;) {
    archive_entry* entry = nullptr;
    const int rc = archive_read_next_header(in.get(), &entry);
    if (rc == ARCHIVE_EOF) break;
    // A warning is a package that contradicts itself, such as sizes that disagree between
    // the central directory and an entry: refused, as Lambda refuses it.
    if (rc != ARCHIVE_OK) return std::unexpected(std::string(archive_error_string(in.get())));
    const std::string name = archive_entry_pathname(entry) != nullptr ? archive_entry_pathname(entry) : "";
    const auto target = Target(root, name);
    if (!target) return std::unexpected(target.error());
    if (archive_entry_size_is_set(entry) != 0 && archive_entry_size(entry) > 0 &&
        unzipped + static_cast<std::uint64_t>(archive_entry_size(entry)) > core::kUnzippedMax) {
      return std::unexpected(std::string("unzipped size must be smaller than 262144000 bytes"));
    }
    const auto type = archive_entry_filetype(entry);
    if (type == AE_IFLNK) {
      // Judged by what it says against the folder that holds it, before anything of it is
      // written: a target that is not there yet (or never will be) escapes as well.
      const char* to = archive_entry_symlink(entry);
      const fs::path named =
          to == nullptr ? fs::path() : (fs::path(name).parent_path() / fs::path(to)).lexically_normal();
      if (to == nullptr || *to == '\0' || fs::path(to).is_absolute() || named.empty() || *named.begin() == "..") {
        return std::unexpected("link \"" + name + "\" points outside the package");
      }
      links.push_back(name);
    } else if (type != AE_IFREG && type != AE_IFDIR) {
      return std::unexpected("entry \"" + name + "\" is neither a file, a folder nor a link");
    }
    // Entries without Unix modes get Lambda's defaults; setuid, setgid and sticky bits are
    // dropped, so nothing unpacked runs as anyone but its caller.
    archive_entry_set_perm(entry, archive_entry_perm(entry) & 0777);
    if (archive_entry_perm(entry) == 0) archive_entry_set_perm(entry, type == AE_IFDIR ? 0755 : 0644);
    archive_entry_set_pathname(entry, target->c_str());
    if (archive_write_header(out.get(), entry) != ARCHIVE_OK) {
      return std::unexpected("cannot write " + name + ": " + archive_error_string(out.get()));
    }
    if (type == AE_IFREG) {
      if (auto copied = CopyData(in.get(), out.get(), unzipped); !copied) return copied;
    }
    if (archive_write_finish_entry(out.get()) != ARCHIVE_OK) {
      return std::unexpected("cannot write " + name + ": " + archive_error_string(out.get()));
    }
  }
  return CheckLinks(root, links);
}

}  // namespace

UnpackedZip::~UnpackedZip() {
  // An empty root_ marks an object that was moved from, whose folder now belongs to another.
  if (!root_.empty()) {
    std::error_code ec;
    fs::remove_all(root_, ec);
  }
}

std::expected<UnpackedZip, core::Error> UnpackZip(const std::string& path, Bootstrap bootstrap) {
  if (std::FILE* f = std::fopen(path.c_str(), "rb")) {
    std::fclose(f);
  } else {
    return std::unexpected(core::Error{core::ErrorKind::kPackage, "cannot read " + path});
  }
  const auto bad = [&](const std::string& why) {
    return std::unexpected(core::Error{core::ErrorKind::kPackage, path + " is not a usable zip: " + why});
  };
  auto root = core::MakeRunFolder(core::TemporaryFolder(), "local-lambda-task", "");
  if (!root)
    return std::unexpected(core::Error{core::ErrorKind::kPackage, "cannot make a task root: " + root.error().message});
  // Owns the folder from here on, so each failing return below removes it; the successful return
  // moves it out and leaves this object with nothing to delete.
  UnpackedZip unpacked(*root);
  if (auto extracted = Extract(path, unpacked.root()); !extracted) return bad(extracted.error());
  if (bootstrap == Bootstrap::kRequired) {
    if (auto checked = CheckBootstrap(unpacked.root()); !checked) return bad(checked.error());
  }
  return unpacked;
}

std::string BootstrapArchitecture(const std::string& root) {
  // ELF: the magic at 0, e_machine (little-endian) at 18; 62 is EM_X86_64, 183 EM_AARCH64.
  unsigned char head[20] = {};
  const int fd = open((root + "/bootstrap").c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return "";
  const ssize_t n = read(fd, head, sizeof head);
  close(fd);
  const bool elf =
      n == static_cast<ssize_t>(sizeof head) && head[0] == 0x7f && head[1] == 'E' && head[2] == 'L' && head[3] == 'F';
  if (!elf) return "";
  const int machine = head[18] | (head[19] << 8);
  return machine == 62 ? "x86_64" : machine == 183 ? "arm64" : "machine " + std::to_string(machine);
}

std::expected<BootstrapStart, core::Error> StartBootstrap(const std::string& root, std::string_view architecture) {
  const std::string bootstrap = root + "/bootstrap";
  const std::string built = BootstrapArchitecture(root);
  if (!built.empty() && built != architecture) return BootstrapStart{{bootstrap}, built};
  if (built != "arm64") return BootstrapStart{{bootstrap}, {}};
  const char* path = std::getenv("PATH");
  for (std::string_view dirs = path != nullptr ? path : "/usr/bin:/bin"; !dirs.empty();) {
    const std::size_t colon = dirs.find(':');
    const std::string candidate = std::string(dirs.substr(0, colon)) + "/qemu-aarch64-static";
    if (access(candidate.c_str(), X_OK) == 0) return BootstrapStart{{candidate, bootstrap}, {}};
    dirs = colon == std::string_view::npos ? "" : dirs.substr(colon + 1);
  }
  return std::unexpected(core::Error{core::ErrorKind::kHost,
                                     "the function is arm64, and this machine has no qemu-aarch64-static to run "
                                     "its bootstrap (apt-get install qemu-user-static)"});
}

std::expected<std::string, core::Error> LocalPackage(const std::optional<std::string>& folder,
                                                   std::string_view key) {
  const auto refuse = [&](const std::string& why) {
    return std::unexpected(core::Error{core::ErrorKind::kUsage, why});
  };
  if (!folder) return refuse("local-lambda was started without --packages, so S3Key names no package: give ZipFile.");
  // A plain name in the folder: no path, no hidden file, no link, so a caller reads no
  // other file of this machine.
  const bool plain =
      !key.empty() && key.size() <= 255 && key.front() != '.' && std::all_of(key.begin(), key.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '-' ||
               c == '_';
      });
  if (!plain) {
    return refuse("S3Key " + std::string(key.substr(0, 64)) +
                  " is not the name of a zip in the --packages folder: letters, digits, '.', '-' and '_'.");
  }
  auto bytes = core::ReadFile(*folder + "/" + std::string(key), core::kUnzippedMax);
  if (!bytes) return refuse("S3Key " + std::string(key) + " cannot be read: " + bytes.error().message);
  return bytes;
}

}  // namespace local::config
