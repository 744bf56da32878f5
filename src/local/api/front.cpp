#include "local/api/front.hpp"

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <ctime>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "http/address.hpp"
#include "http/socket.hpp"
#include "local/core/limits.hpp"
#include "local/loop/connection.hpp"

namespace local::api {
namespace {

using Clock = std::chrono::steady_clock;
constexpr std::size_t kReadAhead = 256 * 1024;

// RFC 9110 section 5.6.7: the IMF-fixdate, "Sun, 06 Nov 1994 08:49:37 GMT", made once a
// second per thread.
std::string_view DateNow() {
  static constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  thread_local std::time_t made = -1;
  thread_local char text[32];
  const std::time_t now = std::time(nullptr);
  if (now != made) {
    std::tm t{};
    gmtime_r(&now, &t);
    std::snprintf(text, sizeof text, "%s, %02d %s %04d %02d:%02d:%02d GMT", kDays[t.tm_wday], t.tm_mday,
                  kMonths[t.tm_mon], t.tm_year + 1900, t.tm_hour, t.tm_min, t.tm_sec);
    made = now;
  }
  return text;
}

// An answer's head with its fields, and the Date every answer carries (RFC 9110 section
// 6.6.1), as Lambda's do; with room for `body` bytes.
http::ResponseWriter Head(const Outcome& out, std::size_t body) {
  std::size_t room = body + 48;
  for (const auto& [name, value] : out.headers) room += name.size() + value.size() + 4;
  http::ResponseWriter w(out.status, room);
  w.Fields(out.headers).Field("Date", DateNow());
  return w;
}

// An answer to HEAD has the head a GET's would have, and no body (RFC 9110 section 9.3.2).
std::string Bytes(const Outcome& out, bool close, bool head = false) {
  if (head) return Head(out, 0).FinishHead(out.body.size(), close);
  return Head(out, out.body.size()).Finish(out.body, close);
}

}  // namespace

const Refusals& LambdaRefusals() {
  static constexpr Refusals kLambda = {
      [](std::string_view why) { return ServiceError(400, "InvalidRequestContentException", why); },
      [](std::string_view why) { return ServiceError(408, "RequestTimeoutException", why); },
      [](const http::ServerRequest& head) { return TooLarge(RuleOf(head), head.content_length); },
      // As Lambda tells a caller it is over a limit.
      [] { return RateExceeded("CallerRateLimitExceeded"); },
  };
  return kLambda;
}

BodyRule RuleOf(const http::ServerRequest& head) {
  return BodyRuleOf(head.method, head.target, head.Find("X-Amz-Invocation-Type").value_or("") == "Event");
}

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

class Connection;

// The connections of one loop that wait for a request, longest waiting first: those a new
// caller past the connection bound takes the place of. Linked through the connections.
struct IdleList {
  std::mutex mu;
  Connection* head = nullptr;
  Connection* tail = nullptr;
};

struct Front::State {
  loop::Loops& loops;
  loop::Loop* listen_loop = nullptr;
  int listen_fd;
  Handle handle;
  std::size_t max_body;
  http::RequestReader::BodyLimit body_limit;
  int max_connections;
  const Refusals& refusals;
  std::function<void()> exhausted;
  std::atomic<bool> stopping{false};
  std::atomic<int> lingering{0};  // refused connections whose input is being dropped
  std::unique_ptr<loop::Acceptor> acceptor;  // the listen loop's own
  std::vector<std::unique_ptr<IdleList>> idle;  // by loop, as loops.at() has them

  mutable std::mutex mu;
  std::condition_variable closed;  // a connection closed
  std::map<const Connection*, std::weak_ptr<Connection>> open;

