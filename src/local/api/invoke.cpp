#include "local/api/invoke.hpp"

#include <algorithm>
#include <memory>
#include <mutex>
#include <string_view>
#include <utility>

#include "json/fields.hpp"
#include "json/json.hpp"
#include "local/api/context.hpp"
#include "local/api/event_stream.hpp"
#include "local/api/validation.hpp"
#include "local/core/encoding.hpp"
#include "local/core/identity.hpp"
#include "local/core/limits.hpp"
#include "local/core/words.hpp"
#include "local/environment/invocation.hpp"

namespace local::api {

// The client context and the trace id, which reach the function's headers: re-encoded or
// bounded here, so no caller's byte may end a header line early or push the head past what
// a runtime reads.
namespace {

std::expected<void, Outcome> TakeForwardedHeaders(const http::ServerRequest& req, environment::InvokeRequest& inv) {
  if (const auto context = req.Find("X-Amz-Client-Context"); context && !context->empty()) {
    const auto fault = [] {
      return std::unexpected(ServiceError(400, "InvalidRequestContentException",
                                          "Client context must be a valid Base64-encoded JSON object."));
    };
    if (context->size() > core::kClientContextLimit) {
      return std::unexpected(ServiceError(
          400, "InvalidRequestContentException",
          "Client context must be at most " + std::to_string(core::kClientContextLimit) + " bytes of Base64."));
    }
    const auto decoded = core::FromBase64(*context);
    if (!decoded) return fault();
    if (!json::Scan(*decoded, json::Extent::kWholeDocument)) return fault();
    inv.client_context = core::CompactJson(*decoded);
  }
  inv.trace_id = std::string(req.Find("X-Amzn-Trace-Id").value_or(""));
  if (inv.trace_id.size() > core::kTraceIdLimit) {
    return std::unexpected(
        ServiceError(400, "InvalidParameterValueException",
                     "X-Amzn-Trace-Id must be at most " + std::to_string(core::kTraceIdLimit) + " bytes."));
  }
  return {};
}

// A synchronous invocation's answer.
Outcome Answered(Headers common, environment::Ending ending, std::string body) {
  Outcome out{200, std::move(common), std::move(body), 0};
  out.headers.reserve(out.headers.size() + 2);
  out.headers.emplace_back("Content-Type", "application/json");
  if (ending != environment::Ending::kResponse) out.headers.emplace_back("X-Amz-Function-Error", "Unhandled");
  return out;
}

}  // namespace

namespace {

// A synchronous invocation on its way: what its answer needs.
struct Running {
  Headers common;
  bool tail = false;
  Send send;
  std::optional<Outcome> early;  // sent, wholly or in part, as soon as the function answered
};

// An error answer to the invocation `inv`, under its own request id, as the log names it.
Outcome Of(const environment::Invocation& inv, Outcome out) {
  for (auto& [name, value] : out.headers) {
    if (name == "x-amzn-RequestId") value = inv.id;
  }
  return out;
}

// The answer once the invocation has ended, or the reason it could not run.
Outcome Complete(Context& context, environment::Invocation& inv, Running& run,
                 const std::expected<void, core::Error>& ran) {
  if (!ran) {
    switch (ran.error().kind) {
      case core::ErrorKind::kBusy: {
        // Over the function's reserved concurrency, or the account's for one without.
        std::lock_guard lock(context.mu);
        return RateExceeded(context.reserved ? "ReservedFunctionConcurrentInvocationLimitExceeded"
                                             : "ConcurrentInvocationLimitExceeded");
      }
      case core::ErrorKind::kStopping:
        // Deleted since the caller found it.
        if (context.gone) return FunctionNotFound(inv.function_arn);
        return Of(inv, ServiceError(503, "ServiceException", "The local service is stopping."));
      default:
        return ServiceError(500, "ServiceException", ran.error().message);
    }
  }
  if (inv.ending == environment::Ending::kAborted) {
    context.log.Line(core::StoppedBeforeEndLine(inv.id));
    return Of(inv, ServiceError(503, "ServiceException", "The local service stopped before the invocation ended."));
  }
  if (run.early) return std::move(*run.early);
  Outcome out = Answered(std::move(run.common), inv.ending, std::move(inv.body));
  if (run.tail) out.headers.emplace_back("X-Amz-Log-Result", core::Base64(context.log.Tail(inv, core::kLogTailBytes)));
  return out;
}

}  // namespace

namespace {

// What Invoke and InvokeWithResponseStream read of a request alike: the invocation it asks
// for, its type, and the headers every answer to it carries.
struct Asked {
  std::shared_ptr<environment::Invocation> inv;
  std::string type;
  Headers common;
  bool tail = false;
};

std::expected<Asked, Outcome> Ask(Context& context, Call& call, bool streamed) {
  http::ServerRequest& req = call.request;
  const core::FunctionIdentity& function = context.function;
  const std::string& name = call.name;
  const std::string& qualifier = call.qualifier;
  const auto version = NamedVersion(function, name, qualifier, context.version);
  if (!version) {
    return std::unexpected(
        InvokeNotFound(function.arn.substr(0, function.arn.size() - function.name.size()), name, qualifier));
  }
  // Each field the Invoke API reads is given once: two would be two readings of one request.
  for (const std::string_view field :
       {"X-Amz-Invocation-Type", "X-Amz-Log-Type", "X-Amz-Client-Context", "X-Amzn-Trace-Id"}) {
    const auto count = std::count_if(req.headers.begin(), req.headers.end(),
                                     [&](const auto& h) { return http::EqualsIgnoreCase(h.first, field); });
    if (count > 1) {
      return std::unexpected(
          ServiceError(400, "InvalidParameterValueException", std::string(field) + " must be given once."));
    }
  }
  Asked asked;
  asked.type = std::string(req.Find("X-Amz-Invocation-Type").value_or("RequestResponse"));
  const std::string log_type(req.Find("X-Amz-Log-Type").value_or("None"));
  // A stream answers its caller as it runs: it cannot be queued.
  Validation valid;
  valid.Text("invocationType", std::string_view(asked.type),
             streamed ? shape::kStreamingInvocationType : shape::kInvocationType)
      .Text("logType", std::string_view(log_type), shape::kLogType);
  if (auto refused = valid.Refusal()) return std::unexpected(std::move(*refused));
  asked.tail = log_type == "Tail";
  if (asked.type == "Event" && req.body.size() > core::kEventPayloadLimit) {
    return std::unexpected(TooLarge(BodyRuleOf("POST", req.target, true), req.body.size()));
  }
  environment::InvokeRequest request;
  // An empty payload reaches the function as {}, as it does on Lambda; raw payloads go as
  // they came, so a function's own decoding of them can be tried.
  request.payload = req.body.empty() && !context.raw_payloads ? "{}" : std::move(req.body);
  if (!context.raw_payloads) {
    if (const auto scanned = json::Scan(request.payload, json::Extent::kWholeDocument); !scanned) {
      return std::unexpected(ServiceError(400, "InvalidRequestContentException",
                                          "Could not parse request body into json: " + scanned.error().message));
    }
  }
  if (auto taken = TakeForwardedHeaders(req, request); !taken) return std::unexpected(std::move(taken.error()));
  // The runtime is told the ARN the caller invoked, qualified as it was.
  const std::string& shown = call.through_alias.empty() ? *version : call.through_alias;
  request.function_arn = shown.empty() ? function.arn : function.arn + ":" + shown;
  request.keep_log = asked.tail;
  auto inv = environment::Invoker::Make(std::move(request));
  // Room for what a synchronous answer adds: an initializer list would copy each string.
  asked.common.reserve(5);
  asked.common.emplace_back("x-amzn-RequestId", inv->id);
  asked.common.emplace_back("X-Amzn-Trace-Id", inv->trace_id);
  asked.inv = std::move(inv);
  return asked;
}

// The errorType and errorMessage of an error document; the whole text as the message when
// it is not one.
std::pair<std::string, std::string> ErrorOf(std::string_view document) {
  struct Error {
    std::optional<std::string> type, message;
  } e;
  static constexpr json::Field<Error> kRows[] = {{"errorType", &Error::type}, {"errorMessage", &Error::message}};
  const bool whole = !json::ReadObject<Error>(document, "error", kRows, {}, e).has_value();
  std::string type = whole ? e.type.value_or("") : "", message = e.message.value_or("");
  if (type.empty()) return {"Unhandled", std::string(document)};
  return {std::move(type), std::move(message)};
}

// A streamed invocation's answer on its way to its caller: the function's pieces as
// PayloadChunk events while it runs, then InvokeComplete. Pieces come from the runtime's
// connection and the end from whichever thread ends the invocation (a timeout among them),
// so each takes the lock and none follows the end.
struct Relay {
  std::mutex mu;
  Headers headers;
  Send send;
  bool begun = false;  // the head has gone: the rest goes in the chunked coding
  bool gone = false;   // the caller cannot be written to: the rest is dropped
  bool ended = false;

