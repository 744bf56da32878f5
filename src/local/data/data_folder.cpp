#include "local/data/data_folder.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <vector>

#include "local/core/files.hpp"

namespace local::data {
namespace {

// A data folder holds what runs in the function with the caller's credentials and where its
// records go: made 0700 when it is missing, and one that another user owns, or that others
// may write to, is refused (an event planted there would run as ours).
std::expected<void, core::Error> UsableDataFolder(const std::string& dir) {
  const auto refuse = [&](const std::string& why) {
    return std::unexpected(core::Error{core::ErrorKind::kUsage, "the data folder " + dir + " cannot be used: " + why});
  };
  struct stat st {};
  if (stat(dir.c_str(), &st) != 0) {
    if (errno != ENOENT) return refuse(std::strerror(errno));
    std::error_code ec;
    std::filesystem::create_directories(std::filesystem::path(dir).parent_path(), ec);
    if (mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return refuse(std::strerror(errno));
    if (stat(dir.c_str(), &st) != 0) return refuse(std::strerror(errno));
  }
  if (!S_ISDIR(st.st_mode)) return refuse("not a folder");
  if (st.st_uid != geteuid()) {
    return refuse("it belongs to user " + std::to_string(st.st_uid) + ", not to this service's user " +
                  std::to_string(geteuid()));
  }
  if ((st.st_mode & 022) != 0) {
    char mode[8];
    std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 07777));
    return refuse(std::string("others may write to it (mode ") + mode + "); chmod go-w it, or give another");
  }
  return {};
}

}  // namespace

std::expected<std::unique_ptr<DataFolder>, core::Error> DataFolder::Open(const std::string& dir,
                                                                         std::string_view function_name) {
  std::string path = dir;
  if (path.empty()) {
    // A folder of this run's own, made with a name no one else has and mode 0700, so two
    // services never share a queue or a configuration and one never resumes another's.
    // Those left by services killed before they could remove them go first.
    auto made = core::MakeRunFolder(core::TemporaryFolder(), "local-lambda-data", function_name);
    if (!made) return std::unexpected(made.error());
    path = std::move(*made);
  }
  std::unique_ptr<DataFolder> folder(new DataFolder(path, dir.empty()));
  if (auto usable = UsableDataFolder(path); !usable) return std::unexpected(usable.error());
  // One service per folder: two would run the same queued events.
  folder->lock_ = open((path + "/lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (folder->lock_ < 0) {
    return std::unexpected(core::Error{core::ErrorKind::kSystem, "cannot use the data folder " + path +
                                                                     ": cannot open its lock: " + std::strerror(errno)});
  }
  if (flock(folder->lock_, LOCK_EX | LOCK_NB) != 0) {
    // The holder wrote its pid there when it took the lock.
    char pid[24] = {};
    const ssize_t n = pread(folder->lock_, pid, sizeof pid - 1, 0);
    const std::string holder = n > 0 ? std::string(pid, static_cast<std::size_t>(n)) : "";
    return std::unexpected(core::Error{core::ErrorKind::kUsage,
                                       "the data folder " + path + " is in use by another local-lambda" +
                                           (holder.empty() ? "" : " (pid " + holder + ")") + "; give this one --data"});
  }
  // Who holds it, for a second service to say.
  const std::string pid = std::to_string(getpid());
  if (ftruncate(folder->lock_, 0) == 0) (void)!pwrite(folder->lock_, pid.data(), pid.size(), 0);
  return folder;
}

DataFolder::~DataFolder() {
  if (lock_ >= 0) close(lock_);
  if (private_) {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
}

std::expected<std::string, core::Error> DataFolder::SetAside() const {
  const std::string& dir = path_;
  const auto fault = [&](const std::string& why) {
    return std::unexpected(
        core::Error{core::ErrorKind::kSystem, "--reset: cannot set aside what " + dir + " keeps: " + why});
  };
  std::vector<std::string> kept;
  for (const char* name : {"config.json", "queue", "function.json", "functions", "versions"}) {
    struct stat st {};
    if (lstat((dir + "/" + name).c_str(), &st) == 0) kept.emplace_back(name);
  }
  if (kept.empty()) return std::string("--reset: the data folder keeps nothing to set aside");
  char stamp[32];
  const std::time_t now = std::time(nullptr);
  std::tm utc{};
  gmtime_r(&now, &utc);
  std::strftime(stamp, sizeof stamp, "%Y%m%dT%H%M%SZ", &utc);
  std::string aside = dir + "/reset-" + stamp;
  for (int n = 2; mkdir(aside.c_str(), 0700) != 0; ++n) {
    if (errno != EEXIST || n > 100) return fault(std::strerror(errno));
    aside = dir + "/reset-" + stamp + "-" + std::to_string(n);
  }
  std::string moved;
  for (const std::string& name : kept) {
    const std::string from = std::string(dir).append("/").append(name);
    const std::string to = std::string(aside).append("/").append(name);
    if (rename(from.c_str(), to.c_str()) != 0) return fault(std::strerror(errno));
    const char* what = name == "queue"           ? "the queue"
                       : name == "config.json"   ? "the configuration"
                       : name == "function.json" ? "the first function's record"
                       : name == "functions"     ? "the functions made through the API"
                                                 : "the published versions";
    // "a, b and c"
    const bool last = &name == &kept.back();
    moved.append(moved.empty() ? "" : last ? " and " : ", ").append(what);
  }
  core::SyncFolderOf(aside + "/" + kept.front());
  core::SyncFolderOf(dir + "/" + kept.front());
  return "--reset: " + moved + " set aside in " + aside;
}

}  // namespace local::data
