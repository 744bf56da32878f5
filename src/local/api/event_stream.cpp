/*
 * Frames the messages of a streamed answer as byte strings. The two event builders choose headers
 * and payload and pass them to EventMessage, which encodes the headers first because the prelude
 * needs their length. Prelude, headers and payload then go into one string, and each checksum is
 * taken over what that string holds so far.
 */
#include "local/api/event_stream.hpp"

#include <zlib.h>

#include <cstdint>

#include "json/json.hpp"

namespace local::api {
namespace {

// Writes the highest of the `bytes` low bytes first: 300 in two bytes is 0x01, 0x2C.
void PutBigEndian(std::string& out, std::uint32_t v, int bytes) {
  for (int shift = 8 * (bytes - 1); shift >= 0; shift -= 8) out.push_back(static_cast<char>((v >> shift) & 0xFF));
}

std::uint32_t Crc32(std::string_view bytes) {
  return static_cast<std::uint32_t>(
      crc32(0L, reinterpret_cast<const Bytef*>(bytes.data()), static_cast<uInt>(bytes.size())));
}

}  // namespace

std::string EventMessage(const std::vector<std::pair<std::string_view, std::string_view>>& headers,
                         std::string_view payload) {
  std::string encoded;
  for (const auto& [name, value] : headers) {
    encoded.push_back(static_cast<char>(name.size()));
    encoded.append(name);
    encoded.push_back(7);  // a string
    PutBigEndian(encoded, static_cast<std::uint32_t>(value.size()), 2);
    encoded.append(value);
  }
  // The total counts itself: 12 for the prelude with its checksum, 4 for the last checksum. No
  // headers and a 5-byte payload make 21.
  const auto total = static_cast<std::uint32_t>(12 + encoded.size() + payload.size() + 4);
  std::string out;
  out.reserve(total);
  PutBigEndian(out, total, 4);
  PutBigEndian(out, static_cast<std::uint32_t>(encoded.size()), 4);
  // The checksum is computed before it is appended, so it covers just the two lengths.
  PutBigEndian(out, Crc32(out), 4);
  out.append(encoded).append(payload);
  PutBigEndian(out, Crc32(out), 4);
  return out;
}

std::string PayloadChunkEvent(std::string_view bytes) {
  return EventMessage(
      {{":event-type", "PayloadChunk"}, {":content-type", "application/octet-stream"}, {":message-type", "event"}},
      bytes);
}

std::string InvokeCompleteEvent(std::string_view error_code, std::string_view error_details,
                                std::string_view log_result) {
  json::Writer w;
  w.BeginObject();
  if (!error_code.empty()) w.Key("ErrorCode").String(error_code).Key("ErrorDetails").String(error_details);
  if (!log_result.empty()) w.Key("LogResult").String(log_result);
  w.EndObject();
  return EventMessage(
      {{":event-type", "InvokeComplete"}, {":content-type", "application/json"}, {":message-type", "event"}}, w.text());
}

}  // namespace local::api
