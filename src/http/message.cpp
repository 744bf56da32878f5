#include "http/message.hpp"

#include "http/internal.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cstring>

namespace http {
namespace {

using internal::Fault;
using internal::IsTokenChar;

constexpr std::size_t kReadSize = 64 * 1024;

char Lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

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
  const std::size_t end = (lf > 0 && buf[lf - 1] == '\r') ? lf - 1 : lf;
  return std::pair{buf.substr(0, end), lf + 1};
}

// RFC 9110 section 5.5: a field value holds no control character but HT, and no DEL.
constexpr std::array<bool, 256> kValueFaults = [] {
  std::array<bool, 256> table{};
  for (int c = 0; c < 0x20; ++c) table[static_cast<std::size_t>(c)] = c != '\t';
  table[0x7F] = true;
  return table;
}();

bool HasControl(std::string_view s) {
  return std::any_of(s.begin(), s.end(), [](char c) { return kValueFaults[static_cast<unsigned char>(c)]; });
}

// Clears a head for the next, keeping its fields' storage.
template <class Head>
void Reset(Head& head) {
  std::vector<Header> fields = std::move(head.headers);
  fields.clear();
  head = Head{};
  head.headers = std::move(fields);
}

// The header fields from `pos` to the blank line that ends them (RFC 9112 section 5):
// the offset past it, 0 when incomplete, or the fault. The limits count from the start of
// `buf`, so they cover the start line too. Each line is found whole first, so a line that
// has not all come is never judged.
std::expected<std::size_t, Error> ParseFields(std::string_view buf, std::size_t pos, std::vector<Header>& headers,
                                              const Limits& limits) {
  for (;;) {
    if (pos > limits.header_bytes) return Fault(ErrorKind::kHeadersTooLarge, "header block too large");
    const auto field = Line(buf.substr(pos));
    if (!field) {
      if (buf.size() > limits.header_bytes) return Fault(ErrorKind::kHeadersTooLarge, "header block too large");
      return 0;
    }
    const auto [text, n] = *field;
    pos += n;
    if (pos > limits.header_bytes) return Fault(ErrorKind::kHeadersTooLarge, "header block too large");
    if (text.empty()) return pos;
    // The name runs to the first byte that is not tchar, which must be the colon: one pass
    // finds the colon and checks the name. An empty or non-token name covers obsolete line
    // folding too (RFC 9112 section 5.2).
    std::size_t colon = 0;
    while (colon < text.size() && IsTokenChar(text[colon])) ++colon;
    if (colon == 0 || colon == text.size() || text[colon] != ':') {
      return Fault(ErrorKind::kHeader, "malformed header field \"" + std::string(text.substr(0, 64)) + "\"");
    }
    const std::string_view name = text.substr(0, colon);
    const std::string_view value = TrimSpace(text.substr(colon + 1));
    if (HasControl(value)) return Fault(ErrorKind::kHeader, "control character in header field " + std::string(name));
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
  if (line ? line->first.size() > limits.status_line : buf.size() > limits.status_line) {
    return Fault(ErrorKind::kStatusLineTooLong, std::string(what) + " too long");
  }
  return line;
}

}  // namespace

bool SameIgnoringCase(const char* a, const char* b, std::size_t n) noexcept {
  for (std::size_t i = 0; i < n; ++i) {
    if (Lower(a[i]) != Lower(b[i])) return false;
  }
  return true;
}

bool KeepsAlive(int minor_version, const std::vector<Header>& headers) noexcept {
  bool keep_alive = minor_version >= 1;
  // A list of connection options (RFC 9110 section 7.6.1), in any case.
  for (const auto& [name, value] : headers) {
    if (!EqualsIgnoreCase(name, "Connection")) continue;
    for (std::size_t at = 0; at <= value.size();) {
      const std::size_t comma = std::min(value.find(',', at), value.size());
      const std::string_view option = TrimSpace(value.substr(at, comma - at));
      if (EqualsIgnoreCase(option, "close")) return false;
      if (EqualsIgnoreCase(option, "keep-alive")) keep_alive = true;
      at = comma + 1;
    }
  }
  return keep_alive;
}

std::expected<std::size_t, Error> ParseResponseHead(std::string_view buf, ResponseHead& head, const Limits& limits) {
  Reset(head);
  const auto start = StartLine(buf, limits, "status line");
  if (!start) return std::unexpected(start.error());
  if (!*start) return 0;
  const auto [line, used] = **start;
  // RFC 9112 section 4: HTTP/1.x SP 3DIGIT SP reason-phrase. The reason may be empty and
  // its space missing, which some servers do.
  const auto bad_status = [&] {
    return Fault(ErrorKind::kStatusLine, "malformed status line \"" + std::string(line.substr(0, 64)) + "\"");
  };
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

std::expected<std::size_t, Error> ChunkedDecoder::Feed(std::string_view in, std::string& out) {
  std::size_t used = 0;
  // Lines are gathered in line_ across calls; a size line or a trailer field has a bound.
  const auto take_line = [&](std::size_t limit) -> std::expected<std::optional<std::string>, Error> {
    const std::size_t lf = in.find('\n', used);
    const std::size_t end = lf == std::string_view::npos ? in.size() : lf + 1;
    line_.append(in.substr(used, end - used));
    used = end;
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
        const std::size_t digits = std::min(text.find_first_of("; \t"), text.size());
        const auto [end, ec] = std::from_chars(text.data(), text.data() + digits, remaining_, 16);
        if (digits == 0 || digits > 15 || ec != std::errc() || end != text.data() + digits) {
          return Fault(ErrorKind::kChunk, "bad chunk size \"" + std::string(text.substr(0, 32)) + "\"");
        }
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
        trailer_bytes_ += (*line)->size() + 2;
        if (trailer_bytes_ > limits_.header_bytes) return Fault(ErrorKind::kChunk, "trailer section too large");
        const std::string_view field = **line;
        if (field.empty()) {
          state_ = State::kDone;
        } else if (const std::size_t colon = field.find(':');
                   colon != 0 && colon != std::string_view::npos && !HasControl(field) &&
                   field.substr(0, colon).find_first_of(" \t") == std::string_view::npos) {
          // RFC 9112 section 7.1.2: field-name ":" OWS field-value OWS.
          trailers_.emplace_back(field.substr(0, colon), TrimSpace(field.substr(colon + 1)));
        }
        break;
      }
      case State::kDone:
        break;
    }
  }
  return used;
}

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

