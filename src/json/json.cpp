#include "json/json.hpp"

#include <array>
#include <cstring>

#include "unicode/unicode.hpp"

namespace json {
namespace {

// Byte classes, one bit each, for the runs that need no attention.
enum : std::uint8_t {
  kQuoteOrBackslash = 1,
  kControl = 2,  // below U+0020
  kHigh = 4,     // 0x80 and above: part of a multi-byte sequence or invalid
  kHtmlChar = 8,  // < > &
};

constexpr std::array<std::uint8_t, 256> kClass = [] {
  std::array<std::uint8_t, 256> t{};
  for (unsigned c = 0; c < 0x20; ++c) t[c] = kControl;
  for (unsigned c = 0x80; c < 0x100; ++c) t[c] = kHigh;
  t['"'] = t['\\'] = kQuoteOrBackslash;
  t['<'] = t['>'] = t['&'] = kHtmlChar;
  return t;
}();

constexpr bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
constexpr bool IsDigit(char c) { return c >= '0' && c <= '9'; }

constexpr std::array<std::int8_t, 256> kHexValue = [] {
  std::array<std::int8_t, 256> t{};
  t.fill(-1);
  for (int i = 0; i < 10; ++i) t[static_cast<std::size_t>('0' + i)] = static_cast<std::int8_t>(i);
  for (int i = 0; i < 6; ++i) {
    t[static_cast<std::size_t>('a' + i)] = t[static_cast<std::size_t>('A' + i)] = static_cast<std::int8_t>(10 + i);
  }
  return t;
}();

constexpr int HexValue(char c) { return kHexValue[static_cast<unsigned char>(c)]; }

using Bytes16 = unsigned char __attribute__((vector_size(16)));

// Bytes of the classes in kStop (a quote or backslash always) among 16 bytes at `p`, as a
// vector that is non-zero where they are. The compiler's portable vector types give x86-64
// and arm64 the same code.
template <std::uint8_t kStop>
Bytes16 Hits(const char* p) noexcept {
  Bytes16 v;
  std::memcpy(&v, p, 16);
  auto hit = (v == '"') | (v == '\\');
  if constexpr ((kStop & kControl) != 0) hit |= (v < 0x20);
  if constexpr ((kStop & kHigh) != 0) hit |= (v >= 0x80);
  if constexpr ((kStop & kHtmlChar) != 0) hit |= (v == '<') | (v == '>') | (v == '&');
  return reinterpret_cast<Bytes16>(hit);  // NOLINT: same size, lane-wise
}

bool Any(Bytes16 hit) noexcept {
  std::uint64_t lanes[2];
  std::memcpy(lanes, &hit, 16);
  return (lanes[0] | lanes[1]) != 0;
}

// Whether none of 64 bytes at `p` is of the classes in kStop.
template <std::uint8_t kStop>
bool Plain64(const char* p) noexcept {
  return !Any(Hits<kStop>(p) | Hits<kStop>(p + 16) | Hits<kStop>(p + 32) | Hits<kStop>(p + 48));
}

// Length of the leading run of `p[0, n)` with none of the classes in `kStop`.
template <std::uint8_t kStop>
std::size_t PlainRun(const char* p, std::size_t n) noexcept {
  std::size_t i = 0;
  while (i + 64 <= n && Plain64<kStop>(p + i)) i += 64;
  while (i + 16 <= n && !Any(Hits<kStop>(p + i))) i += 16;
  for (; i < n; ++i) {
    if ((kClass[static_cast<unsigned char>(p[i])] & (kStop | kQuoteOrBackslash)) != 0) break;
  }
  return i;
}

// A byte as it appears in a syntax error message, in single quotes.
std::string QuoteChar(char c) {
  const auto b = static_cast<unsigned char>(c);
  switch (c) {
    case '\'': return "'\\''";
    case '\b': return "'\\b'";
    case '\f': return "'\\f'";
    case '\n': return "'\\n'";
    case '\r': return "'\\r'";
    case '\t': return "'\\t'";
    default: break;
  }
  if (b >= 0x20 && b < 0x7F) return std::string{'\'', c, '\''};
  static constexpr char kHex[] = "0123456789abcdef";
  return std::string{'\'', '\\', 'x', kHex[b >> 4], kHex[b & 15], '\''};
}

Error SyntaxError(char c, std::string_view context) {
  std::string message = "invalid character ";
  message += QuoteChar(c);
  message += ' ';
  message += context;
  return Error{ErrorKind::kSyntax, std::move(message)};
}

Error UnexpectedEof() { return Error{ErrorKind::kUnexpectedEof, "unexpected EOF"}; }

// The scanner keeps its position in locals: a member would be written back to memory at
// every step, since the bytes it reads may alias it.
constexpr std::size_t kFailed = static_cast<std::size_t>(-1);

// Strings this long or longer that need no decoding are noted for the decoder.
constexpr std::size_t kVerbatimMin = 4096;
constexpr std::size_t kVerbatimMax = 8;

class Scanner {
 public:
  explicit Scanner(std::string_view text, std::vector<std::pair<std::size_t, std::size_t>>* verbatim = nullptr)
      : s_(text.data()), n_(text.size()), verbatim_(verbatim) {}

