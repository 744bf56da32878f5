#include "local/environment/peers.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>

#include "local/core/number.hpp"

namespace local::environment {
namespace {

// RFC 3549 section 2.3.2: netlink messages are aligned to 4 bytes.
constexpr std::size_t Align(std::size_t n) { return (n + 3) & ~std::size_t{3}; }

// One exact lookup through NETLINK_SOCK_DIAG (a request without NLM_F_DUMP names one
// socket by its four-tuple, from that socket's side): its inode; none when the kernel has
// no such socket or no socket diagnostics.
std::optional<ino_t> DiagnosedInode(std::uint16_t peer_port, std::uint16_t local_port, bool& answered) {
  answered = false;
  const int fd = socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
  if (fd < 0) return std::nullopt;
  struct {
    nlmsghdr head;
    inet_diag_req_v2 req;
  } ask{};
  ask.head.nlmsg_len = sizeof ask;
  ask.head.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  ask.head.nlmsg_flags = NLM_F_REQUEST;
  ask.req.sdiag_family = AF_INET;
  ask.req.sdiag_protocol = IPPROTO_TCP;
  ask.req.idiag_states = ~0U;
  ask.req.id.idiag_sport = htons(peer_port);
  ask.req.id.idiag_dport = htons(local_port);
  ask.req.id.idiag_src[0] = htonl(INADDR_LOOPBACK);
  ask.req.id.idiag_dst[0] = htonl(INADDR_LOOPBACK);
  ask.req.id.idiag_cookie[0] = ask.req.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  alignas(nlmsghdr) char reply[8192];
  ssize_t n = -1;
  if (sendto(fd, &ask, sizeof ask, 0, reinterpret_cast<const sockaddr*>(&kernel), sizeof kernel) ==
      static_cast<ssize_t>(sizeof ask)) {
    // A reply is all but immediate; a kernel that never answers is not waited for.
    const timeval wait{0, 100000};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
    while ((n = recv(fd, reply, sizeof reply, 0)) < 0 && errno == EINTR) {
    }
  }
  close(fd);
  std::optional<ino_t> inode;
  for (std::size_t at = 0; n > 0 && at + sizeof(nlmsghdr) <= static_cast<std::size_t>(n);) {
    nlmsghdr head{};
    std::memcpy(&head, reply + at, sizeof head);
    if (head.nlmsg_len < sizeof head || at + head.nlmsg_len > static_cast<std::size_t>(n)) break;
    if (head.nlmsg_type == NLMSG_ERROR) {
      // ENOENT: the kernel looked, and there is no such socket. Anything else says nothing.
      nlmsgerr error{};
      if (head.nlmsg_len >= Align(sizeof head) + sizeof error) {
        std::memcpy(&error, reply + at + Align(sizeof head), sizeof error);
        answered = error.error == -ENOENT;
      }
      break;
    }
    if (head.nlmsg_type == SOCK_DIAG_BY_FAMILY && head.nlmsg_len >= Align(sizeof head) + sizeof(inet_diag_msg)) {
      inet_diag_msg found{};
      std::memcpy(&found, reply + at + Align(sizeof head), sizeof found);
      answered = true;
      inode = static_cast<ino_t>(found.idiag_inode);
      break;
    }
    at += Align(head.nlmsg_len);
  }
  return inode;
}

// The same from /proc/net/tcp, for a kernel without socket diagnostics: the line whose
// local address is 127.0.0.1:`peer_port` and remote 127.0.0.1:`local_port` ("0100007F:1F90",
// the address as the kernel holds it, the port in hexadecimal), and its tenth field.
std::optional<ino_t> ListedInode(std::uint16_t peer_port, std::uint16_t local_port) {
  char local[16], remote[16];
  std::snprintf(local, sizeof local, "%08X:%04X", htonl(INADDR_LOOPBACK), peer_port);
  std::snprintf(remote, sizeof remote, "%08X:%04X", htonl(INADDR_LOOPBACK), local_port);
  std::FILE* f = std::fopen("/proc/net/tcp", "re");
  if (f == nullptr) return std::nullopt;
  std::optional<ino_t> inode;
  char line[512];
  while (!inode && std::fgets(line, sizeof line, f) != nullptr) {
    char l[64], r[64];
    unsigned long long number = 0;
    if (std::sscanf(line, " %*s %63s %63s %*s %*s %*s %*s %*s %*s %llu", l, r, &number) == 3 &&
        std::strcmp(l, local) == 0 && std::strcmp(r, remote) == 0) {
      inode = static_cast<ino_t>(number);
    }
  }
  std::fclose(f);
  return inode;
}

}  // namespace

std::optional<ino_t> PeerSocketInode(std::uint16_t peer_port, std::uint16_t local_port) {
  bool answered = false;
  if (auto inode = DiagnosedInode(peer_port, local_port, answered); inode || answered) return inode;
  return ListedInode(peer_port, local_port);
}

bool HoldsSocket(pid_t pid, ino_t inode) {
  const std::string dir = "/proc/" + std::to_string(pid) + "/fd";
  DIR* d = opendir(dir.c_str());
  if (d == nullptr) return false;
  const std::string want = "socket:[" + std::to_string(inode) + "]";
  char target[64];
  bool held = false;
  while (!held) {
    const dirent* e = readdir(d);
    if (e == nullptr) break;
    if (e->d_name[0] == '.') continue;
    const ssize_t n = readlinkat(dirfd(d), e->d_name, target, sizeof target);
    held = n == static_cast<ssize_t>(want.size()) && std::string_view(target, want.size()) == want;
  }
  closedir(d);
  return held;
}

std::vector<pid_t> ProcessesInGroups(const std::vector<pid_t>& groups) {
  std::vector<pid_t> found;
  DIR* d = opendir("/proc");
  if (d == nullptr) return found;
  while (const dirent* e = readdir(d)) {
    const auto pid = core::WholeNumber<pid_t>(e->d_name);
    if (!pid) continue;
    // /proc/PID/stat: "PID (COMM) STATE PPID PGRP ...", COMM possibly holding ") ".
    char stat[512];
    const int fd = open(("/proc/" + std::string(e->d_name) + "/stat").c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) continue;
    const ssize_t n = read(fd, stat, sizeof stat - 1);
    close(fd);
    if (n <= 0) continue;
    const std::string_view text(stat, static_cast<std::size_t>(n));
    const std::size_t paren = text.rfind(')');
    if (paren == std::string_view::npos) continue;
    std::string_view rest = text.substr(paren + 1);
    for (int field = 0; field < 3 && !rest.empty(); ++field) {
      rest.remove_prefix(std::min(rest.find_first_not_of(' '), rest.size()));
      const std::size_t end = std::min(rest.find(' '), rest.size());
      if (field == 2) {
        const auto group = core::WholeNumber<pid_t>(rest.substr(0, end));
        if (group && std::find(groups.begin(), groups.end(), *group) != groups.end()) found.push_back(*pid);
      }
      rest.remove_prefix(end);
    }
  }
  closedir(d);
  return found;
}

}  // namespace local::environment
