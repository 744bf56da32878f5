/*
 * Sends an environment's events to the extensions that subscribe to them. Subscribe checks a
 * request and passes it to Add, which starts one sender thread for the subscription; Emit queues
 * an event for each subscription that wants its category, and that thread, in Deliver, takes
 * events off in batches and sends them by HTTP POST or over a TCP connection. The one mutex mu_
 * guards the queues and flags and is let go while a batch is sent, so a slow subscriber does not
 * hold up Emit. Stop joins the senders, which must happen before their subscriptions are
 * destroyed.
 */
#include "local/environment/telemetry.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>

#include "http/address.hpp"
#include "http/message.hpp"
#include "http/socket.hpp"
#include "json/fields.hpp"
#include "json/json.hpp"
#include "local/core/limits.hpp"
#include "local/core/words.hpp"

namespace local::environment {

// One subscriber's choices, queue and sender thread. It is held by pointer, since its thread keeps
// a reference to it while the list may grow. The choices are set before the thread starts and stay
// as they are, so the sender reads them without mu_; the queue and its counts need mu_.
struct Telemetry::Subscription {
  std::string extension;
  bool platform = false, function = false, extension_lines = false;
  std::size_t max_items = 10000;
  std::size_t max_bytes = 262144;
  int timeout_ms = 1000;
  std::uint16_t port = 0;
  std::string path = "/";
  bool tcp = false;  // newline-delimited JSON on a connection of its own, rather than HTTP POSTs
  int tcp_fd = -1;   // that connection, made at the first batch and again after a fault
  bool logs_api = false;  // made through the Logs API

  // Waited on with mu_ by this subscription's own sender alone, so notify_one is enough.
  std::condition_variable changed;
  std::deque<std::string> queued;  // events, JSON
  // The sum of the sizes of `queued`, without commas or brackets; it must change together with the
  // queue.
  std::size_t queued_bytes = 0;
  // Where the batch's timeout_ms counts from: the first event into an empty queue, or the moment
  // the previous batch was taken if events were left behind.
  std::chrono::steady_clock::time_point oldest{};
  // Events turned away by a full queue since the last batch; the sender reports and zeroes it with
  // the next one.
  std::size_t dropped = 0;
  std::thread thread;

  [[nodiscard]] bool Wants(std::string_view category) const {
    return category == "platform" ? platform : category == "function" ? function : extension_lines;
  }
};

namespace {

Refusal Invalid(const std::string& message) { return Refusal{400, core::ErrorDocument(message, "ValidationError")}; }

// A connection to 127.0.0.1:`port`, its sends bounded; -1 when there is none to be had.
int Connect(std::uint16_t port) {
  const int fd = http::g_socket_ops->socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  // Whole seconds, then the rest in microseconds: 1500 ms would give 1 and 500000.
  const timeval bound{core::kTelemetryDeliveryMs / 1000, (core::kTelemetryDeliveryMs % 1000) * 1000};
  (void)http::g_socket_ops->setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &bound, sizeof bound);
  // A small batch goes out at once instead of waiting for the previous one to be acknowledged.
  const int one = 1;
  (void)http::g_socket_ops->setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (http::g_socket_ops->connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
    http::Close(fd);
    return -1;
  }
  return fd;
}

// One POST of `body` to 127.0.0.1:`port``path`, each step bounded: true when answered 2xx.
bool Post(std::uint16_t port, const std::string& path, const std::string& body) {
  const int fd = Connect(port);
  if (fd < 0) return false;
  bool ok = true;
  {
    std::string head = "POST " + path + " HTTP/1.1\r\nHost: sandbox.localdomain:" + std::to_string(port) +
                       "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
                       "\r\nConnection: close\r\n\r\n";
    // Head and body go in one gathered send, without copying the body. iovec has no const form,
    // hence the cast; sending only reads the bytes.
    iovec iov[2] = {{head.data(), head.size()}, {const_cast<char*>(body.data()), body.size()}};
    ok = http::SendAll(fd, iov, 2).has_value();
  }
  if (ok) {
    std::string reply;
    char buf[1024];
    http::ResponseHead parsed;
    // Reads until the head is whole, as the status is all that matters; the reply's body is not
    // waited for. A timeout, or a close before the head is complete, counts as a failed delivery.
    for (;;) {
      const auto n = http::Receive(fd, buf, sizeof buf, core::kTelemetryDeliveryMs);
      if (!n || *n == 0) {
        ok = false;
        break;
      }
      reply.append(buf, *n);
      const auto used = http::ParseResponseHead(reply, parsed);
      if (!used) {
        ok = false;
        break;
      }
      if (*used > 0) {
        ok = parsed.status >= 200 && parsed.status < 300;
        break;
      }
    }
  }
  http::Close(fd);
  return ok;
}

}  // namespace

