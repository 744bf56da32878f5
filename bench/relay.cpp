/*
 * Relays canned HTTP messages between the caller and the runtime of each pair, without forwarding
 * what either one sent. The reactors differ only in how bytes arrive: a chunk read from a socket
 * goes to Take, which cuts whole requests off the pair's buffer with TakeRequest, advances the
 * pair's flags and sends the next fixed message. A pair is bound to one epoll set, loop or
 * io_context by its index modulo the thread count. Its buffers, flags and count live in the
 * RelayPair the caller of Relay passed in, so that vector must stay in place until Relay returns.
 */
#include "relay.hpp"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <thread>

#if BENCH_HAS_LOOP
#include "local/loop/loop.hpp"
#endif

#if BENCH_HAS_ASIO
#include <asio.hpp>
#endif

namespace bench {
namespace {

// Pre-formatted messages: the relay frames nothing it does not have to.
const std::string kPayload = "{\"Echo\":\"hello\"}";
// Has to stay below kPayload, since strings at namespace scope are initialized in order of
// definition and this one reads its size (16).
const std::string kInvocation =
    "HTTP/1.1 200 OK\r\nLambda-Runtime-Aws-Request-Id: 8476a536-e9f4-11e8-9739-2dfe598c3fcd\r\n"
    "Lambda-Runtime-Deadline-Ms: 4102444800000\r\nLambda-Runtime-Trace-Id: Root=1-5bef4de7-000000000000\r\n"
    "Content-Length: " +
    std::to_string(kPayload.size()) + "\r\n\r\n" + kPayload;
// The lengths here and in kAnswer are written by hand: 15 counts the braces and quotes of the
// status body, 7 the quotes around hello. Change a body and its number together.
const std::string kAccepted = "HTTP/1.1 202 Accepted\r\nContent-Length: 15\r\n\r\n{\"status\":\"OK\"}";
const std::string kAnswer = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 7\r\n\r\n\"hello\"";
const std::string kEnd = "HTTP/1.1 500 Internal Server Error\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";

// The exchange, whatever the reactor: `bytes` came from the runtime or from the caller;
// `send(to_runtime, message)` sends. The answer goes to the caller first, then the runtime
// hears its 202, as local-lambda does. True once the pair has ended its runtime.
template <class Send>
bool Take(RelayPair& p, bool from_runtime, std::string_view bytes, Send&& send) {
  std::string& buf = from_runtime ? p.from_runtime : p.from_caller;
  buf.append(bytes);
  // One read may complete several requests or none; an unfinished one stays in the buffer for the
  // next call.
  for (;;) {
    // Looked at first because TakeRequest erases the request from the buffer.
    const bool post = buf.starts_with("POST ");
    if (!TakeRequest(buf)) break;
    // A runtime that holds an invocation should POST, otherwise it should ask for the next. A
    // mismatch is only counted; the exchange goes on by its own flags.
    if (from_runtime && post != p.answering) ++p.out_of_step;
    if (!from_runtime) {
      p.caller_waits = true;
    } else if (p.answering) {
      p.answering = false;
      send(false, kAnswer);
      send(true, kAccepted);
      // Counted down at the answer, so the end comes one request later: with left at 2, the second
      // answer brings it to 0 and the runtime's following request gets kEnd.
      --p.left;
    } else if (p.left == 0) {
      send(true, kEnd);
      return true;
    } else {
      p.runtime_waits = true;
    }
    // Whichever side arrives last releases the invocation. Clearing both flags keeps one call from
    // being handed out twice.
    if (p.runtime_waits && p.caller_waits) {
      p.runtime_waits = p.caller_waits = false;
      p.answering = true;
      send(true, kInvocation);
    }
  }
  return false;
}

// Repeats until the kernel has taken the whole message, blocking if need be. MSG_NOSIGNAL turns a
// vanished peer into an error return instead of a SIGPIPE that would end the process; the rest of
// the message is then dropped.
void SendAll(int fd, const std::string& s) {
  for (std::size_t sent = 0; sent < s.size();) {
    const ssize_t n = send(fd, s.data() + sent, s.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) return;
    sent += static_cast<std::size_t>(n);
  }
}

int Accept(int listen_fd) {
  const int fd = accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
  const int one = 1;
  // Without this, Nagle's algorithm could hold back a small message until the previous one is
  // acknowledged, and that delay would show up in the measurement.
  if (fd >= 0) setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return fd;
}

// The accepted sides of a pair, for the reactors that hold plain descriptors.
struct Sides {
  int caller = -1, runtime = -1;
};

void RelayOnEpoll(std::vector<RelayPair>& all, int threads) {
  std::vector<Sides> sides(all.size());
  std::vector<std::thread> running;
  for (int l = 0; l < threads; ++l) {
    running.emplace_back([&, l] {
      const int ep = epoll_create1(EPOLL_CLOEXEC);
      // Descriptors are told apart by their place: 4 per pair.
      const auto watch = [&](int fd, std::size_t index, int role) {
        epoll_event ev{};
        ev.events = EPOLLIN;
        // Roles are 0 front, 1 api, 2 caller and 3 runtime. The runtime of pair 3 gets 15, and 15
        // / 4 = 3 and 15 % 4 = 3 give both back.
        ev.data.u64 = index * 4 + static_cast<std::size_t>(role);
        epoll_ctl(ep, EPOLL_CTL_ADD, fd, &ev);
      };
      int active = 0;
      // With 5 pairs and 2 threads, thread 0 takes pairs 0, 2 and 4 and thread 1 takes 1 and 3. No
      // pair is shared, so none needs a lock.
      for (std::size_t i = static_cast<std::size_t>(l); i < all.size(); i += static_cast<std::size_t>(threads)) {
        watch(all[i].front, i, 0);
        watch(all[i].api, i, 1);
        ++active;
      }
      epoll_event events[64];
      while (active > 0) {
        // Five seconds without an event, or an error, ends this thread even with pairs still
        // active, so a runtime that died cannot block the join forever.
        const int n = epoll_wait(ep, events, 64, 5000);
        if (n <= 0) break;
        for (int k = 0; k < n; ++k) {
          const std::size_t index = events[k].data.u64 / 4;
          const int role = static_cast<int>(events[k].data.u64 % 4);
          RelayPair& p = all[index];
          Sides& s = sides[index];
          if (role == 0 || role == 1) {
            // A new caller (the measured one after the warming one), or the runtime.
            const int fd = Accept(role == 0 ? p.front : p.api);
            if (role == 0) {
              // Closing also takes the old caller out of the epoll set, as no duplicate of the
              // descriptor is made here.
              if (s.caller >= 0) close(s.caller);
              s.caller = fd;
              // Half a request left by the former caller would otherwise be glued to the new one's
              // first bytes.
              p.from_caller.clear();
            } else {
              s.runtime = fd;
            }
            watch(fd, index, role + 2);
            continue;
          }
          const int fd = role == 2 ? s.caller : s.runtime;
          char chunk[1 << 16];
          const ssize_t got = read(fd, chunk, sizeof chunk);
          if (got <= 0) {
            // Level-triggered epoll would report the end of the stream on every wait. The
            // descriptor itself stays open until a new caller replaces it or the pair ends.
            epoll_ctl(ep, EPOLL_CTL_DEL, fd, nullptr);
            continue;
          }
          const auto send = [&](bool to_runtime, const std::string& m) {
            SendAll(to_runtime ? s.runtime : s.caller, m);
          };
          if (Take(p, role == 3, std::string_view(chunk, static_cast<std::size_t>(got)), send)) {
            for (const int d : {s.runtime, s.caller, p.api, p.front}) close(d);
            --active;
          }
        }
      }
      close(ep);
    });
  }
  for (std::thread& t : running) t.join();
}

#if BENCH_HAS_LOOP
void RelayOnLoop(std::vector<RelayPair>& all, int threads) {
  std::vector<Sides> sides(all.size());
  std::mutex mu;
  std::condition_variable cv;
  std::size_t active = all.size();
  {
    // Declared after sides, mu and cv, so destroyed before them: the handlers refer to all three.
    std::vector<std::unique_ptr<local::loop::Loop>> loops;
    for (int l = 0; l < threads; ++l) loops.push_back(std::make_unique<local::loop::Loop>());
    for (std::size_t i = 0; i < all.size(); ++i) {
      local::loop::Loop& loop = *loops[i % loops.size()];
      loop.Post([&, i] {
        RelayPair& p = all[i];
        Sides& s = sides[i];
        // A local of the posted function, so the accept handlers below copy it; p, s and loop
        // refer to objects that outlive that function.
        const auto reader = [&, i](bool runtime) {
          return [&, i, runtime](std::uint32_t) {
            const int fd = runtime ? s.runtime : s.caller;
            char chunk[1 << 16];
            const ssize_t got = read(fd, chunk, sizeof chunk);
            if (got <= 0) {
              loop.Forget(fd);
              return;
            }
            const auto send = [&](bool to_runtime, const std::string& m) {
              SendAll(to_runtime ? s.runtime : s.caller, m);
            };
            if (Take(p, runtime, std::string_view(chunk, static_cast<std::size_t>(got)), send)) {
              for (const int d : {s.runtime, s.caller, p.api, p.front}) {
                // Forgotten before it is closed, because the kernel may give a closed number to
                // the next accepted connection at once.
                loop.Forget(d);
                close(d);
              }
              // Changing the count under the mutex keeps the waiter from missing the last change
              // between its test and its sleep.
              std::lock_guard lock(mu);
              if (--active == 0) cv.notify_one();
            }
          };
        };
        (void)loop.Watch(p.front, EPOLLIN, [&, reader](std::uint32_t) {
          if (s.caller >= 0) {
            loop.Forget(s.caller);
            close(s.caller);
          }
          s.caller = Accept(p.front);
          p.from_caller.clear();
          (void)loop.Watch(s.caller, EPOLLIN, reader(false));
        });
        (void)loop.Watch(p.api, EPOLLIN, [&, reader](std::uint32_t) {
          s.runtime = Accept(p.api);
          (void)loop.Watch(s.runtime, EPOLLIN, reader(true));
        });
      });
    }
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return active == 0; });
  }
}

