#include "local/environment/runtime_api.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <map>
#include <mutex>
#include <optional>
#include <string_view>
#include <vector>

#include "http/server.hpp"
#include "http/socket.hpp"
#include "json/json.hpp"
#include "local/core/encoding.hpp"
#include "local/core/limits.hpp"
#include "local/core/words.hpp"
#include "runtime/runtime_api.hpp"

namespace local::environment {
namespace {

using Headers = std::vector<std::pair<std::string, std::string>>;
constexpr std::string_view kAccepted = R"({"status":"OK"})";
constexpr std::uint32_t kReading = EPOLLIN | EPOLLRDHUP;

std::string Response(int status, const Headers& headers, std::string_view body, bool close) {
  std::string out = http::FormatHead(status, http::ReasonPhrase(status), headers, body.size(), close);
  out.append(body);
  return out;
}

std::string JsonResponse(int status, std::string_view body, bool close) {
  return Response(status, {{"Content-Type", "application/json"}}, body, close);
}

}  // namespace

class Connection;

struct RuntimeServer::State {
  State(loop::Loop& l, int fd, std::uint16_t p, std::weak_ptr<RuntimeSide> s)
      : loop(l), listen_fd(fd), port(p), side(std::move(s)) {}
  ~State() {
    if (listen_fd >= 0) close(listen_fd);
  }
  void Accept();
  void Closed(int fd);  // a connection has shut

  loop::Loop& loop;
  int listen_fd;
  const std::uint16_t port;
  // The loop's own, from here on.
  // Not owned: the environment owns the server, and serving it ends when it goes.
  std::weak_ptr<RuntimeSide> side;
  bool closed = false;
  std::map<int, std::shared_ptr<Connection>> connections;
};

// One runtime connection: requests are read and answered on the loop; the answer to a
// waiting next-invocation request may be written by any thread (the one that assigns the
// invocation), at once, without waiting, and what does not go at once goes from the loop.
class Connection final : public RuntimePeer, public std::enable_shared_from_this<Connection> {
 public:
  Connection(RuntimeServer::State& server, int fd) : server_(server), out_(fd) {}

  bool SendInvocation(const Invocation& inv, const std::string& function_arn) override {
    const auto deadline_ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(inv.deadline.time_since_epoch()).count();
    Headers headers{
        {"Content-Type", "application/json"},
        {std::string(runtime::kRequestIdHeader), inv.id},
        {std::string(runtime::kDeadlineHeader), std::to_string(deadline_ms)},
        {std::string(runtime::kFunctionArnHeader), inv.function_arn.empty() ? function_arn : inv.function_arn},
        {std::string(runtime::kTraceIdHeader), inv.trace_id}};
    if (!inv.client_context.empty()) headers.emplace_back(runtime::kClientContextHeader, inv.client_context);
    // No longer waiting: the runtime's next request, which may come as soon as this is
    // sent, is read.
    parked_ = false;
    return Send(Response(200, headers, inv.payload, false));
  }

  // On the loop.
  void OnReady(std::uint32_t events) {
    if ((events & EPOLLOUT) != 0) Flush();
    if ((events & (EPOLLIN | EPOLLRDHUP | EPOLLHUP | EPOLLERR)) != 0) Read();
    Process();
  }

  // On the loop: closes the connection; it no longer waits for an invocation.
  void Shut() {
    if (closed_) return;
    closed_ = true;
    out_.Shut([this](int fd) { server_.loop.Forget(fd); });
    if (const auto side = server_.side.lock()) side->Unpark(shared_from_this());
    server_.Closed(fd_key_);
  }

  void set_key(int fd) { fd_key_ = fd; }

 private:
  enum class Step : std::uint8_t { kNeedMore, kRequest, kFault };

  struct Request {
    std::string method;
    std::string target;
    bool keep_alive = true;
    bool too_large = false;
    std::string body;
    std::string error_type;  // Lambda-Runtime-Function-Error-Type, when given
  };

  [[nodiscard]] std::string_view pending() const { return in_.pending(); }
  void Consume(std::size_t n) { in_.Consume(n); }

  // Sends `bytes` after whatever is waiting to go; from any thread. False once shut, or
  // when the runtime has gone.
  bool Send(std::string bytes) {
    switch (out_.Send(std::move(bytes))) {
      case loop::Outbox::Sent::kWhole:
      case loop::Outbox::Sent::kWaits:
        return true;
      case loop::Outbox::Sent::kFirstWaits:
        if (server_.loop.here()) {
          server_.loop.Change(fd_key_, kReading | EPOLLOUT);
        } else {
          server_.loop.Post([self = shared_from_this()] {
            if (!self->closed_) self->server_.loop.Change(self->fd_key_, kReading | EPOLLOUT);
          });
        }
        return true;
      case loop::Outbox::Sent::kGone:
        return false;
    }
    return false;
  }