  State(loop::Loops& l, int fd, Handle h, std::size_t body, http::RequestReader::BodyLimit limit, int most,
        const Refusals& r, std::function<void()> out_of_descriptors)
      : loops(l),
        listen_fd(fd),
        handle(std::move(h)),
        max_body(body),
        body_limit(std::move(limit)),
        max_connections(most),
        refusals(r),
        exhausted(std::move(out_of_descriptors)) {
    for (std::size_t i = 0; i < loops.size(); ++i) idle.push_back(std::make_unique<IdleList>());
  }
  IdleList& IdleOf(const loop::Loop& loop) {
    for (std::size_t i = 0; i < loops.size(); ++i) {
      if (&loops.at(i) == &loop) return *idle[i];
    }
    return *idle.front();
  }
  void Take(const std::shared_ptr<State>& self, int fd);
  // Closes the connection that has waited longest for a request, on its loop: false when
  // every connection is busy.
  bool EvictIdlest();
  // A connection has closed.
  void Closed(const Connection* conn);
};

// One caller's connection, on its loop. Its answers may be written by any thread.
class Connection final : public loop::Connection {
 public:
  Connection(std::shared_ptr<Front::State> front, loop::Loop& loop, int fd)
      : loop::Connection(loop, fd),
        front_(std::move(front)),
        idle_(front_->IdleOf(loop)),
        accepted_(Clock::now()),
        // A target as long as API Gateway's fronts take (10 KB); the head as a whole stays
        // within Limits' 64 KB.
        reader_(front_->max_body, http::Limits{.status_line = 16 * 1024}),
        peer_(http::SocketAddress::PeerOf(fd).host()) {
    reader_.SetBodyLimit(front_->body_limit);
  }
  ~Connection() { Unlist(); }
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // On the loop, once.
  void Open() {
    if (!Watch()) return Close();
    Arm(accepted_ + std::chrono::milliseconds(core::kIdleTimeoutMs));
    if (front_->stopping.load()) return Close();
    // Waiting since it was accepted, whichever loop opens it when.
    List(accepted_);
  }

  // On the loop: a new caller past the bound takes the place of this one, which waited
  // longest; unless it has begun a request since it was picked.
  void Evict() {
    if (phase_ == Phase::kIdle && pending().empty() && discard_ == 0 && !out_.waiting()) Close();
  }

  // From the front, under the idle list's lock: the oldest of its loop's waiting
  // connections, taken off the list, and when it began to wait.
  static std::pair<std::shared_ptr<Connection>, Clock::time_point> Oldest(IdleList& list, bool take) {
    for (Connection* c = list.head; c != nullptr;) {
      Connection* next = c->idle_next_;
      // One whose last holder has let go is ending: its destructor waits for this lock.
      std::shared_ptr<Connection> held = std::static_pointer_cast<Connection>(c->weak_from_this().lock());
      if (take || !held) c->UnlinkLocked();
      if (held) return {std::move(held), c->idle_since_};
      c = next;
    }
    return {nullptr, {}};
  }

  // On the loop: a refused caller is answered, then its input dropped for a while.
  void Refuse() {
    refused_ = true;
    if (!Watch()) return Close();
    (void)Send(Bytes(front_->refusals.busy(), true));
    Linger();
  }

  void Post(loop::Loop::Task task) { loop_.Post(std::move(task)); }

  // On the loop: the service stops; an idle connection closes at once.
  void Stop() {
    if (phase_ != Phase::kBusy && phase_ != Phase::kLinger) Close();
  }

  // On the loop: closes the connection.
  void Close() {
    if (phase_ == Phase::kClosed) return;
    phase_ = Phase::kClosed;
    Unlist();
    Shut();
    if (refused_) --front_->lingering;
    front_->Closed(this);
  }

 private:
  enum class Phase : std::uint8_t { kIdle, kRequest, kBusy, kLinger, kClosed };

  // On the loop: the connection waits for a request from `now`, with nothing of its own to
  // send, so a caller past the bound may take its place.
  void List(Clock::time_point now) {
    std::lock_guard lock(idle_.mu);
    if (listed_) return;
    listed_ = true;
    idle_since_ = now;
    idle_prev_ = idle_.tail;
    idle_next_ = nullptr;
    (idle_.tail != nullptr ? idle_.tail->idle_next_ : idle_.head) = this;
    idle_.tail = this;
  }
  void Unlist() {
    std::lock_guard lock(idle_.mu);
    UnlinkLocked();
  }
  void UnlinkLocked() {
    if (!listed_) return;
    listed_ = false;
    (idle_prev_ != nullptr ? idle_prev_->idle_next_ : idle_.head) = idle_next_;
    (idle_next_ != nullptr ? idle_next_->idle_prev_ : idle_.tail) = idle_prev_;
    idle_prev_ = idle_next_ = nullptr;
  }

  [[nodiscard]] std::string_view pending() const { return in_.pending(); }
  void Consume(std::size_t n) {
    in_.Consume(n);
    in_.Release();
  }

  std::shared_ptr<Connection> Self() { return std::static_pointer_cast<Connection>(shared_from_this()); }

