// The Decoder: walks a scanned value and applies it to records.
#include <algorithm>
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

}  // namespace

std::expected<Decoder, Error> Open(std::string_view text, Extent extent) {
  std::vector<StringNote> notes;
  auto end = ScanNotingLongStrings(text, extent, notes);
  if (!end) return std::unexpected(std::move(end.error()));
  Decoder decoder(text.substr(0, *end));
  decoder.notes_ = std::move(notes);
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

std::string_view Decoder::ReadString(std::string& out) {
  const char* const s = text_.data();
  const std::size_t n = text_.size();
  // Strings skipped on the way leave their notes behind.
  while (next_note_ < notes_.size() && notes_[next_note_].start < pos_) ++next_note_;
  std::size_t written_length = 0;  // as it stands in the text, when noted
  if (next_note_ < notes_.size() && notes_[next_note_].start == pos_) {
    const StringNote note = notes_[next_note_++];
    if (note.plain) {
      pos_ = note.end;
      return {s + note.start + 1, note.end - note.start - 2};
    }
    written_length = note.end - note.start;
  }
  std::size_t p = pos_ + 1;
  // Plain text up to the closing quote is copied at once.
  std::size_t run = PlainRun<kHigh>(s + p, n - p);
  if (s[p + run] == '"') {
    pos_ = p + run + 1;
    return {s + p, run};
  }
  // Otherwise the output is written through a cursor; every step below writes at most 4
  // bytes beyond a copied run, so room for the run plus 4 is checked before each. Room is
  // never cleared first. A long string starts with room for its written length, which its
  // decoded text exceeds only when it holds bytes that are not UTF-8, so valid text is
  // decoded without moving.
  const auto grow = [&out](std::size_t size) {
    // The size asked for, not the operation's argument, which may be the grown capacity.
    out.resize_and_overwrite(size, [size](char*, std::size_t) { return size; });
  };
  out.clear();
  grow(written_length);
  std::size_t w = 0;
  const auto room = [&](std::size_t need) {
    if (out.size() - w < need) grow(std::max(out.size() * 2, w + need + 64));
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
    if (p + 4 <= n && LowEscape(s + p)) {
      // A run of \u00XX escapes, as control characters arrive, decoded in batches: each
      // escape gives at most 2 bytes, so room is checked once a batch.
      constexpr std::size_t kBatch = 64;
      // Eight at a time where a kernel takes them, a batch's worth of room checked at once.
      for (std::size_t read = 6 * kBatch; read == 6 * kBatch && n - p >= 96;) {
        read = DecodeLowEscapes(s + p, std::min(n - p, 6 * kBatch), room(kBatch));
        p += read;
        w += read / 6;
      }
      bool more = true;
      while (more) {
        char* const begin = room(2 * kBatch);
        char* o = begin;
        std::size_t i = 0;
        for (; i < kBatch && p + 4 <= n && LowEscape(s + p); ++i, p += 6) {
          const auto v = static_cast<unsigned>(HexValue(s[p + 4]) << 4 | HexValue(s[p + 5]));
          if (v < 0x80) {
            *o++ = static_cast<char>(v);
          } else {
            *o++ = static_cast<char>(0xC0 | v >> 6);
            *o++ = static_cast<char>(0x80 | (v & 0x3F));
          }
        }
        w += static_cast<std::size_t>(o - begin);
        more = i == kBatch;
      }
    } else if (c != '\\') {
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
  return out;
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

bool Decoder::Enter(Kind want, std::string_view field, std::string_view type) {
  const Kind kind = Peek();
  if (kind == want) {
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

bool Decoder::Object(std::string_view field, std::string_view type) { return Enter(Kind::kObject, field, type); }

bool Decoder::Array(std::string_view field, std::string_view type) { return Enter(Kind::kArray, field, type); }

bool Decoder::More(char close) noexcept {
  SkipSpace();
  if (text_[pos_] == ',') {
    ++pos_;
    SkipSpace();
  }
  if (text_[pos_] == close) {
    ++pos_;
    return false;
  }
  return true;
}

bool Decoder::NextItem() { return More(']'); }

bool Decoder::NextKey(std::string_view& key) {
  if (!More('}')) return false;
  key = ReadString(key_);
  SkipSpace();
  ++pos_;  // ':'
  return true;
}

template <class T>
void Decoder::Number(T& target, std::string_view field, std::string_view type) {
  const Kind kind = Peek();
  if (kind == Kind::kNull) return Skip();
  if (kind == Kind::kNumber) {
    const std::size_t start = pos_;
    Skip();
    const std::string_view number = text_.substr(start, pos_ - start);
    T value = 0;
    const auto [end, ec] = std::from_chars(number.data(), number.data() + number.size(), value);
    if (ec == std::errc() && end == number.data() + number.size()) {
      target = value;
      return;
    }
    if (!mismatch_)
      mismatch_ = Error{ErrorKind::kType, "cannot decode JSON number " + std::string(number) + " into field " +
                                              std::string(field) + " of type " + std::string(type)};
    return;
  }
  Mismatch(kind, field, type);
}

void Decoder::Int(std::int64_t& target, std::string_view field) { Number(target, field, "int64"); }

void Decoder::Double(double& target, std::string_view field) { Number(target, field, "float64"); }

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
  // Decoded into the target itself where it must be; a null leaves the view, and the target.
  std::string_view text(target);
  Text(text, target, field);
  if (text.data() != target.data()) target.assign(text);
}

void Decoder::Text(std::string_view& target, std::string& scratch, std::string_view field) {
  switch (const Kind kind = Peek()) {
    case Kind::kString:
      target = ReadString(scratch);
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

void Decoder::TextList(std::vector<std::string>& target, std::string_view field) {
  const Kind kind = Peek();
  if (kind != Kind::kArray) {
    if (kind == Kind::kNull) {
      Skip();
    } else {
      Mismatch(kind, field, "list of string");
    }
    return;
  }
  ++pos_;
  while (More(']')) Text(target.emplace_back(), field);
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
