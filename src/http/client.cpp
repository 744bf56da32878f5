#include "http/client.hpp"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <charconv>

#include "http/internal.hpp"
#include "http/socket.hpp"

namespace http {

using internal::CopyBytes;
using internal::ErrnoText;
using internal::Fault;

Client::Client(Endpoint endpoint, Limits limits) : endpoint_(std::move(endpoint)), limits_(limits) {}

Client::~Client() { Disconnect(); }

void Client::Disconnect() {
  if (fd_ >= 0) Close(fd_);
  fd_ = -1;
  in_.Clear();
  due_.reset();
}

std::expected<void, Error> Client::Connect() {
  const auto addr = Resolve(endpoint_);
  if (!addr) return std::unexpected(addr.error());
  const int fd = g_socket_ops->socket(addr->family(), SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return Fault(ErrorKind::kTransport, "socket: " + ErrnoText(errno));
  int rc;
  do {
    rc = g_socket_ops->connect(fd, addr->get(), addr->length);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) {
    const int err = errno;
    Close(fd);
    return Fault(ErrorKind::kTransport, "connect " + endpoint_.authority + ": " + ErrnoText(err));
  }
  // Each request goes out in one write; nothing is gained by holding small ones back.
  const int one = 1;
  (void)g_socket_ops->setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  // Every read waits at most the stall limit, at no cost per read: a reply that has begun
  // and stops is a fault, while the long poll for the start of a reply reads again.
  const timeval stall{limits_.stall_ms / 1000, (limits_.stall_ms % 1000) * 1000};
  (void)g_socket_ops->setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &stall, sizeof stall);
  wait_ms_ = limits_.stall_ms;
  fd_ = fd;
  return {};
}

Error Client::Overdue() const {
  return {ErrorKind::kStalled, "the reply did not come whole within " + std::to_string(limits_.stall_ms / 1000) + " s"};
}

std::expected<void, Error> Client::Pace() {
  using Clock = std::chrono::steady_clock;
  const auto now = Clock::now();
  if (!due_) due_ = now + std::chrono::milliseconds(limits_.stall_ms);
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(*due_ - now).count();
  if (left <= 0) return std::unexpected(Overdue());
  // The socket's own time-out is cut only when less than a whole wait is left: once per
  // reply that trickles, never for one that comes at once.
  if (left < wait_ms_) {
    const timeval wait{static_cast<time_t>(left / 1000), static_cast<suseconds_t>((left % 1000) * 1000)};
    (void)g_socket_ops->setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
    wait_ms_ = static_cast<int>(left);
  }
  return {};
}

void Client::Finished() {
  due_.reset();
  if (fd_ >= 0 && wait_ms_ != limits_.stall_ms) {
    const timeval stall{limits_.stall_ms / 1000, (limits_.stall_ms % 1000) * 1000};
    (void)g_socket_ops->setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &stall, sizeof stall);
    wait_ms_ = limits_.stall_ms;
  }
}

std::expected<std::size_t, Error> Client::ReadFault(SystemError error) const {
  if (error.code == EAGAIN || error.code == EWOULDBLOCK) {
    // A wait cut short by Pace ended with the reply's whole time, not with a stall of its own.
    if (wait_ms_ < limits_.stall_ms) return std::unexpected(Overdue());
    return Fault(ErrorKind::kStalled,
                 "the reply stopped coming: nothing for " + std::to_string(limits_.stall_ms / 1000) + " s");
  }
  return Fault(ErrorKind::kTransport, "read: " + ErrnoText(error.code));
}

std::expected<std::size_t, Error> Client::Fill(bool begun) {
  for (;;) {
    if (begun) {
      if (auto paced = Pace(); !paced) return std::unexpected(paced.error());
    }
    const auto n = in_.Fill(fd_);
    if (n) return *n;
    const bool timed_out = n.error().code == EAGAIN || n.error().code == EWOULDBLOCK;
    if (!timed_out || begun) return ReadFault(n.error());
  }
}

std::expected<Reply, Error> Client::Send(const Request& request) {
  Reply reply;
  const bool reused = fd_ >= 0;
  auto attempt = SendOnce(request, reused, reply);
  if (attempt && *attempt == Attempt::kStale) {
    if (!request.resend_on_stale) return Fault(ErrorKind::kClosed, "connection closed before the reply");
    reply = Reply{};
    attempt = SendOnce(request, false, reply);
    if (attempt && *attempt == Attempt::kStale) return Fault(ErrorKind::kClosed, "connection closed before the reply");
  }
  if (!attempt) return std::unexpected(attempt.error());
  return reply;
}