  std::expected<std::size_t, Error> Run(Extent extent) {
    std::size_t p = SkipSpace(0);
    if (p == n_) return std::unexpected(Error{ErrorKind::kEof, "EOF"});
    // One byte per open container; the depth limit bounds it.
    std::string open;
    bool want_value = true;
    for (;;) {
      if (want_value) {
        if (p == n_) return Fail(UnexpectedEof());
        const char c = s_[p];
        if (c == '{' || c == '[') {
          if (open.size() == kMaxDepth) return Fail(SyntaxError(c, "exceeded max depth"));
          open.push_back(c);
          p = SkipSpace(p + 1);
          if (p == n_) return Fail(UnexpectedEof());
          if (s_[p] == (c == '{' ? '}' : ']')) {
            open.pop_back();
            ++p;
            want_value = false;
          } else if (c == '{') {
            p = Key(p);
          }
        } else {
          if (c == '"') {
            p = String(p);
          } else if (c == '-' || IsDigit(c)) {
            p = Number(p);
          } else if (c == 't') {
            p = Literal(p, "true");
          } else if (c == 'f') {
            p = Literal(p, "false");
          } else if (c == 'n') {
            p = Literal(p, "null");
          } else {
            return Fail(SyntaxError(c, "looking for beginning of value"));
          }
          want_value = false;
        }
        if (p == kFailed) return std::unexpected(std::move(error_));
        continue;
      }
      if (open.empty()) break;
      p = SkipSpace(p);
      if (p == n_) return Fail(UnexpectedEof());
      const char c = s_[p];
      const bool in_object = open.back() == '{';
      if (c == ',') {
        p = SkipSpace(p + 1);
        if (in_object) {
          if (p == n_) return Fail(UnexpectedEof());
          if ((p = Key(p)) == kFailed) return std::unexpected(std::move(error_));
        }
        want_value = true;
      } else if (c == (in_object ? '}' : ']')) {
        open.pop_back();
        ++p;
      } else {
        return Fail(SyntaxError(c, in_object ? "after object key:value pair" : "after array element"));
      }
    }
    if (extent == Extent::kWholeDocument) {
      if (const std::size_t q = SkipSpace(p); q != n_) return Fail(SyntaxError(s_[q], "after top-level value"));
    }
    return p;
  }

 private:
  std::unexpected<Error> Fail(Error e) { return std::unexpected(std::move(e)); }
  std::size_t Failed(Error e) {
    error_ = std::move(e);
    return kFailed;
  }

  std::size_t SkipSpace(std::size_t p) const {
    while (p < n_ && IsSpace(s_[p])) ++p;
    return p;
  }

