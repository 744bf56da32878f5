/*
 * Start registers the watches, Run sleeps in poll until an event or a deadline, and the destructor
 * ends Run through a pipe. An event is matched by its watch descriptor against watched_, and the
 * paths it concerns get a deadline in a map of Run's own. Start fills watched_ before it launches
 * the thread and leaves it alone afterwards, so Run uses it without a lock.
 */
#include "local/config/watcher.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>

namespace local::config {

std::expected<std::unique_ptr<Watcher>, core::Error> Watcher::Start(const std::vector<std::string>& paths,
                                                                    Reload reload) {
  std::unique_ptr<Watcher> w(new Watcher(std::move(reload)));
  const auto fault = [](const std::string& what) {
    return std::unexpected(
        core::Error{core::ErrorKind::kUsage, "--watch: cannot watch " + what + ": " + std::strerror(errno)});
  };
  w->fd_ = inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
  if (w->fd_ < 0 || pipe2(w->stop_, O_CLOEXEC | O_NONBLOCK) != 0) return fault("anything");
  constexpr std::uint32_t kChanges = IN_CLOSE_WRITE | IN_MOVED_TO | IN_CREATE | IN_DELETE | IN_ATTRIB;
  for (const std::string& path : paths) {
    std::error_code ec;
    // A folder is watched itself; a file through its folder, as a build replaces it by a
    // rename as often as it writes it.
    const bool folder = std::filesystem::is_directory(path, ec);
    const std::string dir = folder ? path : std::filesystem::path(path).parent_path().string();
    const int wd = inotify_add_watch(w->fd_, dir.c_str(), kChanges);
    if (wd < 0) return fault(dir);
    // inotify returns the same descriptor for a folder already watched, so two files in one folder
    // become two targets under one wd.
    w->watched_[wd].push_back({folder ? "" : std::filesystem::path(path).filename().string(), path});
  }
  w->thread_ = std::thread([raw = w.get()] { raw->Run(); });
  return w;
}

Watcher::~Watcher() {
  // The byte makes Run's poll return. The join has to come before the closes, since Run uses fd_
  // and stop_[0] until it ends. After a failed Start there may be no pipe or thread, hence the
  // checks.
  if (stop_[1] >= 0) (void)!write(stop_[1], "x", 1);
  if (thread_.joinable()) thread_.join();
  for (const int fd : {fd_, stop_[0], stop_[1]}) {
    if (fd >= 0) close(fd);
  }
}

void Watcher::Run() {
  using Clock = std::chrono::steady_clock;
  std::map<std::string, Clock::time_point> due;  // changed paths, and when they are quiet
  alignas(inotify_event) char buf[4096];
  for (;;) {
    int wait = -1;
    if (!due.empty()) {
      const auto first =
          std::min_element(due.begin(), due.end(), [](auto& a, auto& b) { return a.second < b.second; });
      // Rounded up: with 0.4 ms left, rounding down would give poll a wait of 0 and spin until the
      // deadline.
      wait = static_cast<int>(
          std::max<long long>(0, std::chrono::ceil<std::chrono::milliseconds>(first->second - Clock::now()).count()));
    }
    pollfd fds[2] = {{fd_, POLLIN, 0}, {stop_[0], POLLIN, 0}};
    if (poll(fds, 2, wait) < 0 && errno != EINTR) return;
    if ((fds[1].revents & POLLIN) != 0) return;
    for (ssize_t n; (n = read(fd_, buf, sizeof buf)) > 0;) {
      for (char* p = buf; p < buf + n;) {
        const auto* e = reinterpret_cast<const inotify_event*>(p);
        const std::string name = e->len > 0 ? std::string(e->name) : "";
        for (const Target& t : watched_[e->wd]) {
          // A further event moves the deadline: events at 0, 150 and 300 ms give one reload at
          // about 500 ms.
          if (t.name.empty() || t.name == name) due[t.path] = Clock::now() + std::chrono::milliseconds(200);
        }
        p += sizeof(inotify_event) + e->len;
      }
    }
    for (auto it = due.begin(); it != due.end();) {
      if (it->second > Clock::now()) {
        ++it;
        continue;
      }
      reload_(it->first);
      it = due.erase(it);
    }
  }
}

}  // namespace local::config
