/*
 * Matches a request to a route, chooses the thread that runs it and finds the function context it
 * is for. Control operations that come with a respond callback are queued and run one at a time on
 * a single thread; the others run on the caller's thread. Both ways end in Run, which checks the
 * names and resolves the qualifier. The queue, `stopping_` and `running_` are guarded by `mu_`,
 * and one condition variable announces changes to them.
 */
#include "local/api/api.hpp"

#include <algorithm>
#include <array>

#include "local/api/aliases.hpp"
#include "local/api/event_invoke_config.hpp"
#include "local/api/function_configuration.hpp"
#include "local/api/function_urls.hpp"
#include "local/api/functions.hpp"
#include "local/api/invoke.hpp"
#include "local/api/tags.hpp"
#include "local/api/validation.hpp"
#include "local/core/encoding.hpp"

namespace local::api {
namespace {

// Paths and methods as botocore's service model for Lambda has them.
constexpr std::array kRoutes = {
    Route{"POST", "/2015-03-31/functions/{name}/invocations", Invoke, nullptr, Plane::kInvoke, Named::kNamespaced},
    Route{"POST", "/2021-11-15/functions/{name}/response-streaming-invocations", InvokeWithResponseStream, nullptr,
          Plane::kInvoke, Named::kNamespaced},
    Route{"POST", "/2014-11-13/functions/{name}/invoke-async/", InvokeAsync, nullptr, Plane::kInvoke,
          Named::kNamespaced},
    Route{"POST", "/2014-11-13/functions/{name}/invoke-async", InvokeAsync, nullptr, Plane::kInvoke,
          Named::kNamespaced},
    Route{"GET", "/2016-08-19/account-settings", nullptr, GetAccountSettings},
    Route{"GET", "/2016-08-19/account-settings/", nullptr, GetAccountSettings},
    Route{"GET", "/2015-03-31/functions", nullptr, ListFunctions},
    Route{"GET", "/2015-03-31/functions/", nullptr, ListFunctions},
    Route{"POST", "/2015-03-31/functions", nullptr, CreateFunction},
    Route{"POST", "/2015-03-31/functions/", nullptr, CreateFunction},
    Route{"GET", "/2015-03-31/functions/{name}", GetFunction, nullptr, Plane::kControl, Named::kNamespaced},
    Route{"DELETE", "/2015-03-31/functions/{name}", nullptr, DeleteFunction},
    Route{"PUT", "/2015-03-31/functions/{name}/code", nullptr, UpdateFunctionCode},
    Route{"POST", "/2015-03-31/functions/{name}/versions", nullptr, PublishVersion},
    Route{"GET", "/2015-03-31/functions/{name}/versions", nullptr, ListVersionsByFunction, Plane::kControl,
          Named::kNamespaced},
    Route{"POST", "/2015-03-31/functions/{name}/aliases", nullptr, CreateAlias},
    Route{"GET", "/2015-03-31/functions/{name}/aliases", nullptr, ListAliases},
    Route{"GET", "/2015-03-31/functions/{name}/aliases/{alias}", nullptr, GetAlias},
    Route{"PUT", "/2015-03-31/functions/{name}/aliases/{alias}", nullptr, UpdateAlias},
    Route{"DELETE", "/2015-03-31/functions/{name}/aliases/{alias}", nullptr, DeleteAlias},
    Route{"GET", "/2015-03-31/functions/{name}/configuration", GetFunctionConfiguration, nullptr, Plane::kControl,
          Named::kNamespaced},
    Route{"PUT", "/2015-03-31/functions/{name}/configuration", UpdateFunctionConfiguration},
    Route{"GET", "/2019-09-25/functions/{name}/event-invoke-config", GetFunctionEventInvokeConfig},
    Route{"PUT", "/2019-09-25/functions/{name}/event-invoke-config", PutFunctionEventInvokeConfig},
    Route{"POST", "/2019-09-25/functions/{name}/event-invoke-config", UpdateFunctionEventInvokeConfig},
    Route{"DELETE", "/2019-09-25/functions/{name}/event-invoke-config", DeleteFunctionEventInvokeConfig},
    Route{"GET", "/2019-09-25/functions/{name}/event-invoke-config/list", nullptr, ListFunctionEventInvokeConfigs},
    Route{"POST", "/2017-03-31/tags/{name}", TagResource, nullptr, Plane::kControl, Named::kResourceArn},
    Route{"DELETE", "/2017-03-31/tags/{name}", UntagResource, nullptr, Plane::kControl, Named::kResourceArn},
    Route{"GET", "/2017-03-31/tags/{name}", ListTags, nullptr, Plane::kControl, Named::kResourceArn},
    Route{"PUT", "/2017-10-31/functions/{name}/concurrency", PutFunctionConcurrency},
    Route{"GET", "/2019-09-30/functions/{name}/concurrency", GetFunctionConcurrency},
    Route{"DELETE", "/2017-10-31/functions/{name}/concurrency", DeleteFunctionConcurrency},
    Route{"POST", "/2021-10-31/functions/{name}/url", nullptr, CreateFunctionUrlConfig},
    Route{"GET", "/2021-10-31/functions/{name}/url", nullptr, GetFunctionUrlConfig},
    Route{"PUT", "/2021-10-31/functions/{name}/url", nullptr, UpdateFunctionUrlConfig},
    Route{"DELETE", "/2021-10-31/functions/{name}/url", nullptr, DeleteFunctionUrlConfig},
    Route{"GET", "/2021-10-31/functions/{name}/urls", nullptr, ListFunctionUrlConfigs},
    // GetFunction's Code.Location: this service's own, as the URL Lambda gives is its own;
    // sent from its file as the caller reads it.
    Route{"GET", "/local-lambda/code/{name}", GetFunctionCode, nullptr, Plane::kInvoke, Named::kUnchecked},
};

}  // namespace

// The table has static storage, so the span and pointers to its routes stay valid for the whole
// program.
std::span<const Route> Routes() { return kRoutes; }

// The thread starts during construction and uses the mutex, condition variable, queue and flags at
// once, so those members must be declared before `control_`.
Api::Api(Functions& functions) : functions_(functions), control_([this] { Control(); }) {}

Api::~Api() {
  // Must come before the join: Control leaves its loop only once `stopping_` is set.
  Stop();
  control_.join();
}

// May be called more than once, as the destructor calls it again; the second call finds the queue
// empty. It must not be called from an operation on the control thread, since it would wait for
// that same operation to end.
void Api::Stop() {
  std::deque<Queued> refused;
  {
    // Setting the flag and emptying the queue under one lock leaves no gap: Handle tests the flag
    // under the same lock, so nothing is queued after the swap.
    std::lock_guard lock(mu_);
    stopping_ = true;
    refused.swap(queued_);
    more_.notify_all();
  }
  // Answered with the lock released, so that a slow callback does not hold up the other threads.
  for (Queued& q : refused) q.call.respond(ServiceError(503, "ServiceException", "The local service is stopping."));
  // What the operation in hand makes is there before the functions are stopped.
  std::unique_lock lock(mu_);
  more_.wait(lock, [this] { return !running_; });
}

void Api::Control() {
  for (;;) {
    Queued next;
    {
      std::unique_lock lock(mu_);
      more_.wait(lock, [this] { return stopping_ || !queued_.empty(); });
      // Woken with nothing queued means stopping, as the wait ends for no other reason.
      if (queued_.empty()) return;
      next = std::move(queued_.front());
      queued_.pop_front();
      // Set under the same lock as the pop. Otherwise Stop could find the queue empty and nothing
      // running while this operation was about to begin.
      running_ = true;
    }
    // Copied before Run, which hands the call to its handler as a mutable reference.
    const auto respond = next.call.respond;
    Outcome out = Run(*next.route, next.call);
    // A pending outcome is not an answer; the handler calls respond itself later.
    if (!out.pending) respond(std::move(out));
    std::lock_guard lock(mu_);
    // Cleared only after respond has returned, so Stop also waits for the answer to be handed
    // over, not just for the operation.
    running_ = false;
    // Stop and Control wait on the same condition variable for different things, so waking just
    // one could wake the wrong one.
    more_.notify_all();
  }
}

Outcome Api::Handle(http::ServerRequest request, Send send, std::function<void(Outcome)> respond) {
  auto match = FindRoute(kRoutes, request.method, request.target);
  if (!match) {
    return ServiceError(match.error(), "UnknownOperationException",
                        "Unknown operation " + request.method + " " + request.target);
  }
  const std::size_t q = request.target.find('?');
  std::string qualifier =
      q == std::string::npos ? "" : core::QueryParameter(std::string_view(request.target).substr(q + 1), "Qualifier");
  std::string name = core::PercentDecode(match->name);
  Call call{std::move(request),
            std::move(name),
            std::move(qualifier),
            core::PercentDecode(match->alias),
            std::move(send),
            std::move(respond),
            {}};
  // Without a respond callback there is no way to answer later, so even a control operation then
  // runs here and its outcome is returned directly.
  if (match->route->plane == Plane::kControl && call.respond) {
    // Each caller has one request in hand at a time, so what waits here is bounded by the
    // connections the front holds.
    std::lock_guard lock(mu_);
    // Returned rather than sent through respond, as the call was never queued.
    if (stopping_) return ServiceError(503, "ServiceException", "The local service is stopping.");
    queued_.push_back({match->route, std::move(call)});
    more_.notify_all();
    // Tells the caller that the answer will come through respond, from the control thread or from
    // Stop.
    return Pending();
  }
  return Run(*match->route, call);
}

namespace {

// The path's name and the Qualifier parameter, as the model has them.
std::optional<Outcome> CheckNamed(const Route& route, const Call& call) {
  // Routes such as ListFunctions have no name in their path to check.
  if (route.pattern.find("{name}") == std::string_view::npos) return std::nullopt;
  Validation valid;
  switch (route.named) {
    case Named::kFunctionName:
      valid.Text("functionName", std::string_view(call.name), shape::kFunctionName);
      break;
    case Named::kNamespaced:
      valid.Text("functionName", std::string_view(call.name), shape::kNamespacedFunctionName);
      break;
    case Named::kResourceArn:
      valid.Text("resource", std::string_view(call.name), shape::kFunctionArn);
      break;
    case Named::kUnchecked:
      // Leaves before the qualifier is looked at, so neither is checked for such a route.
      return std::nullopt;
  }
  const std::string_view target = call.request.target;
  if (const std::size_t q = target.find('?'); q != std::string_view::npos) {
    // Tested only when the query has a Qualifier, since leaving it out is allowed.
    if (const auto qualifier = core::FindQueryParameter(target.substr(q + 1), "Qualifier")) {
      valid.Text("qualifier", std::string_view(*qualifier), shape::kQualifier);
    }
  }
  // Name and qualifier are gathered in one Validation, and the answer is taken from it once both
  // are in.
  return valid.Refusal();
}

}  // namespace

// The steps go from cheap to specific: names are checked first, service-wide handlers leave next,
// and only a route with a per-function handler goes on to find a context.
Outcome Api::Run(const Route& route, Call& call) {
  if (auto refused = CheckNamed(route, call)) return std::move(*refused);
  if (route.on_service != nullptr) return route.on_service(functions_, call);
  // $LATEST, a published version by its number, or an alias, which names one of them.
  const std::string function(FunctionNameIn(call.name));
  // The qualifier may stand in the name itself or in the query, so both are passed.
  const std::string asked(QualifierIn(call.name, call.qualifier));
  std::shared_ptr<Context> context;
  if (asked.empty() || asked == "$LATEST") {
    context = functions_.Find(function);
  } else if (std::all_of(asked.begin(), asked.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    // All digits means a published version, such as "7". all_of is also true for empty text, which
    // is why the empty case is taken above.
    context = functions_.FindVersion(function, asked);
  } else if (const std::shared_ptr<Context> latest = functions_.Find(function)) {
    // An unknown alias leaves `context` null and ends in the not-found answer below.
    if (const auto version = VersionThrough(*latest, asked)) {
      // The handler meets the version it runs; the alias stays for what the runtime is told.
      if (call.name.ends_with(":" + asked)) call.name.erase(call.name.size() - asked.size() - 1);
      // For the name "f:live" with the alias at version 3, the name becomes "f", the qualifier "3"
      // and `through_alias` "live". $LATEST is passed on as an empty qualifier.
      call.qualifier = *version == "$LATEST" ? "" : *version;
      call.through_alias = asked;
      // `latest` is reused for $LATEST, which saves a second lookup; a numbered version has its
      // own context, and if it is not found the test below answers.
      context = *version == "$LATEST" ? latest : functions_.FindVersion(function, *version);
    }
  }
  if (!context) {
    // Named as Invoke names it: the ARN the caller meant, qualified as it asked.
    return InvokeNotFound(functions_.arn_prefix(), call.name, call.qualifier);
  }
  // The local shared_ptr keeps the context alive until the handler returns, even if the function
  // is deleted meanwhile.
  return route.handler(*context, call);
}

}  // namespace local::api
