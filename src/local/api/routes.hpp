// The route table's parts: a request as a handler gets it, the row that names its handler,
// and the match of a method and target against the rows.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "http/server.hpp"
#include "json/json.hpp"
#include "local/api/answers.hpp"
#include "local/core/identity.hpp"

namespace local::api {

struct Context;
class Functions;

// Sends to the caller at once what of an outcome goes without waiting, from whichever
// thread has it: the bytes sent (0 when it cannot be written to; the rest then follows
// from the caller's own thread).
using Send = std::function<std::size_t(const Outcome&)>;

// One request on its way to its handler.
struct Call {
  http::ServerRequest request;
  std::string name;       // the path's {name}, percent-decoded
  std::string qualifier;  // the Qualifier parameter, percent-decoded; empty when none
  std::string alias;      // the path's {alias}, percent-decoded, in the alias operations
  Send send;              // set when the caller may be answered before the handler returns
  // Set when the handler may answer later (returning Pending()), from any thread, once.
  std::function<void(Outcome)> respond;
  // The alias the caller named, when the call was routed through it to a version.
  std::string through_alias;
};

// An operation on the function the path names, found before the handler is called.
using Handler = Outcome (*)(Context& context, Call& call);
// An operation on the service's set of functions (creating one, listing them).
using ServiceHandler = Outcome (*)(Functions& functions, Call& call);

// Where an operation runs: an invocation on the loop that read it, which it never holds up;
// every other operation, which may write and flush files, unpack a package or wait for a
// function to end, on the control thread, one at a time (Api).
enum class Plane : std::uint8_t { kControl, kInvoke };

// What the model says the path's {name} is, checked before the handler is called: a
// function's name or ARN (FunctionName), the same with a dot allowed (NamespacedFunctionName,
// as Invoke and the reads take it), a resource's ARN (the tag operations), or nothing said.
enum class Named : std::uint8_t { kFunctionName, kNamespaced, kResourceArn, kUnchecked };

// A row: the method and the path pattern, whose segments are literal, {name} or {alias}
// (one segment that is not empty), and the handler of one of the two kinds. The query is not
// part of the pattern.
struct Route {
  std::string_view method;
  std::string_view pattern;
  Handler handler;
  ServiceHandler on_service = nullptr;
  Plane plane = Plane::kControl;
  Named named = Named::kFunctionName;
};

struct Match {
  const Route* route;
  std::string name;   // {name}, still percent-encoded as the path has it
  std::string alias;  // {alias}, the same, when the pattern has one
};

// The row for `method` and the path of `target`: 404 when no pattern matches the path,
// 405 when patterns do, for other methods only.
[[nodiscard]] std::expected<Match, int> FindRoute(std::span<const Route> routes, std::string_view method,
                                                  std::string_view target);

// The version a path's name (a name, a partial or a full ARN, with an optional qualifier)
// and the Qualifier parameter name of this function: "$LATEST", or empty when none is
// named; nullopt when they name another function or version.
// `serves` is the version the caller's context runs: a published version answers to its
// number only, $LATEST to "$LATEST" or to none.
[[nodiscard]] std::optional<std::string> NamedVersion(const core::FunctionIdentity& function, std::string name,
                                                      std::string_view qualifier, std::string_view serves = "$LATEST");
[[nodiscard]] bool NamesFunction(const core::FunctionIdentity& function, std::string name, std::string_view qualifier,
                                 std::string_view serves = "$LATEST");

// The 404 of a name that is not this function's.
[[nodiscard]] Outcome FunctionNotFound(std::string_view name);
// The same for the function a call names, as Lambda words it for every operation: the ARN
// the caller meant (as InvokeNotFound has it), qualified as it asked.
[[nodiscard]] Outcome FunctionNotFound(const core::FunctionIdentity& function, const Call& call);
[[nodiscard]] Outcome FunctionNotFound(const Functions& functions, const Call& call);
// Invoke's 404, which names the ARN the caller meant; `prefix` is
// "arn:aws:lambda:REGION:ACCOUNT:function:".
[[nodiscard]] Outcome InvokeNotFound(std::string_view prefix, std::string_view name, std::string_view qualifier);

}  // namespace local::api
