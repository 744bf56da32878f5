/*
 * Answers the HTTP requests that read or change the configuration of one served function. Handle
 * picks an operation by path prefix, and Split cuts the target into name, rest and qualifier for
 * Handle and again for the handlers. A change is parsed and checked in full first, made on a local
 * copy, and then stored. Event invoke settings and the dead-letter target live in the async queue;
 * timeout, memory and variables live in settings_, guarded by mu_. ConfigurationJson joins the two
 * sources and takes mu_ itself, so it must be called with that mutex free.
 */
#include "local/api/control.hpp"

#include <chrono>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <map>

#include "json/json.hpp"
#include "local/async/destinations.hpp"
#include "local/config/variables.hpp"
#include "local/core/arn.hpp"
#include "local/core/encoding.hpp"
#include "local/core/text.hpp"

namespace local::api {
namespace {

constexpr std::string_view kEventConfigPrefix = "/2019-09-25/functions/";
constexpr std::string_view kFunctionsPrefix = "/2015-03-31/functions/";

// Each answer gets a request ID of its own. The body must already be JSON, except that Delete
// passes an empty one with status 204.
Outcome Ok(std::string body, int status = 200) {
  return {
      status, {{"x-amzn-RequestId", core::NewRequestId()}, {"Content-Type", "application/json"}}, std::move(body), 0};
}

Outcome Invalid(std::string message) { return ServiceError(400, "InvalidParameterValueException", message); }

// "1 validation error detected: ..." as Lambda words a value out of its range.
Outcome OutOfRange(std::string_view field, std::int64_t value, std::int64_t low, std::int64_t high) {
  // The caller has already found the value outside the range, so one that is not above `high` is
  // taken to be below `low`. With value 5 and range 0 to 2 the text ends "Member must have value
  // less than or equal to 2"; with -1 it ends "greater than or equal to 0".
  const bool above = value > high;
  return ServiceError(400, "InvalidParameterValueException",
                      "1 validation error detected: Value '" + std::to_string(value) + "' at '" + std::string(field) +
                          "' failed to satisfy constraint: Member must have value " +
                          (above ? "less than or equal to " + std::to_string(high)
                                 : "greater than or equal to " + std::to_string(low)));
}

// The surrounding quotes come from the append, so callers write the key and the colon and then
// call this without quotes of their own.
void AppendJsonString(std::string& out, std::string_view text) { json::AppendString(out, text, json::Html::kRaw); }

// The path's function name and the Qualifier parameter; the rest of the path after the name.
struct Target {
  std::string name;
  // Keeps its leading slash, as in "/configuration"; empty when the path ends at the name.
  std::string rest;
  std::string qualifier;
};

// The target must start with `prefix`, because that many characters are removed unchecked.
// "/2015-03-31/functions/demo/configuration?Qualifier=7" gives name "demo", rest "/configuration"
// and qualifier "7".
Target Split(std::string_view target, std::string_view prefix) {
  std::string_view query;
  // The query is cut off first, so that a slash inside a parameter is not taken for the end of the
  // name.
  if (const std::size_t q = target.find('?'); q != std::string_view::npos) {
    query = target.substr(q + 1);
    target = target.substr(0, q);
  }
  target.remove_prefix(prefix.size());
  const std::size_t slash = target.find('/');
  // Decoding comes after the split at the slash, so an encoded slash or colon in the name stays
  // part of the name. With no slash, substr takes the remainder as the name.
  Target t{core::PercentDecode(target.substr(0, slash)),
           slash == std::string_view::npos ? "" : std::string(target.substr(slash)),
           core::QueryParameter(query, "Qualifier")};
  return t;
}

// An empty optional means that the request left the field out, which is how Update knows to keep
// the stored value.
struct EventConfigRequest {
  std::optional<std::int64_t> retries, age;
  std::optional<std::string> on_success, on_failure;
};

// Reads the body key by key and returns either the fields it named or the finished 400 answer. An
// empty body counts as "{}", a request that names nothing.
std::expected<EventConfigRequest, Outcome> ParseEventConfig(std::string_view body) {
  EventConfigRequest r;
  auto d = json::Open(body.empty() ? "{}" : body, json::Extent::kWholeDocument);
  if (!d) return std::unexpected(ServiceError(400, "InvalidRequestContentException", d.error().message));
  // The field's name is its type's too: OnSuccess or OnFailure.
  const auto destination = [&](std::optional<std::string>& target, std::string_view field) {
    // With no object to read, `target` stays unset and the destination counts as left out.
    if (!d->Object(field, field)) return;
    for (std::string_view k; d->NextKey(k);) {
      if (k == "Destination") {
        std::string arn;
        d->Text(arn, "Destination");
        // An empty ARN is recorded as well: it passes the check below and so clears a stored
        // destination, unlike leaving the field out.
        target = arn;
      } else {
        d->Skip();
      }
    }
  };
  if (d->Object({}, "request")) {
    for (std::string_view key; d->NextKey(key);) {
      if (key == "MaximumRetryAttempts") {
        std::int64_t v = 0;
        d->Int(v, key);
        r.retries = v;
      } else if (key == "MaximumEventAgeInSeconds") {
        std::int64_t v = 0;
        d->Int(v, key);
        r.age = v;
      } else if (key == "DestinationConfig") {
        if (!d->Object(key, "DestinationConfig")) continue;
        for (std::string_view k; d->NextKey(k);) {
          if (k == "OnSuccess") {
            destination(r.on_success, k);
          } else if (k == "OnFailure") {
            destination(r.on_failure, k);
          } else {
            d->Skip();
          }
        }
      } else {
        // Unknown keys are ignored, but their values must still be consumed for the reader to
        // reach the next key.
        d->Skip();
      }
    }
  }
  // Wrong types are gathered by the reader and looked at once, before the ranges. Otherwise a
  // value that could not be read might be reported as a number out of range.
  if (d->mismatch())
    return std::unexpected(ServiceError(400, "InvalidRequestContentException", d->mismatch()->message));
  if (r.retries && (*r.retries < 0 || *r.retries > 2))
    return std::unexpected(OutOfRange("maximumRetryAttempts", *r.retries, 0, 2));
  // One minute to six hours, both ends allowed.
  if (r.age && (*r.age < 60 || *r.age > 21600)) {
    return std::unexpected(OutOfRange("maximumEventAgeInSeconds", *r.age, 60, 21600));
  }
  // An ARN is accepted when TargetFileName can derive a name from it. Empty ones skip the test
  // because they stand for no destination.
  for (const auto* arn : {&r.on_success, &r.on_failure}) {
    if (*arn && !arn->value().empty() && !core::TargetFileName(**arn)) {
      return std::unexpected(Invalid("The destination ARN " + **arn + " is invalid."));
    }
  }
  return r;
}

}  // namespace

std::string LastModifiedNow() { return core::UtcTime(core::NowMs(), "+0000"); }

// Returns nullopt for a path that is not handled here, so the caller can try elsewhere. Apart from
// ListFunctions the method is not looked at: the handlers answer 405 for one they do not take.
std::optional<Outcome> ControlApi::Handle(const http::ServerRequest& req) {
  const std::string_view target = req.target;
  if (target.starts_with(kEventConfigPrefix)) {
    const Target t = Split(target, kEventConfigPrefix);
    if (t.rest == "/event-invoke-config") return EventInvokeConfig(req, false);
    if (t.rest == "/event-invoke-config/list") return EventInvokeConfig(req, true);
    return std::nullopt;
  }
  // ListFunctions, with or without the trailing slash, as SDKs differ.
  const std::string_view path = target.substr(0, target.find('?'));
  // This comes before the prefix test below, which the form without the trailing slash would fail.
  // The list holds the one function served.
  if ((path == kFunctionsPrefix || path == kFunctionsPrefix.substr(0, kFunctionsPrefix.size() - 1)) &&
      req.method == "GET") {
    return Ok("{\"Functions\":[" + ConfigurationJson() + "]}");
  }
  if (!target.starts_with(kFunctionsPrefix)) return std::nullopt;
  const Target t = Split(target, kFunctionsPrefix);
  // "/2015-03-31/functions/" with a method other than GET ends here, as it names no function.
  if (t.name.empty()) return std::nullopt;
  // The bare name is GetFunction, which wraps the configuration in a larger answer;
  // "/configuration" is the configuration alone, and the path that takes updates.
  if (t.rest.empty()) return FunctionConfiguration(req, true);
  if (t.rest == "/configuration") return FunctionConfiguration(req, false);
  return std::nullopt;
}

std::string ControlApi::EventConfigJson(const async::AsyncConfig& c) const {
  char modified[32];
  // Seconds since the epoch with milliseconds, written as a JSON number: 1700000000.5 becomes
  // 1700000000.500. The function's own LastModified is text instead.
  std::snprintf(modified, sizeof modified, "%.3f", c.last_modified);
  std::string out = "{\"LastModified\":" + std::string(modified) + ",\"FunctionArn\":";
  AppendJsonString(out, function_.arn + ":$LATEST");
  out += ",\"MaximumRetryAttempts\":" + std::to_string(c.max_retry_attempts) +
         ",\"MaximumEventAgeInSeconds\":" + std::to_string(c.max_event_age_s) + ",\"DestinationConfig\":{";
  bool first = true;
  // Both keys are written even without a target, giving "OnSuccess":{},"OnFailure":{} when neither
  // is set.
  for (const auto& [name, arn] : {std::pair{"OnSuccess", c.on_success}, std::pair{"OnFailure", c.on_failure}}) {
    out += first ? "" : ",";
    first = false;
    out += "\"" + std::string(name) + "\":{";
    if (!arn.empty()) {
      out += "\"Destination\":";
      AppendJsonString(out, arn);
    }
    out += "}";
  }
  out += "}}";
  return out;
}

// Serves Get, Put, Update, Delete and List by method, with `list` set from the path. The name is
// checked before the method, so an unknown function gets 404 whatever the method.
Outcome ControlApi::EventInvokeConfig(const http::ServerRequest& req, bool list) {
  const Target t = Split(req.target, kEventConfigPrefix);
  if (!NamesFunction(function_, t.name, t.qualifier)) {
    return ServiceError(404, "ResourceNotFoundException", "Function not found: " + t.name);
  }
  // A local copy: edits to it count only once Configure has taken it.
  async::AsyncConfig config = async_.config();
  const std::string none = "The function " + function_.arn + " has no event invoke config.";
  // List comes before the checks on `configured` because a function without a configuration gives
  // an empty list here, not a 404.
  if (list) {
    if (req.method != "GET") return ServiceError(405, "UnknownOperationException", "List takes GET");
    return Ok("{\"FunctionEventInvokeConfigs\":[" + (config.configured ? EventConfigJson(config) : "") + "]}");
  }
  if (req.method == "GET") {
    if (!config.configured) return ServiceError(404, "ResourceNotFoundException", none);
    return Ok(EventConfigJson(config));
  }
  if (req.method == "DELETE") {
    if (!config.configured) return ServiceError(404, "ResourceNotFoundException", none);
    async::AsyncConfig defaults;
    // The dead-letter target is set through UpdateFunctionConfiguration, so deleting the event
    // invoke configuration must carry it over.
    defaults.dead_letter = config.dead_letter;
    if (auto kept = async_.Configure(defaults); !kept)
      return ServiceError(500, "ServiceException", kept.error().message);
    return Ok("", 204);
  }
  if (req.method != "PUT" && req.method != "POST") {
    return ServiceError(405, "UnknownOperationException", "Unknown operation " + req.method + " " + req.target);
  }
  const bool update = req.method == "POST";
  // Update needs something to change, whereas Put may create the configuration.
  if (update && !config.configured) return ServiceError(404, "ResourceNotFoundException", none);
  auto parsed = ParseEventConfig(req.body);
  if (!parsed) return std::move(parsed.error());
  if (!update) {
    // Put replaces the whole configuration; what it leaves out takes Lambda's default.
    const std::string dead_letter = config.dead_letter;
    // The reset would wipe the dead-letter target too, hence the copy taken before it and put back
    // after.
    config = async::AsyncConfig{};
    config.dead_letter = dead_letter;
  }
  // Only named fields are written. If 1 retry is stored and the body names just an age of 120,
  // Update keeps the 1, while Put has already gone back to the default. The casts cannot overflow,
  // since parsing bounded both numbers.
  if (parsed->retries) config.max_retry_attempts = static_cast<int>(*parsed->retries);
  if (parsed->age) config.max_event_age_s = static_cast<int>(*parsed->age);
  if (parsed->on_success) config.on_success = *parsed->on_success;
  if (parsed->on_failure) config.on_failure = *parsed->on_failure;
  config.configured = true;
  config.last_modified = std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
  // The new configuration is sent back only after the queue has accepted it; a failure becomes a
  // 500 with the queue's message.
  if (auto kept = async_.Configure(config); !kept) return ServiceError(500, "ServiceException", kept.error().message);
  return Ok(EventConfigJson(config));
}

// Locks mu_, which is not recursive, so a caller holding it would deadlock. The dead-letter target
// comes from the queue, the rest from settings_ or fixed text.
std::string ControlApi::ConfigurationJson() {
  std::lock_guard lock(mu_);
  const async::AsyncConfig async = async_.config();
  // The account is the part before ":function:" after its last colon:
  // "arn:aws:lambda:us-east-1:123456789012:function:demo" gives 123456789012, used in the role's
  // ARN.
  const std::string account = function_.arn.substr(0, function_.arn.find(":function:"));
  std::string out = "{\"FunctionName\":";
  AppendJsonString(out, function_.name);
  out += ",\"FunctionArn\":";
  AppendJsonString(out, function_.arn);
  out += ",\"Runtime\":\"provided.al2023\",\"Role\":";
  AppendJsonString(out, "arn:aws:iam::" + account.substr(account.rfind(':') + 1) + ":role/local-lambda");
  out += ",\"Handler\":\"bootstrap\",\"CodeSize\":0,\"Description\":\"\",\"Timeout\":" +
         std::to_string(static_cast<long>(std::ceil(settings_.timeout_seconds))) +
         ",\"MemorySize\":" + std::to_string(settings_.memory_mb) + ",\"LastModified\":";
  AppendJsonString(out, settings_.last_modified);
  out += ",\"CodeSha256\":\"\",\"Version\":\"$LATEST\",\"Environment\":{\"Variables\":{";
  // The map puts the variables in order of name, so the output does not depend on the order they
  // were set in.
  std::map<std::string, std::string> variables(settings_.variables.begin(), settings_.variables.end());
  bool first = true;
  for (const auto& [name, value] : variables) {
    out += first ? "" : ",";
    first = false;
    AppendJsonString(out, name);
    out += ':';
    AppendJsonString(out, value);
  }
  out += "}}";
  // Without a target the whole key is left out, unlike the empty objects of DestinationConfig.
  if (!async.dead_letter.empty()) {
    out += ",\"DeadLetterConfig\":{\"TargetArn\":";
    AppendJsonString(out, async.dead_letter);
    out += "}";
  }
  out +=
      ",\"TracingConfig\":{\"Mode\":\"PassThrough\"},\"State\":\"Active\",\"LastUpdateStatus\":\"Successful\","
      "\"PackageType\":\"Zip\",\"Architectures\":[\"x86_64\"]}";
  return out;
}

// `whole` tells GetFunction from GetFunctionConfiguration. An update is taken only as a PUT on
// "/configuration".
Outcome ControlApi::FunctionConfiguration(const http::ServerRequest& req, bool whole) {
  const Target t = Split(req.target, kFunctionsPrefix);
  if (!NamesFunction(function_, t.name, t.qualifier)) {
    return ServiceError(404, "ResourceNotFoundException", "Function not found: " + t.name);
  }
  if (req.method == "GET") {
    if (!whole) return Ok(ConfigurationJson());
    return Ok("{\"Configuration\":" + ConfigurationJson() + ",\"Code\":{\"RepositoryType\":\"S3\",\"Location\":\"\"}}");
  }
  if (whole || req.method != "PUT") {
    return ServiceError(405, "UnknownOperationException", "Unknown operation " + req.method + " " + req.target);
  }
  // UpdateFunctionConfiguration.
  auto d = json::Open(req.body.empty() ? "{}" : std::string_view(req.body), json::Extent::kWholeDocument);
  if (!d) return ServiceError(400, "InvalidRequestContentException", d.error().message);
  // Empty optionals mark what the request left out; those settings keep their present values.
  std::optional<std::int64_t> timeout, memory;
  std::optional<std::map<std::string, std::string>> variables;
  std::optional<std::string> dead_letter;
  if (d->Object({}, "request")) {
    for (std::string_view key; d->NextKey(key);) {
      if (key == "Timeout" || key == "MemorySize") {
        std::int64_t v = 0;
        d->Int(v, key);
        (key == "Timeout" ? timeout : memory) = v;
      } else if (key == "Environment") {
        if (!d->Object(key, "Environment")) continue;
        for (std::string_view k; d->NextKey(k);) {
          if (k == "Variables") {
            // Set as soon as the key is seen, so that "Variables":{} removes all variables, while
            // a request without the key leaves them alone.
            variables.emplace();
            d->TextMap(*variables, "Variables");
          } else {
            d->Skip();
          }
        }
      } else if (key == "DeadLetterConfig") {
        if (!d->Object(key, "DeadLetterConfig")) continue;
        for (std::string_view k; d->NextKey(k);) {
          if (k == "TargetArn") {
            // emplace makes an empty string for the reader to fill. An empty ARN is valid and
            // takes the dead-letter target away.
            d->Text(dead_letter.emplace(), "TargetArn");
          } else {
            d->Skip();
          }
        }
      } else {
        d->Skip();
      }
    }
  }
  // All checks on the request come before the first store, so a rejected request changes nothing.
  if (d->mismatch()) return ServiceError(400, "InvalidRequestContentException", d->mismatch()->message);
  if (timeout && (*timeout < 1 || *timeout > 900)) return OutOfRange("timeout", *timeout, 1, 900);
  if (memory && (*memory < 128 || *memory > 10240)) return OutOfRange("memorySize", *memory, 128, 10240);
  if (dead_letter && !dead_letter->empty() && !core::TargetFileName(*dead_letter)) {
    return Invalid("The target ARN " + *dead_letter + " is invalid.");
  }
  // Changes are made on a copy, so the lock is held only to read and later to replace settings_,
  // not while variables are checked or apply_ runs.
  FunctionSettings next;
  {
    std::lock_guard lock(mu_);
    next = settings_;
  }
  if (timeout) next.timeout_seconds = static_cast<double>(*timeout);
  if (memory) next.memory_mb = static_cast<int>(*memory);
  if (variables) {
    // The given variables replace the whole set: with A=1 and B=2 in place, a request naming only
    // A=3 leaves just A=3.
    next.variables.clear();
    for (auto& [name, value] : *variables) {
      auto checked = config::CheckVariable(name);
      if (!checked) {
        return Invalid(
            "Lambda was unable to configure your environment variables because the environment variables "
            "you have provided contains reserved keys that are currently not supported for modification. "
            "Reserved keys used in this request: " +
            name);
      }
      // The name stored is the one CheckVariable returned, not the key as it was sent.
      next.variables.emplace_back(*checked, std::move(value));
    }
    // The names passed one by one; this checks the set as a whole and must wait until it is
    // complete.
    if (auto checked = config::CheckVariables(next.variables); !checked) return Invalid(checked.error().message);
  }
  next.last_modified = LastModifiedNow();
  // The dead-letter target is kept on disk first: nothing changes when it cannot be.
  if (dead_letter) {
    // Starts from the present configuration so that retries, age and destinations survive a change
    // of the dead-letter target.
    async::AsyncConfig config = async_.config();
    config.dead_letter = *dead_letter;
    if (auto kept = async_.Configure(config); !kept) return ServiceError(500, "ServiceException", kept.error().message);
  }
  // settings_ is replaced only after apply_ succeeds, so a failure here leaves the reported
  // timeout, memory and variables as they were.
  if (auto applied = apply_(next); !applied) return ServiceError(500, "ServiceException", applied.error().message);
  {
    // The inner scope frees mu_ before ConfigurationJson locks it again for the answer.
    std::lock_guard lock(mu_);
    settings_ = std::move(next);
  }
  return Ok(ConfigurationJson());
}

}  // namespace local::api
