// HTTP/1.1 messages (RFC 9112), for both sides of a connection: incremental parsing of
// heads with explicit limits, the chunked coding, body framing and the receive buffer.
// Parsed fields are views into the caller's buffer.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "echo_lambda/http/socket.hpp"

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
  kStatusLine,  // malformed status line
  kStatusLineTooLong,
  kHeader,  // malformed header field
  kTooManyHeaders,
  kHeadersTooLarge,
  kFraming,         // bad, conflicting or doubled Content-Length or Transfer-Encoding
  kBodyTooLarge,    // a body over Limits::body_bytes
  kStalled,         // a reply that began stopped coming for Limits::stall_ms
  kTooManyInterim,  // more than Limits::interim_replies 1xx replies in a row
  kChunk,           // bad chunk size line or chunk framing
  kClosed,          // the peer closed the connection early
  kTransport,       // a socket call failed
  kAddress,         // the peer's address cannot be used
  kIdle,            // the peer left between requests, as it may
  kTimeout,         // a request did not arrive in time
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

// `n` bytes at `a` and at `b` alike but for ASCII case.
[[nodiscard]] bool SameIgnoringCase(const char* a, const char* b, std::size_t n) noexcept;
// Inline, since most names compared are of another length and that is all it takes.
// Whether a field may be written as it stands (RFC 9110 section 5): its name a token, its
// value visible characters, spaces, tabs and obs-text, never CR, LF, NUL or another control.
[[nodiscard]] bool IsFieldName(std::string_view name) noexcept;
// `text` with its ASCII letters in lower case, as field names and media types compare.
[[nodiscard]] std::string Lowered(std::string_view text);
[[nodiscard]] bool IsFieldValue(std::string_view value) noexcept;

[[nodiscard]] inline bool EqualsIgnoreCase(std::string_view a, std::string_view b) noexcept {
  return a.size() == b.size() && SameIgnoringCase(a.data(), b.data(), a.size());
}

// The first field of that name in a list of (name, value) pairs, compared case-insensitively.
template <class Fields>
[[nodiscard]] std::optional<std::string_view> FindField(const Fields& fields, std::string_view name) {
  for (const auto& [n, v] : fields) {
    if (EqualsIgnoreCase(n, name)) return std::string_view(v);
  }
  return std::nullopt;
}

// Views into the caller's buffer.
struct ResponseHead {
  int status = 0;
  int minor_version = 1;
  std::vector<Header> headers;

  [[nodiscard]] std::optional<std::string_view> Find(std::string_view name) const { return FindField(headers, name); }
};

// Parses the status line and header fields at the start of `buf`: the bytes used when the
// head is complete, 0 when more bytes are needed, or the fault. A limit is a fault as soon
// as it is passed, complete or not.
[[nodiscard]] std::expected<std::size_t, Error> ParseResponseHead(std::string_view buf, ResponseHead& head,
                                                                  const Limits& limits = {});

// Chunked transfer coding (RFC 9112 section 7.1), fed as bytes arrive; chunk extensions
// are read and dropped, trailer fields kept (a line that is not a field is dropped).
class ChunkedDecoder {
 public:
  explicit ChunkedDecoder(const Limits& limits = {}) : limits_(limits) {}

  // Appends chunk data to `out` and returns the bytes of `in` used; stops at the end of the
  // message (done()), which may leave bytes of `in` unused.
  // The body in `out` may grow to Limits::body_bytes; past it, the chunk that would pass it
  // is a fault before any of it is stored.
  [[nodiscard]] std::expected<std::size_t, Error> Feed(std::string_view in, std::string& out);
  [[nodiscard]] bool done() const noexcept { return state_ == State::kDone; }
  // The trailer fields, in order, once done(); bounded with the trailer section by
  // Limits::header_bytes.
  [[nodiscard]] std::vector<std::pair<std::string, std::string>>& trailers() noexcept { return trailers_; }

 private:
  enum class State : std::uint8_t { kSize, kData, kDataEnd, kTrailer, kDone };
  Limits limits_;
  std::vector<std::pair<std::string, std::string>> trailers_;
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

struct RequestHead {
  std::string_view method;
  std::string_view target;
  int minor_version = 1;
  std::vector<Header> headers;

  [[nodiscard]] std::optional<std::string_view> Find(std::string_view name) const { return FindField(headers, name); }
};

// As ParseResponseHead, for a request line (RFC 9112 section 3) and its header fields.
[[nodiscard]] std::expected<std::size_t, Error> ParseRequestHead(std::string_view buf, RequestHead& head,
                                                                 const Limits& limits = {});

// Bytes received and not yet used, for either side of a connection.
class ReceiveBuffer {
 public:
  [[nodiscard]] std::string_view pending() const noexcept { return std::string_view(data_).substr(start_); }
  [[nodiscard]] bool empty() const noexcept { return start_ == data_.size(); }
  void Consume(std::size_t n) noexcept { start_ += n; }
  void Clear() noexcept { data_.clear(), start_ = 0; }
  [[nodiscard]] std::size_t held() const noexcept { return data_.size(); }  // used and not
  // One read from `fd` onto the end, after moving what is pending to the front, so the
  // buffer never holds more than what is not yet used plus one read: the bytes read, 0 at
  // the end of the stream. `timeout_ms` as for Receive.
  [[nodiscard]] std::expected<std::size_t, SystemError> Fill(int fd, int timeout_ms = -1);

 private:
  std::string data_;
  std::size_t start_ = 0;
};

// Whether the connection stays open after a message of this version and header fields
// (RFC 9112 section 9.3): HTTP/1.1 unless "close", HTTP/1.0 only with "keep-alive".
[[nodiscard]] bool KeepsAlive(int minor_version, const std::vector<Header>& headers) noexcept;

}  // namespace http
