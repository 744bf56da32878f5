// The Lambda Runtime API, version 2018-06-01, as both its client (the runtime) and its
// server (the local service) speak it: paths, header names and limits.
#pragma once

#include <cstddef>
#include <string_view>

namespace runtime {

inline constexpr std::string_view kRuntimePath = "/2018-06-01/runtime/";
inline constexpr std::string_view kInvocationPath = "/2018-06-01/runtime/invocation/";
inline constexpr std::string_view kNextPath = "/2018-06-01/runtime/invocation/next";
inline constexpr std::string_view kInitErrorPath = "/2018-06-01/runtime/init/error";
inline constexpr std::string_view kResponseSuffix = "/response";
inline constexpr std::string_view kErrorSuffix = "/error";

// The next-invocation reply's headers.
inline constexpr std::string_view kRequestIdHeader = "Lambda-Runtime-Aws-Request-Id";
inline constexpr std::string_view kDeadlineHeader = "Lambda-Runtime-Deadline-Ms";
inline constexpr std::string_view kFunctionArnHeader = "Lambda-Runtime-Invoked-Function-Arn";
inline constexpr std::string_view kClientContextHeader = "Lambda-Runtime-Client-Context";
inline constexpr std::string_view kCognitoIdentityHeader = "Lambda-Runtime-Cognito-Identity";
inline constexpr std::string_view kTraceIdHeader = "Lambda-Runtime-Trace-Id";

// Sent with an invocation error or an init error.
inline constexpr std::string_view kXrayCauseHeader = "Lambda-Runtime-Function-Xray-Error-Cause";
inline constexpr std::string_view kErrorTypeHeader = "Lambda-Runtime-Function-Error-Type";
inline constexpr std::string_view kErrorTrailers =
    "Lambda-Runtime-Function-Error-Body, Lambda-Runtime-Function-Error-Type";
// A streamed response: its mode header, and the trailer that carries an error's document
// (Base64) when the stream fails after it began; the type goes in kErrorTypeHeader's name.
inline constexpr std::string_view kResponseModeHeader = "Lambda-Runtime-Function-Response-Mode";
inline constexpr std::string_view kErrorBodyTrailer = "Lambda-Runtime-Function-Error-Body";

inline constexpr std::string_view kContentType = "application/json";

// An X-Ray cause this long or longer is not sent.
inline constexpr std::size_t kMaxXrayCause = 1048576;
// A function's response body, as the Runtime API accepts it.
inline constexpr std::size_t kMaxResponse = 6291556;
// A head either side may send: the cause header, the other fields and the request line.
// The client reads next-invocation heads of up to this size, so whatever the service
// forwards in them (client context, trace id) must stay within it.
inline constexpr std::size_t kMaxHead = kMaxXrayCause + 64 * 1024;

}  // namespace runtime
