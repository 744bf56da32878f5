// The server side of a connection, read and written with blocking calls.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "http/message.hpp"

namespace http {

struct ServerRequest {
  std::string method;
  std::string target;
  int minor_version = 1;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  bool keep_alive = true;                       // the connection may carry another request after the answer
  std::optional<std::uint64_t> content_length;  // as announced

  [[nodiscard]] std::optional<std::string_view> Find(std::string_view name) const { return FindField(headers, name); }
};

// How long a peer may take. The first two bound one wait for bytes; the last two bound a
// whole request, so a peer that trickles a byte inside every wait still runs out of time.
struct ServerTimeouts {
  int idle_ms = -1;     // for the first byte of a request; -1: no limit
  int request_ms = -1;  // for each later byte of the head and body; -1: no limit
  int head_ms = -1;     // for the whole head, from the start of the read; -1: no limit
  // The body's slowest rate: it has request_ms, plus one second for each this many bytes
  // it announces (chunked: the most it may hold), to come whole. 0: no limit.
  std::size_t body_bytes_per_s = 0;
};

// The reason phrase of a status code (RFC 9110 section 15).
[[nodiscard]] std::string_view ReasonPhrase(int status) noexcept;

// A response's head, with Content-Length `body_size`, and "Connection: close" when asked.
[[nodiscard]] std::string FormatHead(int status, std::string_view reason,
                                     const std::vector<std::pair<std::string, std::string>>& headers,
                                     std::size_t body_size, bool close);

// A request read as its bytes come, for a connection that never blocks: what
// ServerConnection::Read does, fed from a buffer, with the waiting left to the caller.
class RequestReader {
 public:
  using BodyLimit = std::function<std::size_t(const ServerRequest& head)>;
  explicit RequestReader(std::size_t max_body, Limits limits = {});
  // The most a request's body may hold given its head, as ServerConnection's.
  void SetBodyLimit(BodyLimit limit) { body_limit_ = std::move(limit); }

  enum class Step : std::uint8_t {
    kNeedMore,  // nothing whole yet: feed more
    kContinue,  // the head asks for 100-continue and its body is wanted: send "100 Continue", then feed on
    kRequest,   // Take() gives the request
    kTooLarge,  // head() announces a body over its limit; discard() says what follows it
  };
  // Takes what it can from the start of `in`: the bytes used and the step; a malformed or
  // ambiguous request is the fault ServerConnection::Read gives for it.
  [[nodiscard]] std::expected<std::pair<std::size_t, Step>, Error> Feed(std::string_view in);
  [[nodiscard]] ServerRequest Take();
  // After kTooLarge: the body bytes that follow its head, to be dropped before the next
  // request; nullopt when they cannot be told (chunked, or not coming: 100-continue).
  [[nodiscard]] std::optional<std::uint64_t> discard() const noexcept { return discard_; }
  [[nodiscard]] const ServerRequest& head() const noexcept { return request_; }
  // Whether the head has been read and the body is being read, and the most the body may
  // hold (for a deadline that grows with it).
  [[nodiscard]] bool in_body() const noexcept { return in_body_; }
  [[nodiscard]] std::uint64_t body_most() const noexcept { return body_most_; }

 private:
  std::size_t max_body_;
  BodyLimit body_limit_;
  Limits limits_;
  ServerRequest request_;
  bool in_body_ = false;
  bool chunked_ = false;
  std::uint64_t length_ = 0;  // of a Content-Length body still to come
  std::uint64_t body_most_ = 0;
  std::optional<ChunkedDecoder> decoder_;
  std::optional<std::uint64_t> discard_;
};

// One accepted connection, read and written with blocking calls. Owns the descriptor.
class ServerConnection {
 public:
  ServerConnection(int fd, std::size_t max_body, Limits limits = {}, ServerTimeouts timeouts = {});
  ~ServerConnection();
  ServerConnection(const ServerConnection&) = delete;
  ServerConnection& operator=(const ServerConnection&) = delete;

  // The next request, or why there is none: kIdle when the peer left between requests or
  // sent nothing within the idle time; kTimeout when a request began and stalled;
  // kBodyTooLarge when the head was read and the body is over max_body (not read, see
  // DiscardBody); any other kind for a request that is malformed or cut short. A request
  // that asks for "100-continue" gets it before its body is read, unless the body is too
  // large: then its final answer is due at once, and the body will not come.
  [[nodiscard]] std::expected<ServerRequest, Error> Read();
  // The most a request's body may hold, given its head (at most max_body): a body over it
  // is kBodyTooLarge before it is read, and a request that asks for "100-continue" is not
  // told to send it.
  using BodyLimit = std::function<std::size_t(const ServerRequest& head)>;
  void SetBodyLimit(BodyLimit limit) { body_limit_ = std::move(limit); }

  // The last request whose head was read, without its body: what a fault answers.
  [[nodiscard]] const ServerRequest& last_head() const noexcept { return last_head_; }

  // After kBodyTooLarge: reads and drops the announced body, so the peer can read the
  // answer, when it is at most `limit` bytes. False when the connection cannot go on.
  [[nodiscard]] bool DiscardBody(std::size_t limit);

  // Writes a whole response with Content-Length in one go, but for its first `skip` bytes,
  // which WriteNow has sent.
  [[nodiscard]] std::expected<void, SystemError> Write(int status, std::string_view reason,
                                                       const std::vector<std::pair<std::string, std::string>>& headers,
                                                       std::string_view body, bool close = false, std::size_t skip = 0);
  // As much of the same response (without close) as goes without waiting: the bytes sent.
  // Another thread may call it while the connection's own waits for it.
  [[nodiscard]] std::expected<std::size_t, SystemError> WriteNow(
      int status, std::string_view reason, const std::vector<std::pair<std::string, std::string>>& headers,
      std::string_view body);

  // After a final answer on a connection that is to end: stops sending, then reads and
  // drops what the peer still sends, up to `limit` bytes or `timeout_ms`, so that closing
  // does not reset the connection under the answer before the peer has read it.
  void Linger(std::size_t limit, int timeout_ms);

  [[nodiscard]] int fd() const noexcept { return fd_; }
  // Whether bytes of a next request have arrived already.
  [[nodiscard]] bool has_pending() const noexcept { return !in_.empty(); }
  // Between requests, with nothing pending: lets go of the receive buffer and the last
  // head, so an idle connection holds almost nothing.
  void Rest();

 private:
  // More bytes, waiting at most `timeout_ms` (-1: no limit): false at the end of the
  // stream, on a fault, or when the time ran out (then timed_out_ is set).
  bool Fill(int timeout_ms);
  // The wait for the next bytes: request_ms, or less when `deadline` is nearer (then
  // timed_out_ is set once it has passed).
  [[nodiscard]] int WaitBefore(std::chrono::steady_clock::time_point deadline);

  int fd_;
  std::size_t max_body_;
  BodyLimit body_limit_;
  Limits limits_;
  ReceiveBuffer in_;
  ServerTimeouts timeouts_;
  std::optional<std::uint64_t> oversized_;  // the announced length of a body too large
  bool timed_out_ = false;
  ServerRequest last_head_;
};

}  // namespace http