  void Flush() {
    switch (out_.Flush()) {
      case loop::Outbox::Flushed::kMore:
        return;
      case loop::Outbox::Flushed::kGone:
        eof_ = true;
        return;
      case loop::Outbox::Flushed::kEmpty:
        if (!closed_) server_.loop.Change(fd_key_, kReading);
        return;
    }
  }

  [[nodiscard]] bool Sending() const { return out_.waiting(); }

  void Read() {
    // More than one request's head and body may not wait unread: a runtime that sends
    // while it reads none of its answers is cut off.
    switch (in_.ReadFrom(out_.fd(), runtime::kMaxHead + core::kMaxRuntimeBody + 1)) {
      case loop::Inbox::Read::kDrained:
        return;
      case loop::Inbox::Read::kFull:
        close_after_flush_ = true;
        eof_ = true;
        return;
      case loop::Inbox::Read::kEnd:
        eof_ = true;  // the end of the stream, or a reset
        return;
    }
  }

  // Takes the next whole request from what has arrived.
  Step TakeRequest(Request& out) {
    if (refused_) {
      const auto take = static_cast<std::size_t>(std::min<std::uint64_t>(discard_, pending().size()));
      Consume(take);
      discard_ -= take;
      if (discard_ > 0) return Step::kNeedMore;
      out = std::move(*refused_);
      refused_.reset();
      return Step::kRequest;
    }
    const auto fed = reader_.Feed(pending());
    if (!fed) return Step::kFault;
    Consume(fed->first);
    switch (fed->second) {
      case http::RequestReader::Step::kNeedMore:
        return Step::kNeedMore;
      case http::RequestReader::Step::kContinue:
        (void)Send("HTTP/1.1 100 Continue\r\n\r\n");
        return Step::kNeedMore;
      case http::RequestReader::Step::kTooLarge: {
        // A body up to four times the limit is read and dropped, so the runtime reads its
        // answer rather than a reset; past it, or when its end cannot be told, the answer
        // ends the connection.
        const http::ServerRequest& head = reader_.head();
        const auto discard = reader_.discard();
        if (!discard || *discard > 4 * core::kMaxRuntimeBody) {
          out = Request{head.method, head.target, false, true, {}, {}};
          return Step::kRequest;
        }
        // Answered once the body has been dropped.
        refused_ = Request{head.method, head.target, head.keep_alive, true, {}, {}};
        discard_ = *discard;
        return TakeRequest(out);
      }
      case http::RequestReader::Step::kRequest: {
        http::ServerRequest req = reader_.Take();
        std::string type(req.Find(runtime::kErrorTypeHeader).value_or(""));
        out = Request{std::move(req.method), std::move(req.target), req.keep_alive, false,
                      std::move(req.body),   std::move(type)};
        return Step::kRequest;
      }
    }
    return Step::kFault;
  }

  // Answers what has come, request by request, while nothing waits to be sent before it.
  void Process() {
    while (!close_after_flush_) {
      if (parked_) {
        // A runtime that asks for more while it waits for its invocation is not one this
        // API can answer in order.
        if (!pending().empty()) return Shut();
        break;
      }
      if (Sending()) break;
      // A request's head never ended within the head limit, nor a body within its own.
      Request req;
      const Step step = TakeRequest(req);
      if (step == Step::kFault) return Shut();
      if (step == Step::kNeedMore) break;
      Handle(std::move(req));
      if (server_.closed) return Shut();
    }
    if (close_after_flush_ && !Sending()) return Shut();
    if (eof_) Shut();
  }

  void Reply(const Request& req, int status, std::string_view body) {
    (void)Send(JsonResponse(status, body, !req.keep_alive));
    if (!req.keep_alive) close_after_flush_ = true;
  }

