/*
 * Builds the answers the API gives and picks the body limit for a request. The named errors go
 * through ServiceError, which writes the JSON body and the headers, so the shape of an error is
 * set in one place. Ok and ServiceError each draw a new request id. BodyRuleOf needs only the
 * request's head, and its rule is what TooLarge words its refusal from.
 */
#include "local/api/answers.hpp"

#include <unistd.h>

#include <cstring>

#include "json/json.hpp"
#include "local/core/identity.hpp"
#include "local/core/limits.hpp"

namespace local::api {

// Copying is deleted, so one object owns the descriptor and it is closed once.
FileBody::~FileBody() { close(fd); }

// `body` must already be JSON text, as it is sent unchanged under that Content-Type.
Outcome Ok(std::string body, int status) {
  return {
      status, {{"x-amzn-RequestId", core::NewRequestId()}, {"Content-Type", "application/json"}}, std::move(body), 0};
}

Outcome ServiceError(int status, std::string_view type, std::string_view message, std::string_view reason) {
  json::Writer w;
  w.BeginObject();
  // Left out altogether when empty, rather than written as an empty string.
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
  // Code 0 means there is no system error to name, so a fixed text stands in.
  return error.code != 0 ? std::strerror(error.code) : "the service cannot write its data folder";
}

Outcome NotKept(const core::Error& error) {
  return ServiceError(500, "ServiceException", "The change was not made, as it cannot be kept: " + ReasonOf(error) + ".");
}

Outcome InvalidParameter(std::string_view message) {
  return ServiceError(400, "InvalidParameterValueException", message);
}

Outcome OutOfRange(std::string_view field, std::int64_t value, std::int64_t low, std::int64_t high) {
  // Expects a value already known to be out of range. 5000 against 1 to 1000 is told "less than or
  // equal to 1000"; anything not above `high` is told the lower bound.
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

BodyRule BodyRuleOf(std::string_view method, std::string_view target, bool event) {
  // Without a '?', find gives npos and substr keeps the whole target.
  const std::string_view path = target.substr(0, target.find('?'));
  constexpr std::string_view kFunctions = "/2015-03-31/functions";
  // Compared whole, not by prefix, so that a POST to a path below it, such as an invocation, does
  // not get the package limit.
  if (method == "POST" && (path == kFunctions || path == "/2015-03-31/functions/")) {
    return {core::kCreateRequestMax, "CreateFunction"};
  }
  if (method == "PUT" && path.starts_with(kFunctions) && path.ends_with("/code")) {
    return {core::kCreateRequestMax, "UpdateFunctionCode"};
  }
  // Tested after the two package uploads, which keep their own limit whatever `event` says.
  if (event) return {core::kEventPayloadLimit, "InvokeAsync", true};
  return {core::kSyncPayloadLimit, "InvokeFunction"};
}

Outcome TooLarge(const BodyRule& rule, std::optional<std::uint64_t> size) {
  // This wording quotes the payload's size, so an event whose size is unknown gets the general
  // message below.
  if (rule.event && size) {
    return ServiceError(413, "RequestEntityTooLargeException",
                        std::to_string(*size) + " byte payload is too large for the Event invocation type (limit " +
                            std::to_string(rule.limit) + " bytes)");
  }
  return ServiceError(413, "RequestEntityTooLargeException",
                      "Request must be smaller than " + std::to_string(rule.limit) + " bytes for the " +
                          std::string(rule.operation) + " operation");
}

}  // namespace local::api
