#include "handler/handler.hpp"

#include <string_view>

#include "unicode/unicode.hpp"

namespace {

constexpr char kHex[] = "0123456789abcdef";

void AppendHex(std::string& out, char prefix, char32_t value, int digits) {
  out.push_back('\\');
  out.push_back(prefix);
  for (int shift = 4 * (digits - 1); shift >= 0; shift -= 4) out.push_back(kHex[(value >> shift) & 15]);
}

// Visits the quoted form of `text` piece by piece, without the surrounding quotes.
template <class Sink>
void ForEachQuotedPiece(std::string_view text, Sink&& sink) {
  std::size_t i = 0;
  std::string scratch;
  while (i < text.size()) {
    // Printable ASCII other than the quote and the backslash goes through as a run.
    std::size_t run = 0;
    while (i + run < text.size()) {
      const char c = text[i + run];
      if (c < 0x20 || c > 0x7E || c == '"' || c == '\\') break;
      ++run;
    }
    if (run != 0) {
      sink(text.substr(i, run));
      i += run;
      continue;
    }
    const unicode::Decoded d = unicode::DecodeUtf8(text.substr(i));
    const char32_t cp = d.code_point;
    scratch.clear();
    if (!d.valid) {
      // Not UTF-8: the byte itself, in hexadecimal.
      AppendHex(scratch, 'x', static_cast<unsigned char>(text[i]), 2);
    } else if (cp == '"' || cp == '\\') {
      scratch = {'\\', static_cast<char>(cp)};
    } else if (cp >= 0x07 && cp <= 0x0D) {
      scratch = {'\\', "abtnvfr"[cp - 0x07]};
    } else if (cp < 0x20 || cp == 0x7F) {
      AppendHex(scratch, 'x', cp, 2);
    } else if (unicode::IsPrintable(cp)) {
      scratch = text.substr(i, d.size);
    } else if (cp <= 0xFFFF) {
      AppendHex(scratch, 'u', cp, 4);
    } else {
      AppendHex(scratch, 'U', cp, 8);
    }
    sink(std::string_view(scratch));
    i += d.size;
  }
}

// `prefix`, then the rendered event.
std::string Render(std::string_view prefix, const Event& event) {
  constexpr std::string_view kHead = "&main.Event{ShouldFail:";
  constexpr std::string_view kEcho = ", Echo:\"";
  const std::string_view flag = event.ShouldFail ? "true" : "false";
  // Sized exactly first: a long Echo of control characters quadruples, and a growing
  // buffer would hold two copies at once.
  std::size_t size = prefix.size() + kHead.size() + flag.size() + kEcho.size() + 2;
  ForEachQuotedPiece(event.Echo, [&size](std::string_view piece) { size += piece.size(); });
  std::string out;
  out.reserve(size);
  out += prefix;
  out += kHead;
  out += flag;
  out += kEcho;
  ForEachQuotedPiece(event.Echo, [&out](std::string_view piece) { out += piece; });
  out += "\"}";
  return out;
}

}  // namespace

std::string RenderEvent(const Event& event) { return Render({}, event); }

std::expected<std::string, lambda::Error> HandleRequest(const lambda::InvocationContext&,
                                                        const Event* event) {
  if (event == nullptr) {
    return std::unexpected(lambda::Error{"received nil event", std::string(lambda::kErrorString)});
  }
  if (event->ShouldFail) {
    return std::unexpected(
        lambda::Error{Render("Failed to handle ", *event), std::string(lambda::kErrorString)});
  }
  return event->Echo;
}