// `note` is called from the sender threads without mu_ held, so with several subscriptions two
// calls may overlap.
Telemetry::Telemetry(std::function<void(const std::string&)> note) : note_(std::move(note)) {}

Telemetry::~Telemetry() { Stop(); }

// Nothing is shared until Add, so a refusal at any check simply drops the half-filled
// subscription.
std::expected<void, Refusal> Telemetry::Subscribe(std::string_view extension, std::string_view body, Api api) {
  auto s = std::make_unique<Subscription>();
  s->extension = extension;
  s->logs_api = api == Api::kLogs;
  struct Asked {
    std::optional<std::string> schema, protocol, uri;
    std::optional<std::vector<std::string>> types;
    std::optional<std::int64_t> items, bytes, timeout, port;
  } asked;
  static constexpr json::Field<Asked> kRows[] = {
      {"schemaVersion", &Asked::schema},        {"types", &Asked::types},
      {"buffering.maxItems", &Asked::items},    {"buffering.maxBytes", &Asked::bytes},
      {"buffering.timeoutMs", &Asked::timeout}, {"destination.protocol", &Asked::protocol},
      {"destination.URI", &Asked::uri},         {"destination.port", &Asked::port}};
  static constexpr json::Nested kObjects[] = {{"buffering", "buffering"}, {"destination", "destination"}};
  auto d = json::Open(body, json::Extent::kWholeDocument);
  if (!d || !json::ReadObject<Asked>(*d, "subscription", kRows, kObjects, asked)) {
    return std::unexpected(Invalid("the subscription is not a JSON object"));
  }
  if (d->mismatch()) return std::unexpected(Invalid(d->mismatch()->message));
  // A missing member becomes an empty string or a default and goes through the same checks: no
  // protocol is refused as an unknown one, and no port is 0, which TCP refuses.
  const std::string schema = asked.schema.value_or(""), protocol = asked.protocol.value_or(""),
                    uri = asked.uri.value_or("");
  const std::vector<std::string> types = asked.types.value_or(std::vector<std::string>{});
  const std::int64_t items = asked.items.value_or(10000), bytes = asked.bytes.value_or(262144),
                     timeout = asked.timeout.value_or(1000), tcp_port = asked.port.value_or(0);
  // The schemas each API's reference lists, newest first.
  if (api == Api::kTelemetry && schema != "2025-01-29" && schema != "2022-12-13" && schema != "2022-07-01") {
    return std::unexpected(
        Invalid("schemaVersion takes 2025-01-29, 2022-12-13 or 2022-07-01, not " + schema.substr(0, 32)));
  }
  // Here schemaVersion may be left out, which the Telemetry API does not allow.
  if (api == Api::kLogs && !schema.empty() && schema != "2021-03-18") {
    return std::unexpected(Invalid("schemaVersion takes 2021-03-18, not " + schema.substr(0, 32)));
  }
  for (const std::string& t : types) {
    if (t != "platform" && t != "function" && t != "extension") {
      return std::unexpected(Invalid("types take platform, function and extension, not " + t.substr(0, 32)));
    }
    (t == "platform" ? s->platform : t == "function" ? s->function : s->extension_lines) = true;
  }
  // Lambda's ranges for the buffering.
  if (items < 1000 || items > 10000) return std::unexpected(Invalid("buffering.maxItems takes 1000 to 10000"));
  if (bytes < 262144 || bytes > 1048576) {
    return std::unexpected(Invalid("buffering.maxBytes takes 262144 to 1048576"));
  }
  if (timeout < 25 || timeout > 30000) return std::unexpected(Invalid("buffering.timeoutMs takes 25 to 30000"));
  if (protocol == "TCP") {
    // Newline-delimited JSON to a port of this sandbox.
    if (tcp_port < 1 || tcp_port > 65535) return std::unexpected(Invalid("destination.port takes 1 to 65535"));
    s->tcp = true;
    s->port = static_cast<std::uint16_t>(tcp_port);
    return Add(std::move(s), static_cast<std::size_t>(items), static_cast<std::size_t>(bytes),
               static_cast<int>(timeout));
  }
  if (protocol != "HTTP") {
    return std::unexpected(Invalid("destination.protocol takes HTTP or TCP, not " + protocol.substr(0, 32)));
  }
  // The subscriber listens in this sandbox: sandbox.localdomain, as Lambda names it, is
  // this machine's loopback, and no other host is taken.
  std::string_view rest = uri;
  if (!rest.starts_with("http://")) return std::unexpected(Invalid("destination.URI must be an http:// address"));
  rest.remove_prefix(7);
  const std::size_t slash = std::min(rest.find('/'), rest.size());
  const std::string_view authority = rest.substr(0, slash);
  const std::size_t colon = authority.rfind(':');
  const std::string_view host = authority.substr(0, colon);
  if (colon == std::string_view::npos ||
      (host != "sandbox.localdomain" && host != "127.0.0.1" && host != "localhost")) {
    return std::unexpected(
        Invalid("destination.URI must be http://sandbox.localdomain:PORT/..., an address in this sandbox"));
  }
  const auto endpoint = http::ParseAuthority("127.0.0.1" + std::string(authority.substr(colon)));
  if (!endpoint || endpoint->port == 0) return std::unexpected(Invalid("destination.URI has no port"));
  const std::string_view path = rest.substr(slash);
  // The path is copied as it stands into the POST's request line, where a space or line break
  // would end it early.
  if (path.find_first_of(" \r\n\t") != std::string_view::npos) {
    return std::unexpected(Invalid("destination.URI has a space or a line break in its path"));
  }
  s->port = endpoint->port;
  s->path = path.empty() ? "/" : std::string(path);
  return Add(std::move(s), static_cast<std::size_t>(items), static_cast<std::size_t>(bytes),
             static_cast<int>(timeout));
}

