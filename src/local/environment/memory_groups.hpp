// Memory enforced as Lambda enforces it: each environment in a memory cgroup of its own,
// limited to the function's memory size, so the kernel kills a function that uses more.
// Where the service may not make such groups, memory is only reported.
#pragma once

#include <sys/types.h>

#include <expected>
#include <string>
#include <vector>

#include "local/core/error.hpp"

namespace local::environment {

class MemoryGroups {
 public:
  // The cgroup (v2, or v1's memory hierarchy) this process is in, when the service may make
  // groups below it; otherwise a kSystem error saying why memory cannot be enforced.
  [[nodiscard]] static std::expected<MemoryGroups, core::Error> Find();

  // A new group named `name`, limited to `mb` MB with no swap: the path of the file a
  // process writes its pid to, to join it.
  [[nodiscard]] std::expected<std::string, core::Error> Make(const std::string& name, int mb) const;
  // The group's peak memory file, opened once to be read after every invocation (-1 when
  // it cannot be), and the peak read from it in MB, rounded up (0 when it cannot be read).
  [[nodiscard]] int OpenPeak(const std::string& name) const;
  [[nodiscard]] static long PeakMb(int peak_fd);
  // The processes in the group.
  [[nodiscard]] std::vector<pid_t> Members(const std::string& name) const;
  // SIGKILL to every process in the group, however it left its process group.
  void KillAll(const std::string& name) const;
  // Removes the group once its processes have gone.
  void Remove(const std::string& name) const;

  [[nodiscard]] bool v2() const noexcept { return v2_; }

 private:
  MemoryGroups(std::string base, bool v2) : base_(std::move(base)), v2_(v2) {}
  // Removes the groups of services that are gone, with whatever they still hold.
  void Sweep() const;
  std::string base_;  // the directory groups are made in
  bool v2_;
};

}  // namespace local::environment
