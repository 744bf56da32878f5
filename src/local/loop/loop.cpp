#include "local/loop/loop.hpp"

#include <sys/eventfd.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <map>
#include <mutex>
#include <optional>
#include <thread>
#include <unordered_map>
#include <utility>

#include "http/socket.hpp"

namespace local::loop {
namespace {

using Clock = std::chrono::steady_clock;

// The callback has a place of its own, so that running it needs no copy, and one that
// forgets its own descriptor goes on running in storage that lives to the end of the round.
struct Entry {
  std::uint32_t generation;
  std::unique_ptr<Loop::Ready> ready;
};

}  // namespace

struct Loop::State {
  int epoll_fd = -1;
  int wake_fd = -1;  // an eventfd: a task was posted, or the loop is to end
  std::thread thread;
  std::atomic<std::thread::id> thread_id{};  // set once the thread runs; until then, nothing is here

  // The loop's own; every descriptor's epoll data carries its generation, so events of a
  // descriptor forgotten (and maybe reused) in the same round find no callback.
  std::unordered_map<int, Entry> watched;
  std::uint32_t generation = 0;
  std::vector<std::unique_ptr<Ready>> forgotten;  // destroyed once no callback runs
  std::multimap<Clock::time_point, std::uint64_t> due;
  std::unordered_map<std::uint64_t, std::pair<std::multimap<Clock::time_point, std::uint64_t>::iterator, Task>> timers;
  std::uint64_t next_timer = 1;

  std::mutex mu;
  std::vector<Task> posted;
  bool ending = false;
  // Posted by the loop's own callbacks: run once the current round of events is done, with
  // no wake-up to write or read.
  std::vector<Task> deferred;