  void Handle(Request req) {
    const auto held = server_.side.lock();
    if (!held) {
      close_after_flush_ = true;
      return;
    }
    RuntimeSide& side = *held;
    const std::string_view target = req.target;
    if (req.too_large) {
      side.ResponseTooLarge(target);
      return Reply(req, 413, core::ErrorDocument(core::TooLargeText("Exceeded"), "RequestEntityTooLarge"));
    }
    if (req.method == "GET" && target == runtime::kNextPath) {
      std::shared_ptr<Invocation> inv;
      parked_ = true;
      switch (side.TakeNext(shared_from_this(), inv)) {
        case RuntimeSide::Next::kGone:
          parked_ = false;
          close_after_flush_ = true;
          return;
        case RuntimeSide::Next::kParked:
          return;
        case RuntimeSide::Next::kDeliver:
          parked_ = false;
          if (!side.Deliver(*this, *inv)) close_after_flush_ = true;
          return;
      }
    }
    if (req.method == "POST" && target == runtime::kInitErrorPath) {
      std::string body = std::move(req.body);
      if (body.empty() || !json::Scan(body, json::Extent::kWholeDocument).has_value()) {
        body = core::ErrorDocument(body, "Runtime.InitError");
      }
      // Taken before the 202, so a runtime that exits at once cannot be seen to exit first;
      // answered before the end is set in motion, so the runtime reads its 202.
      side.InitError(std::move(body), req.error_type.empty() ? "Runtime.InitError" : req.error_type);
      Reply(req, 202, kAccepted);
      side.KillAfterGrace();
      return;
    }
    if (req.method == "POST" && target.starts_with(runtime::kInvocationPath)) {
      const std::string_view tail = target.substr(runtime::kInvocationPath.size());
      const std::size_t slash = tail.find('/');
      const std::string_view what = slash == std::string_view::npos ? "" : tail.substr(slash);
      if (what == runtime::kResponseSuffix || what == runtime::kErrorSuffix) {
        const std::string id = core::PercentDecode(tail.substr(0, slash));
        if (auto answered = side.Answer(id, what == runtime::kErrorSuffix, std::move(req.body)); !answered) {
          return Reply(req, answered.error().status, answered.error().body);
        }
        return Reply(req, 202, kAccepted);
      }
    }
    Reply(req, 404, core::ErrorDocument("unknown path " + req.target, "NotFound"));
  }

  RuntimeServer::State& server_;
  loop::Outbox out_;  // owns the descriptor
  int fd_key_ = -1;   // the descriptor's number, as the loop and the server know it

  // The loop's own.
  loop::Inbox in_;
  http::RequestReader reader_{core::kMaxRuntimeBody, RuntimeApiLimits()};
  std::optional<Request> refused_;  // a request whose body is over the limit, answered once it is dropped
  std::uint64_t discard_ = 0;       // of that body, the bytes still to drop
  bool eof_ = false;
  bool close_after_flush_ = false;
  // Waiting with a next-invocation request; cleared by whoever sends it the invocation.
  std::atomic<bool> parked_{false};

  bool closed_ = false;
};

void RuntimeServer::State::Accept() {
  for (;;) {
    const int fd = accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (fd < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (closed || connections.size() >= static_cast<std::size_t>(core::kMaxRuntimeConnections)) {
      close(fd);
      continue;
    }
    const int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    auto conn = std::make_shared<Connection>(*this, fd);
    conn->set_key(fd);
    if (!loop.Watch(fd, kReading, [conn](std::uint32_t events) { conn->OnReady(events); })) continue;
    connections.emplace(fd, std::move(conn));
  }
}

void RuntimeServer::State::Closed(int fd) { connections.erase(fd); }

http::Limits RuntimeApiLimits() {
  http::Limits limits;
  limits.header_bytes = runtime::kMaxHead;
  return limits;
}

std::expected<std::shared_ptr<RuntimeServer>, core::Error> RuntimeServer::Start(loop::Loop& loop,
                                                                                std::weak_ptr<RuntimeSide> side) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&addr), len) != 0 || listen(fd, 16) != 0 ||
      getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    const int err = errno;
    if (fd >= 0) close(fd);
    return std::unexpected(
        core::Error{core::ErrorKind::kSystem, std::string("cannot listen for a Runtime API: ") + std::strerror(err)});
  }
  auto state = std::make_shared<State>(loop, fd, ntohs(addr.sin_port), std::move(side));
  // Watched from the loop: all the server's state is the loop's.
  loop.Post([state] {
    if (state->closed) return;
    (void)state->loop.Watch(state->listen_fd, EPOLLIN, [state](std::uint32_t) { state->Accept(); });
  });
  return std::shared_ptr<RuntimeServer>(new RuntimeServer(std::move(state)));
}

RuntimeServer::~RuntimeServer() { Close(); }

std::uint16_t RuntimeServer::port() const noexcept { return state_->port; }

void RuntimeServer::Close() {
  state_->loop.Post([state = state_] {
    if (state->closed) return;
    state->closed = true;
    state->loop.Forget(state->listen_fd);
    // Shut one by one: each leaves the map as it goes.
    while (!state->connections.empty()) {
      const auto conn = state->connections.begin()->second;
      conn->Shut();
    }
  });
}

}  // namespace local::environment
