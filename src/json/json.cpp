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

constexpr int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

using Bytes16 = unsigned char __attribute__((vector_size(16)));

// Length of the leading run of `p[0, n)` with none of the classes in `kStop`. Sixteen bytes
// at a time through the compiler's portable vector types, so x86-64 and arm64 both get it.
template <std::uint8_t kStop>
std::size_t PlainRun(const char* p, std::size_t n) noexcept {
  std::size_t i = 0;
  for (; i + 16 <= n; i += 16) {
    Bytes16 v;
    std::memcpy(&v, p + i, 16);
    auto hit = (v == '"') | (v == '\\');
    if constexpr ((kStop & kControl) != 0) hit |= (v < 0x20);
    if constexpr ((kStop & kHigh) != 0) hit |= (v >= 0x80);
    if constexpr ((kStop & kHtmlChar) != 0) hit |= (v == '<') | (v == '>') | (v == '&');
    std::uint64_t lanes[2];
    std::memcpy(lanes, &hit, 16);
    if ((lanes[0] | lanes[1]) != 0) break;
  }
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

std::unexpected<Error> SyntaxError(char c, std::string_view context) {
  std::string message = "invalid character ";
  message += QuoteChar(c);
  message += ' ';
  message += context;
  return std::unexpected(Error{ErrorKind::kSyntax, std::move(message)});
}

std::unexpected<Error> UnexpectedEof() {
  return std::unexpected(Error{ErrorKind::kUnexpectedEof, "unexpected EOF"});
}

class Scanner {
 public:
  explicit Scanner(std::string_view text) : t_(text) {}

  std::expected<std::size_t, Error> Run(Extent extent) {
    p_ = SkipSpace(0);
    if (p_ == t_.size()) return std::unexpected(Error{ErrorKind::kEof, "EOF"});
    // One byte per open container; the depth limit bounds it.
    std::string open;
    bool want_value = true;
    for (;;) {
      if (want_value) {
        if (p_ == t_.size()) return UnexpectedEof();
        const char c = t_[p_];
        if (c == '{' || c == '[') {
          if (open.size() == kMaxDepth) return SyntaxError(c, "exceeded max depth");
          open.push_back(c);
          p_ = SkipSpace(p_ + 1);
          if (p_ == t_.size()) return UnexpectedEof();
          if (t_[p_] == (c == '{' ? '}' : ']')) {
            open.pop_back();
            ++p_;
            want_value = false;
          } else if (c == '{') {
            if (auto r = Key(); !r) return std::unexpected(std::move(r.error()));
          }
          continue;
        }
        std::expected<void, Error> r;
        if (c == '"') {
          r = String();
        } else if (c == '-' || IsDigit(c)) {
          r = Number();
        } else if (c == 't') {
          r = Literal("true");
        } else if (c == 'f') {
          r = Literal("false");
        } else if (c == 'n') {
          r = Literal("null");
        } else {
          return SyntaxError(c, "looking for beginning of value");
        }
        if (!r) return std::unexpected(std::move(r.error()));
        want_value = false;
        continue;
      }
      if (open.empty()) break;
      p_ = SkipSpace(p_);
      if (p_ == t_.size()) return UnexpectedEof();
      const char c = t_[p_];
      const bool in_object = open.back() == '{';
      if (c == ',') {
        p_ = SkipSpace(p_ + 1);
        if (in_object) {
          if (p_ == t_.size()) return UnexpectedEof();
          if (auto r = Key(); !r) return std::unexpected(std::move(r.error()));
        }
        want_value = true;
      } else if (c == (in_object ? '}' : ']')) {
        open.pop_back();
        ++p_;
      } else {
        return SyntaxError(c, in_object ? "after object key:value pair" : "after array element");
      }
    }
    if (extent == Extent::kWholeDocument) {
      if (const std::size_t q = SkipSpace(p_); q != t_.size()) {
        return SyntaxError(t_[q], "after top-level value");
      }
    }
    return p_;
  }

 private:
  std::size_t SkipSpace(std::size_t p) const {
    while (p < t_.size() && IsSpace(t_[p])) ++p;
    return p;
  }

  // At a member's key: the key, the colon and the space before the value.
  std::expected<void, Error> Key() {
    if (t_[p_] != '"') return SyntaxError(t_[p_], "looking for beginning of object key string");
    if (auto r = String(); !r) return r;
    p_ = SkipSpace(p_);
    if (p_ == t_.size()) return UnexpectedEof();
    if (t_[p_] != ':') return SyntaxError(t_[p_], "after object key");
    p_ = SkipSpace(p_ + 1);
    return {};
  }

  std::expected<void, Error> String() {
    ++p_;
    for (;;) {
      p_ += PlainRun<kControl>(t_.data() + p_, t_.size() - p_);
      if (p_ == t_.size()) return UnexpectedEof();
      const char c = t_[p_++];
      if (c == '"') return {};
      if (c != '\\') return SyntaxError(c, "in string literal");
      if (p_ == t_.size()) return UnexpectedEof();
      const char e = t_[p_++];
      if (e == 'u') {
        for (int i = 0; i < 4; ++i, ++p_) {
          if (p_ == t_.size()) return UnexpectedEof();
          if (HexValue(t_[p_]) < 0) return SyntaxError(t_[p_], "in \\u hexadecimal character escape");
        }
      } else if (std::strchr("\"\\/bfnrt", e) == nullptr || e == '\0') {
        return SyntaxError(e, "in string escape code");
      }
    }
  }

  // RFC 8259 section 6. A number may end the input at the top level.
  std::expected<void, Error> Number() {
    if (t_[p_] == '-') {
      if (++p_ == t_.size()) return UnexpectedEof();
      if (!IsDigit(t_[p_])) return SyntaxError(t_[p_], "in numeric literal");
    }
    if (t_[p_] == '0') {
      ++p_;
    } else {
      Digits();
    }
    if (p_ < t_.size() && t_[p_] == '.') {
      if (++p_ == t_.size()) return UnexpectedEof();
      if (!IsDigit(t_[p_])) return SyntaxError(t_[p_], "after decimal point in numeric literal");
      Digits();
    }
    if (p_ < t_.size() && (t_[p_] == 'e' || t_[p_] == 'E')) {
      if (++p_ == t_.size()) return UnexpectedEof();
      if (t_[p_] == '+' || t_[p_] == '-') {
        if (++p_ == t_.size()) return UnexpectedEof();
      }
      if (!IsDigit(t_[p_])) return SyntaxError(t_[p_], "in exponent of numeric literal");
      Digits();
    }
    return {};
  }

  void Digits() {
    while (p_ < t_.size() && IsDigit(t_[p_])) ++p_;
  }

  std::expected<void, Error> Literal(std::string_view word) {
    for (std::size_t i = 1; i < word.size(); ++i) {
      if (p_ + i == t_.size()) return UnexpectedEof();
      if (t_[p_ + i] != word[i]) {
        std::string context = "in literal ";
        context += word;
        context += " (expecting ";
        context += QuoteChar(word[i]);
        context += ')';
        return SyntaxError(t_[p_ + i], context);
      }
    }
    p_ += word.size();
    return {};
  }

  std::string_view t_;
  std::size_t p_ = 0;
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

// The escape for an ASCII byte that needs one, or an empty view.
std::string_view AsciiEscape(unsigned char c, Html html) {
  static constexpr std::array<std::array<char, 6>, 32> kControlEscapes = [] {
    std::array<std::array<char, 6>, 32> t{};
    constexpr char kHex[] = "0123456789abcdef";
    for (unsigned i = 0; i < 32; ++i) t[i] = {'\\', 'u', '0', '0', kHex[i >> 4], kHex[i & 15]};
    return t;
  }();
  switch (c) {
    case '"': return "\\\"";
    case '\\': return "\\\\";
    case '\b': return "\\b";
    case '\f': return "\\f";
    case '\n': return "\\n";
    case '\r': return "\\r";
    case '\t': return "\\t";
    case '<': return html == Html::kEscaped ? "\\u003c" : "";
    case '>': return html == Html::kEscaped ? "\\u003e" : "";
    case '&': return html == Html::kEscaped ? "\\u0026" : "";
    default: break;
  }
  if (c < 0x20) return {kControlEscapes[c].data(), 6};
  return {};
}

// Walks `text` as AppendString writes it, handing each piece to `sink`.
template <class Sink>
void ForEachPiece(std::string_view text, Html html, Sink&& sink) {
  const char* p = text.data();
  const std::size_t n = text.size();
  std::size_t i = 0;
  while (i < n) {
    const std::size_t run = html == Html::kEscaped
                                ? PlainRun<kControl | kHigh | kHtmlChar>(p + i, n - i)
                                : PlainRun<kControl | kHigh>(p + i, n - i);
    if (run != 0) sink(std::string_view(p + i, run));
    i += run;
    if (i == n) break;
    const auto c = static_cast<unsigned char>(p[i]);
    if (c < 0x80) {
      const std::string_view escape = AsciiEscape(c, html);
      sink(escape.empty() ? std::string_view(p + i, 1) : escape);
      ++i;
      continue;
    }
    const unicode::Decoded d = unicode::DecodeUtf8(text.substr(i));
    if (!d.valid) {
      sink("\\ufffd");
    } else if (d.code_point == 0x2028) {
      sink("\\u2028");
    } else if (d.code_point == 0x2029) {
      sink("\\u2029");
    } else {
      sink(std::string_view(p + i, d.size));
    }
    i += d.size;
  }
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
  auto end = Scan(text, extent);
  if (!end) return std::unexpected(std::move(end.error()));
  return Decoder(text.substr(0, *end));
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
  out.clear();
  ++pos_;
  for (;;) {
    const std::size_t run = PlainRun<kHigh>(text_.data() + pos_, text_.size() - pos_);
    out.append(text_.data() + pos_, run);
    pos_ += run;
    const char c = text_[pos_];
    if (c == '"') {
      ++pos_;
      return;
    }
    if (c != '\\') {
      const unicode::Decoded d = unicode::DecodeUtf8(text_.substr(pos_));
      if (d.valid) {
        out.append(text_.data() + pos_, d.size);
      } else {
        unicode::AppendUtf8(out, unicode::kReplacement);
      }
      pos_ += d.size;
      continue;
    }
    const char e = text_[pos_ + 1];
    pos_ += 2;
    switch (e) {
      case 'b': out.push_back('\b'); continue;
      case 'f': out.push_back('\f'); continue;
      case 'n': out.push_back('\n'); continue;
      case 'r': out.push_back('\r'); continue;
      case 't': out.push_back('\t'); continue;
      case 'u': break;
      default: out.push_back(e); continue;  // " \ /
    }
    const auto hex4 = [this](std::size_t at) {
      char32_t v = 0;
      for (std::size_t i = 0; i < 4; ++i) v = v << 4 | static_cast<char32_t>(HexValue(text_[at + i]));
      return v;
    };
    char32_t cp = hex4(pos_);
    pos_ += 4;
    if (cp >= 0xD800 && cp <= 0xDFFF) {
      // RFC 8259 section 7: a high surrogate escape followed by a low one is one character;
      // any other surrogate escape stands alone and becomes U+FFFD.
      const bool paired = cp <= 0xDBFF && text_.substr(pos_, 2) == "\\u";
      const char32_t low = paired ? hex4(pos_ + 2) : 0;
      if (low >= 0xDC00 && low <= 0xDFFF) {
        cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
        pos_ += 6;
      } else {
        cp = unicode::kReplacement;
      }
    }
    unicode::AppendUtf8(out, cp);
  }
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

void AppendString(std::string& out, std::string_view text, Html html) {
  out.push_back('"');
  ForEachPiece(text, html, [&out](std::string_view piece) { out.append(piece); });
  out.push_back('"');
}

std::size_t StringLength(std::string_view text, Html html) noexcept {
  std::size_t n = 2;
  ForEachPiece(text, html, [&n](std::string_view piece) { n += piece.size(); });
  return n;
}

}  // namespace json
