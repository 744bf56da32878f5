#include "function/payload.hpp"

#include <cstdint>
#include <cstring>

#include "json/json.hpp"

namespace function {
namespace {

using json::Html;

// A reader error as the invocation's error, with its type name.
lambda::Error ToError(json::Error error) {
  return lambda::Error{std::move(error.message), std::string(json::TypeName(error.kind))};
}

}  // namespace

std::expected<std::optional<Event>, lambda::Error> DecodePayload(std::string_view payload, std::string& scratch) {
  auto decoder = json::Open(payload, json::Extent::kFirstValue);
  if (!decoder) return std::unexpected(ToError(std::move(decoder.error())));
  json::Decoder& d = *decoder;
  if (d.Peek() == json::Kind::kNull) return std::optional<Event>();
  Event event;
  if (d.Object({}, "main.Event")) {
    for (std::string_view key; d.NextKey(key);) {
      if (json::KeyMatches(key, "ShouldFail")) {
        d.Bool(event.ShouldFail, "Event.ShouldFail");
      } else if (json::KeyMatches(key, "Echo")) {
        std::string_view echo = event.Echo;
        d.Text(echo, scratch, "Event.Echo");
        event.Echo = echo;
      } else {
        d.Skip();
      }
    }
  }
  if (d.mismatch()) return std::unexpected(ToError(*d.mismatch()));
  return std::optional<Event>(event);
}

lambda::Body EncodeResult(std::string_view text, std::string&& buffer) {
  const std::size_t length = json::StringLength(text, Html::kRaw);
  // No byte grew, so none changed: the text goes out as it is, from where it lies when its
  // quotes are already around it, copied otherwise.
  if (length == text.size() + 2) {
    // Its offset in `buffer`, wrapping to a huge value when it begins before it.
    const std::size_t at =
        reinterpret_cast<std::uintptr_t>(text.data()) - reinterpret_cast<std::uintptr_t>(buffer.data());
    const bool inside = at >= 1 && at < buffer.size() && text.size() < buffer.size() - at;
    if (inside && buffer[at - 1] == '"' && buffer[at + text.size()] == '"') {
      return lambda::Body(std::move(buffer), at - 1, length);
    }
    return json::WriteExact(length, [&](char* w) {
      *w = '"';
      if (!text.empty()) std::memcpy(w + 1, text.data(), text.size());
      w[length - 1] = '"';
    });
  }
  return json::WriteExact(length, [&](char* w) { json::WriteString(w, text, Html::kRaw); });
}

}  // namespace function