  // At a member's key: the key, the colon and the space before the value.
  std::size_t Key(std::size_t p) {
    if (s_[p] != '"') return Failed(SyntaxError(s_[p], "looking for beginning of object key string"));
    if ((p = String(p)) == kFailed) return kFailed;
    p = SkipSpace(p);
    if (p == n_) return Failed(UnexpectedEof());
    if (s_[p] != ':') return Failed(SyntaxError(s_[p], "after object key"));
    return SkipSpace(p + 1);
  }

  std::size_t String(std::size_t p) {
    const std::size_t start = p++;
    // Plain while nothing needs decoding: no escape, nothing outside ASCII.
    bool plain = true;
    for (;;) {
      if (p < n_ && (kClass[static_cast<unsigned char>(s_[p])] & (kQuoteOrBackslash | kControl | kHigh)) == 0) {
        p += plain ? PlainRun<kControl | kHigh>(s_ + p, n_ - p) : PlainRun<kControl>(s_ + p, n_ - p);
      }
      if (p == n_) return Failed(UnexpectedEof());
      const char c = s_[p++];
      if (c == '"') {
        if (plain && verbatim_ != nullptr && p - start >= kVerbatimMin && verbatim_->size() < kVerbatimMax) {
          verbatim_->emplace_back(start, p);
        }
        return p;
      }
      if (static_cast<unsigned char>(c) >= 0x80) {
        plain = false;
        continue;
      }
      if (c != '\\') return Failed(SyntaxError(c, "in string literal"));
      plain = false;
      if (p == n_) return Failed(UnexpectedEof());
      const char e = s_[p++];
      if (e == 'u') {
        if (p + 4 <= n_ && (HexValue(s_[p]) | HexValue(s_[p + 1]) | HexValue(s_[p + 2]) | HexValue(s_[p + 3])) >= 0) {
          p += 4;
          continue;
        }
        for (const std::size_t stop = p + 4; p < stop; ++p) {
          if (p == n_) return Failed(UnexpectedEof());
          if (HexValue(s_[p]) < 0) return Failed(SyntaxError(s_[p], "in \\u hexadecimal character escape"));
        }
      } else if (e != '"' && e != '\\' && e != '/' && e != 'b' && e != 'f' && e != 'n' && e != 'r' &&
                 e != 't') {
        return Failed(SyntaxError(e, "in string escape code"));
      }
    }
  }

  // RFC 8259 section 6. A number may end the input at the top level.
  std::size_t Number(std::size_t p) {
    if (s_[p] == '-') {
      if (++p == n_) return Failed(UnexpectedEof());
      if (!IsDigit(s_[p])) return Failed(SyntaxError(s_[p], "in numeric literal"));
    }
    p = s_[p] == '0' ? p + 1 : Digits(p);
    if (p < n_ && s_[p] == '.') {
      if (++p == n_) return Failed(UnexpectedEof());
      if (!IsDigit(s_[p])) return Failed(SyntaxError(s_[p], "after decimal point in numeric literal"));
      p = Digits(p);
    }
    if (p < n_ && (s_[p] == 'e' || s_[p] == 'E')) {
      if (++p == n_) return Failed(UnexpectedEof());
      if ((s_[p] == '+' || s_[p] == '-') && ++p == n_) return Failed(UnexpectedEof());
      if (!IsDigit(s_[p])) return Failed(SyntaxError(s_[p], "in exponent of numeric literal"));
      p = Digits(p);
    }
    return p;
  }

  std::size_t Digits(std::size_t p) const {
    while (p < n_ && IsDigit(s_[p])) ++p;
    return p;
  }

  std::size_t Literal(std::size_t p, std::string_view word) {
    for (std::size_t i = 1; i < word.size(); ++i) {
      if (p + i == n_) return Failed(UnexpectedEof());
      if (s_[p + i] != word[i]) {
        std::string context = "in literal ";
        context += word;
        context += " (expecting ";
        context += QuoteChar(word[i]);
        context += ')';
        return Failed(SyntaxError(s_[p + i], context));
      }
    }
    return p + word.size();
  }

