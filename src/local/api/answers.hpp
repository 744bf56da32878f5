// What the API answers, and the error shapes of Lambda's answers as the AWS SDKs read them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "local/core/error.hpp"

namespace local::api {

using Headers = std::vector<std::pair<std::string, std::string>>;

// A body sent from an open regular file rather than from memory, a piece at a time as the
// caller takes it: the descriptor, closed with the last holder, and the bytes to send.
struct FileBody {
  FileBody(int descriptor, std::uint64_t bytes) noexcept : fd(descriptor), size(bytes) {}
  ~FileBody();
  FileBody(const FileBody&) = delete;
  FileBody& operator=(const FileBody&) = delete;
  const int fd;
  const std::uint64_t size;
};

struct Outcome {
  int status = 200;
  Headers headers;
  std::string body;
  // The bytes of it already sent to the caller while the invocation ran (see Send).
  std::size_t sent = 0;
  // No answer yet: the handler answers later, through its call's `respond`.
  bool pending = false;
  // Part of an answer streamed in the chunked coding: its head with the first bytes of its
  // body (already chunked), more of its body, or the rest with the last chunk. Sent
  // through the call's `send` (head and parts) and `respond` (the end), in order.
  enum class Piece : std::uint8_t { kWhole, kStreamHead, kStreamPart, kStreamEnd };
  Piece piece = Piece::kWhole;
  // Set, with an empty body, when the body is this file's (a whole answer only).
  std::shared_ptr<const FileBody> file = nullptr;
};

// What a handler that answers later returns.
[[nodiscard]] inline Outcome Pending() {
  Outcome out;
  out.pending = true;
  return out;
}

// A JSON answer with a request id of its own.
[[nodiscard]] Outcome Ok(std::string body, int status = 200);

// An error: a request id of its own, the type in x-amzn-ErrorType, the message (and a
// reason, where Lambda gives one) in the body.
[[nodiscard]] Outcome ServiceError(int status, std::string_view type, std::string_view message,
                                   std::string_view reason = {});

// 500 ServiceException for a change that cannot be kept, such as on a full disk: "The change
// was not made, as it cannot be kept: " and the system's reason, without the fault's path.
[[nodiscard]] Outcome NotKept(const core::Error& error);
// What a caller is told of a fault of the service's own: the system's reason, no path.
[[nodiscard]] std::string ReasonOf(const core::Error& error);

// 412 PreconditionFailedException: a RevisionId that is not the latest.
[[nodiscard]] Outcome StaleRevision();

// 400 InvalidParameterValueException.
[[nodiscard]] Outcome InvalidParameter(std::string_view message);
// "1 validation error detected: ..." as Lambda words a value out of its range.
[[nodiscard]] Outcome OutOfRange(std::string_view field, std::int64_t value, std::int64_t low, std::int64_t high);

// 429 TooManyRequestsException "Rate Exceeded.", with Lambda's `reason` for it.
[[nodiscard]] Outcome RateExceeded(std::string_view reason);

// What a request may carry, known from its head, so that a body over it is answered 413
// before it is read (and before a 100-continue asks for it): an Event invocation 1 MB,
// CreateFunction and UpdateFunctionCode a package, anything else a synchronous invocation's.
struct BodyRule {
  std::size_t limit;
  std::string_view operation;  // as Lambda's 413 names it
  bool event = false;
};
[[nodiscard]] BodyRule BodyRuleOf(std::string_view method, std::string_view target, bool event);

// A payload over its limit, with Lambda's code and messages; `size` when it is known.
[[nodiscard]] Outcome TooLarge(const BodyRule& rule, std::optional<std::uint64_t> size);

}  // namespace local::api
