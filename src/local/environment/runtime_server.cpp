#include "local/environment/runtime_server.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstring>
#include <map>
#include <mutex>
#include <optional>
#include <string_view>
#include <vector>

#include "http/server.hpp"
#include "http/socket.hpp"
#include "json/fields.hpp"
#include "json/json.hpp"
#include "local/core/encoding.hpp"
#include "local/core/identity.hpp"
#include "local/core/limits.hpp"
#include "local/core/path_pattern.hpp"
#include "local/core/words.hpp"
#include "local/loop/connection.hpp"
#include "runtime/runtime_api.hpp"

namespace local::environment {
namespace {

using Headers = std::vector<std::pair<std::string, std::string>>;
constexpr std::string_view kAccepted = R"({"status":"OK"})";
constexpr std::string_view kExtensionPath = "/2020-01-01/extension/";
constexpr std::string_view kTelemetryPath = "/2022-07-01/telemetry";
constexpr std::string_view kLogsPath = "/2020-08-15/logs";
constexpr std::string_view kResponsePattern = "/2018-06-01/runtime/invocation/{id}/response";

// Every answer of the Runtime API is JSON.
http::ResponseWriter JsonAnswer(int status, std::size_t room) {
  http::ResponseWriter w(status, room + 32);
  w.Field("Content-Type", "application/json");
  return w;
}

// The answer to a response or an error posted in time, which a runtime hears once per
// invocation: made once.
const std::string& AcceptedAnswer() {
  static const std::string bytes = JsonAnswer(202, kAccepted.size()).Finish(kAccepted, false);
  return bytes;
}

}  // namespace

class Connection;

// Connections at once: a runtime's own and each of its extensions', with room for
// reconnects; and those whose owner is still to be told.
constexpr std::size_t kMostConnections = 48;
constexpr std::size_t kMostWaiting = 8;
constexpr int kMostLooks = 7;

struct RuntimeServer::State {
  State(loop::Loop& l, int fd, std::uint16_t p, std::weak_ptr<RuntimeSide> s)
      : loop(l), listen_fd(fd), port(p), side(std::move(s)) {}
  ~State() {
    if (listen_fd >= 0) close(listen_fd);
  }
  void Take(int fd);
  // Serves `fd`, from 127.0.0.1:`peer_port`, once a process of the environment is known to
  // hold its other end: looked at again a little later while one is being started (the
  // `tries`-th look), closed at once otherwise.
  void Admit(int fd, std::uint16_t peer_port, int tries);
  void Closed(int fd);  // a connection has shut

  loop::Loop& loop;
  int listen_fd;
  std::unique_ptr<loop::Acceptor> acceptor;  // set before the loop is told of the state
  const std::uint16_t port;
  std::weak_ptr<State> self;
  // The loop's own, from here on.
  // Not owned: the environment owns the server, and serving it ends when it goes.
  std::weak_ptr<RuntimeSide> side;
  bool closed = false;
  struct Served {
    std::shared_ptr<Connection> conn;
    pid_t owner;
  };
  std::map<int, Served> connections;
  std::map<int, std::uint64_t> waiting;  // accepted, their owner not yet known: their timers
};

// One runtime connection: requests are read and answered on the loop; the answer to a
// waiting next-invocation request may be written by any thread (the one that assigns the
// invocation), at once, without waiting, and what does not go at once goes from the loop.
class Connection final : public RuntimePeer, public loop::Connection {
 public:
  Connection(RuntimeServer::State& server, int fd);

  bool SendEvent(const std::string& event) override {
    parked_ = false;
    return Send(JsonAnswer(200, event.size() + 80)
                    .Field("Lambda-Extension-Event-Identifier", core::NewRequestId())
                    .Finish(event, false));
  }