  const char* s_;
  std::size_t n_;
  std::vector<std::pair<std::size_t, std::size_t>>* verbatim_;
  Error error_;
};

std::string_view KindName(Kind kind) {
  switch (kind) {
    case Kind::kNull: return "null";
    case Kind::kBool: return "bool";
    case Kind::kNumber: return "number";
    case Kind::kString: return "string";
    case Kind::kArray: return "array";
    case Kind::kObject: return "object";
  }
  return "value";
}

// How each ASCII byte is written inside a JSON string: its escape padded to 8 bytes, so the
// writer stores a whole entry and advances by the entry's length.
struct EscapeTable {
  std::array<std::array<char, 8>, 128> bytes{};
  std::array<std::uint8_t, 128> size{};
};

constexpr EscapeTable MakeEscapes(Html html) {
  EscapeTable t{};
  constexpr char kHex[] = "0123456789abcdef";
  for (unsigned c = 0; c < 128; ++c) {
    t.bytes[c] = {static_cast<char>(c)};
    t.size[c] = 1;
    const bool html_char = c == '<' || c == '>' || c == '&';
    if (c < 0x20 || (html == Html::kEscaped && html_char)) {
      t.bytes[c] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 15]};
      t.size[c] = 6;
    }
  }
  for (const auto& [c, e] : {std::pair{'"', '"'}, {'\\', '\\'}, {'\b', 'b'}, {'\f', 'f'}, {'\n', 'n'},
                             {'\r', 'r'}, {'\t', 't'}}) {
    t.bytes[static_cast<unsigned char>(c)] = {'\\', e};
    t.size[static_cast<unsigned char>(c)] = 2;
  }
  return t;
}

constexpr EscapeTable kRawEscapes = MakeEscapes(Html::kRaw);
constexpr EscapeTable kHtmlEscapes = MakeEscapes(Html::kEscaped);

// The piece a non-ASCII sequence is written as.
std::string_view NonAsciiPiece(std::string_view rest, std::size_t& consumed) {
  const unicode::Decoded d = unicode::DecodeUtf8(rest);
  consumed = d.size;
  if (!d.valid) return "\\ufffd";
  if (d.code_point == 0x2028) return "\\u2028";
  if (d.code_point == 0x2029) return "\\u2029";
  return rest.substr(0, d.size);
}

// Walks `text` as it is written: whole 16-byte blocks that need nothing, ASCII bytes through
// the table, other bytes as UTF-8 sequences. With kWrite it writes to `w`, which has room
// for the length plus kWriteSlack; either way it returns the length.
// The sum of the sixteen byte lanes.
std::size_t LaneSum(Bytes16 v) noexcept {
  std::uint64_t lanes[2];
  std::memcpy(lanes, &v, 16);
  constexpr std::uint64_t kEven = 0x00FF00FF00FF00FF;
  std::uint64_t sum = 0;
  for (const std::uint64_t x : lanes) {
    const std::uint64_t pairs = (x & kEven) + ((x >> 8) & kEven);  // four 16-bit sums
    sum += (pairs * 0x0001000100010001) >> 48;
  }
  return static_cast<std::size_t>(sum);
}

