// Which process is at the other end of a loopback connection: only an environment's own
// processes may use its Runtime API, since whoever asks for the next invocation is handed
// the caller's payload. A TCP peer on this machine is known by its socket: the kernel's
// socket diagnostics (or /proc/net/tcp) give the socket's inode, and a process holds that
// socket when one of its descriptors, in /proc/PID/fd, is "socket:[INODE]".
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <vector>

namespace local::environment {

// The inode of the socket on this machine that is bound to 127.0.0.1:`peer_port` and
// connected to 127.0.0.1:`local_port`; none when there is no such socket, or it cannot be
// told.
[[nodiscard]] std::optional<ino_t> PeerSocketInode(std::uint16_t peer_port, std::uint16_t local_port);

// Whether the process `pid` has a descriptor of the socket `inode`.
[[nodiscard]] bool HoldsSocket(pid_t pid, ino_t inode);

// The processes whose process group is one of `groups`, from /proc.
[[nodiscard]] std::vector<pid_t> ProcessesInGroups(const std::vector<pid_t>& groups);

}  // namespace local::environment