  bool SendInvocation(const Invocation& inv, const std::string& function_arn) override {
    const auto deadline_ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(inv.deadline.time_since_epoch()).count();
    const std::string& arn = inv.function_arn.empty() ? function_arn : inv.function_arn;
    char deadline[24];
    const auto [deadline_end, ec] = std::to_chars(deadline, deadline + sizeof deadline, deadline_ms);
    http::ResponseWriter w = JsonAnswer(
        200, inv.id.size() + arn.size() + inv.trace_id.size() + inv.client_context.size() + inv.payload.size() + 200);
    w.Field(runtime::kRequestIdHeader, inv.id)
        .Field(runtime::kDeadlineHeader, std::string_view(deadline, deadline_end))
        .Field(runtime::kFunctionArnHeader, arn)
        .Field(runtime::kTraceIdHeader, inv.trace_id);
    if (!inv.client_context.empty()) w.Field(runtime::kClientContextHeader, inv.client_context);
    // No longer waiting: the runtime's next request, which may come as soon as this is
    // sent, is read.
    parked_ = false;
    return Send(w.Finish(inv.payload, false));
  }

  // On the loop, once: served from here on; false when the loop cannot watch it.
  [[nodiscard]] bool Open() { return Watch(); }

  // On the loop: closes the connection; it no longer waits for an invocation.
  void Shut() {
    if (!loop::Connection::Shut()) return;
    if (const auto side = server_.side.lock()) side->Unpark(Self());
    server_.Closed(fd_key_);
  }

  void set_key(int fd) { fd_key_ = fd; }

 private:
  enum class Step : std::uint8_t { kNeedMore, kRequest, kFault };

 public:
  struct Request {
    // A whole request, or one of the three parts of a streamed response, in order.
    enum class Kind : std::uint8_t { kWhole, kStreamStart, kStreamPiece, kStreamEnd };
    std::string method;
    std::string target;
    bool keep_alive = true;
    bool too_large = false;
    std::string body;
    std::string error_type;  // Lambda-Runtime-Function-Error-Type, when given
    Kind kind = Kind::kWhole;
    std::vector<std::pair<std::string, std::string>> trailers;  // of a stream's end
    std::vector<std::pair<std::string, std::string>> headers;   // of an Extensions API request; a stream's type
  };

 private:
  [[nodiscard]] std::string_view pending() const { return in_.pending(); }
  // What a large answer needed goes with it: a warm environment holds no more than a small
  // request's buffer between invocations.
  void Consume(std::size_t n) {
    in_.Consume(n);
    in_.Release(kKeptBuffer);
  }

  std::shared_ptr<Connection> Self() { return std::static_pointer_cast<Connection>(shared_from_this()); }

  // On the loop.
  void Ready(std::uint32_t events) override {
    if ((events & EPOLLOUT) != 0) (void)Flush();
    if ((events & (EPOLLIN | EPOLLRDHUP | EPOLLHUP | EPOLLERR)) != 0) Read();
    Process();
  }

  // A stream past its uncapped bytes waits for its timer.
  bool Reading() const override { return !throttled_; }

