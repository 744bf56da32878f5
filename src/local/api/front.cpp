#include "local/api/front.hpp"
#include "local/core/limits.hpp"

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <deque>
#include <list>
#include <map>
#include <mutex>
#include <set>
#include <thread>
#include <utility>
#include <vector>

#include "http/socket.hpp"

namespace local::api {
namespace {

using Clock = std::chrono::steady_clock;

// One caller's connection and when it last had a request answered (or was accepted).
struct Conn {
  std::unique_ptr<http::ServerConnection> conn;
  Clock::time_point active;
};

struct Worker {
  std::thread thread;
  std::shared_ptr<std::atomic<bool>> finished;
};

}  // namespace

int ConnectionBound(int environments) {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0) return 64;
  if (limit.rlim_cur < limit.rlim_max) {
    rlimit raised = limit;
    raised.rlim_cur = limit.rlim_max;
    if (setrlimit(RLIMIT_NOFILE, &raised) == 0) limit = raised;
  }
  const auto usable = static_cast<long long>(std::min<rlim_t>(limit.rlim_cur, 1 << 20)) - 256 - 16LL * environments;
  return static_cast<int>(std::max<long long>(usable, 16));
}

struct Front::State {
  int listen_fd;
  int wake_fd;
  Serve serve;
  Refuse refuse;
  std::size_t max_body;
  http::ServerConnection::BodyLimit body_limit;
  int max_connections;
  int epoll_fd = -1;

  std::mutex mu;
  bool stopped = false;
  int open = 0;     // connections accepted and not yet closed, whoever holds them
  int running = 0;  // workers alive
  std::list<Worker> workers;
  std::set<int> busy;                                                     // held by a worker
  std::map<int, std::unique_ptr<Conn>> parked;                            // idle, in the epoll set
  std::set<std::pair<Clock::time_point, int>> idle_until;                 // when each parked one is closed
  std::deque<std::pair<Clock::time_point, std::unique_ptr<Conn>>> ready;  // with a request, waiting for a worker
  std::map<int, std::pair<Clock::time_point, std::unique_ptr<http::ServerConnection>>> closing;  // refused, lingering

  std::unique_ptr<Conn> Accepted(int fd) {
    const int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    auto c = std::make_unique<Conn>();
    c->conn =
        std::make_unique<http::ServerConnection>(fd, max_body, http::Limits{},
                                                 http::ServerTimeouts{core::kIdleTimeoutMs, core::kRequestTimeoutMs,
                                                                      core::kHeadTimeoutMs, core::kBodyBytesPerSecond});
    c->conn->SetBodyLimit(body_limit);
    c->active = Clock::now();
    return c;
  }

  // Answered with the refusal, then its input read and dropped for a while, so closing does
  // not reset the connection under the answer. Under mu.
  void RefuseAndClose(std::unique_ptr<http::ServerConnection> conn) {
    refuse(*conn);
    const int fd = conn->fd();
    shutdown(fd, SHUT_WR);
    if (closing.size() >= core::kClosingMax) return;  // closed as it goes
    epoll_event ev{};
    ev.events = EPOLLIN | EPOLLRDHUP;
    ev.data.fd = fd;
    if (epoll_ctl(epoll_fd, EPOLL_CTL_ADD, fd, &ev) != 0) return;
    closing.emplace(fd, std::pair{Clock::now() + std::chrono::milliseconds(core::kLingerMs), std::move(conn)});
  }

  // Into the epoll set until its next request comes; closed if it has been idle too long
  // or the front has stopped. Under mu.
  void Park(std::unique_ptr<Conn> c) {
    const int fd = c->conn->fd();
    busy.erase(fd);
    const auto until = c->active + std::chrono::milliseconds(core::kIdleTimeoutMs);
    if (stopped || Clock::now() >= until) {
      --open;
      return;  // closed as it goes
    }
    c->conn->Rest();
    epoll_event ev{};
    ev.events = EPOLLIN | EPOLLRDHUP | EPOLLONESHOT;
    ev.data.fd = fd;
    parked.emplace(fd, std::move(c));
    if (epoll_ctl(epoll_fd, EPOLL_CTL_ADD, fd, &ev) != 0) {
      parked.erase(fd);
      --open;
      return;
    }
    idle_until.emplace(until, fd);
  }

  // A connection with a request (or one just accepted) to a worker, when one may start;
  // else it waits for one. Under mu.
  void Dispatch(std::unique_ptr<Conn> c) {
    if (running >= core::kMaxWorkers) {
      ready.emplace_back(Clock::now(), std::move(c));
      return;
    }
    ++running;
    busy.insert(c->conn->fd());
    // Those that have ended are joined as new ones start.
    for (auto it = workers.begin(); it != workers.end();) {
      if (it->finished->load()) {
        it->thread.join();
        it = workers.erase(it);
      } else {
        ++it;
      }
    }
    auto finished = std::make_shared<std::atomic<bool>>(false);
    workers.push_back({std::thread([this, finished, first = std::move(c)]() mutable {
                         Work(std::move(first));
                         *finished = true;
                       }),
                       finished});
  }

  // Serves requests on a connection while they come within core::kStayMs of each other, then
  // parks it and takes the next connection that waits for a worker, if any.
  void Work(std::unique_ptr<Conn> c) {
    while (c) {
      bool keep = true;
      for (;;) {
        if (!c->conn->has_pending() && !http::WaitReadable(c->conn->fd(), core::kStayMs)) break;
        if (!serve(*c->conn)) {
          keep = false;
          break;
        }
        c->active = Clock::now();
      }
      std::lock_guard lock(mu);
      if (keep) {
        Park(std::move(c));
      } else {
        busy.erase(c->conn->fd());
        --open;
        c.reset();  // closes it
      }
      if (!ready.empty() && !stopped) {
        c = std::move(ready.front().second);
        ready.pop_front();
        busy.insert(c->conn->fd());
      } else {
        --running;
      }
    }
  }

