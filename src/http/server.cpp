#include "http/server.hpp"

#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <utility>

#include "http/internal.hpp"
#include "http/socket.hpp"

namespace http {

using internal::Fault;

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

ServerConnection::ServerConnection(int fd, std::size_t max_body, Limits limits, ServerTimeouts timeouts)
    : fd_(fd), max_body_(max_body), limits_(limits), timeouts_(timeouts) {
  limits_.body_bytes = max_body;
}

ServerConnection::~ServerConnection() { Close(fd_); }

bool ServerConnection::Fill(int timeout_ms) {
  const auto n = in_.Fill(fd_, timeout_ms);
  if (!n) timed_out_ = n.error().code == ETIMEDOUT;
  return n.value_or(0) > 0;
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
  limits_.body_bytes = max_body;
}

std::expected<std::pair<std::size_t, RequestReader::Step>, Error> RequestReader::Feed(std::string_view in) {
  std::size_t used = 0;
  if (!in_body_) {
    RequestHead head;
    auto n = ParseRequestHead(in, head, limits_);
    if (!n) return std::unexpected(n.error());
    if (*n == 0) return std::pair{std::size_t{0}, Step::kNeedMore};
    request_ = ServerRequest();
    request_.method = head.method;
    request_.target = OriginForm(head.target);
    request_.minor_version = head.minor_version;
    request_.keep_alive = KeepsAlive(head.minor_version, head.headers);
    for (const Header& h : head.headers) request_.headers.emplace_back(h.name, h.value);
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
    const std::size_t limit = body_limit_ ? std::min(max_body_, body_limit_(request_)) : max_body_;
    if (!chunked_ && length_ > limit) {
      // With 100-continue the body is not on its way: the answer goes first.
      discard_ = expect ? std::nullopt : std::optional<std::uint64_t>(length_);
      return std::pair{used, Step::kTooLarge};
    }
    discard_.reset();
    in_body_ = true;
    body_most_ = chunked_ ? max_body_ : length_;
    if (chunked_) decoder_.emplace(limits_);
    if (expect && (chunked_ || length_ > 0) && in.size() == used) return std::pair{used, Step::kContinue};
  }
  const std::string_view rest = in.substr(used);
  if (chunked_) {
    auto n = decoder_->Feed(rest, request_.body);
    if (!n) {
      if (n.error().kind == ErrorKind::kBodyTooLarge) {
        in_body_ = false;
        discard_.reset();
        return std::pair{used + rest.size(), Step::kTooLarge};
      }
      return std::unexpected(n.error());
    }
    used += *n;
    if (!decoder_->done()) return std::pair{used, Step::kNeedMore};
  } else {
    const auto take = static_cast<std::size_t>(std::min<std::uint64_t>(length_, rest.size()));
    request_.body.append(rest.substr(0, take));
    used += take;
    length_ -= take;
    if (length_ > 0) return std::pair{used, Step::kNeedMore};
  }
  in_body_ = false;
  return std::pair{used, Step::kRequest};
}

ServerRequest RequestReader::Take() { return std::exchange(request_, ServerRequest()); }

void ServerConnection::Rest() {
  if (in_.empty()) in_ = ReceiveBuffer();
  last_head_ = ServerRequest();
}

int ServerConnection::WaitBefore(std::chrono::steady_clock::time_point deadline) {
  if (deadline == std::chrono::steady_clock::time_point::max()) return timeouts_.request_ms;
  const auto left =
      std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
  if (left <= 0) {
    timed_out_ = true;
    return 0;
  }
  return timeouts_.request_ms < 0 ? static_cast<int>(left)
                                  : static_cast<int>(std::min<long>(left, timeouts_.request_ms));
}

std::expected<ServerRequest, Error> ServerConnection::Read() {
  ServerRequest request;
  oversized_.reset();
  timed_out_ = false;
  RequestHead head;
  using Clock = std::chrono::steady_clock;
  // The head's time starts with its first byte, which an idle connection waits for.
  Clock::time_point head_deadline = Clock::time_point::max();
  for (;;) {
    auto used = ParseRequestHead(in_.pending(), head, limits_);
    if (!used) return std::unexpected(used.error());
    if (*used != 0) {
      request.method = head.method;
      request.target = OriginForm(head.target);
      request.minor_version = head.minor_version;
      request.keep_alive = KeepsAlive(head.minor_version, head.headers);
      for (const Header& h : head.headers) request.headers.emplace_back(h.name, h.value);
      last_head_ = request;
      in_.Consume(*used);
      break;
    }
    const bool idle = in_.empty();
    if (!idle && head_deadline == Clock::time_point::max() && timeouts_.head_ms >= 0) {
      head_deadline = Clock::now() + std::chrono::milliseconds(timeouts_.head_ms);
    }
    const int wait = idle ? timeouts_.idle_ms : WaitBefore(head_deadline);
    if (timed_out_ || !Fill(wait)) {
      if (idle) return Fault(ErrorKind::kIdle, timed_out_ ? "idle too long" : "connection closed between requests");
      if (timed_out_) return Fault(ErrorKind::kTimeout, "the request head did not come in time");
      return Fault(ErrorKind::kClosed, "connection closed during the request");
    }
  }
  const auto framing = FramingOf(head.headers);
  if (!framing) return std::unexpected(framing.error());
  request.content_length = last_head_.content_length = framing->length;
  const auto expect = request.Find("Expect");
  if (expect && !EqualsIgnoreCase(*expect, "100-continue")) {
    return Fault(ErrorKind::kFraming, "unsupported expectation \"" + std::string(expect->substr(0, 64)) + "\"");
  }
  const std::uint64_t length = framing->length.value_or(0);
  const std::size_t limit = body_limit_ ? std::min(max_body_, body_limit_(request)) : max_body_;
  if (!framing->chunked && length > limit) {
    // With 100-continue the body is not on its way: the answer goes first.
    if (!expect) oversized_ = length;
    return Fault(ErrorKind::kBodyTooLarge, "body of " + std::to_string(length) + " bytes");
  }
  if (expect && (framing->chunked || length > 0) && in_.empty()) {
    static constexpr char kContinue[] = "HTTP/1.1 100 Continue\r\n\r\n";
    iovec iov{const_cast<char*>(kContinue), sizeof kContinue - 1};
    if (!SendAll(fd_, &iov, 1)) return Fault(ErrorKind::kTransport, "write: peer gone");
  }
  Clock::time_point body_deadline = Clock::time_point::max();
  if (timeouts_.body_bytes_per_s > 0 && timeouts_.request_ms >= 0) {
    const std::uint64_t most = framing->chunked ? max_body_ : length;
    body_deadline = Clock::now() + std::chrono::milliseconds(timeouts_.request_ms) +
                    std::chrono::seconds(most / timeouts_.body_bytes_per_s);
  }
  const auto cut_short = [this] {
    if (timed_out_) return Fault(ErrorKind::kTimeout, "the request body did not come in time");
    return Fault(ErrorKind::kClosed, "connection closed during the body");
  };
  if (framing->chunked) {
    ChunkedDecoder decoder(limits_);
    for (;;) {
      auto used = decoder.Feed(in_.pending(), request.body);
      if (!used) return std::unexpected(used.error());
      in_.Consume(*used);
      if (decoder.done()) return request;
      const int wait = WaitBefore(body_deadline);
      if (timed_out_ || !Fill(wait)) return cut_short();
    }
  }
  // Read straight into the body: what is buffered first, then the rest from the socket.
  const auto size = static_cast<std::size_t>(length);
  const std::size_t buffered = std::min(size, in_.pending().size());
  request.body.resize_and_overwrite(size, [&](char* buf, std::size_t) {
    std::copy_n(in_.pending().data(), buffered, buf);
    return size;
  });
  in_.Consume(buffered);
  for (std::size_t have = buffered; have < size;) {
    const int wait = WaitBefore(body_deadline);
    if (timed_out_) return cut_short();
    const auto n = Receive(fd_, request.body.data() + have, size - have, wait);
    if (!n) timed_out_ = n.error().code == ETIMEDOUT;
    if (!n || *n == 0) return cut_short();
    have += *n;
  }
  return request;
}

bool ServerConnection::DiscardBody(std::size_t limit) {
  if (!oversized_ || *oversized_ > limit) return false;
  std::uint64_t left = *oversized_;
  oversized_.reset();
  for (;;) {
    const std::size_t take = static_cast<std::size_t>(std::min<std::uint64_t>(left, in_.pending().size()));
    in_.Consume(take);
    left -= take;
    if (left == 0) return true;
    if (!Fill(timeouts_.request_ms)) return false;
  }
}

void ServerConnection::Linger(std::size_t limit, int timeout_ms) {
  shutdown(fd_, SHUT_WR);
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  for (std::size_t dropped = 0; dropped < limit;) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now()).count();
    if (left <= 0 || !Fill(static_cast<int>(left))) return;
    dropped += in_.pending().size();
    in_.Consume(in_.pending().size());
  }
}