  void Read() {
    if (throttled_) return;  // a stream past its uncapped bytes waits for its timer
    // More than one request's head and body may not wait unread: a runtime that sends
    // while it reads none of its answers is cut off, once what came has been processed.
    switch (in_.ReadFrom(out_.fd(), kMostUnread)) {
      case loop::Inbox::Read::kDrained:
        return;
      case loop::Inbox::Read::kFull:
        full_ = true;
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
    // A stream's body is taken a little at a time, so its pieces keep its pace.
    const auto fed = reader_.Feed(in_stream_ ? pending().substr(0, kMostPiece) : pending());
    if (!fed) {
      // A stream whose framing breaks ends its invocation with the reason; the connection goes.
      if (in_stream_ && stream_.inv && !stream_.refusal && !stream_.cut) {
        if (const auto held = server_.side.lock()) {
          // What was read before the fault goes first.
          if (const std::string piece = reader_.TakePiece(); !piece.empty()) StreamPiece(*held, piece);
          held->StreamFailed(stream_.id, "Runtime.InvalidStream", core::BadStreamText(fed.error().message));
        }
      }
      return Step::kFault;
    }
    Consume(fed->first);
    switch (fed->second) {
      case http::RequestReader::Step::kNeedMore:
        // A stream's slice taken whole with no piece to show (its trailers, which may be
        // near a megabyte): what is left has come already, and no read will say so again.
        if (in_stream_ && fed->first > 0 && !pending().empty()) return TakeRequest(out);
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
          out = Request{head.method, head.target, false, true, {}, {}, Request::Kind::kWhole, {}, {}};
          return Step::kRequest;
        }
        // Answered once the body has been dropped.
        refused_ = Request{head.method, head.target, head.keep_alive, true, {}, {}, Request::Kind::kWhole, {}, {}};
        discard_ = *discard;
        return TakeRequest(out);
      }
      case http::RequestReader::Step::kRequest: {
        http::ServerRequest req = reader_.Take();
        std::string type(req.Find(runtime::kErrorTypeHeader).value_or(""));
        const Request::Kind kind = std::exchange(in_stream_, false) ? Request::Kind::kStreamEnd : Request::Kind::kWhole;
        // The Extensions API's requests keep their heads: their names and identifiers.
        const std::string_view path = req.target;
        auto headers = path.starts_with(kExtensionPath) || path == kTelemetryPath || path == kLogsPath
                           ? std::move(req.headers)
                           : decltype(req.headers){};
        out = Request{std::move(req.method), std::move(req.target), req.keep_alive, false,
                      std::move(req.body),   std::move(type),       kind,           std::move(req.trailers),
                      std::move(headers)};
        return Step::kRequest;
      }
      case http::RequestReader::Step::kStreamStart: {
        const http::ServerRequest& head = reader_.head();
        in_stream_ = true;
        // Its Content-Type says what an HTTP front reads the stream as.
        out = Request{head.method, head.target, head.keep_alive, false, {}, {}, Request::Kind::kStreamStart, {},
                      {{"Content-Type", std::string(head.Find("Content-Type").value_or(""))}}};
        return Step::kRequest;
      }
      case http::RequestReader::Step::kStreamPiece:
        out = Request{{}, {}, true, false, reader_.TakePiece(), {}, Request::Kind::kStreamPiece, {}, {}};
        return Step::kRequest;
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
      if (sending() || throttled_) break;
      // A request's head never ended within the head limit, nor a body within its own.
      Request req;
      const Step step = TakeRequest(req);
      if (step == Step::kFault) return Shut();
      if (step == Step::kNeedMore) break;
      Handle(std::move(req));
      if (server_.closed) return Shut();
    }
    // A streamed body is taken as it comes, so it never fills the buffer; anything else
    // that does is more than a runtime may send unanswered.
    if (std::exchange(full_, false) && pending().size() >= kMostUnread) {
      close_after_flush_ = true;
      eof_ = true;
    }
    if (close_after_flush_ && !sending()) return Shut();
    // What came before the end is still taken, at the stream's pace.
    if (eof_ && !(throttled_ && !pending().empty())) Shut();
  }

