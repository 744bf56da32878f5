#include "local/api/answers.hpp"

#include <unistd.h>

#include <cstring>

#include "json/json.hpp"
#include "local/core/identity.hpp"
#include "local/core/limits.hpp"

namespace local::api {

FileBody::~FileBody() { close(fd); }

Outcome Ok(std::string body, int status) {
  return {
      status, {{"x-amzn-RequestId", core::NewRequestId()}, {"Content-Type", "application/json"}}, std::move(body), 0};
}

Outcome ServiceError(int status, std::string_view type, std::string_view message, std::string_view reason) {
  json::Writer w;
  w.BeginObject();
  if (!reason.empty()) w.Key("Reason").String(reason);
  // Lambda tells the caller's faults from its own.
  w.Key("Type").String(status >= 500 ? "Service" : "User").Key("message").String(message);
  w.EndObject();
  return {status,
          {{"x-amzn-RequestId", core::NewRequestId()},
           {"x-amzn-ErrorType", std::string(type)},
           {"Content-Type", "application/json"}},
          w.Take(),
          0};
}

std::string ReasonOf(const core::Error& error) {
  return error.code != 0 ? std::strerror(error.code) : "the service cannot write its data folder";
}

Outcome NotKept(const core::Error& error) {
  return ServiceError(500, "ServiceException", "The change was not made, as it cannot be kept: " + ReasonOf(error) + ".");
}

Outcome InvalidParameter(std::string_view message) {
  return ServiceError(400, "InvalidParameterValueException", message);
}

Outcome OutOfRange(std::string_view field, std::int64_t value, std::int64_t low, std::int64_t high) {
  const bool above = value > high;
  return InvalidParameter(
      "1 validation error detected: Value '" + std::to_string(value) + "' at '" + std::string(field) +
      "' failed to satisfy constraint: Member must have value " +
      (above ? "less than or equal to " + std::to_string(high) : "greater than or equal to " + std::to_string(low)));
}

Outcome StaleRevision() {
  return ServiceError(412, "PreconditionFailedException",
                      "The Revision Id provided does not match the latest Revision Id. Call the GetFunction/GetAlias "
                      "API to retrieve the latest Revision Id");
}

Outcome RateExceeded(std::string_view reason) {
  return ServiceError(429, "TooManyRequestsException", "Rate Exceeded.", reason);
}

Outcome TooLarge(bool event, std::optional<std::uint64_t> size) {
  if (event && size) {
    return ServiceError(413, "RequestEntityTooLargeException",
                        std::to_string(*size) + " byte payload is too large for the Event invocation type (limit " +
                            std::to_string(core::kEventPayloadLimit) + " bytes)");
  }
  const std::size_t limit = event ? core::kEventPayloadLimit : core::kSyncPayloadLimit;
  return ServiceError(413, "RequestEntityTooLargeException",
                      "Request must be smaller than " + std::to_string(limit) + " bytes for the " +
                          (event ? "InvokeAsync" : "InvokeFunction") + " operation");
}

}  // namespace local::api
