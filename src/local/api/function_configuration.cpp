/*
 * Answers the API calls that read a function's configuration, hand out its package and change its
 * settings. Both reads and the update's answer are built by one JSON writer, so they describe a
 * function alike. Settings live in the shared Context under its mutex, while the dead-letter
 * target lives in the queue's own config. An update reads the body through a table of fields,
 * applies it to a private copy of the settings, checks the caller's revision, stores the result,
 * and then has the environments take it on, putting the former settings back if they cannot.
 */
#include "local/api/function_configuration.hpp"

#include <algorithm>
#include <cmath>
#include <map>
#include <optional>
#include <type_traits>

#include "json/json.hpp"
#include "local/api/context.hpp"
#include "local/api/kept.hpp"
#include "local/config/variables.hpp"
#include "local/core/arn.hpp"
#include "local/core/files.hpp"
#include "local/core/identity.hpp"
#include "local/core/limits.hpp"
#include "local/core/words.hpp"

namespace local::api {

// As Lambda describes a zip function of a custom runtime.
std::string ConfigurationJson(Context& context) {
  // The settings are copied out so that the lock is held only for the copy, not while the JSON is
  // written. This function takes context.mu itself, so a caller must not already hold it.
  FunctionSettings settings;
  {
    std::lock_guard lock(context.mu);
    settings = context.settings;
  }
  // The dead-letter target is read from the queue because it is no part of FunctionSettings.
  const async::AsyncConfig async = context.queue.config();
  const core::FunctionIdentity& function = context.function;
  // Everything before ":function:" is kept, such as arn:aws:lambda:us-east-1:123456789012. The
  // region then starts at offset 15, the length of "arn:aws:lambda:", and ends at the last colon,
  // here at 24, so 9 characters give us-east-1. The offset holds only for the "aws" partition
  // prefix.
  const std::string account = function.arn.substr(0, function.arn.find(":function:"));
  // arn:aws:lambda:REGION:ACCOUNT:function:NAME
  const std::string region = account.substr(15, account.rfind(':') - 15);
  // With no role set, one is made up from the account, the part after the last colon:
  // arn:aws:iam::123456789012:role/local-lambda.
  const std::string role = settings.role.empty()
                               ? "arn:aws:iam::" + account.substr(account.rfind(':') + 1) + ":role/local-lambda"
                               : settings.role;
  json::Writer w;
  w.BeginObject();
  const bool latest = context.version == "$LATEST";
  w.Key("FunctionName").String(function.name);
  // The ARN stays unqualified for $LATEST; version 7 gets ":7" at its end.
  w.Key("FunctionArn").String(latest ? function.arn : function.arn + ":" + context.version);
  w.Key("Runtime").String(settings.runtime).Key("Role").String(role);
  w.Key("Handler")
      .String(settings.handler)
      .Key("CodeSize")
      .Int(static_cast<std::int64_t>(settings.code_size))
      .Key("Description")
      .String(settings.description);
  // The timeout is held as a double but written as whole seconds, rounded up: 2.5 is shown as 3,
  // and 0.5 as 1 rather than 0.
  w.Key("Timeout").Int(static_cast<std::int64_t>(std::ceil(settings.timeout_seconds)));
  w.Key("MemorySize").Int(settings.memory_mb).Key("LastModified").String(settings.last_modified);
  w.Key("CodeSha256").String(settings.code_sha256).Key("Version").String(context.version);
  w.Key("Environment").BeginObject().Key("Variables").BeginObject();
  // Going through a map writes the variables in name order, whatever order they were set in, and
  // writes each name once.
  for (const auto& [name, value] : std::map(settings.variables.begin(), settings.variables.end())) {
    w.Key(name).String(value);
  }
  w.EndObject().EndObject();
  // Without a target the key is left out altogether, not written as an empty object.
  if (!async.dead_letter.empty())
    w.Key("DeadLetterConfig").BeginObject().Key("TargetArn").String(async.dead_letter).EndObject();
  w.Key("TracingConfig").BeginObject().Key("Mode").String(settings.tracing_mode).EndObject();
  w.Key("RevisionId").String(settings.revision_id);
  w.Key("State").String("Active").Key("LastUpdateStatus").String("Successful").Key("PackageType").String("Zip");
  w.Key("Architectures").BeginArray().String(settings.architecture).EndArray();
  w.Key("EphemeralStorage").BeginObject().Key("Size").Int(settings.ephemeral_mb).EndObject();
  w.Key("SnapStart").BeginObject().Key("ApplyOn").String("None").Key("OptimizationStatus").String("Off").EndObject();
  w.Key("RuntimeVersionConfig")
      .BeginObject()
      .Key("RuntimeVersionArn")
      .String(core::RuntimeVersionArn(region))
      .EndObject();
  w.Key("LoggingConfig")
      .BeginObject()
      .Key("LogFormat")
      .String(settings.log_format)
      .Key("LogGroup")
      .String("/aws/lambda/" + function.name)
      .EndObject();
  w.EndObject();
  return w.Take();
}

// The offset is passed as "+0000" to match the UTC time it follows.
std::string LastModifiedNow() { return core::UtcTime(core::NowMs(), "+0000"); }

Outcome GetFunction(Context& context, Call& call) {
  if (!NamesFunction(context.function, call.name, call.qualifier, context.version))
    return FunctionNotFound(context.function, call);
  json::Writer w;
  // The configuration is already JSON text, so it goes in raw; String would quote and escape it.
  w.BeginObject().Key("Configuration").Raw(ConfigurationJson(context));
  // Where this service serves the package, at the address the caller reached it by; none
  // for a function that runs a command or a folder, or for a Host that is not a plain
  // host and port.
  std::string location;
  const std::string_view host = call.request.Find("Host").value_or("");
  // The Host header is the caller's text and ends up inside a URL, so only letters, digits, dots,
  // hyphens, colons and brackets pass. "localhost:9001" and "[::1]:9001" do; "a/b" or "user@host"
  // leaves Location an empty string, and the rest of the answer is still given.
  const bool plain_host = !host.empty() && host.size() <= 255 && std::all_of(host.begin(), host.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '-' ||
           c == ':' || c == '[' || c == ']';
  });
  {
    std::lock_guard lock(context.mu);
    if (plain_host && !context.package.empty()) {
      location = "http://" + std::string(host) + "/local-lambda/code/" + context.function.name;
      // The link names the version, since GetFunctionCode checks the qualifier it is called with
      // against the running version.
      if (context.version != "$LATEST") location += "?Qualifier=" + context.version;
    }
  }
  w.Key("Code").BeginObject().Key("RepositoryType").String("S3").Key("Location").String(location).EndObject();
  {
    std::lock_guard lock(context.mu);
    if (!context.tags.empty()) {
      w.Key("Tags").BeginObject();
      for (const auto& [key, value] : context.tags) w.Key(key).String(value);
      w.EndObject();
    }
    // Tests whether a reservation is set, not its value, so a reservation of 0 is still reported.
    if (context.reserved) {
      w.Key("Concurrency").BeginObject().Key("ReservedConcurrentExecutions").Int(*context.reserved).EndObject();
    }
  }
  w.EndObject();
  return Ok(w.Take());
}

