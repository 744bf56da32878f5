// The relay floor: the least a service between callers and the function can do, on one of
// three reactors, so that the reactor's own cost can be read off next to the others.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace bench {

enum class Reactor : std::uint8_t {
  kEpoll,  // epoll_wait and a switch, nothing between
  kLoop,   // local-lambda's own reactor (local::loop)
  kAsio,   // standalone Asio, one io_context per thread
};

[[nodiscard]] std::string_view NameOf(Reactor reactor);
// False when this build has no such reactor (Asio is used only when its headers are found).
[[nodiscard]] bool Available(Reactor reactor);

// One environment: a listening socket for its caller and one for its runtime, and where
// the exchange between them stands.
struct RelayPair {
  int front = -1;  // listening, for the caller
  int api = -1;    // listening, for the runtime
  std::string from_caller, from_runtime;
  bool runtime_waits = false;  // has asked for its next invocation
  bool caller_waits = false;   // has a call not yet given to the runtime
  bool answering = false;      // the runtime has the invocation
  int left = 0;                // invocations to relay, the warm-up one included
  // Runtime requests that were not the one the exchange stood at (an answer when the next
  // invocation was asked for, or the other way round): a floor out of step measures nothing.
  int out_of_step = 0;
};

// Takes one whole request from the front of `buf`, when it holds one: a head and its
// Content-Length or chunked body (the runtime sends its answers chunked, with no trailer
// fields). False when more must come first.
[[nodiscard]] bool TakeRequest(std::string& buf);

// Relays every pair's invocations on `threads` threads of `reactor` until each pair has
// relayed its `left` and ended its runtime; closes every descriptor the pairs hold.
void Relay(std::vector<RelayPair>& pairs, int threads, Reactor reactor);

}  // namespace bench
