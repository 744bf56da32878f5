// The runtime: serves a function's invocations through the Lambda Runtime API, one after
// another, for the life of the process.
#pragma once

#include <string>
#include <string_view>

#include "echo_lambda/lambda/function.hpp"

namespace runtime {

inline constexpr std::string_view kUserAgent = "echo-lambda-runtime/1.0";

// A fault of the serving itself, which ends it: the line it is logged with.
struct ServingFault {
  std::string message;
};

// Reads AWS_LAMBDA_RUNTIME_API and serves until a serving fault, which is logged and ends
// the process with exit status 1. Never returns.
[[noreturn]] void Start(const lambda::Handler& handler);

// The invocation loop against the Runtime API at `authority` (host:port). Returns only on a
// serving fault.
[[nodiscard]] ServingFault Serve(const lambda::Handler& handler, std::string_view authority);

// The same for a handler whose responses are streamed (Lambda-Runtime-Function-Response-Mode:
// streaming): sent in the chunked coding as it flushes, a failure after the first bytes in
// the trailers Lambda-Runtime-Function-Error-Type and Lambda-Runtime-Function-Error-Body.
[[noreturn]] void StartStreaming(const lambda::StreamingHandler& handler);
[[nodiscard]] ServingFault ServeStreaming(const lambda::StreamingHandler& handler, std::string_view authority);

// One line on standard error: local date and time, a blank, the message, and a newline
// unless the message ends with one.
void Log(std::string_view message);

// `id` as one URL path segment: letters, digits and -._~ as they are, every other byte
// percent-encoded (RFC 3986 section 2).
[[nodiscard]] std::string EscapePathSegment(std::string_view id);

}  // namespace runtime
