/*
 * Reads, replaces, merges, resets and lists the settings held by each context's async queue. The
 * single-context handlers first check that the call names the context's function and version, then
 * work on a copy of the queue's configuration; the changing ones hand that copy back through
 * Configure, and its failure becomes the answer. Put and Update share one path and differ only in
 * what they start from. The dead-letter target sits in the same structure but is no part of these
 * requests, so code that resets the structure must carry it over.
 */
#include "local/api/event_invoke_config.hpp"

#include <chrono>

#include "json/json.hpp"
#include "local/api/context.hpp"
#include "local/api/body.hpp"
#include "local/api/functions.hpp"
#include "local/api/kept.hpp"
#include "local/api/validation.hpp"
#include "local/core/arn.hpp"
#include "local/core/limits.hpp"

namespace local::api {
namespace {

// Optionals keep a member that was left out apart from one given as 0 or as an empty string, which
// Change relies on when it merges.
struct EventConfigRequest {
  std::optional<std::int64_t> retries, age;
  std::optional<std::string> on_success, on_failure;
};

using Row = FieldRow<EventConfigRequest>;
// The destination rows have no model name, so ReadBody stores them unchecked and ParseEventConfig
// tests them itself.
const Row kEventConfigRows[] = {
    {"MaximumRetryAttempts", &EventConfigRequest::retries, "maximumRetryAttempts", &shape::kMaximumRetryAttempts},
    {"MaximumEventAgeInSeconds", &EventConfigRequest::age, "maximumEventAgeInSeconds",
     &shape::kMaximumEventAgeInSeconds},
    {"DestinationConfig.OnSuccess.Destination", &EventConfigRequest::on_success},
    {"DestinationConfig.OnFailure.Destination", &EventConfigRequest::on_failure},
};
// An object's type is its member's name: OnSuccess, OnFailure.
const ObjectRow kEventConfigObjects[] = {
    {"DestinationConfig", "DestinationConfig"},
    {"DestinationConfig.OnSuccess", "OnSuccess"},
    {"DestinationConfig.OnFailure", "OnFailure"},
};

// An empty body parses to a request with nothing set. The read's `refused` needs no look: every
// row here has somewhere to go, and members no row names are skipped.
std::expected<EventConfigRequest, Outcome> ParseEventConfig(std::string_view body) {
  EventConfigRequest r;
  BodyRead read = ReadBody(body, BodyTable<EventConfigRequest>{kEventConfigRows, kEventConfigObjects}, r);
  if (read.invalid) return std::unexpected(std::move(*read.invalid));
  for (const auto* arn : {&r.on_success, &r.on_failure}) {
    // An empty destination passes on purpose: Change stores it over the old ARN, and
    // EventConfigJson then leaves Destination out.
    if (*arn && !arn->value().empty() && !core::TargetFileName(**arn)) {
      return std::unexpected(InvalidParameter("The destination ARN " + **arn + " is invalid."));
    }
  }
  return r;
}

// `qualifier`: the alias the call named, or none for the version the context runs.
std::string EventConfigJson(const Context& context, const async::AsyncConfig& c, std::string_view qualifier = {}) {
  json::Writer w;
  w.BeginObject().Key("LastModified").Fixed(c.last_modified, 3);
  // With no alias and version "$LATEST" the ARN ends in ":$LATEST"; with alias "live" it ends in
  // ":live", though the settings are the version's.
  w.Key("FunctionArn").String(context.function.arn + ":" +
                              std::string(qualifier.empty() ? std::string_view(context.version) : qualifier));
  w.Key("MaximumRetryAttempts").Int(c.max_retry_attempts);
  w.Key("MaximumEventAgeInSeconds").Int(c.max_event_age_s);
  w.Key("DestinationConfig").BeginObject();
  // Both objects are written even without a destination, as "OnFailure":{} for example.
  for (const auto& [type, arn] : {std::pair{"OnSuccess", &c.on_success}, std::pair{"OnFailure", &c.on_failure}}) {
    w.Key(type).BeginObject();
    if (!arn->empty()) w.Key("Destination").String(*arn);
    w.EndObject();
  }
  w.EndObject().EndObject();
  return w.Take();
}

// The configuration a call names, or the 404 that says why there is none.
// A version's configuration is its own; an alias's is the version's it routes to.
std::expected<async::AsyncConfig, Outcome> Configured(Context& context, const Call& call) {
  if (!NamesFunction(context.function, call.name, call.qualifier, context.version))
    return std::unexpected(FunctionNotFound(context.function, call));
  async::AsyncConfig config = context.queue.config();
  if (!config.configured) {
    return std::unexpected(ServiceError(404, "ResourceNotFoundException",
                                        "The function " + context.function.arn + ":" + context.version +
                                            " has no event invoke config."));
  }
  return config;
}

// Put and Update: Put replaces the whole configuration, and what it leaves out takes
// Lambda's default; Update changes what it names.
Outcome Change(Context& context, const Call& call, bool update) {
  if (!NamesFunction(context.function, call.name, call.qualifier, context.version))
    return FunctionNotFound(context.function, call);
  async::AsyncConfig config = context.queue.config();
  if (update) {
    // Called only for its error: Update needs an existing configuration to merge into, and this is
    // settled before the body is parsed.
    auto configured = Configured(context, call);
    if (!configured) return std::move(configured.error());
  }
  auto parsed = ParseEventConfig(call.request.body);
  if (!parsed) return std::move(parsed.error());
  if (!update) {
    // Saved across the reset, since a Put would otherwise silently drop the function's dead-letter
    // target.
    const std::string dead_letter = config.dead_letter;
    config = async::AsyncConfig{};
    config.dead_letter = dead_letter;
  }
  // From here both operations merge alike. With a stored retry count of 1 and a body naming only
  // an event age of 120, Update keeps the 1, while Put has already gone back to the default.
  if (parsed->retries) config.max_retry_attempts = static_cast<int>(*parsed->retries);
  if (parsed->age) config.max_event_age_s = static_cast<int>(*parsed->age);
  if (parsed->on_success) config.on_success = *parsed->on_success;
  if (parsed->on_failure) config.on_failure = *parsed->on_failure;
  config.configured = true;
  config.last_modified = std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
  // The success answer is built only after Configure has accepted the change, so a caller is not
  // told of settings that failed to be kept.
  if (auto kept = context.queue.Configure(config); !kept) return NotKept(context, kept.error());
  return Ok(EventConfigJson(context, config, call.through_alias));
}

}  // namespace

Outcome GetFunctionEventInvokeConfig(Context& context, Call& call) {
  auto config = Configured(context, call);
  if (!config) return std::move(config.error());
  return Ok(EventConfigJson(context, *config, call.through_alias));
}

Outcome PutFunctionEventInvokeConfig(Context& context, Call& call) { return Change(context, call, false); }

Outcome UpdateFunctionEventInvokeConfig(Context& context, Call& call) { return Change(context, call, true); }

Outcome DeleteFunctionEventInvokeConfig(Context& context, Call& call) {
  auto config = Configured(context, call);
  if (!config) return std::move(config.error());
  async::AsyncConfig defaults;
  // Only the dead-letter target survives the delete; the other settings return to their defaults.
  defaults.dead_letter = config->dead_letter;
  if (auto kept = context.queue.Configure(defaults); !kept) return NotKept(context, kept.error());
  return Ok("", 204);
}

Outcome ListFunctionEventInvokeConfigs(Functions& functions, Call& call) {
  const std::shared_ptr<Context> latest = LatestNamed(functions, call);
  if (!latest) return FunctionNotFound(functions, call);
  // $LATEST's and each version's, in order.
  std::vector<std::shared_ptr<Context>> all{latest};
  // The shared pointers keep each context alive while the list is written, and $LATEST stays
  // first.
  for (auto& version : functions.Versions(latest->function.name)) all.push_back(std::move(version));
  json::Writer w;
  w.BeginObject().Key("FunctionEventInvokeConfigs").BeginArray();
  for (const std::shared_ptr<Context>& context : all) {
    const async::AsyncConfig config = context->queue.config();
    // No qualifier is passed, so each ARN ends in its context's own version. Contexts with no
    // configuration are skipped, and if none has one the answer is an empty array, not a 404.
    if (config.configured) w.Raw(EventConfigJson(*context, config));
  }
  w.EndArray().EndObject();
  return Ok(w.Take());
}

}  // namespace local::api