  // Lambda's bandwidth rule for a relayed stream: past its uncapped bytes it goes at most
  // core::kStreamBytesPerSecond, so reading stops until the stream is back within it.
  void Throttle() {
    if (stream_.bytes <= core::kStreamUncappedBytes || !stream_.inv || !stream_.inv->on_piece) return;
    const auto due = stream_.began + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(
                                         static_cast<double>(stream_.bytes - core::kStreamUncappedBytes) /
                                         static_cast<double>(core::kStreamBytesPerSecond)));
    const auto wait = std::chrono::ceil<std::chrono::milliseconds>(due - Clock::now());
    if (wait.count() <= 0) return;
    throttled_ = true;
    Interest();
    loop_.After(wait, [weak = std::weak_ptr<Connection>(Self())] {
      const auto self = weak.lock();
      if (!self || self->shut()) return;
      self->throttled_ = false;
      self->Interest();
      self->Read();
      self->Process();
    });
  }

  // A JSON answer to `req`, with `extra` headers; the connection ends after it when the
  // request asked so.
  void Reply(const Request& req, int status, std::string_view body, const Headers& extra = {}) {
    (void)Send(JsonAnswer(status, body.size() + 64).Fields(extra).Finish(body, !req.keep_alive));
    if (!req.keep_alive) close_after_flush_ = true;
  }

  // The 202 to what the runtime or an extension posted in time.
  void Accepted(const Request& req) {
    if (!req.keep_alive) return Reply(req, 202, kAccepted);
    (void)Send(AcceptedAnswer());
  }

  // Each request to the handler its row in kRoutes names, or a 404.
  void Handle(Request req);

  static std::string_view HeaderOf(const Request& req, std::string_view name) {
    for (const auto& [n, v] : req.headers) {
      if (http::EqualsIgnoreCase(n, name)) return v;
    }
    return {};
  }

  // The Runtime API's routes (kRoutes' rows), each given what the path's placeholders took.
 public:
  using Fit = core::PathMatch;
  void Next(RuntimeSide& side, Request& req, const Fit& fit);
  void Respond(RuntimeSide& side, Request& req, const Fit& fit) { Answer(side, req, fit, false); }
  void Fail(RuntimeSide& side, Request& req, const Fit& fit) { Answer(side, req, fit, true); }
  void InitError(RuntimeSide& side, Request& req, const Fit& fit);
  // The Extensions API: register, event/next, init/error and exit/error.
  void Register(RuntimeSide& side, Request& req, const Fit& fit);
  void EventNext(RuntimeSide& side, Request& req, const Fit& fit);
  void ExtensionInitError(RuntimeSide& side, Request& req, const Fit&) { ExtensionError(side, req, true); }
  void ExtensionExitError(RuntimeSide& side, Request& req, const Fit&) { ExtensionError(side, req, false); }
  // The Telemetry API's subscription, and the Logs API's.
  void SubscribeTelemetry(RuntimeSide& side, Request& req, const Fit&) { Subscribe(side, req, false); }
  void SubscribeLogs(RuntimeSide& side, Request& req, const Fit&) { Subscribe(side, req, true); }

 private:
  void Answer(RuntimeSide& side, Request& req, const Fit& fit, bool is_error);
  void ExtensionError(RuntimeSide& side, Request& req, bool init);
  void Subscribe(RuntimeSide& side, Request& req, bool logs);

  // The invocation id a response's target names: POST .../invocation/ID/response.
  static std::optional<std::string> ResponseId(std::string_view target) {
    Fit fit;
    if (!core::FitsPattern(kResponsePattern, target, fit)) return {};
    return core::PercentDecode(fit["id"]);
  }

  // A streamed response begins: its pieces go to its invocation's caller as they come, or
  // are gathered for one that takes the answer whole.
  void StartStream(RuntimeSide& side, const Request& req) {
    stream_ = Stream{};
    const auto id = ResponseId(req.target);
    if (!id) {
      stream_.refusal = Refusal{404, core::ErrorDocument("unknown path " + req.target, "NotFound")};
      return;
    }
    stream_.id = *id;
    stream_.began = Clock::now();
    auto started = side.StreamStart(*id);
    if (!started) {
      stream_.refusal = std::move(started.error());
      return;
    }
    stream_.inv = std::move(*started);
    if (!req.headers.empty()) stream_.inv->response_type = req.headers.front().second;
  }

  void StreamPiece(RuntimeSide& side, std::string_view piece) {
    if (stream_.refusal || stream_.cut || !stream_.inv) return;
    stream_.bytes += piece.size();
    const bool relayed = static_cast<bool>(stream_.inv->on_piece);
    // Relayed, a stream may hold Lambda's streamed limit; gathered, a whole answer's.
    if (stream_.bytes > (relayed ? core::kStreamedResponseLimit : core::kMaxRuntimeBody)) {
      stream_.cut = true;
      stream_.gathered.clear();
      side.StreamFailed(stream_.id, "Function.ResponseSizeTooLarge",
                        relayed ? core::StreamTooLargeText() : core::TooLargeText("Response payload size exceeded"));
      return;
    }
    if (relayed) {
      stream_.inv->on_piece(piece);
      Throttle();
    } else {
      stream_.gathered.append(piece);
    }
  }

  // The stream's last piece has come: its trailers say whether it failed after it began.
  void EndStream(RuntimeSide& side, const Request& req) {
    Stream ended = std::exchange(stream_, Stream{});
    if (ended.refusal) return Reply(req, ended.refusal->status, ended.refusal->body);
    if (ended.cut) return Reply(req, 413, core::ErrorDocument(core::StreamTooLargeText(), "RequestEntityTooLarge"));
    std::string_view type, body;
    for (const auto& [name, value] : req.trailers) {
      if (http::EqualsIgnoreCase(name, runtime::kErrorTypeHeader)) type = value;
      if (http::EqualsIgnoreCase(name, runtime::kErrorBodyTrailer)) body = value;
    }
    std::expected<void, Refusal> answered;
    if (type.empty()) {
      answered = side.Answer(ended.id, false, std::move(ended.gathered));
    } else {
      // The error's document, Base64 in its trailer; what cannot be read as one is named.
      const auto decoded = core::FromBase64(body);
      std::string document;
      if (!decoded) {
        document = core::ErrorDocument(
            "the stream failed, and its Lambda-Runtime-Function-Error-Body trailer is not "
            "Base64",
            type);
      } else if (decoded->empty() || !json::Scan(*decoded, json::Extent::kWholeDocument)) {
        document = core::ErrorDocument(*decoded, type);
      } else {
        document = *decoded;
      }
      answered = side.Answer(ended.id, true, std::move(document));
    }
    if (!answered) return Reply(req, answered.error().status, answered.error().body);
    Accepted(req);
  }

  // A streamed response on its way.
  struct Stream {
    std::string id;
    std::shared_ptr<Invocation> inv;  // null when refused
    std::optional<Refusal> refusal;   // answered once its body has come
    std::uint64_t bytes = 0;
    bool cut = false;      // past its limit: the rest is dropped
    std::string gathered;  // for a caller that takes its answer whole
    Clock::time_point began;
  };

  static constexpr std::size_t kMostUnread = runtime::kMaxHead + core::kMaxRuntimeBody + 1;
  static constexpr std::size_t kMostPiece = 262144;
  static constexpr std::size_t kKeptBuffer = 256 * 1024;

  RuntimeServer::State& server_;
  int fd_key_ = -1;  // the descriptor's number, as the server knows it

  // The loop's own.
  http::RequestReader reader_ = [] {
    http::RequestReader reader(core::kMaxRuntimeBody, RuntimeApiLimits());
    // The Runtime, Extensions and Telemetry APIs read no other fields (and a stream's
    // Content-Type, which an HTTP front reads it by).
    reader.KeepFieldsNamed("Lambda-");
    reader.SetStreamed([](const http::ServerRequest& head) {
      return head.method == "POST" &&
             http::EqualsIgnoreCase(head.Find(runtime::kResponseModeHeader).value_or(""), "streaming");
    });
    return reader;
  }();
  std::optional<Request> refused_;  // a request whose body is over the limit, answered once it is dropped
  bool in_stream_ = false;          // the reader is in a streamed response's body
  bool full_ = false;               // the last read stopped at kMostUnread
  bool throttled_ = false;          // not reading, for the bandwidth rule
  Stream stream_;
  std::uint64_t discard_ = 0;  // of that body, the bytes still to drop
  bool close_after_flush_ = false;
  // Waiting with a next-invocation request; cleared by whoever sends it the invocation.
  std::atomic<bool> parked_{false};
};