std::expected<bool, Error> Client::WriteRequest(const Request& request, bool reused) {
  // The head, the chunk framing and the body go out in one gathered write.
  std::string head;
  head.reserve(256);
  head.append(request.method).append(" ").append(request.target).append(" HTTP/1.1\r\nHost: ");
  head.append(endpoint_.authority).append("\r\n");
  for (const Header& h : request.headers) head.append(h.name).append(": ").append(h.value).append("\r\n");
  head.append(request.body ? "Transfer-Encoding: chunked\r\n\r\n" : "\r\n");
  char size_line[32] = {};
  std::size_t size_len = 0;
  static constexpr char kChunkEnd[] = "\r\n";
  static constexpr char kLastChunk[] = "0\r\n\r\n";  // and an empty trailer section
  iovec iov[5] = {{head.data(), head.size()}};
  int count = 1;
  if (request.body) {
    if (!request.body->empty()) {
      const auto r = std::to_chars(size_line, size_line + 20, request.body->size(), 16);
      size_len = static_cast<std::size_t>(r.ptr - size_line);
      size_line[size_len++] = '\r';
      size_line[size_len++] = '\n';
      iov[count++] = {size_line, size_len};
      iov[count++] = {const_cast<char*>(request.body->data()), request.body->size()};
      iov[count++] = {const_cast<char*>(kChunkEnd), 2};
    }
    iov[count++] = {const_cast<char*>(kLastChunk), 5};
  }
  const auto sent = SendAll(fd_, iov, count);
  if (sent) return true;
  // A reused connection the peer had closed fails the write or the read: either is stale.
  if (reused && (sent.error().code == EPIPE || sent.error().code == ECONNRESET)) return false;
  Disconnect();
  return Fault(ErrorKind::kTransport, "write: " + ErrnoText(sent.error().code));
}

std::expected<void, Error> Client::WriteStream(iovec* iov, int count) {
  if (fd_ < 0) return Fault(ErrorKind::kClosed, "the stream's connection is closed");
  if (const auto sent = SendAll(fd_, iov, count); !sent) {
    Disconnect();
    return Fault(ErrorKind::kTransport, "write: " + ErrnoText(sent.error().code));
  }
  return {};
}

std::expected<void, Error> Client::BeginStream(const Request& request) {
  // A kept connection the peer has closed would fail the first write or the reply; one of
  // our own is certain, at the cost of a connect per stream.
  Disconnect();
  if (auto c = Connect(); !c) return std::unexpected(c.error());
  std::string head;
  head.append(request.method).append(" ").append(request.target).append(" HTTP/1.1\r\nHost: ");
  head.append(endpoint_.authority).append("\r\n");
  for (const Header& h : request.headers) head.append(h.name).append(": ").append(h.value).append("\r\n");
  head.append("Transfer-Encoding: chunked\r\n\r\n");
  iovec iov[1] = {{head.data(), head.size()}};
  return WriteStream(iov, 1);
}

std::expected<void, Error> Client::StreamPiece(std::string_view bytes) {
  if (bytes.empty()) return {};  // an empty chunk would end the body
  char size_line[24];
  const auto r = std::to_chars(size_line, size_line + 16, bytes.size(), 16);
  auto size_len = static_cast<std::size_t>(r.ptr - size_line);
  size_line[size_len++] = '\r';
  size_line[size_len++] = '\n';
  static constexpr char kChunkEnd[] = "\r\n";
  iovec iov[3] = {
      {size_line, size_len}, {const_cast<char*>(bytes.data()), bytes.size()}, {const_cast<char*>(kChunkEnd), 2}};
  return WriteStream(iov, 3);
}

std::expected<Reply, Error> Client::FinishStream(const std::vector<Header>& trailers) {
  std::string last = "0\r\n";
  for (const Header& h : trailers) last.append(h.name).append(": ").append(h.value).append("\r\n");
  last.append("\r\n");
  iovec iov[1] = {{last.data(), last.size()}};
  if (auto written = WriteStream(iov, 1); !written) return std::unexpected(written.error());
  ResponseHead parsed;
  const auto head = ReadHead(true, false, parsed);
  if (!head) return std::unexpected(head.error());
  Reply reply;
  TakeReply(parsed, reply);
  return reply;
}

void Client::TakeReply(const ResponseHead& parsed, Reply& reply) {
  reply.status = parsed.status;
  reply.headers.reserve(parsed.headers.size());
  for (const Header& h : parsed.headers) reply.headers.emplace_back(h.name, h.value);
  bool keep_alive = KeepsAlive(parsed.minor_version, parsed.headers);
  if (auto body = ReadBody(parsed, reply, keep_alive); !body) {
    reply.body_error = body.error();
    keep_alive = false;
  }
  if (!keep_alive) {
    Disconnect();
  } else {
    Finished();
  }
}

