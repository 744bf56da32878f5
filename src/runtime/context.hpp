// An invocation's context, from the next-invocation reply's headers.
#pragma once

#include <expected>

#include "echo_lambda/http/client.hpp"
#include "echo_lambda/lambda/function.hpp"

namespace runtime {

// The deadline, request id, function ARN, client context, Cognito identity and trace id.
// A header that cannot be decoded is the invocation's fault, with its report's message.
[[nodiscard]] std::expected<lambda::InvocationContext, lambda::Error> DecodeContext(const http::Reply& invocation);

}  // namespace runtime