Connection::Connection(RuntimeServer::State& server, int fd) : loop::Connection(server.loop, fd), server_(server) {}

// The Runtime API (2018-06-01), the Extensions API (2020-01-01), the Telemetry API
// (2022-07-01) and the Logs API (2020-08-15), as a runtime and its extensions call them.
struct RuntimeRoute {
  std::string_view method;
  std::string_view pattern;
  void (Connection::*handler)(RuntimeSide& side, Connection::Request& req, const Connection::Fit& fit);
};
constexpr RuntimeRoute kRoutes[] = {
    {"GET", "/2018-06-01/runtime/invocation/next", &Connection::Next},
    {"POST", kResponsePattern, &Connection::Respond},
    {"POST", "/2018-06-01/runtime/invocation/{id}/error", &Connection::Fail},
    {"POST", "/2018-06-01/runtime/init/error", &Connection::InitError},
    {"POST", "/2020-01-01/extension/register", &Connection::Register},
    {"GET", "/2020-01-01/extension/event/next", &Connection::EventNext},
    {"POST", "/2020-01-01/extension/init/error", &Connection::ExtensionInitError},
    {"POST", "/2020-01-01/extension/exit/error", &Connection::ExtensionExitError},
    {"PUT", "/2022-07-01/telemetry", &Connection::SubscribeTelemetry},
    {"PUT", "/2020-08-15/logs", &Connection::SubscribeLogs},
};