std::expected<void, Refusal> Telemetry::Add(std::unique_ptr<Subscription> s, std::size_t items, std::size_t bytes,
                                            int timeout) {
  s->max_items = items;
  s->max_bytes = bytes;
  s->timeout_ms = timeout;
  std::lock_guard lock(mu_);
  // Checked under the lock with which Stop sets the flag, so no sender starts after Stop has
  // gathered those to join.
  if (stopping_) return std::unexpected(Refusal{403, core::ErrorDocument("the environment is ending", "InvalidState")});
  // An extension subscribes through one API: the Logs API is the one the Telemetry API
  // supersedes.
  for (const auto& other : subscriptions_) {
    if (other->extension == s->extension && other->logs_api != s->logs_api) {
      return std::unexpected(Invalid("the extension " + s->extension +
                                     " has subscribed through the " + (other->logs_api ? "Logs" : "Telemetry") +
                                     " API already; an extension uses one of the two"));
    }
  }
  Subscription& made = *s;
  // Replays what came before this subscription. The lock is held until it is in the list, so no
  // event is missed or queued twice between the replay and Emit.
  for (const auto& [category, event] : early_) {
    if (made.Wants(category)) {
      made.queued.push_back(event);
      made.queued_bytes += event.size();
    }
  }
  made.oldest = std::chrono::steady_clock::now();
  // The new thread blocks on mu_ until Add returns.
  made.thread = std::thread([this, &made] { Deliver(made); });
  subscriptions_.push_back(std::move(s));
  return {};
}

// `record` goes in unquoted, so it must be valid JSON already.
void Telemetry::Emit(std::string_view type, const std::string& record) {
  json::Writer w;
  w.BeginObject().Key("time").String(core::UtcTime(core::NowMs(), "Z")).Key("type").String(type);
  w.Key("record").Raw(record).EndObject();
  // Any "platform." type, such as platform.start, falls under "platform"; other types are their
  // own category.
  const std::string_view category = type.starts_with("platform.") ? "platform" : type;
  std::lock_guard lock(mu_);
  if (!init_over_ && early_.size() < core::kTelemetryEarlyEvents) early_.emplace_back(category, w.text());
  for (const auto& s : subscriptions_) {
    if (!s->Wants(category)) continue;
    // A full queue turns away the new event and keeps the older ones.
    if (s->queued_bytes + w.text().size() > core::kTelemetryQueueBytes) {
      ++s->dropped;
      continue;
    }
    const bool first = s->queued.empty();
    if (first) s->oldest = std::chrono::steady_clock::now();
    s->queued.push_back(w.text());
    s->queued_bytes += w.text().size();
    // Its sender waits for a first event, then for the batch to fill or its time to pass.
    if (first || s->queued.size() >= s->max_items || s->queued_bytes >= s->max_bytes) s->changed.notify_one();
  }
}

