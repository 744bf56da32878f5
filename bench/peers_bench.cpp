// What the Runtime API's check of who is at the other end of a new connection costs, once
// per connection (a runtime keeps one for all its invocations, so mostly once per cold
// start): the peer socket's inode from the kernel, then the descriptors of the process that
// holds it (here this one), and the scan of /proc that a process started by the runtime
// needs, when the service makes no memory groups.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>

#include "local/environment/peers.hpp"

namespace {

struct Pair {
  int listener = -1, client = -1, server = -1;
  std::uint16_t api_port = 0, peer_port = 0;
  Pair() {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (bind(listener, reinterpret_cast<sockaddr*>(&addr), len) != 0 || listen(listener, 4) != 0 ||
        getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
      std::abort();
    }
    api_port = ntohs(addr.sin_port);
    client = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (connect(client, reinterpret_cast<sockaddr*>(&addr), len) != 0) std::abort();
    server = accept(listener, nullptr, nullptr);
    sockaddr_in peer{};
    socklen_t peer_len = sizeof peer;
    getpeername(server, reinterpret_cast<sockaddr*>(&peer), &peer_len);
    peer_port = ntohs(peer.sin_port);
  }
  ~Pair() {
    for (const int fd : {listener, client, server}) close(fd);
  }
};

void BM_PeerOfARuntime(benchmark::State& state) {
  const Pair pair;
  for (auto _ : state) {
    const auto inode = local::environment::PeerSocketInode(pair.peer_port, pair.api_port);
    if (!inode || !local::environment::HoldsSocket(getpid(), *inode)) state.SkipWithError("not found");
    benchmark::DoNotOptimize(inode);
  }
}
BENCHMARK(BM_PeerOfARuntime);

void BM_ProcessesInAGroup(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(local::environment::ProcessesInGroups({getpgrp()}));
}
BENCHMARK(BM_ProcessesInAGroup);

}  // namespace

BENCHMARK_MAIN();
