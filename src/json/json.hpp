// JSON (RFC 8259) reading and writing for invocation payloads, metadata headers and the
// bodies sent back to the service.
//
// Reading is two passes over the caller's bytes: Scan checks that one whole value is
// well-formed and finds where it ends, without recursion and with a depth limit; a Decoder
// then walks the scanned value and applies it to records, noting the first value of the
// wrong kind while it goes on applying the rest.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace json {

inline constexpr std::size_t kMaxDepth = 10000;

enum class ErrorKind : std::uint8_t {
  kEof,            // nothing but whitespace: "EOF"
  kUnexpectedEof,  // the value stops before its end: "unexpected EOF"
  kSyntax,         // malformed, or nested deeper than kMaxDepth
  kType,           // well-formed, but a value of the wrong kind for its target
};

struct Error {
  ErrorKind kind;
  std::string message;

  friend bool operator==(const Error&, const Error&) = default;
};

// The error's type name as the service sees it: "errorString" for both end-of-input
// kinds, "SyntaxError", "UnmarshalTypeError".
[[nodiscard]] std::string_view TypeName(ErrorKind kind) noexcept;

enum class Extent {
  kFirstValue,     // whatever follows the first complete value is ignored
  kWholeDocument,  // only whitespace may follow it
};

// Checks the first value of `text` and returns the offset just past it.
[[nodiscard]] std::expected<std::size_t, Error> Scan(std::string_view text, Extent extent);

enum class Kind : std::uint8_t { kNull, kBool, kNumber, kString, kArray, kObject };

// A long string the scan found: [opening quote, end) and whether it needs no decoding.
struct StringNote {
  std::size_t start;
  std::size_t end;
  bool plain;
};

// Walks a value that Scan accepted (Open does both). Setters take the field's name for
// the mismatch message ("Event.Echo"); an empty name stands for the top-level value.
class Decoder {
 public:
  explicit Decoder(std::string_view scanned) noexcept : text_(scanned) {}
  Decoder(const Decoder&) = delete;
  Decoder(Decoder&&) = default;

  [[nodiscard]] Kind Peek() noexcept;
  void Skip() noexcept;

  // An object at the cursor is entered (true; read it with NextKey); null is consumed and
  // any other kind is noted as a mismatch against `type` and skipped (false).
  [[nodiscard]] bool Object(std::string_view field, std::string_view type);
  // Moves to the next member's value and gives its decoded key; false past the last one.
  [[nodiscard]] bool NextKey(std::string_view& key);
  // The same for an array: entered (true; read it with NextItem), null consumed, others a
  // mismatch skipped; NextItem moves to the next element, false past the last one.
  [[nodiscard]] bool Array(std::string_view field, std::string_view type);
  [[nodiscard]] bool NextItem();

  // A value of the expected kind sets the target, null leaves it, others are mismatches.
  void Bool(bool& target, std::string_view field);
  // An integer that fits; a fraction, an exponent or a number out of range is a mismatch.
  void Int(std::int64_t& target, std::string_view field);
  // A number that is a double (an exponent or a fraction allowed); one out of its range is
  // a mismatch.
  void Double(double& target, std::string_view field);
  void Text(std::string& target, std::string_view field);
  // The same as a view: into the scanned text where the string needs no decoding, into
  // `scratch` (overwritten) where it does.
  void Text(std::string_view& target, std::string& scratch, std::string_view field);
  // An object of text values; a null member value stores the empty text.
  void TextMap(std::map<std::string, std::string>& target, std::string_view field);
  // An array of text values, appended to `target`; a null item appends the empty text.
  void TextList(std::vector<std::string>& target, std::string_view field);

  // The first mismatch in document order, if any.
  [[nodiscard]] const std::optional<Error>& mismatch() const noexcept { return mismatch_; }

 private:
  void SkipSpace() noexcept;
  // Past the separator to the next member or element: false, past `close`, after the last.
  bool More(char close) noexcept;
  // A value of kind `want` entered; null consumed; another kind a mismatch, skipped.
  bool Enter(Kind want, std::string_view field, std::string_view type);
  // The string at the cursor: a view of the text when it needs no decoding, else decoded
  // into `scratch` and a view of that.
  std::string_view ReadString(std::string& scratch);
  void Mismatch(Kind found, std::string_view field, std::string_view type);
  // A number read with std::from_chars into T; one that does not fit is a mismatch.
  template <class T>
  void Number(T& target, std::string_view field, std::string_view type);

  friend std::expected<Decoder, Error> Open(std::string_view text, Extent extent);

  std::string_view text_;
  std::size_t pos_ = 0;
  std::string key_;
  std::optional<Error> mismatch_;
  // Long strings in document order: plain ones are taken as they stand without being looked
  // at again, the others are decoded into room for their whole length at once.
  std::vector<StringNote> notes_;
  std::size_t next_note_ = 0;
};

[[nodiscard]] std::expected<Decoder, Error> Open(std::string_view text, Extent extent);

// Whether a member key names a field: equal, or equal once both are folded character by
// character with unicode::FoldMin (so "shouldfail" and "ShouldFail" match).
[[nodiscard]] bool KeyMatches(std::string_view key, std::string_view name) noexcept;

enum class Html : bool { kRaw, kEscaped };

// Appends `text` as a JSON string. Never fails: a byte that does not begin a valid UTF-8
// sequence is written as \ufffd. U+2028 and U+2029 are always escaped; <, > and & only
// with Html::kEscaped.
void AppendString(std::string& out, std::string_view text, Html html);

// The exact length of `text` written as a JSON string.
[[nodiscard]] std::size_t StringLength(std::string_view text, Html html) noexcept;

// Writes the StringLength bytes to `out`, which must have kWriteSlack more bytes of room
// (whole table entries and 16-byte runs are stored, the pointer advanced by their length). Returns the end.
inline constexpr std::size_t kWriteSlack = 16;
char* WriteString(char* out, std::string_view text, Html html);

// A text of known `length`, written in place by `write(char*)`, which gets kWriteSlack
// bytes of room past the end.
template <class Write>
[[nodiscard]] std::string WriteExact(std::size_t length, Write&& write) {
  std::string out;
  out.resize_and_overwrite(length + kWriteSlack, [&](char* buf, std::size_t) {
    write(buf);
    return length;
  });
  return out;
}

// A document built in order: members and elements are separated as they come, keys and
// strings escaped (Html::kRaw). Nothing checks that keys and values alternate; the caller
// writes them as the document's shape has them.
//   json::Writer w;
//   w.BeginObject().Key("Type").String("User").Key("Count").Int(2).EndObject();
class Writer {
 public:
  Writer& BeginObject() { return Open('{'); }
  Writer& EndObject() { return Close('}'); }
  Writer& BeginArray() { return Open('['); }
  Writer& EndArray() { return Close(']'); }
  Writer& Key(std::string_view key);
  Writer& String(std::string_view text);
  Writer& Int(std::int64_t value);
  // Fixed-point with `decimals` digits after the point, as Lambda writes some times.
  Writer& Fixed(double value, int decimals);
  Writer& Bool(bool value);
  // JSON text that is known to be whole and valid, such as another writer's.
  Writer& Raw(std::string_view json);

  [[nodiscard]] const std::string& text() const noexcept { return out_; }
  [[nodiscard]] std::string Take() { return std::move(out_); }

 private:
  Writer& Open(char c);
  Writer& Close(char c);
  void Separate();

  std::string out_;
  bool first_ = true;       // nothing yet in the object or array just opened
  bool after_key_ = false;  // a key was written: its value follows without a comma
};

}  // namespace json
