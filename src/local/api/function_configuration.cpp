#include "local/api/function_configuration.hpp"

#include <cmath>
#include <map>
#include <optional>

#include "json/json.hpp"
#include "local/api/context.hpp"
#include "local/config/variables.hpp"
#include "local/core/arn.hpp"
#include "local/core/limits.hpp"
#include "local/core/words.hpp"

namespace local::api {
namespace {

// The function's configuration as Lambda describes it (FunctionConfiguration).
std::string ConfigurationJson(Context& context) {
  FunctionSettings settings;
  {
    std::lock_guard lock(context.mu);
    settings = context.settings;
  }
  const async::AsyncConfig async = context.queue.config();
  const core::FunctionIdentity& function = context.function;
  const std::string account = function.arn.substr(0, function.arn.find(":function:"));
  json::Writer w;
  w.BeginObject();
  w.Key("FunctionName").String(function.name).Key("FunctionArn").String(function.arn);
  w.Key("Runtime").String("provided.al2023");
  w.Key("Role").String("arn:aws:iam::" + account.substr(account.rfind(':') + 1) + ":role/local-lambda");
  w.Key("Handler").String("bootstrap").Key("CodeSize").Int(0).Key("Description").String("");
  w.Key("Timeout").Int(static_cast<std::int64_t>(std::ceil(settings.timeout_seconds)));
  w.Key("MemorySize").Int(settings.memory_mb).Key("LastModified").String(settings.last_modified);
  w.Key("CodeSha256").String("").Key("Version").String("$LATEST");
  w.Key("Environment").BeginObject().Key("Variables").BeginObject();
  for (const auto& [name, value] : std::map(settings.variables.begin(), settings.variables.end())) {
    w.Key(name).String(value);
  }
  w.EndObject().EndObject();
  if (!async.dead_letter.empty())
    w.Key("DeadLetterConfig").BeginObject().Key("TargetArn").String(async.dead_letter).EndObject();
  w.Key("TracingConfig").BeginObject().Key("Mode").String("PassThrough").EndObject();
  w.Key("State").String("Active").Key("LastUpdateStatus").String("Successful").Key("PackageType").String("Zip");
  w.Key("Architectures").BeginArray().String("x86_64").EndArray();
  w.EndObject();
  return w.Take();
}

}  // namespace

std::string LastModifiedNow() { return core::UtcTime(core::NowMs(), "+0000"); }

Outcome ListFunctions(Context& context, Call&) {
  json::Writer w;
  w.BeginObject().Key("Functions").BeginArray().Raw(ConfigurationJson(context)).EndArray().EndObject();
  return Ok(w.Take());
}

Outcome GetFunction(Context& context, Call& call) {
  if (!NamesFunction(context.function, call.name, call.qualifier)) return FunctionNotFound(call.name);
  json::Writer w;
  w.BeginObject().Key("Configuration").Raw(ConfigurationJson(context));
  w.Key("Code").BeginObject().Key("RepositoryType").String("S3").Key("Location").String("").EndObject();
  w.EndObject();
  return Ok(w.Take());
}

Outcome GetFunctionConfiguration(Context& context, Call& call) {
  if (!NamesFunction(context.function, call.name, call.qualifier)) return FunctionNotFound(call.name);
  return Ok(ConfigurationJson(context));
}

Outcome UpdateFunctionConfiguration(Context& context, Call& call) {
  if (!NamesFunction(context.function, call.name, call.qualifier)) return FunctionNotFound(call.name);
  const std::string& body = call.request.body;
  auto d = json::Open(body.empty() ? "{}" : std::string_view(body), json::Extent::kWholeDocument);
  if (!d) return ServiceError(400, "InvalidRequestContentException", d.error().message);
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
  if (d->mismatch()) return ServiceError(400, "InvalidRequestContentException", d->mismatch()->message);
  if (timeout && !core::kTimeoutSeconds.Holds(*timeout)) {
    return OutOfRange("timeout", *timeout, core::kTimeoutSeconds.low, core::kTimeoutSeconds.high);
  }
  if (memory && !core::kMemoryMb.Holds(*memory)) {
    return OutOfRange("memorySize", *memory, core::kMemoryMb.low, core::kMemoryMb.high);
  }
  if (dead_letter && !dead_letter->empty() && !core::TargetFileName(*dead_letter)) {
    return InvalidParameter("The target ARN " + *dead_letter + " is invalid.");
  }
  FunctionSettings next;
  {
    std::lock_guard lock(context.mu);
    next = context.settings;
  }
  if (timeout) next.timeout_seconds = static_cast<double>(*timeout);
  if (memory) next.memory_mb = static_cast<int>(*memory);
  if (variables) {
    next.variables.clear();
    for (auto& [name, value] : *variables) {
      auto checked = config::CheckVariable(name);
      if (!checked) {
        return InvalidParameter(
            "Lambda was unable to configure your environment variables because the environment variables "
            "you have provided contains reserved keys that are currently not supported for modification. "
            "Reserved keys used in this request: " +
            name);
      }
      next.variables.emplace_back(*checked, std::move(value));
    }
    if (auto checked = config::CheckVariables(next.variables); !checked)
      return InvalidParameter(checked.error().message);
  }
  next.last_modified = LastModifiedNow();
  // The dead-letter target is kept on disk first: nothing changes when it cannot be.
  if (dead_letter) {
    async::AsyncConfig config = context.queue.config();
    config.dead_letter = *dead_letter;
    if (auto kept = context.queue.Configure(config); !kept)
      return ServiceError(500, "ServiceException", kept.error().message);
  }
  if (auto applied = context.apply(next); !applied)
    return ServiceError(500, "ServiceException", applied.error().message);
  {
    std::lock_guard lock(context.mu);
    context.settings = std::move(next);
  }
  return Ok(ConfigurationJson(context));
}

}  // namespace local::api
