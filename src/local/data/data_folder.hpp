// The data folder (--data): what the service keeps across runs, the queue, the records and
// the functions, and the lock that keeps one service to a folder. Without --data, a folder
// of this run's own.
#pragma once

#include <expected>
#include <memory>
#include <string>
#include <string_view>

#include "local/core/error.hpp"

namespace local::data {

class DataFolder {
 public:
  // The folder `dir`, made 0700 when it is missing, or (empty) one of this run's own under
  // the system's temporary folder, named after `function_name`; locked for this service,
  // which writes its pid in the lock for a second one to name. kUsage when another user
  // owns it, others may write to it, or another service holds it.
  [[nodiscard]] static std::expected<std::unique_ptr<DataFolder>, core::Error> Open(const std::string& dir,
                                                                                    std::string_view function_name);
  // Lets go of the lock; a folder of this run's own goes with it.
  ~DataFolder();
  DataFolder(const DataFolder&) = delete;
  DataFolder& operator=(const DataFolder&) = delete;

  [[nodiscard]] const std::string& path() const noexcept { return path_; }
  // Made for this run, so nothing in it need outlast a crash.
  [[nodiscard]] bool private_to_run() const noexcept { return private_; }

  // --reset: the folder's configuration, queue and functions move, whole, to
  // DIR/reset-TIME/, so the service starts with none and nothing accepted is deleted. Says
  // what moved.
  [[nodiscard]] std::expected<std::string, core::Error> SetAside() const;

 private:
  DataFolder(std::string path, bool made) : path_(std::move(path)), private_(made) {}
  std::string path_;
  bool private_;
  int lock_ = -1;
};

}  // namespace local::data
