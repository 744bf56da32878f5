// Deployment packages: a zip unpacked into a fresh task root, as Lambda does before it
// starts bootstrap from there.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "local/core/error.hpp"

namespace local::config {

// A task root made for one run, removed again with the object.
class UnpackedZip {
 public:
  explicit UnpackedZip(std::string root) : root_(std::move(root)) {}
  UnpackedZip(UnpackedZip&& other) noexcept : root_(std::move(other.root_)) { other.root_.clear(); }
  UnpackedZip& operator=(UnpackedZip&&) = delete;
  ~UnpackedZip();

  [[nodiscard]] const std::string& root() const noexcept { return root_; }

 private:
  std::string root_;
};

// Whether a package must have an executable bootstrap at its top to be unpacked, or is
// taken as it is, as Lambda takes one at create and fails its invocations instead.
enum class Bootstrap : bool { kRequired, kAtInvoke };

// Unpacks every entry of the zip at `path` into a new directory, keeping the entries' Unix
// modes and symbolic links. Refuses entries and links that would land or point outside it,
// more than 262144000 bytes unpacked, and (kRequired) a package without an executable
// bootstrap at its top (a link to one will do); faults are kPackage.
[[nodiscard]] std::expected<UnpackedZip, core::Error> UnpackZip(const std::string& path,
                                                                Bootstrap bootstrap = Bootstrap::kRequired);

// What the bootstrap in `root` is built for, from its ELF header: "x86_64", "arm64", another
// machine's name ("machine 40"), or empty for what is not an ELF file (a script).
[[nodiscard]] std::string BootstrapArchitecture(const std::string& root);

// How an environment of a function whose Architectures is `architecture` starts the
// bootstrap in `root`, as Lambda would on such a machine: an arm64 program under
// qemu-aarch64-static (from PATH), an x86_64 one and a script as they are; one built for
// another machine does not start, and `foreign` says what it is built for.
struct BootstrapStart {
  std::vector<std::string> command;
  std::string foreign;  // empty when it runs
};
// kHost, saying what to install, when an arm64 program needs a qemu this machine lacks.
[[nodiscard]] std::expected<BootstrapStart, core::Error> StartBootstrap(const std::string& root,
                                                                        std::string_view architecture);

// The zip `key` names in the --packages folder `folder` (a plain file name there, no link),
// read whole; kUsage, saying why, when there is no such folder or it holds no such zip.
[[nodiscard]] std::expected<std::string, core::Error> LocalPackage(const std::optional<std::string>& folder,
                                                                   std::string_view key);

}  // namespace local::config
