// Lambda authorizers, as API Gateway runs them before a route's function: the identity a
// request carries (a REST TOKEN authorizer's header; a REQUEST authorizer's headers, query
// strings and stage variables), the event the authorizer function is sent, and its answer
// read as an allow or a deny: an IAM policy evaluated against the request's execute-api
// ARN, or an HTTP API's simple {"isAuthorized": ...}. Answers are kept for the
// authorizer's TTL by the identity they were given for (DecisionCache).
#pragma once

#include <chrono>
#include <cstddef>
#include <list>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "local/gateway/cors.hpp"

namespace local::gateway {

struct Authorizer {
  std::string name;
  std::string function;  // the function that decides, by name
  bool token = false;    // a REST API's TOKEN authorizer; otherwise REQUEST
  // Where the identity is: TOKEN's one header; REQUEST's headers, query strings and stage
  // variables, each of which must be there.
  std::vector<std::string> headers, query_strings, stage_variables;
  std::string validation;        // TOKEN's ValidationExpression; empty: any token
  int ttl_seconds = 300;         // ReauthorizeEvery; 0: asked every time
  std::string payload_version = "1.0";  // an HTTP API's AuthorizerPayloadFormatVersion
  bool simple_responses = false;        // an HTTP API's EnableSimpleResponses
};

// The identity `request` carries for `a`, its sources' values in order; none when one of
// them is missing or empty (or a TOKEN fails its ValidationExpression).
[[nodiscard]] std::optional<std::vector<std::string>> IdentityOf(
    const Authorizer& a, const Fields& headers, std::string_view query,
    const std::map<std::string, std::string>& stage_variables);

// "arn:aws:execute-api:REGION:ACCOUNT:API/STAGE/METHOD/PATH", PATH without its first '/'.
[[nodiscard]] std::string ExecuteApiArn(std::string_view region, std::string_view account, std::string_view api_id,
                                        std::string_view stage, std::string_view method, std::string_view path);

// A TOKEN authorizer's event.
[[nodiscard]] std::string TokenEvent(std::string_view token, std::string_view method_arn);
// A REQUEST authorizer's event: the proxy event of the request (payload 1.0 or 2.0) with
// its type, its ARN (methodArn; routeArn in 2.0) and, in 2.0, identitySource.
[[nodiscard]] std::string RequestEvent(std::string_view proxy_event, bool v2, std::string_view arn,
                                       const std::vector<std::string>& identity);

enum class Verdict : unsigned char {
  kAllow,
  kDeny,          // an explicit Deny, or isAuthorized false
  kNotAllowed,    // a policy that allows something else
  kUnauthorized,  // the authorizer failed with "Unauthorized"
  kMalformed,     // an answer that is neither
};

struct Decision {
  Verdict verdict = Verdict::kMalformed;
  std::string principal;  // principalId
  std::string context;    // the context object's members as JSON ("{}" when none)
  std::string why;        // for the log, when it is not kAllow
};

// The authorizer's answer read: a simple response when `simple` (an HTTP API's), else an
// IAM policy whose statements are evaluated for `arn` (a Deny that matches wins).
[[nodiscard]] Decision Decide(std::string_view answer, bool simple, std::string_view arn);

// An IAM policy's Resource pattern: '*' any run of characters, '?' any one.
[[nodiscard]] bool ArnMatches(std::string_view pattern, std::string_view arn);

// Authorizers' answers by the identity they were given, each for its TTL; bounded: the
// oldest goes for a new one past kEntries.
class DecisionCache {
 public:
  static constexpr std::size_t kEntries = 4096;
  using Clock = std::chrono::steady_clock;
  [[nodiscard]] std::optional<std::string> Find(const std::string& key, Clock::time_point now);
  void Keep(const std::string& key, std::string answer, std::chrono::seconds ttl, Clock::time_point now);

 private:
  struct Entry {
    std::string answer;
    Clock::time_point until;
    std::list<std::string>::iterator place;
  };
  std::mutex mu_;
  std::unordered_map<std::string, Entry> entries_;
  std::list<std::string> order_;  // oldest first
};

}  // namespace local::gateway