  void Expired() override {
    switch (phase_) {
      case Phase::kIdle:
        // An answer still going out to a caller that reads it is no idle connection.
        if (out_.waiting() && Clock::now() - progress_ < std::chrono::milliseconds(core::kIdleTimeoutMs)) {
          return Arm(progress_ + std::chrono::milliseconds(core::kIdleTimeoutMs));
        }
        return Close();
      case Phase::kLinger:
        return Close();
      case Phase::kRequest:
        return AnswerAndClose(front_->refusals.late(
            reader_.in_body() ? "the request body did not come in time" : "the request head did not come in time"));
      case Phase::kBusy:
      case Phase::kClosed:
        return;
    }
  }

  // From any thread: `file`'s bytes after what waits to go, read from it as they go.
  bool SendBody(const FileBody& file) {
    const int fd = dup(file.fd);
    return fd >= 0 && SendFile(fd, file.size);
  }

  // Whether the next request waits for the last answer to go: a caller that does not read
  // its answers is read no further, so what one connection holds for it is one answer.
  [[nodiscard]] bool Held() const { return phase_ == Phase::kIdle && discard_ == 0 && out_.waiting(); }

  // A connection being served keeps reading in its set, untouched, unless its caller sends
  // more while it waits: only then does it stop reading until its answer has gone.
  bool Reading() const override { return !((phase_ == Phase::kBusy && paused_) || Held()); }

  // There is room: what waits goes.
  void Write() {
    switch (Flush()) {
      case loop::Outbox::Flushed::kMore:
        return;
      case loop::Outbox::Flushed::kGone:
        break;
      case loop::Outbox::Flushed::kEmpty:
        if (phase_ == Phase::kIdle && pending().empty()) List(Clock::now());
        break;
    }
    if (linger_after_flush_) Linger();
  }

  // Reads what has come, but no more than kReadAhead ahead of what is used: a caller that
  // pipelines requests is read as they are served, not all at once.
  void Read() {
    if (phase_ != Phase::kLinger) {
      eof_ = in_.ReadFrom(out_.fd(), kReadAhead) == loop::Inbox::Read::kEnd;
      return;
    }
    // What comes while lingering is dropped as it comes, up to a bound.
    while (!eof_) {
      const auto read = in_.ReadFrom(out_.fd(), core::kLingerBytes - dropped_ + 1);
      dropped_ += in_.pending().size();
      Consume(in_.pending().size());
      eof_ = read == loop::Inbox::Read::kEnd || dropped_ > core::kLingerBytes;
      if (read == loop::Inbox::Read::kDrained) return;
    }
  }

  void Ready(std::uint32_t events) override {
    if (phase_ == Phase::kBusy && (events & (EPOLLHUP | EPOLLERR)) != 0) {
      // The caller is gone while its request is served: no more events (a hang-up cannot
      // be masked), and the connection closes once the answer comes.
      gone_ = true;
      loop_.Forget(out_.fd());
      return;
    }
    if (phase_ == Phase::kBusy && (events & (EPOLLIN | EPOLLRDHUP)) != 0) {
      // Its answer went whole as soon as the function had it: the next request is read now.
      if (early_done_.load() == served_) return Resume(served_, !front_->stopping.load(), true);
      paused_ = true;
      Interest();
      if ((events & EPOLLOUT) == 0) return;
    }
    if ((events & EPOLLOUT) != 0) {
      // Room came: the caller is reading, so its wait is not idle.
      progress_ = Clock::now();
      Write();
    }
    if (phase_ == Phase::kClosed) return;
    if ((events & (EPOLLIN | EPOLLRDHUP | EPOLLHUP | EPOLLERR)) != 0 && phase_ != Phase::kBusy) Read();
    if (phase_ == Phase::kLinger) {
      if (eof_) Close();
      return;
    }
    Process();
  }

  // The answer, with "Connection: close", then the caller's input dropped for a while so
  // closing does not reset the connection under the answer.
  void AnswerAndClose(const Outcome& out) {
    (void)Send(Bytes(out, true));
    Linger();
  }

  void Linger() {
    if (sending()) {
      linger_after_flush_ = true;
      phase_ = Phase::kLinger;
      Interest();
      return;
    }
    linger_after_flush_ = false;
    phase_ = Phase::kLinger;
    shutdown(out_.fd(), SHUT_WR);
    Interest();
    Arm(Clock::now() + std::chrono::milliseconds(core::kLingerMs));
  }