Outcome GetFunctionConfiguration(Context& context, Call& call) {
  if (!NamesFunction(context.function, call.name, call.qualifier, context.version))
    return FunctionNotFound(context.function, call);
  return Ok(ConfigurationJson(context));
}

Outcome GetFunctionCode(Context& context, Call& call) {
  if (!NamesFunction(context.function, call.name, call.qualifier, context.version))
    return FunctionNotFound(context.function, call);
  std::string path;
  {
    std::lock_guard lock(context.mu);
    // Only the path is copied under the lock; the file is opened after it is released, so a slow
    // disk holds up nobody else.
    path = context.package;
  }
  if (path.empty()) {
    return ServiceError(404, "ResourceNotFoundException",
                        "The function " + context.function.name + " runs a command or a folder, not a package.");
  }
  // Sent from the file as the caller reads it, however large: never whole in memory. A
  // --zip the user named may be a link; the service's own copies are not.
  auto zip = core::OpenFile(path, core::Links::kFollow);
  if (!zip) {
    // The cause goes to the log alone; the caller gets a general message.
    context.log.Line(core::PackageUnservedLine(context.function.name, zip.error().message));
    return ServiceError(500, "ServiceException", "The function's package cannot be read.");
  }
  Outcome out{200, {{"x-amzn-RequestId", core::NewRequestId()}, {"Content-Type", "application/zip"}}, {}, 0};
  out.file = std::make_shared<const FileBody>(zip->fd, zip->size);
  return out;
}

