/*
 * Turns bytes from a connection into requests and builds the bytes of responses, doing no socket
 * calls itself. A reader works in two phases: Feed first parses a whole head, settles how the body
 * is framed and which limit applies, then takes body bytes on that call and later ones until the
 * request is complete. The caller drops the bytes reported as used and acts on the returned step
 * before feeding again. A writer puts down the status line when constructed, then fields, and one
 * of its finishing calls adds the framing and gives up the buffer.
 */
#include "http/server.hpp"

#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <limits>
#include <utility>

#include "http/internal.hpp"
#include "http/socket.hpp"

namespace http {

using internal::Fault;

// A code not listed here, such as 304, still gets a well-formed status line, with "Unknown" as its
// phrase.
std::string_view ReasonPhrase(int status) noexcept {
  switch (status) {
    case 100:
      return "Continue";
    case 200:
      return "OK";
    case 201:
      return "Created";
    case 202:
      return "Accepted";
    case 204:
      return "No Content";
    case 400:
      return "Bad Request";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 408:
      return "Request Timeout";
    case 409:
      return "Conflict";
    case 411:
      return "Length Required";
    case 413:
      return "Content Too Large";
    case 415:
      return "Unsupported Media Type";
    case 417:
      return "Expectation Failed";
    case 429:
      return "Too Many Requests";
    case 500:
      return "Internal Server Error";
    case 501:
      return "Not Implemented";
    case 502:
      return "Bad Gateway";
    case 503:
      return "Service Unavailable";
    default:
      return "Unknown";
  }
}

namespace {

// RFC 9112 section 3.2.2: a server accepts a target in absolute form and takes its path
// and query, as if it had come in origin form.
std::string OriginForm(std::string_view target) {
  for (const std::string_view scheme : {"http://", "https://"}) {
    if (target.size() > scheme.size() && EqualsIgnoreCase(target.substr(0, scheme.size()), scheme)) {
      const std::string_view rest = target.substr(scheme.size());
      const std::size_t path = rest.find_first_of("/?");
      if (path == std::string_view::npos) return "/";
      return rest[path] == '?' ? "/" + std::string(rest.substr(path)) : std::string(rest.substr(path));
    }
  }
  return std::string(target);
}

}  // namespace

RequestReader::RequestReader(std::size_t max_body, Limits limits) : max_body_(max_body), limits_(limits) {
  // `max_body` replaces whatever body limit came in `limits`.
  limits_.body_bytes = max_body;
}

std::expected<std::pair<std::size_t, RequestReader::Step>, Error> RequestReader::Feed(std::string_view in) {
  std::size_t used = 0;
  if (!in_body_) {
    RequestHead& head = head_;
    auto n = ParseRequestHead(in, head, limits_);
    if (!n) return std::unexpected(n.error());
    // Nothing is consumed until the head is whole, so the caller must keep these bytes and offer
    // them again with more after them.
    if (*n == 0) return std::pair{std::size_t{0}, Step::kNeedMore};
    request_ = ServerRequest();
    request_.method = head.method;
    request_.target = OriginForm(head.target);
    request_.minor_version = head.minor_version;
    request_.keep_alive = KeepsAlive(head.minor_version, head.headers);
    // A server that keeps only some fields keeps few, often none: room is made as they come.
    if (kept_prefix_.empty()) request_.headers.reserve(head.headers.size());
    for (const Header& h : head.headers) {
      // A name shorter than the prefix gives a shorter substr, which simply compares unequal.
      const bool kept = kept_prefix_.empty() || EqualsIgnoreCase(h.name.substr(0, kept_prefix_.size()), kept_prefix_) ||
                        EqualsIgnoreCase(h.name, "Expect") || EqualsIgnoreCase(h.name, "Content-Type");
      if (kept) request_.headers.emplace_back(h.name, h.value);
    }
    // Framing comes from the parsed head, not from `request_.headers`, where the prefix filter may
    // have dropped Content-Length or Transfer-Encoding.
    const auto framing = FramingOf(head.headers);
    if (!framing) return std::unexpected(framing.error());
    request_.content_length = framing->length;
    used = *n;
    const auto expect = request_.Find("Expect");
    if (expect && !EqualsIgnoreCase(*expect, "100-continue")) {
      return Fault(ErrorKind::kFraming, "unsupported expectation \"" + std::string(expect->substr(0, 64)) + "\"");
    }
    length_ = framing->length.value_or(0);
    chunked_ = framing->chunked;
    // The callback is asked only when a body is announced; a request without one goes the ordinary
    // way and ends in kRequest.
    streaming_ = streamed_ && (chunked_ || length_ > 0) && streamed_(request_);
    if (streaming_) {
      discard_.reset();
      in_body_ = true;
      body_most_ = chunked_ ? std::numeric_limits<std::uint64_t>::max() : length_;
      if (chunked_) {
        Limits unbounded = limits_;
        unbounded.body_bytes = std::numeric_limits<std::size_t>::max() / 2;
        decoder_.emplace(unbounded);
      }
      // Only the head is consumed here. Body bytes already in `in` stay with the caller, and
      // feeding them next resumes below because `in_body_` is set.
      return std::pair{used, Step::kStreamStart};
    }
    // The per-request limit can lower `max_body_` but never raise it.
    const std::size_t limit = body_limit_ ? std::min(max_body_, body_limit_(request_)) : max_body_;
    if (!chunked_ && length_ > limit) {
      // With 100-continue the body is not on its way: the answer goes first.
      discard_ = expect ? std::nullopt : std::optional<std::uint64_t>(length_);
      return std::pair{used, Step::kTooLarge};
    }
    discard_.reset();
    in_body_ = true;
    // A chunked body is held to the request's own limit as it comes.
    body_most_ = chunked_ ? limit : length_;
    if (chunked_) {
      Limits chunked = limits_;
      chunked.body_bytes = limit;
      decoder_.emplace(chunked);
    }
    // If body bytes came along with the head, the client is not waiting, so no interim answer is
    // asked for and reading goes on.
    if (expect && (chunked_ || length_ > 0) && in.size() == used) return std::pair{used, Step::kContinue};
  }
  const std::string_view rest = in.substr(used);
  if (chunked_) {
    auto n = decoder_->Feed(rest, request_.body);
    if (!n) {
      if (n.error().kind == ErrorKind::kBodyTooLarge) {
        in_body_ = false;
        discard_.reset();
        // The rest of the input counts as used, and `discard_` stays empty because the end of a
        // chunked body cannot be found without decoding it.
        return std::pair{used + rest.size(), Step::kTooLarge};
      }
      return std::unexpected(n.error());
    }
    used += *n;
    if (!decoder_->done())
      return std::pair{used, streaming_ && !request_.body.empty() ? Step::kStreamPiece : Step::kNeedMore};
    request_.trailers = std::move(decoder_->trailers());
  } else {
    // The minimum is taken in 64 bits and is at most `rest.size()`, so the cast loses nothing.
    // With no body, `length_` is 0, nothing is taken and the request completes in this same call.
    const auto take = static_cast<std::size_t>(std::min<std::uint64_t>(length_, rest.size()));
    request_.body.append(rest.substr(0, take));
    used += take;
    length_ -= take;
    if (length_ > 0)
      return std::pair{used, streaming_ && !request_.body.empty() ? Step::kStreamPiece : Step::kNeedMore};
  }
  in_body_ = false;
  streaming_ = false;
  return std::pair{used, Step::kRequest};
}

// Leaves an empty request behind, so head() tells nothing of the taken one afterwards.
ServerRequest RequestReader::Take() { return std::exchange(request_, ServerRequest()); }

ResponseWriter::ResponseWriter(int status, std::size_t room) : bodiless_(status < 200 || status == 204 || status == 304) {
  // The status line (RFC 9112 section 4), Content-Length and Connection: close take less.
  out_.reserve(room + 96);
  char code[16];
  const auto [end, ec] = std::to_chars(code, code + sizeof code, status);
  out_.append("HTTP/1.1 ").append(code, end).append(" ").append(ReasonPhrase(status)).append("\r\n");
}

ResponseWriter& ResponseWriter::Field(std::string_view name, std::string_view value) {
  out_.append(name).append(": ").append(value).append("\r\n");
  return *this;
}

ResponseWriter& ResponseWriter::Fields(const std::vector<std::pair<std::string, std::string>>& fields) {
  for (const auto& [name, value] : fields) Field(name, value);
  return *this;
}

std::string ResponseWriter::Finish(std::string_view body, bool close) {
  std::string out = FinishHead(body.size(), close);
  if (!bodiless_) out.append(body);
  return out;
}

std::string ResponseWriter::FinishHead(std::uint64_t length, bool close) {
  // RFC 9110 sections 8.6 and 15.3.5: a 1xx or 204 has no Content-Length; they and a 304
  // have no body (section 6.4.1).
  if (!bodiless_) {
    // The largest 64-bit length has 20 digits, so the conversion always fits.
    char digits[24];
    const auto [end, ec] = std::to_chars(digits, digits + sizeof digits, length);
    out_.append("Content-Length: ").append(digits, end).append("\r\n");
  }
  if (close) out_.append("Connection: close\r\n");
  out_.append("\r\n");
  // A member is not moved implicitly on return; without std::move the whole buffer would be
  // copied.
  return std::move(out_);
}

// The length is not known yet, so no Content-Length is written; the body follows as Chunk() pieces
// and ends with kLastChunk.
std::string ResponseWriter::FinishChunked(bool close) {
  out_.append("Transfer-Encoding: chunked\r\n");
  if (close) out_.append("Connection: close\r\n");
  out_.append("\r\n");
  return std::move(out_);
}

std::string Chunk(std::string_view data) {
  if (data.empty()) return {};
  char size[24];
  // The size is in hexadecimal: 26 bytes of data are preceded by "1a" and a line break.
  const int n = std::snprintf(size, sizeof size, "%zx\r\n", data.size());
  std::string out;
  out.reserve(static_cast<std::size_t>(n) + data.size() + 2);
  out.append(size, static_cast<std::size_t>(n)).append(data).append("\r\n");
  return out;
}

}  // namespace http
