/*
 * Looks up the fixed answer a front gives for a fault. kFaults holds a row per fault with three
 * ready answers side by side, one for each kind of front; FaultResponse finds the row, picks the
 * column and copies its texts into a Response the caller owns. The table is constant and no state
 * is kept between calls. A new Fault needs a row here, or it gets the general 500 at the end.
 */
#include "local/gateway/faults.hpp"

#include <iterator>

namespace local::gateway {
namespace {

// One front's answer to one fault. The pointers refer to string literals, which live as long as
// the program, so the table can be constexpr and nothing has to be freed.
struct Answer {
  int status;
  const char* body;
  // Null leaves the header out.
  const char* error_type;  // x-amzn-ErrorType, where the front sends one
};

struct Row {
  Fault fault;
  // The entries of kFaults are positional, so these three must stay in the table's order. Status
  // can differ between them as well as wording: kTimeout is 504 for rest, 503 for http and 502 for
  // url.
  Answer rest, http, url;
};

// The bodies are byte for byte what each front sends, spaces included.
constexpr Row kFaults[] = {
    {Fault::kNoRoute,
     {403, R"({"message":"Missing Authentication Token"})", "MissingAuthenticationTokenException"},
     {404, R"({"message":"Not Found"})", nullptr},
     {404, R"({"message":"Not Found"})", nullptr}},
    {Fault::kMalformedAnswer,
     {502, R"({"message": "Internal server error"})", "InternalServerErrorException"},
     {500, R"({"message":"Internal Server Error"})", nullptr},
     {502, R"({"Message":null})", nullptr}},
    {Fault::kFunctionError,
     {502, R"({"message": "Internal server error"})", "InternalServerErrorException"},
     {500, R"({"message":"Internal Server Error"})", nullptr},
     {502, R"({"Message":null})", nullptr}},
    {Fault::kTimeout,
     {504, R"({"message": "Endpoint request timed out"})", nullptr},
     {503, R"({"message":"Service Unavailable"})", nullptr},
     {502, R"({"Message":null})", nullptr}},
    {Fault::kThrottled,
     {429, R"({"message":"Too Many Requests"})", "TooManyRequestsException"},
     {429, R"({"message":"Too Many Requests"})", nullptr},
     {429, R"({"Message":"Rate Exceeded."})", nullptr}},
    {Fault::kTooLarge,
     {413, R"({"message":"Request Too Long"})", "RequestTooLargeException"},
     {413, R"({"message":"Request Entity Too Large"})", nullptr},
     {413, R"({"Message":"Request must be smaller than 6291456 bytes for the InvokeFunction operation"})", nullptr}},
    {Fault::kHeadTooLarge,
     {431, R"({"message":"Request Header Fields Too Large"})", nullptr},
     {431, R"({"message":"Request Header Fields Too Large"})", nullptr},
     {431, R"({"Message":"Request Header Fields Too Large"})", nullptr}},
    {Fault::kBadRequest,
     {400, R"({"message":"Bad Request"})", "BadRequestException"},
     {400, R"({"message":"Bad Request"})", nullptr},
     {400, R"({"Message":"Bad Request"})", nullptr}},
    {Fault::kRequestTimeout,
     {408, R"({"message":"Request Timeout"})", nullptr},
     {408, R"({"message":"Request Timeout"})", nullptr},
     {408, R"({"Message":"Request Timeout"})", nullptr}},
    {Fault::kUnauthorized,
     {401, R"({"message":"Unauthorized"})", "UnauthorizedException"},
     {401, R"({"message":"Unauthorized"})", nullptr},
     {403, R"({"Message":"Forbidden"})", "AccessDeniedException"}},
    {Fault::kForbidden,
     {403, R"({"Message":"User is not authorized to access this resource with an explicit deny"})",
      "AccessDeniedException"},
     {403, R"({"message":"Forbidden"})", nullptr},
     {403, R"({"Message":"Forbidden"})", "AccessDeniedException"}},
    {Fault::kNotAllowed,
     {403, R"({"Message":"User is not authorized to access this resource"})", "AccessDeniedException"},
     {403, R"({"message":"Forbidden"})", nullptr},
     {403, R"({"Message":"Forbidden"})", "AccessDeniedException"}},
    {Fault::kAuthorizerFailure,
     {500, R"({"message":null})", "AuthorizerConfigurationException"},
     {500, R"({"message":"Internal Server Error"})", nullptr},
     {500, R"({"Message":null})", nullptr}},
    {Fault::kStopping,
     {503, R"({"message":"Service Unavailable"})", nullptr},
     {503, R"({"message":"Service Unavailable"})", nullptr},
     {503, R"({"Message":"Service Unavailable"})", nullptr}},
};

}  // namespace

Response FaultResponse(FrontKind front, Fault fault) {
  // The first row with the fault wins, so a second row for the same fault would have no effect.
  for (const Row& row : kFaults) {
    if (row.fault != fault) continue;
    // Any front other than kRest and kHttp takes the url column, so a new FrontKind would be
    // answered as a function URL until it is given a case of its own.
    const Answer& a = front == FrontKind::kRest ? row.rest : front == FrontKind::kHttp ? row.http : row.url;
    Response out{a.status, {{"Content-Type", "application/json"}}, a.body};
    // For kUnauthorized, rest and url get this header beside Content-Type, while http, whose error
    // type is null, sends Content-Type alone.
    if (a.error_type != nullptr) out.headers.emplace_back("x-amzn-ErrorType", a.error_type);
    return out;
  }
  // Reached when no row has the fault, and then the same for each front.
  return Response{500, {{"Content-Type", "application/json"}}, R"({"message":"Internal Server Error"})"};
}

}  // namespace local::gateway
