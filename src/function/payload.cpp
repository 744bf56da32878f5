#include "function/payload.hpp"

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

std::expected<std::optional<Event>, lambda::Error> DecodePayload(std::string_view payload) {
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
        d.Text(event.Echo, "Event.Echo");
      } else {
        d.Skip();
      }
    }
  }
  if (d.mismatch()) return std::unexpected(ToError(*d.mismatch()));
  return std::optional<Event>(std::move(event));
}

std::string EncodeResult(std::string_view text) {
  const std::size_t length = json::StringLength(text, Html::kRaw);
  // No byte grew, so none changed: the text goes out as it is, copied rather than walked again.
  if (length == text.size() + 2) {
    return json::WriteExact(length, [&](char* w) {
      *w = '"';
      std::memcpy(w + 1, text.data(), text.size());
      w[length - 1] = '"';
    });
  }
  return json::WriteExact(length, [&](char* w) { json::WriteString(w, text, Html::kRaw); });
}

}  // namespace function
