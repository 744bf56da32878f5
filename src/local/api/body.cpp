/*
 * Builds the error answers for a request body that cannot be used, filling in the caller's place
 * and reason.
 */
#include "local/api/body.hpp"

namespace local::api::body {

Outcome Malformed(const json::Error& error) {
  return ServiceError(400, "InvalidRequestContentException", error.message);
}

Outcome NotHere(std::string_view place, std::string_view why) {
  return InvalidParameter("local-lambda does not support " + std::string(place) + ": " + std::string(why));
}

Outcome Refusal(const Others& others, std::string_view place) {
  if (others.kind == Others::Kind::kNotHere) return NotHere(place, others.text);
  std::string message(others.text);
  // Only the first "{}" is replaced; a text without one goes out unchanged.
  if (const auto at = message.find("{}"); at != std::string::npos) message.replace(at, 2, place);
  return InvalidParameter(message);
}

}  // namespace local::api::body
