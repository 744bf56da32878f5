// The Decoder: walks a scanned value and applies it to records.
#include <charconv>
#include <string>

#include "json/internal.hpp"
#include "json/json.hpp"
#include "unicode/unicode.hpp"

namespace json {
namespace {

using namespace internal;

std::string_view KindName(Kind kind) {
  switch (kind) {
    case Kind::kNull:
      return "null";
    case Kind::kBool:
      return "bool";
    case Kind::kNumber:
      return "number";
    case Kind::kString:
      return "string";
    case Kind::kArray:
      return "array";
    case Kind::kObject:
      return "object";
  }
  return "value";
}

// How each ASCII byte is written inside a JSON string: its escape padded to 8 bytes, so the
// writer stores a whole entry and advances by the entry's length.

}  // namespace

std::expected<Decoder, Error> Open(std::string_view text, Extent extent) {
  std::vector<std::pair<std::size_t, std::size_t>> verbatim;
  auto end = ScanNotingVerbatim(text, extent, verbatim);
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
    case 'n':
      return Kind::kNull;
    case 't':
    case 'f':
      return Kind::kBool;
    case '"':
      return Kind::kString;
    case '[':
      return Kind::kArray;
    case '{':
      return Kind::kObject;
    default:
      return Kind::kNumber;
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
      while (pos_ < text_.size() && std::strchr("+-.eE0123456789", text_[pos_]) != nullptr && text_[pos_] != '\0') {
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
        case 'b':
          cp = '\b';
          break;
        case 'f':
          cp = '\f';
          break;
        case 'n':
          cp = '\n';
          break;
        case 'r':
          cp = '\r';
          break;
        case 't':
          cp = '\t';
          break;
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
        default:
          cp = static_cast<unsigned char>(e);
          break;  // " \ /
      }
      put_code_point(cp);
    }
    run = (kClass[static_cast<unsigned char>(s[p])] & (kQuoteOrBackslash | kHigh)) != 0 ? 0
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

void Decoder::Int(std::int64_t& target, std::string_view field) {
  const Kind kind = Peek();
  if (kind == Kind::kNull) return Skip();
  if (kind == Kind::kNumber) {
    const std::size_t start = pos_;
    Skip();
    const std::string_view number = text_.substr(start, pos_ - start);
    std::int64_t value = 0;
    const auto [end, ec] = std::from_chars(number.data(), number.data() + number.size(), value);
    if (ec == std::errc() && end == number.data() + number.size()) {
      target = value;
      return;
    }
    if (!mismatch_)
      mismatch_ = Error{ErrorKind::kType, "cannot decode JSON number " + std::string(number) + " into field " +
                                              std::string(field) + " of type int64"};
    return;
  }
  Mismatch(kind, field, "int64");
}

void Decoder::Bool(bool& target, std::string_view field) {
  switch (const Kind kind = Peek()) {
    case Kind::kBool:
      target = text_[pos_] == 't';
      Skip();
      return;
    case Kind::kNull:
      Skip();
      return;
    default:
      Mismatch(kind, field, "bool");
      return;
  }
}

void Decoder::Text(std::string& target, std::string_view field) {
  switch (const Kind kind = Peek()) {
    case Kind::kString:
      ReadString(target);
      return;
    case Kind::kNull:
      Skip();
      return;
    default:
      Mismatch(kind, field, "string");
      return;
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

}  // namespace json
