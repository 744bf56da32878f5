// A small HTTP/1.1 client (RFC 9112) for the one peer the runtime talks to: incremental
// response parsing with explicit limits, one persistent connection, requests written in
// one go.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace http {

struct Limits {
  std::size_t status_line = 1024;
  std::size_t header_count = 100;
  std::size_t header_bytes = 64 * 1024;  // the whole head, status line included
  // A message body, decoded: ten times Lambda's largest payload, so what the service may
  // send always fits and what a broken peer streams cannot exhaust memory.
  std::size_t body_bytes = 64 << 20;
  // How long the rest of a reply that has begun may take to come, between any two reads.
  // Waiting for its first byte is not limited: the next invocation is a long poll.
  int stall_ms = 10000;
  int interim_replies = 8;  // consecutive 1xx replies before the final one
};

enum class ErrorKind : std::uint8_t {
  kStatusLine,        // malformed status line
  kStatusLineTooLong,
  kHeader,            // malformed header field
  kTooManyHeaders,
  kHeadersTooLarge,
  kFraming,           // bad, conflicting or doubled Content-Length or Transfer-Encoding
  kBodyTooLarge,      // a body over Limits::body_bytes
  kStalled,           // a reply that began stopped coming for Limits::stall_ms
  kTooManyInterim,    // more than Limits::interim_replies 1xx replies in a row
  kChunk,             // bad chunk size line or chunk framing
  kClosed,            // the peer closed the connection early
  kTransport,         // a socket call failed
  kAddress,           // the peer's address cannot be used
};

struct Error {
  ErrorKind kind;
  std::string message;

  friend bool operator==(const Error&, const Error&) = default;
};

struct Header {
  std::string_view name;
  std::string_view value;
};

// Views into the caller's buffer.
struct ResponseHead {
  int status = 0;
  int minor_version = 1;
  std::vector<Header> headers;

  // The first header of that name, compared case-insensitively.
  [[nodiscard]] std::optional<std::string_view> Find(std::string_view name) const;
};

// Parses the status line and header fields at the start of `buf`: the bytes used when the
// head is complete, 0 when more bytes are needed, or the fault. A limit is a fault as soon
// as it is passed, complete or not.
[[nodiscard]] std::expected<std::size_t, Error> ParseResponseHead(std::string_view buf, ResponseHead& head,
                                                                  const Limits& limits = {});

// Chunked transfer coding (RFC 9112 section 7.1), fed as bytes arrive; chunk extensions
// and trailer fields are read and dropped.
class ChunkedDecoder {
 public:
  explicit ChunkedDecoder(const Limits& limits = {}) : limits_(limits) {}

  // Appends chunk data to `out` and returns the bytes of `in` used; stops at the end of the
  // message (done()), which may leave bytes of `in` unused.
  // The body in `out` may grow to Limits::body_bytes; past it, the chunk that would pass it
  // is a fault before any of it is stored.
  [[nodiscard]] std::expected<std::size_t, Error> Feed(std::string_view in, std::string& out);
  [[nodiscard]] bool done() const noexcept { return state_ == State::kDone; }

 private:
  enum class State : std::uint8_t { kSize, kData, kDataEnd, kTrailer, kDone };
  Limits limits_;
  State state_ = State::kSize;
  std::uint64_t remaining_ = 0;
  std::string line_;
  std::size_t trailer_bytes_ = 0;
};

// How a message's body is delimited (RFC 9112 section 6.3), from its header fields.
struct Framing {
  bool chunked = false;
  std::optional<std::uint64_t> length;  // Content-Length, when not chunked
};
// A fault for a transfer coding other than chunked, for Content-Length beside chunked, and
// for Content-Length fields that disagree or do not parse: each can make two readers of
// the same bytes see different messages.
[[nodiscard]] std::expected<Framing, Error> FramingOf(const std::vector<Header>& headers);

namespace detail {

// Bytes received and not yet used, for either side of a connection.
class Received {
 public:
  [[nodiscard]] std::string_view pending() const noexcept { return std::string_view(data_).substr(start_); }
  [[nodiscard]] bool empty() const noexcept { return start_ == data_.size(); }
  void Consume(std::size_t n) noexcept { start_ += n; }
  void Clear() noexcept { data_.clear(), start_ = 0; }
  [[nodiscard]] std::size_t held() const noexcept { return data_.size(); }  // used and not
  // One read from `fd` onto the end, after moving what is pending to the front, so the
  // buffer never holds more than what is not yet used plus one read: the bytes read (0 at
  // end of stream) or -errno.
  [[nodiscard]] long Fill(int fd);