  // Reads requests from what has come, while nothing is being answered.
  void Process() {
    while (phase_ == Phase::kIdle || phase_ == Phase::kRequest) {
      if (discard_ > 0) {
        const auto take = static_cast<std::size_t>(std::min<std::uint64_t>(discard_, pending().size()));
        Consume(take);
        discard_ -= take;
        if (discard_ > 0) break;
        Interest();
      }
      // Taken once the caller has read the last answer (Flush comes back here).
      if (Held()) return Interest();
      if (pending().empty()) {
        if (eof_) return Close();
        if (phase_ == Phase::kIdle && front_->stopping.load()) return Close();
        break;
      }
      auto fed = reader_.Feed(pending());
      if (!fed) {
        // Malformed or ambiguous framing: nothing after it on this connection can be trusted.
        return AnswerAndClose(front_->refusals.malformed(fed.error().message));
      }
      const auto [used, step] = *fed;
      Consume(used);
      const auto now = Clock::now();
      if (phase_ == Phase::kIdle) {
        // The head's time starts with its first byte.
        Unlist();
        phase_ = Phase::kRequest;
        head_deadline_ = now + std::chrono::milliseconds(core::kHeadTimeoutMs);
        body_deadline_.reset();
      }
      if (reader_.in_body() && !body_deadline_) {
        body_deadline_ = now + std::chrono::milliseconds(core::kRequestTimeoutMs) +
                         std::chrono::seconds(reader_.body_most() / core::kBodyBytesPerSecond);
      }
      switch (step) {
        case http::RequestReader::Step::kNeedMore:
          if (eof_) return Close();
          Arm(std::min(reader_.in_body() ? *body_deadline_ : head_deadline_,
                       now + std::chrono::milliseconds(core::kRequestTimeoutMs)));
          return;
        case http::RequestReader::Step::kContinue:
          (void)Send("HTTP/1.1 100 Continue\r\n\r\n");
          Arm(std::min(*body_deadline_, now + std::chrono::milliseconds(core::kRequestTimeoutMs)));
          return;
        case http::RequestReader::Step::kTooLarge: {
          const http::ServerRequest& head = reader_.head();
          const BodyRule rule = RuleOf(head);
          const Outcome out = front_->refusals.too_large(head);
          const auto discard = reader_.discard();
          // Read and dropped first, or the caller may meet a reset before the answer: up to
          // twice what the operation takes (a package near its limit, too), as it comes.
          const std::uint64_t droppable = std::max<std::uint64_t>(core::kLingerBytes, 2 * rule.limit);
          if (discard && *discard <= droppable && head.keep_alive && !front_->stopping.load()) {
            (void)Send(Bytes(out, false));
            discard_ = *discard;
            phase_ = Phase::kIdle;
            Arm(now + std::chrono::milliseconds(core::kRequestTimeoutMs));
            continue;
          }
          return AnswerAndClose(out);
        }
        case http::RequestReader::Step::kRequest:
          return Dispatch(reader_.Take());
        case http::RequestReader::Step::kStreamStart:
        case http::RequestReader::Step::kStreamPiece:
          return Close();  // never: callers' requests are read whole
      }
    }
  }

  void Dispatch(http::ServerRequest req) {
    // RFC 9112 section 3.2: an HTTP/1.1 request has exactly one Host field.
    const auto hosts = std::count_if(req.headers.begin(), req.headers.end(),
                                     [](const auto& h) { return http::EqualsIgnoreCase(h.first, "Host"); });
    if (req.minor_version == 1 && hosts != 1) {
      return AnswerAndClose(front_->refusals.malformed(
          hosts == 0 ? "An HTTP/1.1 request must have a Host header." : "A request must have one Host header."));
    }
    phase_ = Phase::kBusy;
    const std::uint64_t seq = ++served_;
    const bool keep_alive = req.keep_alive;
    const bool head = req.method == "HEAD";
    req.peer = peer_;
    Disarm();
    Interest();
    std::weak_ptr<Connection> weak = Self();
    // A caller that keeps its connection may be answered as soon as the function has,
    // with what goes without waiting; an answer that went whole that way ends the request
    // there, and the connection reads the next one while the invocation is reported.
    // A streamed answer's head and parts go as they are made, queued in order (bounded by
    // the stream's own limit); 0 says the caller is gone.
    api::Send early = [weak, seq, keep_alive, head](const Outcome& o) -> std::size_t {
      const auto self = weak.lock();
      if (!self) return 0;
      switch (o.piece) {
        case Outcome::Piece::kStreamHead: {
          std::string bytes =
              Head(o, o.body.size()).FinishChunked(!keep_alive || self->front_->stopping.load()).append(o.body);
          return self->Send(std::move(bytes)) ? 1 : 0;
        }
        case Outcome::Piece::kStreamPart:
          return self->Send(o.body) ? 1 : 0;
        case Outcome::Piece::kWhole:
        case Outcome::Piece::kStreamEnd:
          break;
      }
      if (!keep_alive) return 0;
      const std::string bytes = Bytes(o, false, head);
      const std::size_t sent = self->SendNow(bytes);
      if (sent == bytes.size()) self->early_done_ = seq;
      return sent;
    };
    front_->handle(std::move(req), std::move(early), [weak, seq, keep_alive, head](const Outcome& out) {
      if (const auto self = weak.lock()) self->Answered(seq, keep_alive, head, out);
    });
  }