template <bool kHtml, bool kWrite>
std::size_t Escaped(std::string_view text, char* w) {
  const EscapeTable& table = kHtml ? kHtmlEscapes : kRawEscapes;
  const char* p = text.data();
  const std::size_t n = text.size();
  std::size_t length = 0;
  std::size_t i = 0;
  constexpr std::uint8_t kStop = kControl | kHigh | (kHtml ? kHtmlChar : 0);
  while (i < n) {
    if (i + 64 <= n && Plain64<kStop>(p + i)) {
      if constexpr (kWrite) std::memcpy(w + length, p + i, 64);
      length += 64;
      i += 64;
      continue;
    }
    if constexpr (kWrite) {
      if (i + 16 <= n) {
        Bytes16 v;
        std::memcpy(&v, p + i, 16);
        if (!Any(Hits<kStop>(p + i))) {
          std::memcpy(w + length, p + i, 16);
          length += 16;
          i += 16;
          continue;
        }
        if (!Any(reinterpret_cast<Bytes16>(v >= 0x80))) {
          // Escapes, and nothing outside ASCII: every byte through the table.
          for (const std::size_t stop = i + 16; i < stop; ++i) {
            const auto c = static_cast<unsigned char>(p[i]);
            std::memcpy(w + length, table.bytes[c].data(), 8);
            length += table.size[c];
          }
          continue;
        }
      }
    } else if (i + 16 <= n) {
      // ASCII blocks are measured without looking at single bytes: per lane, the count of
      // two-byte and of six-byte escapes, summed every 255 blocks before a lane can overflow.
      Bytes16 twos{}, sixes{};
      int blocks = 0;
      const auto flush = [&] {
        length += 5 * LaneSum(sixes) + LaneSum(twos);
        twos = sixes = Bytes16{};
        blocks = 0;
      };
      while (i + 16 <= n) {
        Bytes16 v;
        std::memcpy(&v, p + i, 16);
        if (Any(reinterpret_cast<Bytes16>(v >= 0x80))) break;
        const auto named = (v == '\b') | (v == '\f') | (v == '\n') | (v == '\r') | (v == '\t');
        auto six = (v < 0x20) & ~named;
        if constexpr (kHtml) six |= (v == '<') | (v == '>') | (v == '&');
        twos += reinterpret_cast<Bytes16>(named | (v == '"') | (v == '\\')) & 1;
        sixes += reinterpret_cast<Bytes16>(six) & 1;
        length += 16;
        i += 16;
        if (++blocks == 255) flush();
      }
      flush();
      // Stopped by the end, or by a block with a byte outside ASCII, or short of a block:
      // the rest of this block goes byte by byte below.
      if (i == n) continue;
    }
    for (const std::size_t stop = std::min(n, i + 16); i < stop;) {
      const auto c = static_cast<unsigned char>(p[i]);
      if (c < 0x80) {
        if constexpr (kWrite) std::memcpy(w + length, table.bytes[c].data(), 8);
        length += table.size[c];
        ++i;
        continue;
      }
      std::size_t consumed;
      const std::string_view piece = NonAsciiPiece(text.substr(i), consumed);
      if constexpr (kWrite) std::memcpy(w + length, piece.data(), piece.size());
      length += piece.size();
      i += consumed;
    }
  }
  return length;
}

std::size_t EscapedLength(std::string_view text, Html html) {
  return html == Html::kEscaped ? Escaped<true, false>(text, nullptr) : Escaped<false, false>(text, nullptr);
}

}  // namespace

std::string_view TypeName(ErrorKind kind) noexcept {
  switch (kind) {
    case ErrorKind::kSyntax: return "SyntaxError";
    case ErrorKind::kType: return "UnmarshalTypeError";
    case ErrorKind::kEof:
    case ErrorKind::kUnexpectedEof: break;
  }
  return "errorString";
}

std::expected<std::size_t, Error> Scan(std::string_view text, Extent extent) {
  return Scanner(text).Run(extent);
}

std::expected<Decoder, Error> Open(std::string_view text, Extent extent) {
  std::vector<std::pair<std::size_t, std::size_t>> verbatim;
  auto end = Scanner(text, &verbatim).Run(extent);
  if (!end) return std::unexpected(std::move(end.error()));
  Decoder decoder(text.substr(0, *end));
  decoder.verbatim_ = std::move(verbatim);
  return decoder;
}

void Decoder::SkipSpace() noexcept {
  while (pos_ < text_.size() && IsSpace(text_[pos_])) ++pos_;
}

