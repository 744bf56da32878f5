// What a front answers itself, when no function's answer can be given: no route, a
// function that failed, timed out or answered what cannot be mapped, a request over a
// limit, a caller refused. Each front words them as its AWS counterpart does.
#pragma once

#include "local/gateway/proxy_answer.hpp"

namespace local::gateway {

enum class FrontKind : unsigned char { kRest, kHttp, kUrl };

enum class Fault : unsigned char {
  kNoRoute,
  kMalformedAnswer,
  kFunctionError,
  kTimeout,
  kThrottled,
  kTooLarge,
  kHeadTooLarge,  // the request line and the fields' values past what the front takes
  kBadRequest,
  kRequestTimeout,
  kUnauthorized,  // an authorizer found no identity, or said no
  kForbidden,     // a policy's explicit deny; a function URL's signature or credentials
  kNotAllowed,    // a policy that allows other resources only
  kAuthorizerFailure,
  kStopping,
};

[[nodiscard]] Response FaultResponse(FrontKind front, Fault fault);

}  // namespace local::gateway