#endif

#if BENCH_HAS_ASIO
// Each pair's sockets live on one io_context; each run() ends once its pairs have ended.
class AsioPair {
 public:
  // The acceptors take over the listening descriptors, so closing them closes p.front and p.api.
  AsioPair(asio::io_context& io, RelayPair& p)
      : p_(p),
        front_(io, asio::ip::tcp::v4(), p.front),
        api_(io, asio::ip::tcp::v4(), p.api),
        caller_(io),
        runtime_(io) {}

  // Only queues the first accepts; the handlers run once a thread calls run(). The runtime is
  // accepted once, callers again and again.
  void Start() {
    AcceptCaller();
    api_.async_accept(runtime_, [this](const asio::error_code& error) {
      if (error) return;
      runtime_.set_option(asio::ip::tcp::no_delay(true));
      Read(true);
    });
  }

 private:
  void AcceptCaller() {
    front_.async_accept([this](const asio::error_code& error, asio::ip::tcp::socket socket) {
      if (error) return;
      socket.set_option(asio::ip::tcp::no_delay(true));
      caller_ = std::move(socket);  // the warming caller's socket closes here
      p_.from_caller.clear();
      Read(false);
      AcceptCaller();
    });
  }

  // Keeps one read pending per side by calling itself after each chunk. The buffers are members
  // because they must outlive the call that starts the read.
  void Read(bool runtime) {
    asio::ip::tcp::socket& socket = runtime ? runtime_ : caller_;
    char* into = runtime ? from_runtime_ : from_caller_;
    socket.async_read_some(asio::buffer(into, kChunk),
                           [this, runtime, into](const asio::error_code& error, std::size_t got) {
                             // Also reached when a pending read is cancelled because its socket
                             // was replaced or closed; not reading again ends the chain.
                             if (error) return;
                             const auto send = [&](bool to_runtime, const std::string& m) {
                               asio::error_code ignored;
                               asio::write(to_runtime ? runtime_ : caller_, asio::buffer(m), ignored);
                             };
                             if (Take(p_, runtime, std::string_view(into, got), send)) {
                               asio::error_code ignored;
                               for (asio::ip::tcp::socket* s : {&runtime_, &caller_}) s->close(ignored);
                               // Cancels the accept that AcceptCaller left pending, which would
                               // otherwise keep run() from returning.
                               front_.close(ignored);
                               api_.close(ignored);
                               return;
                             }
                             Read(runtime);
                           });
  }