Kind Decoder::Peek() noexcept {
  SkipSpace();
  switch (text_[pos_]) {
    case 'n': return Kind::kNull;
    case 't':
    case 'f': return Kind::kBool;
    case '"': return Kind::kString;
    case '[': return Kind::kArray;
    case '{': return Kind::kObject;
    default: return Kind::kNumber;
  }
}

void Decoder::Skip() noexcept {
  std::size_t depth = 0;
  do {
    SkipSpace();
    const char c = text_[pos_];
    if (c == '"') {
      ++pos_;
      for (;;) {
        pos_ += PlainRun<0>(text_.data() + pos_, text_.size() - pos_);
        if (text_[pos_++] == '"') break;
        ++pos_;  // the escaped byte; a \u escape's digits need no attention
      }
    } else if (c == '{' || c == '[') {
      ++depth, ++pos_;
    } else if (c == '}' || c == ']') {
      --depth, ++pos_;
    } else if (c == ',' || c == ':') {
      ++pos_;
    } else if (c == 't' || c == 'n') {
      pos_ += 4;
    } else if (c == 'f') {
      pos_ += 5;
    } else {
      while (pos_ < text_.size() && std::strchr("+-.eE0123456789", text_[pos_]) != nullptr &&
             text_[pos_] != '\0') {
        ++pos_;
      }
    }
  } while (depth != 0);
}

void Decoder::ReadString(std::string& out) {
  const char* const s = text_.data();
  const std::size_t n = text_.size();
  // Strings skipped on the way leave their notes behind.
  while (next_verbatim_ < verbatim_.size() && verbatim_[next_verbatim_].first < pos_) ++next_verbatim_;
  if (next_verbatim_ < verbatim_.size() && verbatim_[next_verbatim_].first == pos_) {
    const auto [start, end] = verbatim_[next_verbatim_++];
    out.assign(s + start + 1, end - start - 2);
    pos_ = end;
    return;
  }
  std::size_t p = pos_ + 1;
  // Plain text up to the closing quote is copied at once.
  std::size_t run = PlainRun<kHigh>(s + p, n - p);
  if (s[p + run] == '"') {
    out.assign(s + p, run);
    pos_ = p + run + 1;
    return;
  }
  // Otherwise the output grows through a cursor; every step below writes at most 4 bytes
  // beyond a copied run, so room for the run plus 4 is checked before each.
  out.clear();
  std::size_t w = 0;
  const auto room = [&out, &w](std::size_t need) {
    if (out.size() - w < need) out.resize(std::max(out.size() * 2, w + need + 64));
    return out.data() + w;
  };
  const auto hex4 = [s](std::size_t at) {
    char32_t v = 0;
    for (std::size_t i = 0; i < 4; ++i) v = v << 4 | static_cast<char32_t>(HexValue(s[at + i]));
    return v;
  };
  const auto put_code_point = [&](char32_t cp) { w += unicode::EncodeUtf8(cp, room(4)); };
  for (;;) {
    if (run != 0) {
      std::memcpy(room(run), s + p, run);
      w += run;
      p += run;
    }
    const char c = s[p];
    if (c == '"') break;
    if (c != '\\') {
      const unicode::Decoded d = unicode::DecodeUtf8(text_.substr(p));
      if (d.valid) {
        std::memcpy(room(d.size), s + p, d.size);
        w += d.size;
      } else {
        put_code_point(unicode::kReplacement);
      }
      p += d.size;
    } else {
      const char e = s[p + 1];
      p += 2;
      char32_t cp;
      switch (e) {
        case 'b': cp = '\b'; break;
        case 'f': cp = '\f'; break;
        case 'n': cp = '\n'; break;
        case 'r': cp = '\r'; break;
        case 't': cp = '\t'; break;
        case 'u':
          cp = hex4(p);
          p += 4;
          if (cp >= 0xD800 && cp <= 0xDFFF) {
            // RFC 8259 section 7: a high surrogate escape followed by a low one is one
            // character; any other surrogate escape stands alone and becomes U+FFFD.
            const bool paired = cp <= 0xDBFF && s[p] == '\\' && s[p + 1] == 'u';
            const char32_t low = paired ? hex4(p + 2) : 0;
            if (low >= 0xDC00 && low <= 0xDFFF) {
              cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
              p += 6;
            } else {
              cp = unicode::kReplacement;
            }
          }
          break;
        default: cp = static_cast<unsigned char>(e); break;  // " \ /
      }
      put_code_point(cp);
    }
    run = (kClass[static_cast<unsigned char>(s[p])] & (kQuoteOrBackslash | kHigh)) != 0
              ? 0
              : PlainRun<kHigh>(s + p, n - p);
  }
  out.resize(w);
  pos_ = p + 1;
}

