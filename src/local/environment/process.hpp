// An environment's processes, the runtime and its external extensions: each forked and
// exec'd in a process group of its own (so that whatever it starts goes with it), in the
// environment's memory group when memory is enforced, with its output on a log pipe;
// waited for without being reaped, so its group can be killed by its number to the end;
// and its peak memory, for REPORT.
#pragma once

#include <sys/types.h>

#include <functional>
#include <string>
#include <vector>

namespace local::environment::process {

struct Launched {
  pid_t pid = -1;      // -1: it could not be forked
  int exec_error = 0;  // why exec failed (errno), 0 when it ran
};

// Starts `argv` with `variables` in `dir`, its standard output and error on `output` (which
// is closed here once the child has it) and its input /dev/null, joining the memory group
// whose procs file is `group_procs` (none when empty). `forked` is told the pid as soon as
// there is one, before the exec is known to have run: a static runtime may connect first.
[[nodiscard]] Launched Start(const std::vector<std::string>& argv, const std::vector<std::string>& variables,
                             const std::string& dir, int output, const std::string& group_procs,
                             const std::function<void(pid_t)>& forked);

// Once `pid` has exited (not yet reaped, so no other process can be given its number),
// SIGKILL to its process group: what it started goes with it.
void AwaitExit(pid_t pid);
// Reaps `pid`; its wait status.
[[nodiscard]] int Reap(pid_t pid);

// /proc/PID/status, open for PeakMegabytes; -1 when it cannot be opened.
[[nodiscard]] int OpenStatus(pid_t pid);
// Peak resident memory in MB, rounded up, from an open /proc/PID/status; 0 when it cannot
// be read. The file is kept open: the kernel writes it anew for every read from the start.
[[nodiscard]] long PeakMegabytes(int status_fd);

}  // namespace local::environment::process