  void Piece(std::string_view bytes) {
    std::lock_guard lock(mu);
    if (ended || gone || bytes.empty()) return;
    Outcome part;
    part.body = http::Chunk(PayloadChunkEvent(bytes));
    if (!begun) {
      part.headers = headers;
      part.piece = Outcome::Piece::kStreamHead;
      begun = true;
    } else {
      part.piece = Outcome::Piece::kStreamPart;
    }
    if (!send || send(part) == 0) gone = true;
  }

  Outcome End(Context& context, environment::Invocation& inv, bool tail, const std::expected<void, core::Error>& ran) {
    std::lock_guard lock(mu);
    ended = true;
    if (!begun && (!ran || inv.ending == environment::Ending::kAborted)) {
      Running none{headers, false, {}, {}};
      return Complete(context, inv, none, ran);
    }
    std::string events;
    if (!begun && inv.ending == environment::Ending::kResponse) {
      // A buffered function's answer, as chunks of the stream.
      constexpr std::size_t kChunk = 65536;
      for (std::size_t at = 0; at < inv.body.size(); at += kChunk) {
        events += PayloadChunkEvent(std::string_view(inv.body).substr(at, kChunk));
      }
    }
    std::pair<std::string, std::string> error;
    if (inv.ending == environment::Ending::kAborted) {
      error = {"ServiceException", "The local service stopped before the invocation ended."};
    } else if (inv.ending != environment::Ending::kResponse) {
      error = ErrorOf(inv.body);
    }
    events += InvokeCompleteEvent(error.first, error.second,
                                  tail ? core::Base64(context.log.Tail(inv, core::kLogTailBytes)) : "");
    if (!begun) {
      Outcome whole{200, headers, std::move(events), 0};
      return whole;
    }
    Outcome rest;
    rest.piece = Outcome::Piece::kStreamEnd;
    rest.body = http::Chunk(events).append(http::kLastChunk);
    return rest;
  }
};

}  // namespace

Outcome Invoke(Context& context, Call& call) {
  auto asked = Ask(context, call, false);
  if (!asked) return std::move(asked.error());
  const std::shared_ptr<environment::Invocation>& inv = asked->inv;
  const Headers& common = asked->common;
  if (asked->type == "DryRun") return {204, common, "", 0};
  if (asked->type == "Event") {
    if (context.gone) return FunctionNotFound(inv->function_arn);
    // Lambda hands a client context on for synchronous invocations only.
    inv->client_context.clear();
    if (auto queued = context.queue.Accept(inv->id, inv->trace_id, inv->payload); !queued) {
      if (queued.error().kind == core::ErrorKind::kBusy) {
        return RateExceeded("CallerRateLimitExceeded");
      }
      context.log.Line(core::EventNotQueuedLine(context.function.name, queued.error().message));
      return ServiceError(500, "ServiceException", "The event cannot be queued: " + ReasonOf(queued.error()) + ".");
    }
    return {202, common, "", 0};
  }
  // The function's answer goes to the caller from the thread that takes it, unless the
  // caller wants the log tail, which is only complete once the invocation has ended.
  Headers sync_headers = std::move(asked->common);
  sync_headers.emplace_back("X-Amz-Executed-Version", context.version);
  auto run = std::make_shared<Running>(Running{std::move(sync_headers), asked->tail, std::move(call.send), {}});
  if (run->send && !run->tail) {
    inv->answer_now = [run](environment::Invocation& answered) {
      // A large answer is left to the end, which copies nothing.
      if (answered.body.size() > core::kAnswerNowMax) return;
      // Its headers are the early answer's alone from here on: the end sends only its rest.
      run->early = Answered(std::move(run->common), answered.ending, answered.body);
      run->early->sent = run->send(*run->early);
    };
  }
  // Nothing waits: the answer goes from whichever thread has the outcome.
  context.invoker().Invoke(inv, environment::Invoker::Kind::kSync,
                         [&context, inv, run, respond = std::move(call.respond)](auto ran) {
                           inv->answer_now = nullptr;
                           respond(Complete(context, *inv, *run, ran));
                         });
  return Pending();
}

Outcome InvokeAsync(Context& context, Call& call) {
  // The deprecated form of an Event invocation: the same, answered 202 with its Status.
  auto& headers = call.request.headers;
  std::erase_if(headers, [](const auto& h) { return http::EqualsIgnoreCase(h.first, "X-Amz-Invocation-Type"); });
  headers.emplace_back("X-Amz-Invocation-Type", "Event");
  Outcome out = Invoke(context, call);
  if (out.status == 202) {
    out.headers.emplace_back("Content-Type", "application/json");
    out.body = R"({"Status":202})";
  }
  return out;
}

Outcome InvokeWithResponseStream(Context& context, Call& call) {
  auto asked = Ask(context, call, true);
  if (!asked) return std::move(asked.error());
  const std::shared_ptr<environment::Invocation>& inv = asked->inv;
  if (asked->type == "DryRun") return {204, asked->common, "", 0};
  auto relay = std::make_shared<Relay>();
  relay->headers = asked->common;
  relay->headers.emplace_back("X-Amz-Executed-Version", context.version);
  relay->headers.emplace_back("Content-Type", "application/vnd.amazon.eventstream");
  relay->send = std::move(call.send);
  inv->on_piece = [relay](std::string_view piece) { relay->Piece(piece); };
  const bool tail = asked->tail;
  context.invoker().Invoke(inv, environment::Invoker::Kind::kSync,
                         [&context, inv, relay, tail, respond = std::move(call.respond)](auto ran) {
                           respond(relay->End(context, *inv, tail, ran));
                         });
  return Pending();
}

}  // namespace local::api