  // From any thread: the answer to request `seq`, the rest of it when part went early.
  void Answered(std::uint64_t seq, bool keep_alive, bool head, const Outcome& out) {
    const bool go_on = keep_alive && !front_->stopping.load();
    if (out.piece == Outcome::Piece::kStreamEnd) {
      const bool sent = Send(out.body);
      loop_.Post([self = Self(), seq, go_on, sent] { self->Resume(seq, go_on && sent); });
      return;
    }
    // All of it went early: the request has ended, when the caller has not sent its next.
    if (out.sent > 0 && early_done_.load() == seq) {
      loop_.Post([self = Self(), seq, go_on] { self->Resume(seq, go_on); });
      return;
    }
    if (out.file) {
      // The head, then the file as the caller takes it.
      const bool sent = Send(Head(out, 0).FinishHead(out.file->size, !go_on)) && SendBody(*out.file);
      loop_.Post([self = Self(), seq, go_on, sent] { self->Resume(seq, go_on && sent); });
      return;
    }
    // What was sent while it ran went without "close"; the rest goes the same way.
    std::string bytes = Bytes(out, !go_on && out.sent == 0, head);
    const bool sent = Send(bytes.substr(out.sent));
    loop_.Post([self = Self(), seq, go_on, sent] { self->Resume(seq, go_on && sent); });
  }

  // On the loop, once the answer to request `seq` is on its way. The socket is read here
  // only when the caller is known to have sent more (`readable`, or reading was paused for
  // it); otherwise the watch, level-triggered, tells of the next request, and a read that
  // would find nothing is not made after every answer.
  void Resume(std::uint64_t seq, bool go_on, bool readable = false) {
    if (phase_ != Phase::kBusy || seq != served_) return;
    if (gone_) return Close();
    const bool sent_more = readable || std::exchange(paused_, false);
    if (!go_on) return Linger();
    phase_ = Phase::kIdle;
    Interest();
    const auto now = Clock::now();
    Arm(now + std::chrono::milliseconds(core::kIdleTimeoutMs));
    if (sent_more) Read();
    if (!out_.waiting() && pending().empty()) List(now);
    Process();
  }

