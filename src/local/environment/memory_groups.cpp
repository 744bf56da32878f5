#include "local/environment/memory_groups.hpp"

#include "local/core/files.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

namespace local::environment {
namespace {

bool WriteFile(const std::string& path, const std::string& text) {
  std::ofstream out(path);
  out << text;
  out.close();
  return static_cast<bool>(out);
}

std::string ReadOrEmpty(const std::string& path) { return core::ReadFile(path).value_or(std::string()); }

// The path of this process's group in the hierarchy whose /proc/self/cgroup line starts
// with `prefix` ("0::" for v2, a list of controllers naming memory for v1).
std::string OwnGroup(bool v2) {
  std::istringstream lines(ReadOrEmpty("/proc/self/cgroup"));
  for (std::string line; std::getline(lines, line);) {
    const std::size_t first = line.find(':'), second = line.find(':', first + 1);
    if (first == std::string::npos || second == std::string::npos) continue;
    const std::string controllers = line.substr(first + 1, second - first - 1);
    const bool match = v2 ? line.starts_with("0::") : (',' + controllers + ',').find(",memory,") != std::string::npos;
    if (match) return line.substr(second + 1);
  }
  return {};
}

bool Writable(const std::string& dir) { return access(dir.c_str(), W_OK) == 0; }

}  // namespace

std::expected<MemoryGroups, core::Error> MemoryGroups::Find() {
  // v2: the memory controller must be on offer to groups below ours.
  const std::string v2_base = "/sys/fs/cgroup" + OwnGroup(true);
  if (ReadOrEmpty(v2_base + "/cgroup.subtree_control").find("memory") != std::string::npos && Writable(v2_base)) {
    MemoryGroups groups(v2_base, true);
    groups.Sweep();
    return groups;
  }
  const std::string v1_group = OwnGroup(false);
  const std::string v1_base = "/sys/fs/cgroup/memory" + v1_group;
  if (!v1_group.empty() && Writable(v1_base) && access((v1_base + "/memory.limit_in_bytes").c_str(), F_OK) == 0) {
    MemoryGroups groups(v1_base, false);
    groups.Sweep();
    return groups;
  }
  return std::unexpected(core::Error{core::ErrorKind::kSystem, "no memory cgroup this service may make groups in"});
}

void MemoryGroups::Sweep() const {
  // local-lambda-PID-N: groups of services that were killed before they removed them.
  std::vector<std::string> left;
  if (DIR* d = opendir(base_.c_str())) {
    while (const dirent* e = readdir(d)) {
      const std::string name = e->d_name;
      if (!name.starts_with("local-lambda-")) continue;
      const long pid = std::atol(name.c_str() + 13);
      if (pid > 0 && pid != getpid() && kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH) left.push_back(name);
    }
    closedir(d);
  }
  for (const std::string& name : left) {
    KillAll(name);
    Remove(name);
  }
}

std::expected<std::string, core::Error> MemoryGroups::Make(const std::string& name, int mb) const {
  const std::string dir = base_ + "/" + name;
  const auto fault = [&](const std::string& what) {
    return std::unexpected(
        core::Error{core::ErrorKind::kSystem, "cannot " + what + " " + dir + ": " + std::strerror(errno)});
  };
  // A group of that name can only be left over by an earlier service that had this pid and
  // was killed before it could remove it: its processes go, and so does it.
  if (mkdir(dir.c_str(), 0755) != 0) {
    if (errno != EEXIST) return fault("make the memory group");
    KillAll(name);
    Remove(name);
    if (mkdir(dir.c_str(), 0755) != 0) return fault("make the memory group");
  }
  const std::string bytes = std::to_string(static_cast<long long>(mb) * 1024 * 1024);
  if (!WriteFile(dir + (v2_ ? "/memory.max" : "/memory.limit_in_bytes"), bytes)) {
    Remove(name);
    return fault("limit the memory of");
  }
  // No swap to hide in, where the kernel offers the setting.
  (void)WriteFile(dir + (v2_ ? "/memory.swap.max" : "/memory.memsw.limit_in_bytes"), v2_ ? "0" : bytes);
  return dir + "/cgroup.procs";
}

int MemoryGroups::OpenPeak(const std::string& name) const {
  return open((base_ + "/" + name + (v2_ ? "/memory.peak" : "/memory.max_usage_in_bytes")).c_str(),
              O_RDONLY | O_CLOEXEC);
}

long MemoryGroups::PeakMb(int peak_fd) {
  char text[32];
  const ssize_t n = peak_fd < 0 ? -1 : pread(peak_fd, text, sizeof text - 1, 0);
  if (n <= 0) return 0;
  text[n] = '\0';
  const long long bytes = std::atoll(text);
  return static_cast<long>((bytes + (1 << 20) - 1) >> 20);
}

std::vector<pid_t> MemoryGroups::Members(const std::string& name) const {
  std::vector<pid_t> pids;
  std::istringstream listed(ReadOrEmpty(base_ + "/" + name + "/cgroup.procs"));
  for (long pid; listed >> pid;) pids.push_back(static_cast<pid_t>(pid));
  return pids;
}

void MemoryGroups::KillAll(const std::string& name) const {
  const std::string dir = base_ + "/" + name;
  if (v2_ && WriteFile(dir + "/cgroup.kill", "1")) return;
  std::istringstream pids(ReadOrEmpty(dir + "/cgroup.procs"));
  for (long pid; pids >> pid;) kill(static_cast<pid_t>(pid), SIGKILL);
}

void MemoryGroups::Remove(const std::string& name) const {
  const std::string dir = base_ + "/" + name;
  // A group goes once its last process has: killed ones may take a moment to be reaped.
  for (int i = 0; i < 50 && rmdir(dir.c_str()) != 0 && errno == EBUSY; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

}  // namespace local::environment