namespace {

using Row = FieldRow<FunctionFields>;
using F = FunctionFields;
constexpr std::string_view kNoCounterpart = "it has no local counterpart";

// Each row ties a key of the request to the field that receives it, with the name and shape used
// to check it. Variables and the dead-letter target have no shape here, and ApplySettingsFields
// checks them instead. Rows with only a key and a reason are settings that are known but refused.
const Row kSettingsRows[] = {
    {"Role", &F::role, "role", &shape::kRoleArn},
    {"Handler", &F::handler, "handler", &shape::kHandler},
    {"Description", &F::description, "description", &shape::kDescription},
    {"Runtime", &F::runtime, "runtime", &shape::kRuntime},
    {"Timeout", &F::timeout, "timeout", &shape::kTimeout},
    {"MemorySize", &F::memory, "memorySize", &shape::kMemorySize},
    {"TracingConfig.Mode", &F::tracing, "tracingConfig.mode", &shape::kTracingMode},
    {"LoggingConfig.LogFormat", &F::log_format, "loggingConfig.logFormat", &shape::kLogFormat},
    {"EphemeralStorage.Size", &F::ephemeral, "ephemeralStorage.size", &shape::kEphemeralStorageSize},
    {"Environment.Variables", &F::variables},
    {"DeadLetterConfig.TargetArn", &F::dead_letter},
    {.key = "VpcConfig", .refused = kNoCounterpart},
    {.key = "KMSKeyArn", .refused = kNoCounterpart},
    {.key = "Layers", .refused = kNoCounterpart},
    {.key = "FileSystemConfigs", .refused = kNoCounterpart},
    {.key = "SnapStart", .refused = kNoCounterpart},
    {.key = "ImageConfig", .refused = "the function is a zip package"},
};

// An object of one member here: any other is refused, as not kept.
constexpr Others kOneMember{Others::Kind::kNotHere, "it is not kept"};
const ObjectRow kSettingsObjects[] = {
    {"Environment", "Environment"},
    {"DeadLetterConfig", "DeadLetterConfig", kOneMember},
    {"TracingConfig", "TracingConfig", kOneMember},
    {"EphemeralStorage", "EphemeralStorage", kOneMember},
    {"LoggingConfig", "LoggingConfig", kOneMember},
};

}  // namespace

// The spans point at arrays of static lifetime, so they may be kept for as long as the program
// runs.
std::span<const FieldRow<FunctionFields>> SettingsRows() { return kSettingsRows; }
std::span<const ObjectRow> SettingsObjects() { return kSettingsObjects; }