  void Run() {
    std::vector<epoll_event> events(64);
    // The time the last round's timers were looked at, which is when the next wait starts:
    // nothing runs in between.
    std::optional<Clock::time_point> now;
    for (;;) {
      forgotten.clear();
      int timeout = -1;
      if (!due.empty()) {
        const auto left =
            std::chrono::ceil<std::chrono::milliseconds>(due.begin()->first - now.value_or(Clock::now())).count();
        timeout = static_cast<int>(std::clamp<long long>(left, 0, 60'000));
      }
      const int n =
          epoll_wait(epoll_fd, events.data(), static_cast<int>(events.size()), deferred.empty() ? timeout : 0);
      if (n < 0 && errno != EINTR) return;
      for (int i = 0; i < n; ++i) {
        const std::uint64_t data = events[static_cast<std::size_t>(i)].data.u64;
        const int fd = static_cast<int>(data & 0xffffffff);
        if (fd == wake_fd) {
          std::uint64_t count;
          (void)!read(wake_fd, &count, sizeof count);
          std::vector<Task> tasks;
          {
            std::lock_guard lock(mu);
            if (ending) return;
            tasks.swap(posted);
          }
          for (Task& task : tasks) task();
          continue;
        }
        const auto it = watched.find(fd);
        if (it == watched.end() || it->second.generation != static_cast<std::uint32_t>(data >> 32)) continue;
        (*it->second.ready)(events[static_cast<std::size_t>(i)].events);
      }
      while (!deferred.empty()) {
        std::vector<Task> tasks;
        tasks.swap(deferred);
        for (Task& task : tasks) task();
      }
      now.reset();
      while (!due.empty()) {
        now = Clock::now();
        if (due.begin()->first > *now) break;
        const std::uint64_t id = due.begin()->second;
        due.erase(due.begin());
        auto node = timers.extract(id);
        if (!node.empty()) node.mapped().second();
      }
    }
  }
};

Loop::Loop() : state_(std::make_unique<State>()) {
  state_->epoll_fd = epoll_create1(EPOLL_CLOEXEC);
  state_->wake_fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  epoll_event ev{};
  ev.events = EPOLLIN;
  ev.data.u64 = static_cast<std::uint32_t>(state_->wake_fd);
  (void)epoll_ctl(state_->epoll_fd, EPOLL_CTL_ADD, state_->wake_fd, &ev);
  state_->thread = std::thread([s = state_.get()] { s->Run(); });
  state_->thread_id = state_->thread.get_id();
}

Loop::~Loop() {
  End();
  Release();
  close(state_->wake_fd);
  close(state_->epoll_fd);
}

void Loop::End() {
  {
    std::lock_guard lock(state_->mu);
    state_->ending = true;
  }
  const std::uint64_t one = 1;
  (void)!write(state_->wake_fd, &one, sizeof one);
  if (state_->thread.joinable()) state_->thread.join();
}

void Loop::Release() {
  State& s = *state_;
  // What goes may forget, cancel or post in its destructor: taken out first, and again
  // until nothing is left.
  for (;;) {
    auto watched = std::move(s.watched);
    auto forgotten = std::move(s.forgotten);
    auto timers = std::move(s.timers);
    auto deferred = std::move(s.deferred);
    std::vector<Task> posted;
    {
      std::lock_guard lock(s.mu);
      posted.swap(s.posted);
    }
    s.watched.clear();
    s.forgotten.clear();
    s.timers.clear();
    s.deferred.clear();
    s.due.clear();
    if (watched.empty() && forgotten.empty() && timers.empty() && deferred.empty() && posted.empty()) return;
  }
}

bool Loop::here() const noexcept { return std::this_thread::get_id() == state_->thread_id; }

bool Loop::Watch(int fd, std::uint32_t events, Ready ready) {
  State& s = *state_;
  const std::uint32_t generation = ++s.generation;
  epoll_event ev{};
  ev.events = events;
  ev.data.u64 = (std::uint64_t{generation} << 32) | static_cast<std::uint32_t>(fd);
  if (epoll_ctl(s.epoll_fd, EPOLL_CTL_ADD, fd, &ev) != 0) return false;
  s.watched[fd] = Entry{generation, std::make_unique<Ready>(std::move(ready))};
  return true;
}

void Loop::Change(int fd, std::uint32_t events) {
  State& s = *state_;
  const auto it = s.watched.find(fd);
  if (it == s.watched.end()) return;
  epoll_event ev{};
  ev.events = events;
  ev.data.u64 = (std::uint64_t{it->second.generation} << 32) | static_cast<std::uint32_t>(fd);
  (void)epoll_ctl(s.epoll_fd, EPOLL_CTL_MOD, fd, &ev);
}

void Loop::Forget(int fd) {
  State& s = *state_;
  const auto it = s.watched.find(fd);
  if (it == s.watched.end()) return;
  s.forgotten.push_back(std::move(it->second.ready));
  s.watched.erase(it);
  (void)epoll_ctl(s.epoll_fd, EPOLL_CTL_DEL, fd, nullptr);
}

std::uint64_t Loop::After(std::chrono::milliseconds delay, Task task) {
  State& s = *state_;
  const std::uint64_t id = s.next_timer++;
  const auto at = s.due.emplace(Clock::now() + delay, id);
  s.timers.emplace(id, std::pair{at, std::move(task)});
  return id;
}

void Loop::Cancel(std::uint64_t id) {
  State& s = *state_;
  const auto it = s.timers.find(id);
  if (it == s.timers.end()) return;
  s.due.erase(it->second.first);
  s.timers.erase(it);
}

void Loop::Post(Task task) {
  if (here()) {
    state_->deferred.push_back(std::move(task));
    return;
  }
  {
    std::lock_guard lock(state_->mu);
    if (state_->ending) return;
    state_->posted.push_back(std::move(task));
  }
  const std::uint64_t one = 1;
  (void)!write(state_->wake_fd, &one, sizeof one);
}

Outbox::~Outbox() {
  if (!shut_ && fd_ >= 0) close(fd_);
  for (const Spool& spool : spools_) close(spool.fd);
}

Outbox::Sent Outbox::Send(std::string bytes) {
  std::lock_guard lock(mu_);
  if (shut_) return Sent::kGone;
  if (!spools_.empty()) {
    spools_.back().after += bytes;
    return Sent::kWaits;
  }
  if (!out_.empty()) {
    out_ += bytes;
    return Sent::kWaits;
  }
  iovec iov{bytes.data(), bytes.size()};
  const auto sent = http::SendNow(fd_, &iov, 1);
  if (!sent) return Sent::kGone;  // the loop sees the connection's end
  if (*sent == bytes.size()) return Sent::kWhole;
  bytes.erase(0, *sent);
  out_ = std::move(bytes);
  return Sent::kFirstWaits;
}

Outbox::Sent Outbox::SendFile(int fd, std::uint64_t size) {
  std::lock_guard lock(mu_);
  if (shut_) {
    close(fd);
    return Sent::kGone;
  }
  const bool first = out_.empty() && spools_.empty();
  spools_.push_back({fd, size, {}});
  if (!first) return Sent::kWaits;
  switch (FlushLocked()) {
    case Flushed::kEmpty:
      return Sent::kWhole;
    case Flushed::kMore:
      return Sent::kFirstWaits;
    case Flushed::kGone:
      break;
  }
  return Sent::kGone;
}

std::size_t Outbox::SendNow(std::string_view bytes) {
  std::lock_guard lock(mu_);
  if (shut_ || !out_.empty() || !spools_.empty()) return 0;
  iovec iov{const_cast<char*>(bytes.data()), bytes.size()};
  return http::SendNow(fd_, &iov, 1).value_or(0);
}

bool Outbox::waiting() const {
  std::lock_guard lock(mu_);
  return !out_.empty() || !spools_.empty();
}

Outbox::Flushed Outbox::Flush() {
  std::lock_guard lock(mu_);
  if (shut_) return Flushed::kGone;
  return FlushLocked();
}

Outbox::Flushed Outbox::FlushLocked() {
  for (;;) {
    if (!out_.empty()) {
      iovec iov{out_.data(), out_.size()};
      const auto sent = http::SendNow(fd_, &iov, 1);
      if (!sent) {
        out_.clear();
        return Flushed::kGone;
      }
      out_.erase(0, *sent);
      if (!out_.empty()) return Flushed::kMore;
    }
    if (spools_.empty()) return Flushed::kEmpty;
    Spool& spool = spools_.front();
    while (spool.left > 0) {
      const ssize_t n = sendfile(fd_, spool.fd, nullptr, static_cast<std::size_t>(std::min<std::uint64_t>(
                                                           spool.left, std::uint64_t{1} << 30)));
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return Flushed::kMore;
      // A fault of either end, or a file that ended before its size: the answer cannot
      // be completed, and the connection goes.
      if (n <= 0) return Flushed::kGone;
      spool.left -= static_cast<std::uint64_t>(n);
    }
    close(spool.fd);
    out_ = std::move(spool.after);
    spools_.pop_front();
  }
}

void Outbox::Shut(const std::function<void(int fd)>& before) {
  std::lock_guard lock(mu_);
  if (shut_) return;
  shut_ = true;
  if (before) before(fd_);
  close(fd_);
  fd_ = -1;
  out_.clear();
  for (const Spool& spool : spools_) close(spool.fd);
  spools_.clear();
}

Inbox::Read Inbox::ReadFrom(int fd, std::size_t most) {
  char chunk[65536];
  while (pending().size() < most) {
    const ssize_t n = http::g_socket_ops->recv(fd, chunk, sizeof chunk, MSG_DONTWAIT);
    if (n > 0) {
      in_.append(chunk, static_cast<std::size_t>(n));
      // A short read: the socket holds no more, and asking again would only say so.
      if (static_cast<std::size_t>(n) < sizeof chunk) return Read::kDrained;
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return Read::kDrained;
    return Read::kEnd;
  }
  return Read::kFull;
}

void Inbox::Consume(std::size_t n) {
  start_ += n;
  if (start_ == in_.size()) {
    in_.clear();
    start_ = 0;
  } else if (start_ >= 4096 && start_ >= in_.size() / 2) {
    // What is used goes once it is the larger part, so the buffer holds what is pending
    // at most twice over.
    in_.erase(0, start_);
    start_ = 0;
  }
}

void Inbox::Release(std::size_t keep) {
  if (start_ != in_.size() || in_.capacity() <= keep) return;
  std::string().swap(in_);
  start_ = 0;
}

struct Acceptor::State {
  State(Loop& l, int fd, Take t, Exhausted e)
      : loop(l), listen_fd(fd), take(std::move(t)), exhausted(std::move(e)) {}

  void Ready() {
    for (;;) {
      const int fd = accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
      if (fd >= 0) {
        take(fd);
        continue;
      }
      if (errno == EINTR || errno == ECONNABORTED) continue;
      // The connection waits in the backlog; watched, it would wake the loop at once again.
      if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) Pause();
      return;  // EAGAIN: all taken
    }
  }

  void Pause() {
    if (paused.exchange(true)) return;
    loop.Change(listen_fd, 0);
    // Told once for a spell of shortage, however often it pauses in it.
    const auto now = Clock::now();
    if ((!last_pause || now - *last_pause > kQuiet) && exhausted) exhausted();
    last_pause = now;
    timer = loop.After(std::chrono::duration_cast<std::chrono::milliseconds>(kRetry), [this] {
      timer = 0;  // Stop cancels it first, so the state is still here
      Unpause();
    });
  }

  void Unpause() {
    if (!watching || !paused.exchange(false)) return;
    if (timer != 0) loop.Cancel(std::exchange(timer, 0));
    loop.Change(listen_fd, EPOLLIN);
  }

  Loop& loop;
  const int listen_fd;
  Take take;
  Exhausted exhausted;
  std::atomic<bool> paused{false};
  // The loop's own.
  bool watching = false;
  std::optional<Clock::time_point> last_pause;
  std::uint64_t timer = 0;  // the retry while paused
  static constexpr auto kQuiet = std::chrono::minutes(1);  // with no pause, a spell of shortage is over
};

Acceptor::Acceptor(Loop& loop, int listen_fd, Take take, Exhausted exhausted)
    : state_(std::make_shared<State>(loop, listen_fd, std::move(take), std::move(exhausted))) {}

Acceptor::~Acceptor() = default;

bool Acceptor::Start() {
  State& s = *state_;
  s.watching = s.loop.Watch(s.listen_fd, EPOLLIN, [state = state_](std::uint32_t) { state->Ready(); });
  return s.watching;
}

void Acceptor::Stop() {
  State& s = *state_;
  if (!s.watching) return;
  s.watching = false;
  if (s.timer != 0) s.loop.Cancel(std::exchange(s.timer, 0));
  s.loop.Forget(s.listen_fd);
}

void Acceptor::Resume() {
  if (!state_->paused.load()) return;
  state_->loop.Post([state = state_] { state->Unpause(); });
}

Loops::Loops(int most) {
  const int cores = std::max(1, static_cast<int>(std::thread::hardware_concurrency()));
  const int count = std::min({cores, kMaxLoops, most > 0 ? most : kMaxLoops});
  for (int i = 0; i < count; ++i) loops_.push_back(std::make_unique<Loop>());
  settled_.assign(loops_.size(), 0);
}

Loops::~Loops() {
  for (const auto& loop : loops_) loop->End();
  for (const auto& loop : loops_) loop->Release();
}

Loop& Loops::Pick() { return *loops_[next_++ % loops_.size()]; }

Loop& Loops::Settle() {
  std::lock_guard lock(settled_mu_);
  // No turn is taken from the callers' (Pick): their connections keep their even spread.
  std::size_t best = 0;
  for (std::size_t i = 1; i < loops_.size(); ++i) {
    if (settled_[i] < settled_[best] || (settled_[i] == settled_[best] && loops_[i]->here())) best = i;
  }
  ++settled_[best];
  return *loops_[best];
}

void Loops::Leave(Loop& loop) {
  std::lock_guard lock(settled_mu_);
  for (std::size_t i = 0; i < loops_.size(); ++i) {
    if (loops_[i].get() == &loop) --settled_[i];
  }
}

}  // namespace local::loop