std::expected<Client::Attempt, Error> Client::ReadHead(bool written, bool reused, ResponseHead& parsed) {
  bool any_byte = false;
  int interim = 0;
  for (;;) {
    auto used = ParseResponseHead(in_.pending(), parsed, limits_);
    if (!used) {
      Disconnect();
      return std::unexpected(used.error());
    }
    if (*used != 0) {
      in_.Consume(*used);
      if (parsed.status >= 200) return Attempt::kDone;
      if (++interim > limits_.interim_replies) {
        Disconnect();
        return Fault(ErrorKind::kTooManyInterim,
                     "more than " + std::to_string(limits_.interim_replies) + " interim replies");
      }
      continue;
    }
    auto n = written ? Fill(any_byte || !in_.empty()) : std::expected<std::size_t, Error>(0);
    if (n && *n > 0) {
      any_byte = true;
      continue;
    }
    const bool stale = reused && !any_byte && in_.empty();
    const Error error = n ? Error{ErrorKind::kClosed, "connection closed before the reply was complete"} : n.error();
    Disconnect();
    if (stale && (!n || error.kind == ErrorKind::kClosed)) return Attempt::kStale;
    return std::unexpected(error);
  }
}

std::expected<Client::Attempt, Error> Client::SendOnce(const Request& request, bool reused, Reply& reply) {
  if (fd_ < 0) {
    if (auto c = Connect(); !c) return std::unexpected(c.error());
  }
  const auto written = WriteRequest(request, reused);
  if (!written) return std::unexpected(written.error());
  ResponseHead parsed;
  const auto head = ReadHead(*written, reused, parsed);
  if (!head || *head == Attempt::kStale) return head;
  TakeReply(parsed, reply);
  return Attempt::kDone;
}

std::expected<void, Error> Client::ReadBody(const ResponseHead& head, Reply& reply, bool& keep_alive) {
  if (head.status == 204 || head.status == 304) return {};
  const auto closed = [] { return Fault(ErrorKind::kClosed, "connection closed before the end of the body"); };
  const auto framing = FramingOf(head.headers);
  if (!framing) return std::unexpected(framing.error());
  if (framing->chunked) {
    ChunkedDecoder decoder(limits_);
    for (;;) {
      auto used = decoder.Feed(in_.pending(), reply.body);
      if (!used) return std::unexpected(used.error());
      in_.Consume(*used);
      if (decoder.done()) return {};
      auto n = Fill(true);
      if (!n) return std::unexpected(n.error());
      if (*n == 0) return closed();
    }
  }
  if (const auto length = framing->length) {
    if (*length > limits_.body_bytes) {
      return Fault(ErrorKind::kBodyTooLarge, "body of " + std::to_string(*length) + " bytes is over the limit of " +
                                                 std::to_string(limits_.body_bytes));
    }
    // Read straight into the body, allocated once at its announced length (within the
    // limit) and left unwritten: only the bytes received are ever looked at, and fresh pages
    // cost memory only once written, so a peer that announces more than it sends gains little.
    // The length kept is the one asked for, never the one the operation is handed: the C++
    // library of g++ 12 hands it the grown capacity (twice the old one for a short string),
    // and a body of 16 to 30 bytes then carried bytes from past the payload.
    const auto size = static_cast<std::size_t>(*length);
    const std::size_t buffered = std::min(in_.pending().size(), size);
    reply.body.resize_and_overwrite(size, [&](char* at, std::size_t) {
      CopyBytes(at, in_.pending().data(), buffered);
      return size;
    });
    in_.Consume(buffered);
    std::size_t have = buffered;
    while (have < size) {
      if (auto paced = Pace(); !paced) {
        reply.body.resize(have);
        return std::unexpected(paced.error());
      }
      const auto n = Receive(fd_, reply.body.data() + have, size - have);
      if (!n || *n == 0) {
        reply.body.resize(have);
        if (!n) return std::unexpected(ReadFault(n.error()).error());
        return closed();
      }
      have += *n;
    }
    return {};
  }
  // Delimited by the end of the connection.
  keep_alive = false;
  for (;;) {
    if (reply.body.size() + in_.pending().size() > limits_.body_bytes) {
      return Fault(ErrorKind::kBodyTooLarge, "body over the limit of " + std::to_string(limits_.body_bytes) + " bytes");
    }
    reply.body.append(in_.pending());
    in_.Consume(in_.pending().size());
    auto n = Fill(true);
    if (!n) return std::unexpected(n.error());
    if (*n == 0) return {};
  }
}

}  // namespace http
