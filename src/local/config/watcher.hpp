// --watch: waits for inotify's word that watched code changed and, once a path has been
// quiet for a moment, reloads it, so a build that writes a zip in pieces reloads once. A
// thread of its own, which Reload is called on.
#pragma once

#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "local/core/error.hpp"

namespace local::config {

class Watcher {
 public:
  using Reload = std::function<void(const std::string& path)>;

  // Watches each of `paths` (absolute); kUsage, naming the path, when one cannot be.
  [[nodiscard]] static std::expected<std::unique_ptr<Watcher>, core::Error> Start(const std::vector<std::string>& paths,
                                                                                  Reload reload);
  ~Watcher();
  Watcher(const Watcher&) = delete;
  Watcher& operator=(const Watcher&) = delete;

 private:
  explicit Watcher(Reload reload) : reload_(std::move(reload)) {}

  struct Target {
    std::string name;  // the file's name in the watched folder; empty: anything in it
    std::string path;
  };

  void Run();

  Reload reload_;
  int fd_ = -1;
  int stop_[2] = {-1, -1};
  std::map<int, std::vector<Target>> watched_;
  std::thread thread_;
};

}  // namespace local::config