// Lays the fields that were given over `next` and leaves the absent ones as they were. Returns
// nothing on success, or the refusal to send. A refusal over the variables comes after other
// fields were written, so `next` must be a copy that the caller can throw away. The dead-letter
// target is only checked here; storing it is left to the caller.
std::optional<Outcome> ApplySettingsFields(const FunctionFields& f, FunctionSettings& next) {
  // What the model takes and Lambda runs, that local-lambda cannot.
  if (f.runtime && *f.runtime != "provided.al2023" && *f.runtime != "provided.al2" && *f.runtime != "provided") {
    return body::NotHere("Runtime " + *f.runtime, "it runs custom runtimes (provided.al2023, provided.al2, provided)");
  }
  // An empty target passes, as it is how a caller removes the one in force.
  if (f.dead_letter && !f.dead_letter->empty() && !core::TargetFileName(*f.dead_letter)) {
    return InvalidParameter("The target ARN " + *f.dead_letter + " is invalid.");
  }
  if (f.timeout) next.timeout_seconds = static_cast<double>(*f.timeout);
  if (f.handler) next.handler = *f.handler;
  if (f.description) next.description = *f.description;
  if (f.role) next.role = *f.role;
  if (f.runtime) next.runtime = *f.runtime;
  if (f.tracing) next.tracing_mode = *f.tracing;
  if (f.log_format) next.log_format = *f.log_format;
  if (f.ephemeral) next.ephemeral_mb = static_cast<int>(*f.ephemeral);
  if (f.memory) next.memory_mb = static_cast<int>(*f.memory);
  // The variables given replace the whole set and are not merged: with A and B set, sending only B
  // drops A, and sending an empty object drops both.
  if (f.variables) {
    next.variables.clear();
    for (const auto& [name, value] : *f.variables) {
      auto checked = config::CheckVariable(name);
      if (!checked) {
        return InvalidParameter(
            "Lambda was unable to configure your environment variables because the environment variables "
            "you have provided contains reserved keys that are currently not supported for modification. "
            "Reserved keys used in this request: " +
            name);
      }
      next.variables.emplace_back(*checked, value);
    }
    // Each name has been checked alone by now; this checks the resulting set as a whole.
    if (auto checked = config::CheckVariables(next.variables); !checked)
      return InvalidParameter(checked.error().message);
  }
  // Both are renewed on each success, even when no field was given, so a revision id read earlier
  // no longer matches.
  next.last_modified = LastModifiedNow();
  next.revision_id = core::NewRequestId();
  return std::nullopt;
}

Outcome UpdateFunctionConfiguration(Context& context, Call& call) {
  // The running version is not passed here, unlike in the reads above.
  if (!NamesFunction(context.function, call.name, call.qualifier)) return FunctionNotFound(context.function, call);
  // Built once, on the first call. RevisionId is added here and not to the shared rows because it
  // is a condition on this update, not a setting to store.
  static const std::vector<FieldRow<FunctionFields>> rows = [] {
    std::vector<FieldRow<FunctionFields>> all{{"RevisionId", &FunctionFields::revision}};
    all.insert(all.end(), SettingsRows().begin(), SettingsRows().end());
    return all;
  }();
  const BodyTable<FunctionFields> table{rows, SettingsObjects(),
                                        {Others::Kind::kRefuse, "{} is not a field of UpdateFunctionConfiguration."}};
  FunctionFields fields;
  BodyRead read = ReadBody(call.request.body, table, fields);
  // A body that is invalid is answered as such even if it also holds a refused field.
  if (read.invalid) return std::move(*read.invalid);
  if (read.refused) return std::move(*read.refused);
  const std::optional<std::string>& revision = fields.revision;
  FunctionSettings next;
  {
    std::lock_guard lock(context.mu);
    next = context.settings;
  }
  // Must be saved before ApplySettingsFields, which puts a new id into `next`; compared after
  // that, a caller's correct revision would never match.
  const std::string latest = next.revision_id;
  if (auto refused = ApplySettingsFields(fields, next)) return std::move(*refused);
  // Comes after the fields were checked, so a request with both a bad field and an old revision is
  // told of the field. Without a RevisionId the update is unconditional.
  if (revision && *revision != latest) {
    return StaleRevision();
  }
  // The dead-letter target is kept on disk first: nothing changes when it cannot be.
  if (fields.dead_letter) {
    // Starts from the current config so that the queue's other options survive the change of
    // target.
    async::AsyncConfig config = context.queue.config();
    config.dead_letter = *fields.dead_letter;
    if (auto kept = context.queue.Configure(config); !kept) return NotKept(context, kept.error());
  }
  FunctionSettings before;
  if (auto refused = Change(context, [&](Context& c) -> std::optional<Outcome> {
        // Taken inside the change, so `before` is exactly what `next` replaces.
        before = c.settings;
        c.settings = next;
        return std::nullopt;
      })) {
    return std::move(*refused);
  }
  if (auto applied = context.apply(next); !applied) {
    // The environments run what they ran; so does the answer.
    (void)Change(context, [&](Context& c) -> std::optional<Outcome> {
      // Puts back the whole former settings, with their revision id and modification time.
      c.settings = before;
      return std::nullopt;
    });
    return ServiceError(500, "ServiceException", applied.error().message);
  }
  // Read afresh from the context, so the caller gets the new revision id to send with its next
  // update.
  return Ok(ConfigurationJson(context));
}

}  // namespace local::api
