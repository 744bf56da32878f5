#include "local/api/invoke.hpp"

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <mutex>

#include "json/json.hpp"
#include "local/core/encoding.hpp"
#include "local/core/identity.hpp"

namespace local::api {
namespace {

constexpr std::string_view kInvokePrefix = "/2015-03-31/functions/";
constexpr std::string_view kInvokeSuffix = "/invocations";
constexpr std::size_t kTailBytes = 4096;

}  // namespace

Outcome ServiceError(int status, std::string_view type, std::string_view message, std::string_view reason) {
  std::string body = "{";
  if (!reason.empty()) {
    body += "\"Reason\":";
    json::AppendString(body, reason, json::Html::kRaw);
    body += ',';
  }
  body += "\"Type\":\"User\",\"message\":";
  json::AppendString(body, message, json::Html::kRaw);
  body += '}';
  return {status,
          {{"x-amzn-RequestId", core::NewRequestId()},
           {"x-amzn-ErrorType", std::string(type)},
           {"Content-Type", "application/json"}},
          body,
          0};
}

Outcome TooLarge(bool event, std::optional<std::uint64_t> size) {
  if (event && size) {
    return ServiceError(413, "RequestEntityTooLargeException",
                        std::to_string(*size) + " byte payload is too large for the Event invocation type (limit " +
                            std::to_string(kEventPayloadLimit) + " bytes)");
  }
  const std::size_t limit = event ? kEventPayloadLimit : kSyncPayloadLimit;
  return ServiceError(413, "RequestEntityTooLargeException",
                      "Request must be smaller than " + std::to_string(limit) + " bytes for the " +
                          (event ? "InvokeAsync" : "InvokeFunction") + " operation");
}

bool NamesFunction(const core::FunctionIdentity& function, std::string name, std::string_view qualifier) {
  return NamedVersion(function, std::move(name), qualifier).has_value();
}

std::optional<std::string> NamedVersion(const core::FunctionIdentity& function, std::string name,
                                        std::string_view qualifier) {
  // The function's ARN without its name, and that without "arn:aws:lambda:REGION:".
  const std::string_view full_prefix =
      std::string_view(function.arn).substr(0, function.arn.size() - function.name.size());
  const std::string_view partial_prefix =
      full_prefix.substr(full_prefix.find(':', full_prefix.find(":lambda:") + 8) + 1);
  if (name.starts_with(full_prefix)) {
    name.erase(0, full_prefix.size());
  } else if (name.starts_with(partial_prefix)) {
    name.erase(0, partial_prefix.size());
  }
  std::string version(qualifier);
  if (const std::size_t colon = name.find(':'); colon != std::string::npos) {
    // A qualifier in the name must not be empty, and must agree with the parameter.
    if (colon + 1 == name.size()) return std::nullopt;
    if (!version.empty() && version != name.substr(colon + 1)) return std::nullopt;
    version = name.substr(colon + 1);
    name.erase(colon);
  }
  if (name != function.name || !(version.empty() || version == "$LATEST")) return std::nullopt;
  return version;
}

// The client context and the trace id, which reach the function's headers: re-encoded or
// bounded here, so no caller's byte may end a header line early or push the head past what
// a runtime reads.
std::expected<void, Outcome> TakeForwardedHeaders(const http::ServerRequest& req, environment::Invocation& inv) {
  if (const auto context = req.Find("X-Amz-Client-Context"); context && !context->empty()) {
    const auto fault = [] {
      return std::unexpected(ServiceError(400, "InvalidRequestContentException",
                                          "Client context must be a valid Base64-encoded JSON object."));
    };
    if (context->size() > kClientContextLimit) {
      return std::unexpected(
          ServiceError(400, "InvalidRequestContentException",
                       "Client context must be at most " + std::to_string(kClientContextLimit) + " bytes of Base64."));
    }
    const auto decoded = core::FromBase64(*context);
    if (!decoded) return fault();
    if (!json::Scan(*decoded, json::Extent::kWholeDocument)) return fault();
    inv.client_context = core::CompactJson(*decoded);
  }
  inv.trace_id = std::string(req.Find("X-Amzn-Trace-Id").value_or(""));
  if (inv.trace_id.size() > kTraceIdLimit) {
    return std::unexpected(
        ServiceError(400, "InvalidParameterValueException",
                     "X-Amzn-Trace-Id must be at most " + std::to_string(kTraceIdLimit) + " bytes."));
  }
  if (inv.trace_id.empty()) inv.trace_id = core::NewTraceId();
  return {};
}

namespace {

constexpr std::size_t kAnswerNowMax = 64 * 1024;

// A synchronous invocation's answer.
Outcome Answered(const Headers& common, environment::Ending ending, std::string body) {
  Outcome out{200, common, std::move(body), 0};
  out.headers.emplace_back("Content-Type", "application/json");
  out.headers.emplace_back("X-Amz-Executed-Version", "$LATEST");
  if (ending != environment::Ending::kResponse) out.headers.emplace_back("X-Amz-Function-Error", "Unhandled");
  return out;
}

}  // namespace

Outcome InvokeApi::Handle(http::ServerRequest req, const Send& send) {
  std::string_view target = req.target;
  std::string_view query;
  if (const std::size_t q = target.find('?'); q != std::string_view::npos) {
    query = target.substr(q + 1);
    target = target.substr(0, q);
  }
  if (!target.starts_with(kInvokePrefix) || !target.ends_with(kInvokeSuffix) ||
      target.size() <= kInvokePrefix.size() + kInvokeSuffix.size()) {
    return ServiceError(404, "UnknownOperationException", "Unknown operation " + req.method + " " + req.target);
  }
  if (req.method != "POST") return ServiceError(405, "UnknownOperationException", "Invoke takes POST");
  const std::string name = core::PercentDecode(
      target.substr(kInvokePrefix.size(), target.size() - kInvokePrefix.size() - kInvokeSuffix.size()));
  const std::string qualifier = core::QueryParameter(query, "Qualifier");
  const auto version = NamedVersion(function_, name, qualifier);
  if (!version) {
    // Named as it was asked for: a full ARN as it came, a name within this account.
    const std::string prefix = function_.arn.substr(0, function_.arn.size() - function_.name.size());
    std::string asked = name;
    if (!name.starts_with("arn:")) {
      // "arn:aws:lambda:REGION:" before a partial ARN, the whole prefix before a name.
      const std::string region_prefix =
          prefix.substr(0, prefix.find(':', std::string_view("arn:aws:lambda:").size()) + 1);
      asked = name.find(":function:") != std::string::npos ? region_prefix + name : prefix + name;
    }
    return ServiceError(404, "ResourceNotFoundException",
                        "Function not found: " + asked + (qualifier.empty() ? "" : ":" + qualifier));
  }
  // Each field the Invoke API reads is given once: two would be two readings of one request.
  for (const std::string_view field :
       {"X-Amz-Invocation-Type", "X-Amz-Log-Type", "X-Amz-Client-Context", "X-Amzn-Trace-Id"}) {
    const auto count = std::count_if(req.headers.begin(), req.headers.end(),
                                     [&](const auto& h) { return http::EqualsIgnoreCase(h.first, field); });
    if (count > 1) {
      return ServiceError(400, "InvalidParameterValueException", std::string(field) + " must be given once.");
    }
  }
  const std::string type(req.Find("X-Amz-Invocation-Type").value_or("RequestResponse"));
  if (type != "RequestResponse" && type != "Event" && type != "DryRun") {
    return ServiceError(
        400, "InvalidParameterValueException",
        "1 validation error detected: Value '" + type + "' at 'invocationType' failed to satisfy constraint");
  }
  if (type == "Event" && req.body.size() > kEventPayloadLimit) return TooLarge(true, req.body.size());
  auto inv = std::make_shared<environment::Invocation>();
  // An empty payload reaches the function as {}, as it does on Lambda; raw payloads go as
  // they came, so a function's own decoding of them can be tried.
  inv->payload = req.body.empty() && !raw_payloads_ ? "{}" : std::move(req.body);
  if (!raw_payloads_) {
    if (const auto scanned = json::Scan(inv->payload, json::Extent::kWholeDocument); !scanned) {
      return ServiceError(400, "InvalidRequestContentException",
                          "Could not parse request body into json: " + scanned.error().message);
    }
  }
  if (auto taken = TakeForwardedHeaders(req, *inv); !taken) return std::move(taken.error());
  inv->id = core::NewRequestId();
  // The runtime is told the ARN the caller invoked, qualified as it was.
  inv->function_arn = version->empty() ? function_.arn : function_.arn + ":" + *version;
  const Headers common{{"x-amzn-RequestId", inv->id}, {"X-Amzn-Trace-Id", inv->trace_id}};
  if (type == "DryRun") return {204, common, "", 0};
  if (type == "Event") {
    // Lambda hands a client context on for synchronous invocations only.
    inv->client_context.clear();
    if (auto queued = enqueue_(*inv); !queued) {
      if (queued.error().kind == core::ErrorKind::kBusy) {
        return ServiceError(429, "TooManyRequestsException", "Rate Exceeded.", "CallerRateLimitExceeded");
      }
      return ServiceError(500, "ServiceException", queued.error().message);
    }
    return {202, common, "", 0};
  }
  // The function's answer goes to the caller from the thread that takes it, unless the
  // caller wants the log tail, which is only complete once the invocation has ended.
  const bool tail = req.Find("X-Amz-Log-Type").value_or("") == "Tail";
  std::optional<Outcome> early;
  if (send && !tail) {
    inv->answer_now = [&](environment::Invocation& answered) {
      // A large answer is left to the caller's own thread, which copies nothing.
      if (answered.body.size() > kAnswerNowMax) return;
      early = Answered(common, answered.ending, answered.body);
      early->sent = send(*early);
    };
  }
  const auto ran = scheduler_.Invoke(inv);
  inv->answer_now = nullptr;  // it refers to what is here
  if (!ran) {
    switch (ran.error().kind) {
      case core::ErrorKind::kBusy:
        // --concurrency stands for the function's reserved concurrency.
        return ServiceError(429, "TooManyRequestsException", "Rate Exceeded.",
                            "ReservedFunctionConcurrentInvocationLimitExceeded");
      case core::ErrorKind::kStopping:
        return ServiceError(503, "ServiceException", "The local service is stopping.");
      default:
        return ServiceError(500, "ServiceException", ran.error().message);
    }
  }
  if (inv->ending == environment::Ending::kAborted) {
    log_.Line("local-lambda: stopped before RequestId: " + inv->id + " ended");
    return ServiceError(503, "ServiceException", "The local service stopped before the invocation ended.");
  }
  if (early) return std::move(*early);
  Outcome out = Answered(common, inv->ending, std::move(inv->body));
  if (tail) out.headers.emplace_back("X-Amz-Log-Result", core::Base64(log_.Tail(*inv, kTailBytes)));
  return out;
}

}  // namespace local::api
