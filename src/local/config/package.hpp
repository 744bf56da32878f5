// Deployment packages: a zip unpacked into a fresh task root, as Lambda does before it
// starts bootstrap from there.
#pragma once

#include <expected>
#include <string>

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

// Unpacks every entry of the zip at `path` into a new directory, keeping the entries' Unix
// modes and symbolic links. Refuses entries and links that would land or point outside it,
// more than 262144000 bytes unpacked, and a package without an executable bootstrap at its
// top (a link to one will do); faults are kPackage.
[[nodiscard]] std::expected<UnpackedZip, core::Error> UnpackZip(const std::string& path);

}  // namespace local::config