  std::shared_ptr<Front::State> front_;
  IdleList& idle_;
  // Under idle_'s lock: its place in the list while it waits for a request.
  bool listed_ = false;
  Connection* idle_prev_ = nullptr;
  Connection* idle_next_ = nullptr;
  Clock::time_point idle_since_{};
  const Clock::time_point accepted_;
  // The loop's own.
  Phase phase_ = Phase::kIdle;
  http::RequestReader reader_;
  const std::string peer_;  // the caller's address, for the HTTP fronts' events
  std::uint64_t discard_ = 0;  // body bytes of a refused request still to drop
  Clock::time_point head_deadline_{};
  std::optional<Clock::time_point> body_deadline_;
  Clock::time_point progress_{};  // when the caller last made room for an answer
  std::uint64_t served_ = 0;                  // requests handed to the API, the last one being served while kBusy
  std::atomic<std::uint64_t> early_done_{0};  // the last request whose answer went whole early
  bool refused_ = false;
  bool gone_ = false;                  // hung up while its request was served
  bool paused_ = false;                // stopped reading while its request is served: its caller sent more
  bool linger_after_flush_ = false;
  std::size_t dropped_ = 0;  // while lingering
};

void Front::State::Take(const std::shared_ptr<State>& self, int fd) {
  if (stopping.load()) {
    close(fd);
    return;
  }
  const int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  loop::Loop& loop = loops.Pick();
  auto conn = std::make_shared<Connection>(self, loop, fd);
  std::size_t count = 0;
  {
    std::lock_guard lock(mu);
    count = open.size();
    if (count < static_cast<std::size_t>(max_connections)) open.emplace(conn.get(), conn);
  }
  if (count >= static_cast<std::size_t>(max_connections)) {
    // At the bound, a caller that waits for nothing gives way to a new one, as a server
    // closes its longest-idle kept-alive connections; only when every one is busy is the
    // new caller refused. Past the bound only while those given way close.
    const bool admit = count < static_cast<std::size_t>(max_connections) + core::kEvictingMax && EvictIdlest();
    if (!admit) {
      // Refused ones linger too, a bounded number of them; past it, closed at once.
      if (lingering.load() >= static_cast<int>(core::kClosingMax)) {
        const std::string no = Bytes(refusals.busy(), true);
        (void)!send(fd, no.data(), no.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
        return;  // closed with conn
      }
      ++lingering;
      loop.Post([conn] { conn->Refuse(); });
      return;
    }
    std::lock_guard lock(mu);
    open.emplace(conn.get(), conn);
  }
  loop.Post([conn] { conn->Open(); });
}

bool Front::State::EvictIdlest() {
  // The oldest head of the loops' lists, then that one taken: each list locked on its own.
  std::size_t at = idle.size();
  Clock::time_point since{};
  for (std::size_t i = 0; i < idle.size(); ++i) {
    std::lock_guard lock(idle[i]->mu);
    const auto [conn, when] = Connection::Oldest(*idle[i], false);
    if (conn && (at == idle.size() || when < since)) {
      at = i;
      since = when;
    }
  }
  if (at == idle.size()) return false;
  std::shared_ptr<Connection> victim;
  {
    std::lock_guard lock(idle[at]->mu);
    victim = Connection::Oldest(*idle[at], true).first;
  }
  if (!victim) return false;
  victim->Post([victim] { victim->Evict(); });
  return true;
}

void Front::State::Closed(const Connection* conn) {
  {
    std::lock_guard lock(mu);
    open.erase(conn);
    closed.notify_all();
  }
  // Its descriptor is free for a caller the system could not give one before.
  if (acceptor) acceptor->Resume();
}

Front::Front(loop::Loops& loops, int listen_fd, Handle handle, std::size_t max_body,
             http::RequestReader::BodyLimit body_limit, int max_connections, const Refusals& refusals,
             std::function<void()> exhausted)
    : state_(std::make_shared<State>(loops, listen_fd, std::move(handle), max_body, std::move(body_limit),
                                     max_connections, refusals, std::move(exhausted))) {}

Front::~Front() {
  Stop();
  Drain(std::chrono::milliseconds(0));
}

void Front::Start() {
  const int flags = fcntl(state_->listen_fd, F_GETFL);
  fcntl(state_->listen_fd, F_SETFL, flags | O_NONBLOCK);
  state_->listen_loop = &state_->loops.Pick();
  // Made before any connection is, which may ask it to look again; it lives with the state.
  state_->acceptor = std::make_unique<loop::Acceptor>(
      *state_->listen_loop, state_->listen_fd,
      [weak = std::weak_ptr<State>(state_)](int fd) {
        if (const auto state = weak.lock()) {
          state->Take(state, fd);
        } else {
          close(fd);
        }
      },
      state_->exhausted);
  state_->listen_loop->Post([state = state_] { (void)state->acceptor->Start(); });
}

void Front::Stop() {
  State& s = *state_;
  if (s.stopping.exchange(true)) return;
  if (s.listen_loop != nullptr) {
    // Waited for, so the listening socket can be closed once this returns.
    std::mutex mu;
    std::condition_variable done;
    bool forgotten = false;
    s.listen_loop->Post([&] {
      s.acceptor->Stop();
      std::lock_guard lock(mu);
      forgotten = true;
      done.notify_one();
    });
    std::unique_lock lock(mu);
    done.wait(lock, [&] { return forgotten; });
  }
  std::lock_guard lock(s.mu);
  for (const auto& [key, weak] : s.open) {
    if (const auto conn = weak.lock()) {
      (void)key;
      // Posted to its loop: the connection is the loop's own.
      conn->Post([conn] { conn->Stop(); });
    }
  }
}

void Front::Drain(std::chrono::milliseconds limit) {
  State& s = *state_;
  {
    std::unique_lock lock(s.mu);
    s.closed.wait_for(lock, limit, [&] { return s.open.empty(); });
  }
  std::lock_guard lock(s.mu);
  for (const auto& [key, weak] : s.open) {
    if (const auto conn = weak.lock()) conn->Post([conn] { conn->Close(); });
  }
}

int Front::open_connections() const {
  std::lock_guard lock(state_->mu);
  return static_cast<int>(state_->open.size());
}

}  // namespace local::api
