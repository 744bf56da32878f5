// The server side of HTTP/1.1: requests read as their bytes come, and the heads of answers.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "echo_lambda/http/message.hpp"

namespace http {

struct ServerRequest {
  std::string method;
  std::string target;
  int minor_version = 1;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  bool keep_alive = true;                       // the connection may carry another request after the answer
  std::optional<std::uint64_t> content_length;  // as announced
  std::vector<std::pair<std::string, std::string>> trailers;  // of a chunked body
  std::string peer;  // the caller's address, when its server says it

  [[nodiscard]] std::optional<std::string_view> Find(std::string_view name) const { return FindField(headers, name); }
};

// The reason phrase of a status code (RFC 9110 section 15).
[[nodiscard]] std::string_view ReasonPhrase(int status) noexcept;

// A response made in one buffer, sized once: the status line, the fields as they are
// added, then the framing and the body.
class ResponseWriter {
 public:
  // `room`: the bytes the fields and the body are expected to take, so that they need no
  // second allocation.
  ResponseWriter(int status, std::size_t room);
  ResponseWriter& Field(std::string_view name, std::string_view value);
  ResponseWriter& Fields(const std::vector<std::pair<std::string, std::string>>& fields);
  // Content-Length, "Connection: close" when asked, the blank line and the body; the
  // writer is spent.
  [[nodiscard]] std::string Finish(std::string_view body, bool close);
  // The head of a body that follows in the chunked coding, as it is made.
  [[nodiscard]] std::string FinishChunked(bool close);
  // The head of a body of `length` bytes that is sent apart from it (from a file).
  [[nodiscard]] std::string FinishHead(std::uint64_t length, bool close);

 private:
  std::string out_;
  bool bodiless_;  // the status is one whose answer has no body
};

// `data` as one chunk of a chunked body (RFC 9112 section 7.1); none for no data, which
// would end the body.
[[nodiscard]] std::string Chunk(std::string_view data);
// The last chunk, with no trailer fields.
inline constexpr std::string_view kLastChunk = "0\r\n\r\n";

// A request read as its bytes come, for a connection that never blocks: what
// ServerConnection::Read does, fed from a buffer, with the waiting left to the caller.
class RequestReader {
 public:
  using BodyLimit = std::function<std::size_t(const ServerRequest& head)>;
  explicit RequestReader(std::size_t max_body, Limits limits = {});
  // The most a request's body may hold given its head, as ServerConnection's.
  void SetBodyLimit(BodyLimit limit) { body_limit_ = std::move(limit); }
  // Requests whose body is taken as it comes rather than whole: those `streamed` says so
  // of, from their heads. Their bodies have no limit here; the caller counts them.
  using Streamed = std::function<bool(const ServerRequest& head)>;
  void SetStreamed(Streamed streamed) { streamed_ = std::move(streamed); }
  // Keeps in a request's headers only the fields whose names begin with `prefix` (in any
  // case), Expect and Content-Type, for a server that reads no others; the framing is read
  // from all.
  void KeepFieldsNamed(std::string prefix) { kept_prefix_ = std::move(prefix); }

  enum class Step : std::uint8_t {
    kNeedMore,  // nothing whole yet: feed more
    kContinue,  // the head asks for 100-continue and its body is wanted: send "100 Continue", then feed on
    kRequest,   // Take() gives the request
    kTooLarge,  // head() announces a body over its limit; discard() says what follows it
    // A streamed request: its head is read (head()); pieces of its body follow, and then
    // kRequest, whose Take() holds the last piece and the trailers.
    kStreamStart,
    kStreamPiece,  // TakePiece() gives the body bytes that came since the last piece
  };
  // Takes what it can from the start of `in`: the bytes used and the step; a malformed or
  // ambiguous request is the fault ServerConnection::Read gives for it.
  [[nodiscard]] std::expected<std::pair<std::size_t, Step>, Error> Feed(std::string_view in);
  [[nodiscard]] ServerRequest Take();
  [[nodiscard]] std::string TakePiece() { return std::exchange(request_.body, std::string()); }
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
  Streamed streamed_;
  std::string kept_prefix_;  // empty: every field is kept
  bool streaming_ = false;
  Limits limits_;
  // The head being parsed, a view of what Feed was given, used within it only; kept so that
  // its fields' storage serves request after request.
  RequestHead head_;
  ServerRequest request_;
  bool in_body_ = false;
  bool chunked_ = false;
  std::uint64_t length_ = 0;  // of a Content-Length body still to come
  std::uint64_t body_most_ = 0;
  std::optional<ChunkedDecoder> decoder_;
  std::optional<std::uint64_t> discard_;
};

}  // namespace http