  static constexpr std::size_t kChunk = 1 << 16;
  RelayPair& p_;
  asio::ip::tcp::acceptor front_, api_;
  asio::ip::tcp::socket caller_, runtime_;
  char from_caller_[kChunk], from_runtime_[kChunk];
};

void RelayOnAsio(std::vector<RelayPair>& all, int threads) {
  std::vector<std::unique_ptr<asio::io_context>> ios;
  for (int l = 0; l < threads; ++l) ios.push_back(std::make_unique<asio::io_context>(1));
  // Handlers capture the pair's address, so pairs are held by pointer and do not move as the
  // vector grows. Declared after ios, they are destroyed first, while their io_context still
  // exists.
  std::vector<std::unique_ptr<AsioPair>> pairs;
  for (std::size_t i = 0; i < all.size(); ++i) {
    pairs.push_back(std::make_unique<AsioPair>(*ios[i % ios.size()], all[i]));
    pairs.back()->Start();
  }
  std::vector<std::thread> running;
  // Started after the accepts are queued, since run() returns at once when it has no work.
  for (auto& io : ios) running.emplace_back([&io] { io->run(); });
  for (std::thread& t : running) t.join();
}
#endif

}  // namespace

// Leaves the buffer untouched until the request is whole, so each call parses again from the
// start. Bytes after the request stay in place, and a head with neither body header counts as a
// request without a body.
bool TakeRequest(std::string& buf) {
  const std::size_t end = buf.find("\r\n\r\n");
  if (end == std::string::npos) return false;
  std::size_t at = end + 4;
  const std::string_view head(buf.data(), at);
  if (head.find("Transfer-Encoding: chunked") != std::string_view::npos) {
    for (;;) {
      const std::size_t eol = buf.find("\r\n", at);
      if (eol == std::string::npos) return false;
      const std::size_t size = std::strtoul(buf.c_str() + at, nullptr, 16);
      // For a body of 5, CRLF, hello, CRLF, 0, CRLF, CRLF, the first step moves 1 + 2 + 5 + 2 = 10
      // bytes and the last 1 + 2 + 0 + 2 = 5, which is its whole length of 15.
      at = eol + 2 + size + 2;  // the chunk and its CRLF; after the last, the body's end
      if (buf.size() < at) return false;
      if (size == 0) break;
    }
  } else if (const std::size_t cl = head.find("Content-Length: "); cl != std::string_view::npos) {
    // 16 is the length of the header name with its colon and space; strtoul stops at the CR.
    at += std::strtoul(buf.c_str() + cl + 16, nullptr, 10);
  }
  if (buf.size() < at) return false;
  buf.erase(0, at);
  return true;
}