std::expected<std::size_t, Error> ParseRequestHead(std::string_view buf, RequestHead& head, const Limits& limits) {
  Reset(head);
  const auto start = StartLine(buf, limits, "request line");
  if (!start) return std::unexpected(start.error());
  if (!*start) return 0;
  const auto [line, used] = **start;
  const auto bad = [&] {
    return Fault(ErrorKind::kStatusLine, "malformed request line \"" + std::string(line.substr(0, 64)) + "\"");
  };
  // RFC 9112 section 3: method SP request-target SP HTTP-version. The method is a token,
  // so the first byte that is not tchar must be the first space.
  std::size_t sp1 = 0;
  while (sp1 < line.size() && IsTokenChar(line[sp1])) ++sp1;
  if (sp1 == 0 || sp1 == line.size() || line[sp1] != ' ') return bad();
  const std::size_t sp2 = line.rfind(' ');
  if (sp2 == sp1 || sp2 == sp1 + 1) return bad();
  const std::string_view method = line.substr(0, sp1);
  const std::string_view target = line.substr(sp1 + 1, sp2 - sp1 - 1);
  const std::string_view version = line.substr(sp2 + 1);
  if (target.find(' ') != std::string_view::npos || HasControl(target)) return bad();
  if (version.size() != 8 || !version.starts_with("HTTP/1.") || version[7] < '0' || version[7] > '9') return bad();
  head.method = method;
  head.target = target;
  head.minor_version = version[7] - '0';
  return ParseFields(buf, used, head.headers, limits);
}

std::expected<std::size_t, SystemError> ReceiveBuffer::Fill(int fd, int timeout_ms) {
  if (start_ > 0) {
    data_.erase(0, start_);
    start_ = 0;
  }
  const std::size_t old = data_.size();
  // Room to read into, left as it is: only the bytes received are ever looked at.
  // The size asked for, not the operation's argument, which may be the grown capacity.
  data_.resize_and_overwrite(old + kReadSize, [&](char*, std::size_t) { return old + kReadSize; });
  const auto n = Receive(fd, data_.data() + old, kReadSize, timeout_ms);
  data_.resize(old + n.value_or(0));
  return n;
}

std::string Lowered(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = Lower(c);
  return out;
}

bool IsFieldName(std::string_view name) noexcept {
  return !name.empty() && std::all_of(name.begin(), name.end(), IsTokenChar);
}

bool IsFieldValue(std::string_view value) noexcept {
  return std::none_of(value.begin(), value.end(), [](char c) {
    const auto u = static_cast<unsigned char>(c);
    return (u < 0x20 && u != '\t') || u == 0x7f;
  });
}

}  // namespace http
