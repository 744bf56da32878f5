// Scan: checks one whole value without recursion, finding where it ends.
#include <string>

#include "json/internal.hpp"
#include "json/json.hpp"
#include "unicode/unicode.hpp"

namespace json {
namespace {

using namespace internal;

// Printable ASCII stands as itself and other bytes become a two-digit hexadecimal escape, so byte
// 0x01 gives '\x01'. The casts to unsigned keep bytes from 0x80 out of the printable range and the
// table indexes within 0 to 15.
std::string QuoteChar(char c) {
  const auto b = static_cast<unsigned char>(c);
  switch (c) {
    case '\'':
      return "'\\''";
    case '\b':
      return "'\\b'";
    case '\f':
      return "'\\f'";
    case '\n':
      return "'\\n'";
    case '\r':
      return "'\\r'";
    case '\t':
      return "'\\t'";
    default:
      break;
  }
  if (b >= 0x20 && b < 0x7F) return std::string{'\'', c, '\''};
  return std::string{'\'', '\\', 'x', unicode::kHexLower[b >> 4], unicode::kHexLower[b & 15], '\''};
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

// Strings this long or longer are noted for the decoder, the first kNotesMax of them.
constexpr std::size_t kLongString = 4096;
// Strings past the cap pass the scan without a note, so a missing note does not mean that a string
// is short.
constexpr std::size_t kNotesMax = 8;

// Positions travel as arguments and return values. A step that fails stores its error in error_
// and returns kFailed, which a caller must test before it indexes s_ with the result.
class Scanner {
 public:
  explicit Scanner(std::string_view text, std::vector<StringNote>* notes = nullptr)
      : s_(text.data()), n_(text.size()), notes_(notes) {}

  // want_value tells the two states apart: a value must begin at p, or one has just ended and a
  // comma, a closer or the end of the document follows. For [1,{}] the 1 ends at 2, the comma
  // moves p to 3, the empty object is pushed and popped at once, the bracket empties `open`, and 6
  // is returned.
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
          // Tested before the push, so kMaxDepth nested containers pass and one more fails.
          if (open.size() == kMaxDepth) return Fail(SyntaxError(c, "exceeded max depth"));
          open.push_back(c);
          p = SkipSpace(p + 1);
          if (p == n_) return Fail(UnexpectedEof());
          // An empty container is closed only here. After a comma a key or value is required,
          // which is how [1,] and {"a":1,} are rejected.
          if (s_[p] == (c == '{' ? '}' : ']')) {
            open.pop_back();
            ++p;
            want_value = false;
          } else if (c == '{') {
            // want_value stays true, since Key stops where the member's value should begin.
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
        // kFailed is the largest size_t, so this test has to come before p is used as an index on
        // the next turn.
        if (p == kFailed) return std::unexpected(std::move(error_));
        continue;
      }
      // Leaves before any space is skipped, so the returned offset excludes trailing whitespace.
      if (open.empty()) break;
      p = SkipSpace(p);
      if (p == n_) return Fail(UnexpectedEof());
      const char c = s_[p];
      const bool in_object = open.back() == '{';
      if (c == ',') {
        p = SkipSpace(p + 1);
        if (in_object) {
          // Key reads its first byte unchecked. In an array the same end of input is caught at the
          // top of the loop.
          if (p == n_) return Fail(UnexpectedEof());
          p = Key(p);
          if (p == kFailed) return std::unexpected(std::move(error_));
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
    // The caller guarantees p < n_. The offset returned at the end may equal n_, which Run checks
    // before reading the value.
    if (s_[p] != '"') return Failed(SyntaxError(s_[p], "looking for beginning of object key string"));
    p = String(p);
    if (p == kFailed) return kFailed;
    p = SkipSpace(p);
    if (p == n_) return Failed(UnexpectedEof());
    if (s_[p] != ':') return Failed(SyntaxError(s_[p], "after object key"));
    return SkipSpace(p + 1);
  }

  std::size_t String(std::size_t p) {
    // Start is the opening quote, so the length compared with kLongString counts both quotes.
    const std::size_t start = p++;
    // Plain while nothing needs decoding: no escape, nothing outside ASCII.
    bool plain = true;
    for (;;) {
      // Once the string is no longer plain, runs pass over bytes from 0x80 too. The code below
      // relies on a run ending only at a quote, a backslash, a stop class or the end of input.
      if (p < n_ && (kClass[static_cast<unsigned char>(s_[p])] & (kQuoteOrBackslash | kControl | kHigh)) == 0) {
        p += plain ? PlainRun<kControl | kHigh>(s_ + p, n_ - p) : PlainRun<kControl>(s_ + p, n_ - p);
      }
      if (p == n_) return Failed(UnexpectedEof());
      const char c = s_[p++];
      if (c == '"') {
        if (notes_ != nullptr && p - start >= kLongString && notes_->size() < kNotesMax) {
          notes_->push_back({start, p, plain});
        }
        return p;
      }
      // Bytes from 0x80 are accepted without checking that they form valid UTF-8.
      if (static_cast<unsigned char>(c) >= 0x80) {
        plain = false;
        continue;
      }
      // Only a control character can get here without being a backslash, and JSON forbids it
      // unescaped.
      if (c != '\\') return Failed(SyntaxError(c, "in string literal"));
      plain = false;
      // Runs of \u00XX escapes, as control characters arrive: eight at a time where a
      // kernel takes them, then in one tight loop.
      if (p + 96 <= n_) p += SkipLowEscapes(s_ + p - 1, n_ - p + 1);
      while (p + 6 <= n_ && LowEscape(s_ + p - 1) && (HexValue(s_[p + 3]) | HexValue(s_[p + 4])) >= 0 &&
             s_[p + 5] == '\\') {
        p += 6;
      }
      if (p == n_) return Failed(UnexpectedEof());
      const char e = s_[p++];
      if (e == 'u') {
        if (p + 4 <= n_ && (HexValue(s_[p]) | HexValue(s_[p + 1]) | HexValue(s_[p + 2]) | HexValue(s_[p + 3])) >= 0) {
          p += 4;
          continue;
        }
        // Reached only when a digit is bad or missing, so this loop always returns, with the error
        // for the first such place.
        for (const std::size_t stop = p + 4; p < stop; ++p) {
          if (p == n_) return Failed(UnexpectedEof());
          if (HexValue(s_[p]) < 0) return Failed(SyntaxError(s_[p], "in \\u hexadecimal character escape"));
        }
      } else if (e != '"' && e != '\\' && e != '/' && e != 'b' && e != 'f' && e != 'n' && e != 'r' && e != 't') {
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
    // A leading zero ends the integer part: 012 stops after the 0, and inside an array Run then
    // rejects the 1.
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

  // Run has already matched the first letter, so comparison starts at 1. Input trux reports 'x'
  // and expects 'e'. What follows the word is left to Run.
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
  std::vector<StringNote>* notes_;
  // Set by Failed and moved out by Run.
  Error error_;
};

}  // namespace

std::string_view TypeName(ErrorKind kind) noexcept {
  switch (kind) {
    case ErrorKind::kSyntax:
      return "SyntaxError";
    case ErrorKind::kType:
      return "UnmarshalTypeError";
    case ErrorKind::kEof:
    case ErrorKind::kUnexpectedEof:
      break;
  }
  return "errorString";
}

std::expected<std::size_t, Error> Scan(std::string_view text, Extent extent) { return Scanner(text).Run(extent); }

namespace internal {

// The cap counts entries already in `notes`, and a scan that fails later leaves behind those it
// has added.
std::expected<std::size_t, Error> ScanNotingLongStrings(std::string_view text, Extent extent,
                                                        std::vector<StringNote>& notes) {
  return Scanner(text, &notes).Run(extent);
}

}  // namespace internal
}  // namespace json