std::string_view NameOf(Reactor reactor) {
  switch (reactor) {
    case Reactor::kEpoll:
      return "epoll";
    case Reactor::kLoop:
      return "local::loop";
    case Reactor::kAsio:
      return "Asio";
  }
  return "?";
}

bool Available(Reactor reactor) {
  switch (reactor) {
    case Reactor::kEpoll:
      return true;
    case Reactor::kLoop:
      // The macro serves as a value here, so it must be defined as 0 or 1 in every build, as must
      // BENCH_HAS_ASIO.
      return BENCH_HAS_LOOP;
    case Reactor::kAsio:
      return BENCH_HAS_ASIO;
  }
  return false;
}

// Blocks until the reactor is done. Needs at least one thread, as pairs are dealt out modulo that
// number. For a reactor left out of the build it returns at once and relays nothing, so ask
// Available first.
void Relay(std::vector<RelayPair>& pairs, int threads, Reactor reactor) {
  switch (reactor) {
    case Reactor::kEpoll:
      RelayOnEpoll(pairs, threads);
      return;
    case Reactor::kLoop:
#if BENCH_HAS_LOOP
      RelayOnLoop(pairs, threads);
#endif
      return;
    case Reactor::kAsio:
#if BENCH_HAS_ASIO
      RelayOnAsio(pairs, threads);
#endif
      return;
  }
}

}  // namespace bench
