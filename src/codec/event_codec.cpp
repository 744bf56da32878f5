/*
 * Decodes the first JSON value of a payload into one of three outcomes: an error, an empty
 * optional for null, or a filled Event.
 */
#include "codec/event_codec.hpp"

#include "codec/codec.hpp"
#include "json/json.hpp"

namespace codec {

std::expected<std::optional<Event>, lambda::Error> DecodePayload(std::string_view payload) {
  auto decoder = json::Open(payload, json::Extent::kFirstValue);
  if (!decoder) return std::unexpected(ToError(std::move(decoder.error())));
  json::Decoder& d = *decoder;
  if (d.Peek() == json::Kind::kNull) return std::optional<Event>();
  Event event;
  if (d.Object({}, "main.Event")) {
    // A repeated key writes its field again, so {"Echo":"a","echo":"b"} leaves b.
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
  // Tested once after the loop, which has no check of its own; a mismatch discards the fields
  // already set.
  if (d.mismatch()) return std::unexpected(ToError(*d.mismatch()));
  return std::optional<Event>(std::move(event));
}

}  // namespace codec