 private:
  std::string data_;
  std::size_t start_ = 0;
};

}  // namespace detail

// Where the peer is: from "host:port", with the host an IPv4 address, a bracketed IPv6
// address, "localhost", or a name for the system's resolver.
struct Endpoint {
  std::string authority;  // as given, for the Host header and messages
  std::string host;       // without brackets
  std::uint16_t port = 0;
};

[[nodiscard]] std::expected<Endpoint, Error> ParseAuthority(std::string_view authority);

struct Reply {
  int status = 0;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  std::optional<Error> body_error;  // the head arrived but the body did not

  [[nodiscard]] std::optional<std::string_view> Find(std::string_view name) const;
};

struct Request {
  std::string_view method;
  std::string_view target;  // origin form: "/path"
  std::vector<Header> headers;
  std::optional<std::string_view> body;  // sent with chunked transfer coding when present
  bool resend_on_stale = false;  // see Client::Send
};

class Client {
 public:
  Client(Endpoint endpoint, Limits limits = {});
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Sends the request and reads its reply on the persistent connection, opening one when
  // there is none. A request is sent once; with resend_on_stale, a request that went out on
  // a reused connection the peer had already closed, with no byte of reply received, goes
  // once more on a new connection. Errors are faults before the head was complete.
  [[nodiscard]] std::expected<Reply, Error> Send(const Request& request);

  [[nodiscard]] const Endpoint& endpoint() const noexcept { return endpoint_; }
  [[nodiscard]] int connections_opened() const noexcept { return connections_opened_; }

 private:
  enum class Attempt : std::uint8_t { kDone, kStale };
  std::expected<Attempt, Error> SendOnce(const Request& request, bool reused, Reply& reply);
  std::expected<void, Error> Connect();
  std::expected<void, Error> ReadBody(const ResponseHead& head, Reply& reply, bool& keep_alive);
  // Reads more bytes into in_; 0 at end of stream.
  // `begun`: part of the reply has come, so the rest may not stall.
  std::expected<std::size_t, Error> Fill(bool begun);
  std::expected<void, Error> AwaitRest();
  void Disconnect();

  Endpoint endpoint_;
  Limits limits_;
  int fd_ = -1;
  int connections_opened_ = 0;
  detail::Received in_;
};

// The server side, for the local Lambda service.

struct RequestHead {
  std::string_view method;
  std::string_view target;
  int minor_version = 1;
  std::vector<Header> headers;

  [[nodiscard]] std::optional<std::string_view> Find(std::string_view name) const;
};

// As ParseResponseHead, for a request line (RFC 9112 section 3) and its header fields.
[[nodiscard]] std::expected<std::size_t, Error> ParseRequestHead(std::string_view buf, RequestHead& head,
                                                                 const Limits& limits = {});

struct ServerRequest {
  std::string method;
  std::string target;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;

  [[nodiscard]] std::optional<std::string_view> Find(std::string_view name) const;
};

// One accepted connection, read and written with blocking calls. Owns the descriptor.
class ServerConnection {
 public:
  ServerConnection(int fd, std::size_t max_body, Limits limits = {});
  ~ServerConnection();
  ServerConnection(const ServerConnection&) = delete;
  ServerConnection& operator=(const ServerConnection&) = delete;

  enum class Status : std::uint8_t { kRequest, kClosed, kBodyTooLarge, kMalformed };
  // The next request. kClosed: the peer left between requests. kBodyTooLarge: the head was
  // read and the body is over max_body (not read; the connection cannot be reused).
  // kMalformed: a fault, in `fault`.
  Status Read(ServerRequest& request);
  [[nodiscard]] const Error& fault() const noexcept { return fault_; }

  // After kBodyTooLarge: reads and drops the announced body, so the peer can read the
  // answer, when it is at most `limit` bytes. False when the connection cannot go on.
  bool DiscardBody(std::size_t limit);

  // Writes a whole response with Content-Length in one go; false when the peer is gone.
  bool Write(int status, std::string_view reason, const std::vector<std::pair<std::string, std::string>>& headers,
             std::string_view body, bool close = false);

  [[nodiscard]] int fd() const noexcept { return fd_; }

 private:
  bool Fill();

  int fd_;
  std::size_t max_body_;
  Limits limits_;
  detail::Received in_;
  std::optional<std::uint64_t> oversized_;  // the announced length of a body too large
  Error fault_{ErrorKind::kClosed, ""};
};

}  // namespace http