// From here on a new subscriber gets only events emitted after it subscribes.
void Telemetry::InitOver() {
  std::lock_guard lock(mu_);
  init_over_ = true;
  early_.clear();
}

// The sender's loop. When stopping, both waits return at once, so the queue is drained batch by
// batch without delay until it is empty or a delivery fails.
void Telemetry::Deliver(Subscription& s) {
  std::unique_lock lock(mu_);
  for (;;) {
    s.changed.wait(lock, [&] { return stopping_ || !s.queued.empty(); });
    if (s.queued.empty()) return;  // stopping, with nothing left
    // With a timeout of 1000 ms, an event queued at 0 ms is taken by about 1000 ms, or sooner if
    // the batch fills.
    const auto due = s.oldest + std::chrono::milliseconds(s.timeout_ms);
    // Until the batch is full or its time has passed.
    s.changed.wait_until(lock, due,
                         [&] { return stopping_ || s.queued.size() >= s.max_items || s.queued_bytes >= s.max_bytes; });
    // One batch: up to maxItems events and maxBytes of them, as a JSON array, or over TCP
    // as one line each.
    std::string batch = s.tcp ? "" : "[";
    std::size_t count = 0;
    // The first event is taken whatever its size; otherwise one larger than max_bytes would stay
    // at the front for good.
    while (!s.queued.empty() && count < s.max_items &&
           (count == 0 || batch.size() + s.queued.front().size() < s.max_bytes)) {
      if (count++ > 0 && !s.tcp) batch.push_back(',');
      batch += s.queued.front();
      if (s.tcp) batch.push_back('\n');
      s.queued_bytes -= s.queued.front().size();
      s.queued.pop_front();
    }
    if (!s.tcp) batch.push_back(']');
    const std::size_t dropped = std::exchange(s.dropped, 0);
    // What is left waits from now; what comes later, from when it comes.
    s.oldest = std::chrono::steady_clock::now();
    lock.unlock();
    if (dropped > 0) note_(core::TelemetryDroppedLine(s.extension, dropped));
    const bool taken = s.tcp ? Stream(s, batch) : Post(s.port, s.path, batch);
    // A failed batch is not queued again: its events are lost and only their number is noted.
    if (!taken) note_(core::TelemetryFailedLine(s.extension, count));
    lock.lock();
    // At the end, a subscriber that takes nothing is not waited on again.
    if (stopping_ && !taken && !s.queued.empty()) {
      const std::size_t left = s.queued.size();
      s.queued.clear();
      s.queued_bytes = 0;
      lock.unlock();
      note_(core::TelemetryDroppedLine(s.extension, left));
      return;
    }
  }
}

// Keeps the connection open between batches. A failed send is tried once more with the whole batch
// on a new connection; a failed connect gives up at once.
bool Telemetry::Stream(Subscription& s, const std::string& lines) {
  for (int tries = 0; tries < 2; ++tries) {
    if (s.tcp_fd < 0) s.tcp_fd = Connect(s.port);
    if (s.tcp_fd < 0) return false;
    iovec iov{const_cast<char*>(lines.data()), lines.size()};
    if (http::SendAll(s.tcp_fd, &iov, 1)) return true;
    // A connection the subscriber closed since the last batch: once more, on a new one.
    http::Close(std::exchange(s.tcp_fd, -1));
  }
  return false;
}

// May be called again, as the destructor does: joined threads and closed connections are passed
// over.
void Telemetry::Stop() {
  std::vector<std::thread*> threads;
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
    for (const auto& s : subscriptions_) {
      s->changed.notify_one();
      threads.push_back(&s->thread);
    }
  }
  // Joined without mu_, which the senders need in order to finish. The list can be read unlocked,
  // since Add refuses once stopping_ is set.
  for (std::thread* t : threads) {
    if (t->joinable()) t->join();
  }
  // Only after the joins, as a sender may use its connection until it ends.
  for (const auto& s : subscriptions_) {
    if (s->tcp_fd >= 0) http::Close(std::exchange(s->tcp_fd, -1));
  }
}

}  // namespace local::environment
