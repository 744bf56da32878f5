// The server side of a connection, read and written with blocking calls.
#pragma once

#include <cstdint>
#include <expected>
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

// How long a peer may take, each a bound on one wait for bytes.
struct ServerTimeouts {
  int idle_ms = -1;     // for the first byte of a request; -1: no limit
  int request_ms = -1;  // for each later byte of the head and body; -1: no limit
};

// The reason phrase of a status code (RFC 9110 section 15).
[[nodiscard]] std::string_view ReasonPhrase(int status) noexcept;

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

 private:
  // More bytes, waiting at most `timeout_ms` (-1: no limit): false at the end of the
  // stream, on a fault, or when the time ran out (then timed_out_ is set).
  bool Fill(int timeout_ms);

  int fd_;
  std::size_t max_body_;
  Limits limits_;
  ReceiveBuffer in_;
  ServerTimeouts timeouts_;
  std::optional<std::uint64_t> oversized_;  // the announced length of a body too large
  bool timed_out_ = false;
  ServerRequest last_head_;
};

}  // namespace http