std::string FormatHead(int status, std::string_view reason,
                       const std::vector<std::pair<std::string, std::string>>& headers, std::size_t body_size,
                       bool close) {
  std::string head = "HTTP/1.1 " + std::to_string(status) + " " + std::string(reason) + "\r\n";
  for (const auto& [n, v] : headers) head.append(n).append(": ").append(v).append("\r\n");
  head.append("Content-Length: ").append(std::to_string(body_size)).append("\r\n");
  if (close) head.append("Connection: close\r\n");
  head.append("\r\n");
  return head;
}

std::expected<void, SystemError> ServerConnection::Write(
    int status, std::string_view reason, const std::vector<std::pair<std::string, std::string>>& headers,
    std::string_view body, bool close, std::size_t skip) {
  std::string head = FormatHead(status, reason, headers, body.size(), close);
  iovec iov[2] = {{head.data(), head.size()}, {const_cast<char*>(body.data()), body.size()}};
  iovec* next = iov;
  int count = body.empty() ? 1 : 2;
  Advance(next, count, skip);
  return SendAll(fd_, next, count);
}

std::expected<std::size_t, SystemError> ServerConnection::WriteNow(
    int status, std::string_view reason, const std::vector<std::pair<std::string, std::string>>& headers,
    std::string_view body) {
  std::string head = FormatHead(status, reason, headers, body.size(), false);
  iovec iov[2] = {{head.data(), head.size()}, {const_cast<char*>(body.data()), body.size()}};
  return SendNow(fd_, iov, body.empty() ? 1 : 2);
}

}  // namespace http