  // Closes connections idle too long, refuses requests that waited too long for a worker,
  // ends lingering refusals; returns how long the loop may sleep.
  int Expire() {
    std::lock_guard lock(mu);
    const auto now = Clock::now();
    while (!idle_until.empty() && idle_until.begin()->first <= now) {
      const int fd = idle_until.begin()->second;
      idle_until.erase(idle_until.begin());
      if (auto it = parked.find(fd); it != parked.end()) {
        epoll_ctl(epoll_fd, EPOLL_CTL_DEL, fd, nullptr);
        parked.erase(it);
        --open;
      }
    }
    while (!ready.empty() && ready.front().first + std::chrono::milliseconds(core::kReadyWaitMs) <= now) {
      auto c = std::move(ready.front().second);
      ready.pop_front();
      --open;
      RefuseAndClose(std::move(c->conn));
    }
    for (auto it = closing.begin(); it != closing.end();) {
      it = it->second.first <= now ? closing.erase(it) : std::next(it);
    }
    auto next = Clock::time_point::max();
    if (!idle_until.empty()) next = idle_until.begin()->first;
    if (!ready.empty()) next = std::min(next, ready.front().first + std::chrono::milliseconds(core::kReadyWaitMs));
    for (const auto& [fd, entry] : closing) next = std::min(next, entry.first);
    if (next == Clock::time_point::max()) return -1;
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(next - now).count() + 1;
    return static_cast<int>(std::clamp<long>(ms, 0, 60'000));
  }

  void AcceptAll() {
    for (;;) {
      const int fd = accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) return;  // EAGAIN: all taken; out of descriptors: the bound below keeps that rare
      auto c = Accepted(fd);
      std::lock_guard lock(mu);
      if (open >= max_connections) {
        RefuseAndClose(std::move(c->conn));
        continue;
      }
      ++open;
      // A new connection's request is likely on its way: a worker waits for it, when one
      // is free; otherwise it waits in the set like any idle connection.
      if (running < core::kMaxWorkers) {
        Dispatch(std::move(c));
      } else {
        Park(std::move(c));
      }
    }
  }

  void Ready(int fd) {
    std::lock_guard lock(mu);
    if (auto it = closing.find(fd); it != closing.end()) {
      char drop[16384];
      const ssize_t n = recv(fd, drop, sizeof drop, MSG_DONTWAIT);
      if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) closing.erase(it);
      return;
    }
    auto it = parked.find(fd);
    if (it == parked.end()) return;
    auto c = std::move(it->second);
    parked.erase(it);
    idle_until.erase({c->active + std::chrono::milliseconds(core::kIdleTimeoutMs), fd});
    epoll_ctl(epoll_fd, EPOLL_CTL_DEL, fd, nullptr);
    Dispatch(std::move(c));
  }
};

Front::Front(int listen_fd, int wake_fd, Serve serve, Refuse refuse, std::size_t max_body,
             http::ServerConnection::BodyLimit body_limit, int max_connections)
    : state_(std::make_unique<State>()) {
  State& s = *state_;
  s.listen_fd = listen_fd;
  s.wake_fd = wake_fd;
  s.serve = std::move(serve);
  s.refuse = std::move(refuse);
  s.max_body = max_body;
  s.body_limit = std::move(body_limit);
  s.max_connections = max_connections;
  s.epoll_fd = epoll_create1(EPOLL_CLOEXEC);
}

Front::~Front() {
  Drain();
  if (state_->epoll_fd >= 0) close(state_->epoll_fd);
}

void Front::Run() {
  State& s = *state_;
  // Accepted until none is left, so one wake-up takes a burst of connections.
  const int flags = fcntl(s.listen_fd, F_GETFL);
  fcntl(s.listen_fd, F_SETFL, flags | O_NONBLOCK);
  for (const int fd : {s.listen_fd, s.wake_fd}) {
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.fd = fd;
    epoll_ctl(s.epoll_fd, EPOLL_CTL_ADD, fd, &ev);
  }
  std::vector<epoll_event> events(256);
  bool stop = false;
  while (!stop) {
    const int wait = s.Expire();
    const int n = epoll_wait(s.epoll_fd, events.data(), static_cast<int>(events.size()), wait);
    for (int i = 0; i < n; ++i) {
      const int fd = events[static_cast<std::size_t>(i)].data.fd;
      if (fd == s.wake_fd) {
        stop = true;
      } else if (fd == s.listen_fd) {
        s.AcceptAll();
      } else {
        s.Ready(fd);
      }
    }
  }
  epoll_ctl(s.epoll_fd, EPOLL_CTL_DEL, s.listen_fd, nullptr);
  // Idle connections and those still waiting for a worker close now; busy ones are
  // answered, and close when their workers see the stop.
  std::lock_guard lock(s.mu);
  s.stopped = true;
  s.open -= static_cast<int>(s.parked.size() + s.ready.size());
  s.parked.clear();
  s.idle_until.clear();
  s.ready.clear();
  s.closing.clear();
}

void Front::Drain() {
  State& s = *state_;
  for (;;) {
    std::list<Worker> workers;
    {
      std::lock_guard lock(s.mu);
      s.stopped = true;
      // Readers wake to the end of their stream; an answer being written still goes out.
      for (const int fd : s.busy) shutdown(fd, SHUT_RD);
      workers.swap(s.workers);
    }
    if (workers.empty()) return;
    for (Worker& w : workers) w.thread.join();
  }
}

int Front::open_connections() const {
  std::lock_guard lock(state_->mu);
  return state_->open;
}

}  // namespace local::api
