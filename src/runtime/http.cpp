/*
 * Speaks HTTP/1.x over plain sockets from both ends: a client that sends a request and reads the
 * reply, and a server connection that reads requests and writes replies. Both collect bytes in a
 * receive buffer, try to parse a head from its start, and read more while the parser returns 0 for
 * incomplete. FramingOf then decides how the body ends, and ChunkedDecoder is shared by both
 * sides. Bytes past the current message stay buffered for the next one, so each step must consume
 * exactly what it used. Limits bound the heads, the bodies and the wait for the rest of a reply.
 */
#include "runtime/http.hpp"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>

#include "runtime/socket.hpp"

namespace http {
namespace {

constexpr std::size_t kReadSize = 64 * 1024;

std::unexpected<Error> Fault(ErrorKind kind, std::string message) {
  return std::unexpected(Error{kind, std::move(message)});
}

char Lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool EqualsIgnoreCase(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) { return Lower(x) == Lower(y); });
}

// RFC 9110 section 5.6.2.
bool IsTokenChar(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

std::string_view TrimSpace(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// The line at the start of `buf` without its terminator (CRLF, or a bare LF as RFC 9112
// section 2.2 lets a recipient accept), and the bytes it used; nullopt when incomplete.
std::optional<std::pair<std::string_view, std::size_t>> Line(std::string_view buf) {
  const std::size_t lf = buf.find('\n');
  if (lf == std::string_view::npos) return std::nullopt;
  // The used count includes the terminator and the text does not: "a\r\n" gives "a" and 3, "a\n"
  // gives "a" and 2. A line feed at offset 0 gives an empty line, which is what ends a header
  // block.
  const std::size_t end = (lf > 0 && buf[lf - 1] == '\r') ? lf - 1 : lf;
  return std::pair{buf.substr(0, end), lf + 1};
}

// A tab passes, as it may stand inside a field value. The cast to unsigned keeps bytes of 0x80 and
// above from comparing as negative where char is signed, so they pass too.
bool HasControl(std::string_view s) {
  return std::any_of(s.begin(), s.end(), [](char c) {
    const auto b = static_cast<unsigned char>(c);
    return (b < 0x20 && c != '\t') || b == 0x7F;
  });
}

std::string ErrnoText(int err) { return std::strerror(err); }

// The header fields from `pos` to the blank line that ends them (RFC 9112 section 5):
// the offset past it, 0 when incomplete, or the fault. The limits count from the start of
// `buf`, so they cover the start line too.
std::expected<std::size_t, Error> ParseFields(std::string_view buf, std::size_t pos, std::vector<Header>& headers,
                                              const Limits& limits) {
  for (;;) {
    if (pos > limits.header_bytes) return Fault(ErrorKind::kHeadersTooLarge, "header block too large");
    const auto field = Line(buf.substr(pos));
    if (!field) {
      // With no line end in sight, the bytes already received decide, so a peer that never ends a
      // line cannot make the buffer grow without bound. Returning 0 for incomplete is unambiguous,
      // because a finished block has used at least its blank line.
      if (buf.size() > limits.header_bytes) return Fault(ErrorKind::kHeadersTooLarge, "header block too large");
      return 0;
    }
    const auto [text, n] = *field;
    pos += n;
    if (pos > limits.header_bytes) return Fault(ErrorKind::kHeadersTooLarge, "header block too large");
    if (text.empty()) return pos;
    const std::size_t colon = text.find(':');
    const std::string_view name = text.substr(0, colon);
    // An empty or non-token name covers obsolete line folding too (RFC 9112 section 5.2).
    if (colon == std::string_view::npos || name.empty() || !std::all_of(name.begin(), name.end(), IsTokenChar)) {
      return Fault(ErrorKind::kHeader, "malformed header field \"" + std::string(text.substr(0, 64)) + "\"");
    }
    const std::string_view value = TrimSpace(text.substr(colon + 1));
    if (HasControl(value)) return Fault(ErrorKind::kHeader, "control character in header field " + std::string(name));
    // Tested before the field is added, so exactly header_count fields are accepted and the next
    // one is the fault.
    if (headers.size() == limits.header_count) return Fault(ErrorKind::kTooManyHeaders, "too many header fields");
    headers.push_back({name, value});
  }
}

// The status or request line at the start of `buf` and the bytes it used; nullopt when it
// is incomplete. Past the limit it is a fault, complete or not.
std::expected<std::optional<std::pair<std::string_view, std::size_t>>, Error> StartLine(std::string_view buf,
                                                                                      const Limits& limits,
                                                                                      std::string_view what) {
  const auto line = Line(buf);
  // A complete line is measured without its terminator; an incomplete one by everything received
  // so far, since all of it belongs to the line.
  if (line ? line->first.size() > limits.status_line : buf.size() > limits.status_line) {
    return Fault(ErrorKind::kStatusLineTooLong, std::string(what) + " too long");
  }
  return line;
}

// The first field of that name, compared case-insensitively.
template <class Fields>
std::optional<std::string_view> FindIn(const Fields& fields, std::string_view name) {
  for (const auto& [n, v] : fields) {
    if (EqualsIgnoreCase(n, name)) return std::string_view(v);
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::string_view> ResponseHead::Find(std::string_view name) const { return FindIn(headers, name); }

std::optional<std::string_view> Reply::Find(std::string_view name) const { return FindIn(headers, name); }

// Starts from a fresh head and parses from the start of the buffer on each call, so the caller
// keeps the bytes and calls again with more until the result is not 0. On 0 or a fault the head
// may be partly filled and must not be used.
std::expected<std::size_t, Error> ParseResponseHead(std::string_view buf, ResponseHead& head, const Limits& limits) {
  head = ResponseHead{};
  const auto start = StartLine(buf, limits, "status line");
  if (!start) return std::unexpected(start.error());
  if (!*start) return 0;
  const auto [line, used] = **start;
  // RFC 9112 section 4: HTTP/1.x SP 3DIGIT SP reason-phrase. The reason may be empty and
  // its space missing, which some servers do.
  const auto bad_status = [&] {
    return Fault(ErrorKind::kStatusLine, "malformed status line \"" + std::string(line.substr(0, 64)) + "\"");
  };
  // The shortest line accepted is 12 characters, as in "HTTP/1.1 200": the minor version is at
  // index 7, a space at 8 and the code at 9 to 11. Checking the size first keeps those indexes in
  // range.
  if (line.size() < 12 || !line.starts_with("HTTP/1.") || line[7] < '0' || line[7] > '9' || line[8] != ' ') {
    return bad_status();
  }
  if (line.size() > 12 && line[12] != ' ') return bad_status();
  int code = 0;
  for (std::size_t i = 9; i < 12; ++i) {
    if (line[i] < '0' || line[i] > '9') return bad_status();
    code = code * 10 + (line[i] - '0');
  }
  if (code < 100 || HasControl(line)) return bad_status();
  head.status = code;
  head.minor_version = line[7] - '0';

  return ParseFields(buf, used, head.headers, limits);
}

// A state machine that can stop at any byte and resume on the next call. It appends decoded data
// to the output and returns how much input it used, which the caller must consume before feeding
// more. For "4\r\nWiki\r\n0\r\n\r\n" it goes through size, data, data end, size and trailer to
// done, uses 14 bytes and appends "Wiki". Input after that is left unused, as it belongs to the
// next message.
std::expected<std::size_t, Error> ChunkedDecoder::Feed(std::string_view in, std::string& out) {
  std::size_t used = 0;
  // Lines are gathered in line_ across calls; a size line or a trailer field has a bound.
  const auto take_line = [&](std::size_t limit) -> std::expected<std::optional<std::string>, Error> {
    const std::size_t lf = in.find('\n', used);
    const std::size_t end = lf == std::string_view::npos ? in.size() : lf + 1;
    line_.append(in.substr(used, end - used));
    used = end;
    // Counts what earlier calls gathered as well as this input, terminator included, so a line
    // sent in small pieces meets the same bound as one sent whole.
    if (line_.size() > limit) return Fault(ErrorKind::kChunk, "chunk size line or trailer too long");
    if (lf == std::string_view::npos) return std::optional<std::string>();
    std::string line = std::move(line_);
    line_.clear();
    line.pop_back();
    if (!line.empty() && line.back() == '\r') line.pop_back();
    return std::optional<std::string>(std::move(line));
  };
  while (used < in.size() && state_ != State::kDone) {
    switch (state_) {
      case State::kSize: {
        auto line = take_line(1024);
        if (!line) return std::unexpected(line.error());
        if (!*line) return used;
        // chunk-size [ chunk-ext ]: hexadecimal, at most 15 digits so it cannot overflow.
        const std::string_view text = **line;
        // The size ends at an extension or a blank, so "1a;x=1" has two digits and gives 26.
        // Requiring from_chars to stop exactly there refuses a stray character in between.
        const std::size_t digits = std::min(text.find_first_of("; \t"), text.size());
        const auto [end, ec] = std::from_chars(text.data(), text.data() + digits, remaining_, 16);
        if (digits == 0 || digits > 15 || ec != std::errc() || end != text.data() + digits) {
          return Fault(ErrorKind::kChunk, "bad chunk size \"" + std::string(text.substr(0, 32)) + "\"");
        }
        // The first test keeps the subtraction from wrapping. With a limit of 100 and 90 bytes
        // already in the output, a chunk of 10 is accepted and one of 11 refused, before any of
        // its data is copied.
        if (out.size() > limits_.body_bytes || remaining_ > limits_.body_bytes - out.size()) {
          return Fault(ErrorKind::kBodyTooLarge, "chunked body over " + std::to_string(limits_.body_bytes) + " bytes");
        }
        state_ = remaining_ == 0 ? State::kTrailer : State::kData;
        break;
      }
      case State::kData: {
        const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(remaining_, in.size() - used));
        out.append(in.substr(used, n));
        used += n;
        remaining_ -= n;
        if (remaining_ == 0) state_ = State::kDataEnd;
        break;
      }
      case State::kDataEnd: {
        // CRLF, or a bare LF, and nothing else.
        const char c = in[used];
        // Here line_ only remembers that a carriage return was seen, so the pair may be split
        // between two calls and a second carriage return is refused. It must be empty again before
        // the next size line is gathered.
        if (c == '\r' && line_.empty()) {
          line_.push_back(c);
        } else if (c == '\n') {
          line_.clear();
          state_ = State::kSize;
        } else {
          return Fault(ErrorKind::kChunk, "chunk data not followed by CRLF");
        }
        ++used;
        break;
      }
      case State::kTrailer: {
        auto line = take_line(limits_.header_bytes);
        if (!line) return std::unexpected(line.error());
        if (!*line) return used;
        // The bound in take_line covers one line; this total covers the whole section, with 2
        // added for each terminator. The trailer fields themselves are dropped.
        trailer_bytes_ += (*line)->size() + 2;
        if (trailer_bytes_ > limits_.header_bytes) return Fault(ErrorKind::kChunk, "trailer section too large");
        if ((*line)->empty()) state_ = State::kDone;
        break;
      }
      case State::kDone: break;
    }
  }
  return used;
}

// The result is chunked, a length, or neither, and the callers differ on neither: a reply then
// runs to the end of the connection, while a request has no body. A second Transfer-Encoding field
// is refused even if it repeats "chunked".
std::expected<Framing, Error> FramingOf(const std::vector<Header>& headers) {
  Framing framing;
  bool has_length = false;
  for (const auto& [name, value] : headers) {
    if (EqualsIgnoreCase(name, "Transfer-Encoding")) {
      if (framing.chunked || !EqualsIgnoreCase(TrimSpace(value), "chunked")) {
        return Fault(ErrorKind::kFraming, "unsupported transfer coding \"" + std::string(value.substr(0, 64)) + "\"");
      }
      framing.chunked = true;
    } else if (EqualsIgnoreCase(name, "Content-Length")) {
      // RFC 9110 section 8.6: a list of one value repeated may stand for that value.
      for (std::size_t at = 0; at <= value.size();) {
        // The loop runs while the offset is at most the size, so an empty value or a trailing
        // comma still produces an item, which is empty and refused. "5, 5" gives 5, "5, 6"
        // conflicts, and "5," fails on its second item. A number too large for 64 bits fails in
        // from_chars.
        const std::size_t comma = std::min(value.find(',', at), value.size());
        const std::string_view item = TrimSpace(value.substr(at, comma - at));
        std::uint64_t n = 0;
        const auto [end, ec] = std::from_chars(item.data(), item.data() + item.size(), n);
        if (item.empty() || ec != std::errc() || end != item.data() + item.size()) {
          return Fault(ErrorKind::kFraming, "bad Content-Length \"" + std::string(value.substr(0, 64)) + "\"");
        }
        if (has_length && n != framing.length) return Fault(ErrorKind::kFraming, "conflicting Content-Length fields");
        framing.length = n;
        has_length = true;
        at = comma + 1;
      }
    }
  }
  // RFC 9112 section 6.3: a sender must not send both; a message with both is an attack
  // shape, not something to guess about.
  if (framing.chunked && has_length) return Fault(ErrorKind::kFraming, "both Transfer-Encoding and Content-Length");
  return framing;
}

// Splits an address into host and port and keeps the original text, which the client later sends
// as the Host header. The port must be decimal digits from 1 to 65535, with nothing after them.
std::expected<Endpoint, Error> ParseAuthority(std::string_view authority) {
  Endpoint e;
  e.authority = std::string(authority);
  std::string_view port;
  if (authority.starts_with('[')) {
    const std::size_t close = authority.find(']');
    if (close == std::string_view::npos || authority.substr(close + 1, 1) != ":") {
      return Fault(ErrorKind::kAddress, "invalid address \"" + e.authority + "\": want [IPv6]:port");
    }
    e.host = std::string(authority.substr(1, close - 1));
    port = authority.substr(close + 2);
  } else {
    // The last colon separates the port, so "a:b:80" gives the host "a:b" and port 80.
    const std::size_t colon = authority.rfind(':');
    if (colon == std::string_view::npos) {
      return Fault(ErrorKind::kAddress, "invalid address \"" + e.authority + "\": want host:port");
    }
    e.host = std::string(authority.substr(0, colon));
    port = authority.substr(colon + 1);
  }
  unsigned value = 0;
  const auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
  if (port.empty() || ec != std::errc() || end != port.data() + port.size() || value == 0 || value > 65535) {
    return Fault(ErrorKind::kAddress, "invalid port in \"" + e.authority + "\"");
  }
  e.port = static_cast<std::uint16_t>(value);
  // Whatever reaches a request line or a Host header must not be able to break it.
  const bool host_ok = !e.host.empty() && std::all_of(e.host.begin(), e.host.end(), [](char c) {
    return IsTokenChar(c) || c == ':' || c == '%';
  });
  if (!host_ok) return Fault(ErrorKind::kAddress, "invalid host in \"" + e.authority + "\"");
  return e;
}

Client::Client(Endpoint endpoint, Limits limits) : endpoint_(std::move(endpoint)), limits_(limits) {}

Client::~Client() { Disconnect(); }

// May be called repeatedly. The buffer is emptied with the descriptor because bytes left from one
// connection would otherwise be read as the start of a reply on the next. A descriptor of -1 is
// what makes SendOnce connect again.
void Client::Disconnect() {
  if (fd_ >= 0) net::Close(fd_);
  fd_ = -1;
  in_.Clear();
}

// Sets fd_ only once the connection is made, so a failure at any step leaves the client
// disconnected. Both typed pointers look into the same storage, and the branch taken sets the
// family and the length that the later calls rely on.
std::expected<void, Error> Client::Connect() {
  sockaddr_storage addr{};
  socklen_t len = 0;
  const std::string& host = endpoint_.host;
  auto* v4 = reinterpret_cast<sockaddr_in*>(&addr);
  auto* v6 = reinterpret_cast<sockaddr_in6*>(&addr);
  // Literal addresses and localhost need no resolver: a static executable cannot count on
  // the system's name-service libraries.
  if (inet_pton(AF_INET, host == "localhost" ? "127.0.0.1" : host.c_str(), &v4->sin_addr) == 1) {
    v4->sin_family = AF_INET;
    v4->sin_port = htons(endpoint_.port);
    len = sizeof(sockaddr_in);
  } else if (inet_pton(AF_INET6, host.c_str(), &v6->sin6_addr) == 1) {
    v6->sin6_family = AF_INET6;
    v6->sin6_port = htons(endpoint_.port);
    len = sizeof(sockaddr_in6);
  } else {
    addrinfo hints{};
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    if (const int rc = getaddrinfo(host.c_str(), nullptr, &hints, &found); rc != 0 || found == nullptr) {
      return Fault(ErrorKind::kTransport, "lookup " + host + ": " + gai_strerror(rc));
    }
    // Only the first address found is used. The lookup was given no service name, so the port is
    // filled in afterwards for either family.
    std::memcpy(&addr, found->ai_addr, found->ai_addrlen);
    len = found->ai_addrlen;
    freeaddrinfo(found);
    if (addr.ss_family == AF_INET) v4->sin_port = htons(endpoint_.port);
    if (addr.ss_family == AF_INET6) v6->sin6_port = htons(endpoint_.port);
  }
  const int fd = net::g_socket_ops->socket(addr.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return Fault(ErrorKind::kTransport, "socket: " + ErrnoText(errno));
  int rc;
  do {
    rc = net::g_socket_ops->connect(fd, reinterpret_cast<const sockaddr*>(&addr), len);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) {
    // Saved first, because closing the socket may change errno.
    const int err = errno;
    net::Close(fd);
    return Fault(ErrorKind::kTransport, "connect " + endpoint_.authority + ": " + ErrnoText(err));
  }
  // Each request goes out in one write; nothing is gained by holding small ones back.
  const int one = 1;
  (void)net::g_socket_ops->setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  fd_ = fd;
  ++connections_opened_;
  return {};
}

// Drops the consumed bytes, then reads at most one block onto the end of what is left. The result
// is the byte count, 0 at the end of the connection, or a negated errno. Erasing and growing can
// move the data, so a view into the buffer must not be used after this call.
long detail::Received::Fill(int fd) {
  if (start_ > 0) {
    data_.erase(0, start_);
    start_ = 0;
  }
  const std::size_t old = data_.size();
  // Room to read into, left as it is: only the bytes received are ever looked at.
  data_.resize_and_overwrite(old + kReadSize, [](char*, std::size_t n) { return n; });
  const ssize_t n = net::Receive(fd, data_.data() + old, kReadSize);
  data_.resize(old + static_cast<std::size_t>(std::max<ssize_t>(n, 0)));
  return n;
}

// The limit applies to each wait, not to the whole reply: any bytes that arrive start it afresh,
// so a slow but steady reply is not cut off.
std::expected<void, Error> Client::AwaitRest() {
  if (net::WaitReadable(fd_, limits_.stall_ms)) return {};
  return Fault(ErrorKind::kStalled, "the reply stopped coming: nothing for " + std::to_string(limits_.stall_ms / 1000) + " s");
}

// Before the first byte of a reply no stall limit is applied, since the server may hold the
// request until it has something to answer. Once the reply has begun, silence counts as a stall. A
// result of 0 means the peer closed the connection.
std::expected<std::size_t, Error> Client::Fill(bool begun) {
  if (begun) {
    if (auto ready = AwaitRest(); !ready) return std::unexpected(ready.error());
  }
  const long n = in_.Fill(fd_);
  if (n < 0) return Fault(ErrorKind::kTransport, "read: " + ErrnoText(static_cast<int>(-n)));
  return static_cast<std::size_t>(n);
}

std::expected<Reply, Error> Client::Send(const Request& request) {
  Reply reply;
  // Taken before SendOnce, which may open a connection itself. Only a reused connection can turn
  // out stale, so passing false the second time allows one resend at most. SendOnce disconnects
  // before it reports a stale connection, so the resend goes out on a new one.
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

std::expected<Client::Attempt, Error> Client::SendOnce(const Request& request, bool reused, Reply& reply) {
  if (fd_ < 0) {
    if (auto c = Connect(); !c) return std::unexpected(c.error());
  }
  // The head, the chunk framing and the body go out in one gathered write.
  std::string head;
  head.reserve(256);
  head.append(request.method).append(" ").append(request.target).append(" HTTP/1.1\r\nHost: ");
  head.append(endpoint_.authority).append("\r\n");
  for (const Header& h : request.headers) head.append(h.name).append(": ").append(h.value).append("\r\n");
  char size_line[32] = {};
  std::size_t size_len = 0;
  if (request.body) {
    head.append("Transfer-Encoding: chunked\r\n\r\n");
    // An empty body gets no data chunk, because a chunk of size 0 is the one that ends the body.
    // For 26 bytes the size line is "1a\r\n"; 16 hexadecimal digits and the line end fit well
    // within the array.
    if (!request.body->empty()) {
      const auto r = std::to_chars(size_line, size_line + 20, request.body->size(), 16);
      size_len = static_cast<std::size_t>(r.ptr - size_line);
      size_line[size_len++] = '\r';
      size_line[size_len++] = '\n';
    }
  } else {
    head.append("\r\n");
  }
  static constexpr char kChunkEnd[] = "\r\n";
  static constexpr char kLastChunk[] = "0\r\n\r\n";  // and an empty trailer section
  iovec iov[5] = {{head.data(), head.size()}};
  int count = 1;
  if (request.body) {
    if (!request.body->empty()) {
      iov[count++] = {size_line, size_len};
      iov[count++] = {const_cast<char*>(request.body->data()), request.body->size()};
      iov[count++] = {const_cast<char*>(kChunkEnd), 2};
    }
    iov[count++] = {const_cast<char*>(kLastChunk), 5};
  }
  const int send_error = net::SendAll(fd_, iov, count);
  // On a reused connection these two errors usually mean that the server closed it while idle.
  // They are not returned here: the loop below first looks for a reply already in the buffer, and
  // otherwise treats the failed write as the end of the connection without reading.
  if (send_error != 0 && !(reused && (send_error == EPIPE || send_error == ECONNRESET))) {
    Disconnect();
    return Fault(ErrorKind::kTransport, "write: " + ErrnoText(send_error));
  }

  ResponseHead parsed;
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
      // A status below 200 is an interim reply: its head is consumed and the next head is parsed,
      // perhaps from bytes already buffered. Counting them stops a server from keeping the loop
      // going forever.
      if (parsed.status >= 200) break;
      if (++interim > limits_.interim_replies) {
        Disconnect();
        return Fault(ErrorKind::kTooManyInterim, "more than " + std::to_string(limits_.interim_replies) + " interim replies");
      }
      continue;
    }
    auto n = send_error == 0 ? Fill(any_byte || !in_.empty()) : std::expected<std::size_t, Error>(0);
    if (n && *n > 0) {
      any_byte = true;
      continue;
    }
    // Stale means that not one byte of a reply was seen on a reused connection. After any byte the
    // server has begun to answer, so the failure is returned and the request is not sent again.
    const bool stale = reused && !any_byte && in_.empty();
    const Error error = n ? Error{ErrorKind::kClosed, "connection closed before the reply was complete"} : n.error();
    Disconnect();
    if (stale && (!n || error.kind == ErrorKind::kClosed)) return Attempt::kStale;
    return std::unexpected(error);
  }
  reply.status = parsed.status;
  reply.headers.reserve(parsed.headers.size());
  for (const Header& h : parsed.headers) reply.headers.emplace_back(h.name, h.value);
  // HTTP/1.1 keeps the connection open unless told otherwise and HTTP/1.0 closes it; the
  // Connection header then overrides either default.
  bool keep_alive = parsed.minor_version >= 1;
  if (const auto connection = parsed.Find("Connection")) {
    if (EqualsIgnoreCase(*connection, "close")) keep_alive = false;
    if (EqualsIgnoreCase(*connection, "keep-alive")) keep_alive = true;
  }
  // A fault in the body does not fail the call: the reply keeps its status, its headers and the
  // fault. The connection has to be dropped, because the place where the next reply would start is
  // no longer known.
  if (auto body = ReadBody(parsed, reply, keep_alive); !body) {
    reply.body_error = body.error();
    keep_alive = false;
  }
  if (!keep_alive) Disconnect();
  return Attempt::kDone;
}

std::expected<void, Error> Client::ReadBody(const ResponseHead& head, Reply& reply, bool& keep_alive) {
  // These statuses have no body by definition, whatever their headers say, so waiting for one
  // could block.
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
  // Tests whether a length was given, not whether it is above zero, so a Content-Length of 0 ends
  // the body at once instead of reading to the end of the connection.
  if (const auto length = framing->length) {
    if (*length > limits_.body_bytes) {
      return Fault(ErrorKind::kBodyTooLarge, "body of " + std::to_string(*length) + " bytes is over the limit of " +
                                                 std::to_string(limits_.body_bytes));
    }
    // Read straight into the body. What is allocated follows what arrives, in steps of at
    // most kBodyStep beyond it, never the announced length alone.
    constexpr std::uint64_t kBodyStep = 16 << 20;
    // Takes no more than the body's own share of the buffer; anything after it stays there.
    const std::size_t buffered = static_cast<std::size_t>(std::min<std::uint64_t>(in_.pending().size(), *length));
    reply.body.assign(in_.pending().substr(0, buffered));
    in_.Consume(buffered);
    std::size_t have = buffered;
    while (have < *length) {
      if (have == reply.body.size()) {
        // Grows only once the space so far is full. With nothing buffered, a 40 MiB body is sized
        // at 16, then 32, then 40 MiB, each step taken after the one before has arrived.
        reply.body.resize(have + static_cast<std::size_t>(std::min(*length - have, kBodyStep)));
      }
      const auto ready = AwaitRest();
      const ssize_t n = ready ? net::Receive(fd_, reply.body.data() + have, reply.body.size() - have) : 0;
      if (n <= 0) {
        // Cuts off the part sized but not yet received, so a body returned along with a fault
        // holds only real bytes.
        reply.body.resize(have);
        if (!ready) return std::unexpected(ready.error());
        if (n < 0) return Fault(ErrorKind::kTransport, "read: " + ErrnoText(static_cast<int>(-n)));
        return closed();
      }
      have += static_cast<std::size_t>(n);
    }
    return {};
  }
  // Delimited by the end of the connection.
  keep_alive = false;
  for (;;) {
    // Checked before the buffered bytes are added, so the body does not pass the limit. In this
    // form the end of the connection is the normal end and not a fault.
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

std::optional<std::string_view> RequestHead::Find(std::string_view name) const { return FindIn(headers, name); }

std::optional<std::string_view> ServerRequest::Find(std::string_view name) const { return FindIn(headers, name); }

std::expected<std::size_t, Error> ParseRequestHead(std::string_view buf, RequestHead& head, const Limits& limits) {
  head = RequestHead{};
  const auto start = StartLine(buf, limits, "request line");
  if (!start) return std::unexpected(start.error());
  if (!*start) return 0;
  const auto [line, used] = **start;
  // Splits at the first and the last space: "GET /a HTTP/1.1" has them at 3 and 6, which leaves
  // "/a" as the target. An extra space ends up inside the target and is refused there, and a line
  // with a single space has both at the same place.
  const std::size_t sp1 = line.find(' ');
  const std::size_t sp2 = line.rfind(' ');
  const auto bad = [&] {
    return Fault(ErrorKind::kStatusLine, "malformed request line \"" + std::string(line.substr(0, 64)) + "\"");
  };
  if (sp1 == std::string_view::npos || sp2 == sp1) return bad();
  const std::string_view method = line.substr(0, sp1);
  const std::string_view target = line.substr(sp1 + 1, sp2 - sp1 - 1);
  const std::string_view version = line.substr(sp2 + 1);
  if (method.empty() || !std::all_of(method.begin(), method.end(), IsTokenChar) || target.empty() ||
      target.find(' ') != std::string_view::npos || HasControl(target) || version.size() != 8 ||
      !version.starts_with("HTTP/1.") || version[7] < '0' || version[7] > '9') {
    return bad();
  }
  head.method = method;
  head.target = target;
  head.minor_version = version[7] - '0';
  return ParseFields(buf, used, head.headers, limits);
}

// Takes over the descriptor, which the destructor closes. The body limit is copied into the limits
// so that the chunked decoder applies the same maximum as the length check in Read.
ServerConnection::ServerConnection(int fd, std::size_t max_body, Limits limits)
    : fd_(fd), max_body_(max_body), limits_(limits) {
  limits_.body_bytes = max_body;
}

ServerConnection::~ServerConnection() { net::Close(fd_); }

bool ServerConnection::Fill() { return in_.Fill(fd_) > 0; }

// Reads one request, starting with bytes left over from the one before. After a result other than
// kRequest the request may be partly filled, with its method and headers but not its whole body.
ServerConnection::Status ServerConnection::Read(ServerRequest& request) {
  request = ServerRequest{};
  oversized_.reset();
  RequestHead head;
  for (;;) {
    auto used = ParseRequestHead(in_.pending(), head, limits_);
    if (!used) {
      fault_ = used.error();
      return Status::kMalformed;
    }
    if (*used != 0) {
      request.method = head.method;
      request.target = head.target;
      for (const Header& h : head.headers) request.headers.emplace_back(h.name, h.value);
      in_.Consume(*used);
      break;
    }
    // A close with nothing buffered falls between requests and is the ordinary end of the
    // connection. With part of a head already received, it is a broken request.
    const bool idle = in_.empty();
    if (!Fill()) {
      fault_ = {ErrorKind::kClosed, "connection closed during the request"};
      return idle ? Status::kClosed : Status::kMalformed;
    }
  }
  const auto framing = FramingOf(head.headers);
  if (!framing) {
    fault_ = framing.error();
    return Status::kMalformed;
  }
  if (framing->chunked) {
    ChunkedDecoder decoder(limits_);
    for (;;) {
      auto used = decoder.Feed(in_.pending(), request.body);
      if (!used) {
        fault_ = used.error();
        // No length is known for a chunked body, so oversized_ stays unset and DiscardBody will
        // refuse to skip the rest.
        return used.error().kind == ErrorKind::kBodyTooLarge ? Status::kBodyTooLarge : Status::kMalformed;
      }
      in_.Consume(*used);
      if (decoder.done()) return Status::kRequest;
      if (!Fill()) {
        fault_ = {ErrorKind::kClosed, "connection closed during the body"};
        return Status::kMalformed;
      }
    }
  }
  const std::uint64_t length = framing->length.value_or(0);
  if (length > max_body_) {
    // The body is left unread and its length remembered, so the caller can answer and may then
    // skip it with DiscardBody.
    oversized_ = length;
    return Status::kBodyTooLarge;
  }
  while (in_.pending().size() < length) {
    if (!Fill()) {
      fault_ = {ErrorKind::kClosed, "connection closed during the body"};
      return Status::kMalformed;
    }
  }
  request.body.assign(in_.pending().substr(0, static_cast<std::size_t>(length)));
  in_.Consume(static_cast<std::size_t>(length));
  return Status::kRequest;
}

// Skips a body that Read refused for its announced length, if that is within the caller's limit.
// It uses up buffered bytes first and reads more as needed. True means the stream stands exactly
// at the next request, so Read may be called again; the remembered length is cleared, so a second
// call returns false.
bool ServerConnection::DiscardBody(std::size_t limit) {
  if (!oversized_ || *oversized_ > limit) return false;
  std::uint64_t left = *oversized_;
  oversized_.reset();
  for (;;) {
    const std::size_t take = static_cast<std::size_t>(std::min<std::uint64_t>(left, in_.pending().size()));
    in_.Consume(take);
    left -= take;
    if (left == 0) return true;
    if (!Fill()) return false;
  }
}

// Adds Content-Length itself, so the caller's headers should not carry one. The close flag only
// announces the close to the peer; the socket stays open until the destructor runs. The head and
// the body go out in one gathered write, and an empty body is left out of it.
bool ServerConnection::Write(int status, std::string_view reason,
                             const std::vector<std::pair<std::string, std::string>>& headers, std::string_view body,
                             bool close) {
  std::string head = "HTTP/1.1 " + std::to_string(status) + " " + std::string(reason) + "\r\n";
  for (const auto& [n, v] : headers) head.append(n).append(": ").append(v).append("\r\n");
  head.append("Content-Length: ").append(std::to_string(body.size())).append("\r\n");
  if (close) head.append("Connection: close\r\n");
  head.append("\r\n");
  iovec iov[2] = {{head.data(), head.size()}, {const_cast<char*>(body.data()), body.size()}};
  return net::SendAll(fd_, iov, body.empty() ? 1 : 2) == 0;
}

}  // namespace http