void Connection::Handle(Request req) {
  const auto held = server_.side.lock();
  if (!held) {
    close_after_flush_ = true;
    return;
  }
  RuntimeSide& side = *held;
  switch (req.kind) {
    case Request::Kind::kWhole:
      break;
    case Request::Kind::kStreamStart:
      return StartStream(side, req);
    case Request::Kind::kStreamPiece:
      return StreamPiece(side, req.body);
    case Request::Kind::kStreamEnd:
      if (!req.body.empty()) StreamPiece(side, req.body);
      return EndStream(side, req);
  }
  if (req.too_large) {
    side.ResponseTooLarge(req.target);
    return Reply(req, 413, core::ErrorDocument(core::TooLargeText("Exceeded"), "RequestEntityTooLarge"));
  }
  for (const RuntimeRoute& route : kRoutes) {
    Fit fit;
    if (route.method == req.method && core::FitsPattern(route.pattern, req.target, fit)) {
      return (this->*route.handler)(side, req, fit);
    }
  }
  Reply(req, 404, core::ErrorDocument("unknown path " + req.target, "NotFound"));
}

void Connection::Next(RuntimeSide& side, Request&, const Fit&) {
  std::shared_ptr<Invocation> inv;
  parked_ = true;
  switch (side.TakeNext(Self(), inv)) {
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

void Connection::Answer(RuntimeSide& side, Request& req, const Fit& fit, bool is_error) {
  if (auto answered = side.Answer(core::PercentDecode(fit["id"]), is_error, std::move(req.body)); !answered) {
    return Reply(req, answered.error().status, answered.error().body);
  }
  Accepted(req);
}

void Connection::InitError(RuntimeSide& side, Request& req, const Fit&) {
  std::string body = std::move(req.body);
  if (body.empty() || !json::Scan(body, json::Extent::kWholeDocument).has_value()) {
    body = core::ErrorDocument(body, "Runtime.InitError");
  }
  // Taken before the 202, so a runtime that exits at once cannot be seen to exit first;
  // answered before the end is set in motion, so the runtime reads its 202.
  side.InitError(std::move(body), req.error_type.empty() ? "Runtime.InitError" : req.error_type);
  Accepted(req);
  side.KillAfterGrace();
}

void Connection::Register(RuntimeSide& side, Request& req, const Fit&) {
  struct Registration {
    std::optional<std::vector<std::string>> events;
  } registration;
  static constexpr json::Field<Registration> kRows[] = {{"events", &Registration::events}};
  const std::string_view body = req.body.empty() ? std::string_view("{}") : std::string_view(req.body);
  auto d = json::Open(body, json::Extent::kWholeDocument);
  if (!d || !json::ReadObject<Registration>(*d, "registration", kRows, {}, registration)) {
    return Reply(req, 400, core::ErrorDocument("the registration is not a JSON object", "InvalidRequest"));
  }
  if (d->mismatch()) return Reply(req, 400, core::ErrorDocument(d->mismatch()->message, "InvalidRequest"));
  const std::vector<std::string> events = registration.events.value_or(std::vector<std::string>{});
  const bool account = HeaderOf(req, "Lambda-Extension-Accept-Feature").find("accountId") != std::string_view::npos;
  auto registered = side.RegisterExtension(HeaderOf(req, "Lambda-Extension-Name"), events, account);
  if (!registered) return Reply(req, registered.error().status, registered.error().body);
  Reply(req, 200, registered->body, {{"Lambda-Extension-Identifier", registered->id}});
}

void Connection::EventNext(RuntimeSide& side, Request& req, const Fit&) {
  parked_ = true;
  auto next = side.ExtensionNext(Self(), HeaderOf(req, "Lambda-Extension-Identifier"));
  if (!next) {
    parked_ = false;
    return Reply(req, next.error().status, next.error().body);
  }
  if (*next) (void)SendEvent(**next);
}

void Connection::ExtensionError(RuntimeSide& side, Request& req, bool init) {
  std::string_view type = HeaderOf(req, "Lambda-Extension-Function-Error-Type");
  if (type.empty()) type = init ? "Extension.InitError" : "Extension.ExitError";
  if (auto taken = side.ExtensionError(HeaderOf(req, "Lambda-Extension-Identifier"), type, init); !taken) {
    return Reply(req, taken.error().status, taken.error().body);
  }
  Accepted(req);
}

void Connection::Subscribe(RuntimeSide& side, Request& req, bool logs) {
  if (auto subscribed = side.Subscribe(HeaderOf(req, "Lambda-Extension-Identifier"), req.body, logs); !subscribed) {
    return Reply(req, subscribed.error().status, subscribed.error().body);
  }
  Reply(req, 200, "\"OK\"");
}

void RuntimeServer::State::Take(int fd) {
  sockaddr_in peer{};
  socklen_t len = sizeof peer;
  if (closed || connections.size() >= kMostConnections || waiting.size() >= kMostWaiting ||
      getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &len) != 0 || peer.sin_family != AF_INET) {
    close(fd);
    return;
  }
  Admit(fd, ntohs(peer.sin_port), 0);
}

void RuntimeServer::State::Admit(int fd, std::uint16_t peer_port, int tries) {
  const auto held = side.lock();
  if (closed || !held) {
    close(fd);
    return;
  }
  const RuntimeSide::Peer peer = held->PeerOf(peer_port, port);
  if (peer.kind == RuntimeSide::Peer::Kind::kNotYet && tries < kMostLooks) {
    // Looked at again after 5, 10, 20 ... 320 ms: a process that has just been started
    // may connect before its start is on record.
    const auto delay = std::chrono::milliseconds(5 << tries);
    waiting[fd] = loop.After(delay, [weak = self, fd, peer_port, tries] {
      const auto state = weak.lock();
      if (!state) return;
      state->waiting.erase(fd);
      state->Admit(fd, peer_port, tries + 1);
    });
    return;
  }
  if (peer.kind != RuntimeSide::Peer::Kind::kOwned) {
    close(fd);
    held->Refused(peer_port);
    return;
  }
  // Each process of the environment has connections of its own: an extension waiting for
  // its next event never takes the runtime's.
  const auto mine = std::count_if(connections.begin(), connections.end(),
                                  [&](const auto& c) { return c.second.owner == peer.pid; });
  if (mine >= core::kMaxRuntimeConnections) {
    close(fd);
    return;
  }
  const int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  auto conn = std::make_shared<Connection>(*this, fd);
  conn->set_key(fd);
  if (!conn->Open()) return;
  connections.emplace(fd, Served{std::move(conn), peer.pid});
}

void RuntimeServer::State::Closed(int fd) {
  connections.erase(fd);
  acceptor->Resume();
}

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
  state->self = state;
  state->acceptor = std::make_unique<loop::Acceptor>(loop, fd, [raw = state.get()](int taken) { raw->Take(taken); });
  // Watched from the loop: all the server's state is the loop's.
  loop.Post([state] {
    if (state->closed) return;
    (void)state->acceptor->Start();
  });
  return std::shared_ptr<RuntimeServer>(new RuntimeServer(std::move(state)));
}

RuntimeServer::~RuntimeServer() { Close(); }

std::uint16_t RuntimeServer::port() const noexcept { return state_->port; }

void RuntimeServer::Close() {
  state_->loop.Post([state = state_] {
    if (state->closed) return;
    state->closed = true;
    state->acceptor->Stop();
    // Shut one by one: each leaves the map as it goes.
    while (!state->connections.empty()) {
      const auto conn = state->connections.begin()->second.conn;
      conn->Shut();
    }
    for (const auto& [fd, timer] : state->waiting) {
      state->loop.Cancel(timer);
      close(fd);
    }
    state->waiting.clear();
  });
}

}  // namespace local::environment