void Decoder::Mismatch(Kind found, std::string_view field, std::string_view type) {
  if (!mismatch_) {
    std::string message = "cannot decode JSON ";
    message += KindName(found);
    message += field.empty() ? " into value" : " into field ";
    message += field;
    message += " of type ";
    message += type;
    mismatch_ = Error{ErrorKind::kType, std::move(message)};
  }
  Skip();
}

bool Decoder::Object(std::string_view field, std::string_view type) {
  const Kind kind = Peek();
  if (kind == Kind::kObject) {
    ++pos_;
    return true;
  }
  if (kind == Kind::kNull) {
    Skip();
  } else {
    Mismatch(kind, field, type);
  }
  return false;
}

bool Decoder::NextKey(std::string_view& key) {
  SkipSpace();
  if (text_[pos_] == ',') {
    ++pos_;
    SkipSpace();
  }
  if (text_[pos_] == '}') {
    ++pos_;
    return false;
  }
  ReadString(key_);
  SkipSpace();
  ++pos_;  // ':'
  key = key_;
  return true;
}

void Decoder::Bool(bool& target, std::string_view field) {
  switch (const Kind kind = Peek()) {
    case Kind::kBool:
      target = text_[pos_] == 't';
      Skip();
      return;
    case Kind::kNull: Skip(); return;
    default: Mismatch(kind, field, "bool"); return;
  }
}

void Decoder::Text(std::string& target, std::string_view field) {
  switch (const Kind kind = Peek()) {
    case Kind::kString: ReadString(target); return;
    case Kind::kNull: Skip(); return;
    default: Mismatch(kind, field, "string"); return;
  }
}

void Decoder::TextMap(std::map<std::string, std::string>& target, std::string_view field) {
  if (!Object(field, "map of string")) return;
  std::string_view key;
  while (NextKey(key)) {
    std::string& value = target[std::string(key)];
    value.clear();
    std::string member_field(field);
    member_field += '.';
    member_field += key;
    Text(value, member_field);
  }
}

bool KeyMatches(std::string_view key, std::string_view name) noexcept {
  if (key == name) return true;
  std::size_t i = 0, j = 0;
  while (i < key.size() && j < name.size()) {
    const unicode::Decoded a = unicode::DecodeUtf8(key.substr(i));
    const unicode::Decoded b = unicode::DecodeUtf8(name.substr(j));
    if (unicode::FoldMin(a.code_point) != unicode::FoldMin(b.code_point)) return false;
    i += a.size, j += b.size;
  }
  return i == key.size() && j == name.size();
}

char* WriteString(char* out, std::string_view text, Html html) {
  *out++ = '"';
  out += html == Html::kEscaped ? Escaped<true, true>(text, out) : Escaped<false, true>(text, out);
  *out++ = '"';
  return out;
}

void AppendString(std::string& out, std::string_view text, Html html) {
  const std::size_t old = out.size();
  const std::size_t length = StringLength(text, html);
  out.resize_and_overwrite(old + length + kWriteSlack, [&](char* buf, std::size_t) {
    WriteString(buf + old, text, html);
    return old + length;
  });
}

std::size_t StringLength(std::string_view text, Html html) noexcept { return 2 + EscapedLength(text, html); }

}  // namespace json
