// Deployment packages: a zip unpacked into a fresh task root, as Lambda does before it
// starts bootstrap from there.
#pragma once

#include <expected>
#include <string>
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

// What the bootstrap in `root` is built for, from its ELF header: "x86_64" or "arm64"; a
// script, or anything else this machine runs itself, counts as x86_64.
[[nodiscard]] std::string BootstrapArchitecture(const std::string& root);

// How to start the bootstrap in `root`: itself, or an arm64 one under qemu-aarch64-static
// (from PATH); kPackage, saying so, when it is arm64 and there is no qemu to run it.
[[nodiscard]] std::expected<std::vector<std::string>, core::Error> BootstrapCommand(const std::string& root);

}  // namespace local::config
