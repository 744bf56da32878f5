#include "local/environment/runtime_api.hpp"

#include <chrono>
#include <string_view>
#include <vector>

#include "json/json.hpp"
#include "local/core/encoding.hpp"
#include "local/core/limits.hpp"
#include "local/core/words.hpp"
#include "local/environment/log.hpp"

namespace local::environment {
namespace {

using Headers = std::vector<std::pair<std::string, std::string>>;
constexpr std::string_view kAccepted = R"({"status":"OK"})";

void Reply(http::ServerConnection& conn, int status, std::string_view body) {
  (void)conn.Write(status, http::ReasonPhrase(status), {{"Content-Type", "application/json"}}, body);
}

// One request; false when the connection is done.
bool ServeRequest(RuntimeSide& env, const std::shared_ptr<http::ServerConnection>& shared) {
  http::ServerConnection& conn = *shared;
  auto req = conn.Read();
  if (!req) {
    if (req.error().kind != http::ErrorKind::kBodyTooLarge) return false;
    env.ResponseTooLarge(conn.last_head().target);
    // Read and dropped first, so the runtime sees the answer rather than a reset.
    const bool go_on = conn.DiscardBody(4 * core::kMaxRuntimeBody);
    (void)conn.Write(413, http::ReasonPhrase(413), {{"Content-Type", "application/json"}},
                     core::ErrorDocument(core::TooLargeText("Exceeded"), "RequestEntityTooLarge"), !go_on);
    return go_on;
  }
  const std::string_view target = req->target;
  const auto not_found = [&] {
    Reply(conn, 404, core::ErrorDocument("unknown path " + req->target, "NotFound"));
    return req->keep_alive;
  };
  if (req->method == "GET" && target == runtime::kNextPath) {
    std::shared_ptr<Invocation> inv;
    switch (env.TakeNext(shared, inv)) {
      case RuntimeSide::Next::kGone:
        return false;
      // The runtime sends nothing more until it has an answer; reading goes on so that
      // its leaving is seen.
      case RuntimeSide::Next::kParked:
        return true;
      case RuntimeSide::Next::kDeliver:
        return env.Deliver(conn, *inv);
    }
  }
  if (req->method == "POST" && target == runtime::kInitErrorPath) {
    std::string body = std::move(req->body);
    if (body.empty() || !json::Scan(body, json::Extent::kWholeDocument).has_value()) {
      body = core::ErrorDocument(body, "Runtime.InitError");
    }
    // Taken before the 202, so a runtime that exits at once cannot be seen to exit first;
    // answered before the end is set in motion, so the runtime reads its 202.
    env.InitError(std::move(body), req->Find(runtime::kErrorTypeHeader).value_or("Runtime.InitError"));
    Reply(conn, 202, kAccepted);
    env.KillAfterGrace();
    return true;
  }
  if (req->method == "POST" && target.starts_with(runtime::kInvocationPath)) {
    const std::string_view tail = target.substr(runtime::kInvocationPath.size());
    const std::size_t slash = tail.find('/');
    const std::string_view what = slash == std::string_view::npos ? "" : tail.substr(slash);
    if (what == runtime::kResponseSuffix || what == runtime::kErrorSuffix) {
      const std::string id = core::PercentDecode(tail.substr(0, slash));
      if (auto answered = env.Answer(id, what == runtime::kErrorSuffix, std::move(req->body)); !answered) {
        Reply(conn, answered.error().status, answered.error().body);
      } else {
        Reply(conn, 202, kAccepted);
      }
      return true;
    }
  }
  return not_found();
}

}  // namespace

http::Limits RuntimeApiLimits() {
  http::Limits limits;
  limits.header_bytes = runtime::kMaxHead;
  return limits;
}

void ServeRuntimeConnection(RuntimeSide& env, const std::shared_ptr<http::ServerConnection>& conn) {
  while (ServeRequest(env, conn)) {
  }
  env.Unpark(conn);
}

bool WriteInvocation(http::ServerConnection& conn, const Invocation& inv, const std::string& function_arn) {
  const auto deadline_ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(inv.deadline.time_since_epoch()).count();
  Headers headers{
      {"Content-Type", "application/json"},
      {std::string(runtime::kRequestIdHeader), inv.id},
      {std::string(runtime::kDeadlineHeader), std::to_string(deadline_ms)},
      {std::string(runtime::kFunctionArnHeader), inv.function_arn.empty() ? function_arn : inv.function_arn},
      {std::string(runtime::kTraceIdHeader), inv.trace_id}};
  if (!inv.client_context.empty()) headers.emplace_back(runtime::kClientContextHeader, inv.client_context);
  return conn.Write(200, "OK", headers, inv.payload).has_value();
}

}  // namespace local::environment
