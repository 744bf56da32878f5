#include "local/api/function_configuration.hpp"

#include <cmath>
#include <map>
#include <optional>
#include <type_traits>

#include "json/json.hpp"
#include "local/api/context.hpp"
#include "local/config/variables.hpp"
#include "local/core/arn.hpp"
#include "local/core/identity.hpp"
#include "local/core/limits.hpp"
#include "local/core/words.hpp"

namespace local::api {
namespace {

// The function's configuration as Lambda describes it (FunctionConfiguration) for a zip
// function of a custom runtime.
std::string ConfigurationJson(Context& context) {
  FunctionSettings settings;
  {
    std::lock_guard lock(context.mu);
    settings = context.settings;
  }
  const async::AsyncConfig async = context.queue.config();
  const core::FunctionIdentity& function = context.function;
  const std::string account = function.arn.substr(0, function.arn.find(":function:"));
  // arn:aws:lambda:REGION:ACCOUNT:function:NAME
  const std::string region = account.substr(15, account.rfind(':') - 15);
  const std::string role = settings.role.empty()
                               ? "arn:aws:iam::" + account.substr(account.rfind(':') + 1) + ":role/local-lambda"
                               : settings.role;
  json::Writer w;
  w.BeginObject();
  w.Key("FunctionName").String(function.name).Key("FunctionArn").String(function.arn);
  w.Key("Runtime").String(settings.runtime).Key("Role").String(role);
  w.Key("Handler").String(settings.handler).Key("CodeSize").Int(0).Key("Description").String(settings.description);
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
  w.Key("TracingConfig").BeginObject().Key("Mode").String(settings.tracing_mode).EndObject();
  w.Key("RevisionId").String(settings.revision_id);
  w.Key("State").String("Active").Key("LastUpdateStatus").String("Successful").Key("PackageType").String("Zip");
  w.Key("Architectures").BeginArray().String("x86_64").EndArray();
  w.Key("EphemeralStorage").BeginObject().Key("Size").Int(settings.ephemeral_mb).EndObject();
  w.Key("SnapStart").BeginObject().Key("ApplyOn").String("None").Key("OptimizationStatus").String("Off").EndObject();
  w.Key("RuntimeVersionConfig")
      .BeginObject()
      .Key("RuntimeVersionArn")
      .String("arn:aws:lambda:" + region + "::runtime:local-lambda")
      .EndObject();
  w.Key("LoggingConfig")
      .BeginObject()
      .Key("LogFormat")
      .String("Text")
      .Key("LogGroup")
      .String("/aws/lambda/" + function.name)
      .EndObject();
  w.EndObject();
  return w.Take();
}

// Lambda's wording for a value its model refuses.
Outcome Invalid(std::string_view field, std::string_view value, std::string_view constraint) {
  return InvalidParameter("1 validation error detected: Value '" + std::string(value) + "' at '" + std::string(field) +
                          "' failed to satisfy constraint: " + std::string(constraint));
}

Outcome NotHere(std::string_view field, std::string_view why) {
  return InvalidParameter("local-lambda does not support " + std::string(field) + ": " + std::string(why));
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
  std::optional<std::int64_t> timeout, memory, ephemeral;
  std::optional<std::map<std::string, std::string>> variables;
  std::optional<std::string> dead_letter, handler, description, role, runtime, tracing, revision;
  // The first field that cannot be honoured here, and why: answered once the body is read.
  std::optional<Outcome> refused;
  const auto refuse = [&](Outcome out) {
    if (!refused) refused = std::move(out);
  };
  // Reads the one member an object may have here into `into`; any other is refused.
  const auto one_member = [&](std::string_view object, std::string_view member, auto& into) {
    if (!d->Object(object, object)) return;
    for (std::string_view k; d->NextKey(k);) {
      if (k == member) {
        using T = std::remove_reference_t<decltype(into)>;
        if constexpr (std::is_same_v<T, std::optional<std::string>>) {
          d->Text(into.emplace(), member);
        } else {
          std::int64_t v = 0;
          d->Int(v, member);
          into = v;
        }
      } else {
        refuse(NotHere(std::string(object) + "." + std::string(k), "it is not kept"));
        d->Skip();
      }
    }
  };
  if (d->Object({}, "request")) {
    for (std::string_view key; d->NextKey(key);) {
      if (key == "Timeout" || key == "MemorySize") {
        std::int64_t v = 0;
        d->Int(v, key);
        (key == "Timeout" ? timeout : memory) = v;
      } else if (key == "Handler" || key == "Description" || key == "Role" || key == "Runtime" || key == "RevisionId") {
        auto& into = key == "Handler"       ? handler
                     : key == "Description" ? description
                     : key == "Role"        ? role
                     : key == "Runtime"     ? runtime
                                            : revision;
        d->Text(into.emplace(), key);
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
        one_member(key, "TargetArn", dead_letter);
      } else if (key == "TracingConfig") {
        one_member(key, "Mode", tracing);
      } else if (key == "EphemeralStorage") {
        one_member(key, "Size", ephemeral);
      } else if (key == "VpcConfig" || key == "KMSKeyArn" || key == "Layers" || key == "FileSystemConfigs" ||
                 key == "ImageConfig" || key == "SnapStart" || key == "LoggingConfig") {
        refuse(NotHere(key, key == "ImageConfig" ? "the function is a zip package" : "it has no local counterpart"));
        d->Skip();
      } else {
        refuse(InvalidParameter(std::string(key) + " is not a field of UpdateFunctionConfiguration."));
        d->Skip();
      }
    }
  }
  if (d->mismatch()) return ServiceError(400, "InvalidRequestContentException", d->mismatch()->message);
  if (refused) return std::move(*refused);
  if (handler &&
      (handler->empty() || handler->size() > 128 || handler->find_first_of(" \t\n\r\f\v") != std::string::npos)) {
    return Invalid("handler", *handler, "Member must satisfy regular expression pattern: [^\\s]+");
  }
  if (description && description->size() > 256) {
    return Invalid("description", *description, "Member must have length less than or equal to 256");
  }
  if (runtime && *runtime != "provided.al2023" && *runtime != "provided.al2" && *runtime != "provided") {
    return NotHere("Runtime " + *runtime, "it runs custom runtimes (provided.al2023, provided.al2, provided)");
  }
  if (tracing && *tracing != "Active" && *tracing != "PassThrough") {
    return Invalid("tracingConfig.mode", *tracing, "Member must satisfy enum value set: [Active, PassThrough]");
  }
  if (ephemeral && !core::kEphemeralMb.Holds(*ephemeral)) {
    return OutOfRange("ephemeralStorage.size", *ephemeral, core::kEphemeralMb.low, core::kEphemeralMb.high);
  }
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
  if (revision && *revision != next.revision_id) {
    return ServiceError(412, "PreconditionFailedException",
                        "The Revision Id provided does not match the latest Revision Id. Call the GetFunction/GetAlias "
                        "API to retrieve the latest Revision Id");
  }
  if (timeout) next.timeout_seconds = static_cast<double>(*timeout);
  if (handler) next.handler = *handler;
  if (description) next.description = *description;
  if (role) next.role = *role;
  if (runtime) next.runtime = *runtime;
  if (tracing) next.tracing_mode = *tracing;
  if (ephemeral) next.ephemeral_mb = static_cast<int>(*ephemeral);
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
  next.revision_id = core::NewRequestId();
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
