// The function as a resource: GetFunction, GetFunctionConfiguration and
// UpdateFunctionConfiguration.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "json/json.hpp"

#include "local/api/answers.hpp"
#include "local/api/body.hpp"
#include "local/api/context.hpp"
#include "local/api/routes.hpp"
#include "local/api/validation.hpp"

namespace local::api {

// The function's configuration as its answers carry it (FunctionConfiguration).
[[nodiscard]] std::string ConfigurationJson(Context& context);
[[nodiscard]] Outcome GetFunction(Context& context, Call& call);
[[nodiscard]] Outcome GetFunctionConfiguration(Context& context, Call& call);
// The package GetFunction's Code.Location names (GET /local-lambda/code/NAME[?Qualifier=N]):
// the zip the function or version runs, as the service keeps it.
[[nodiscard]] Outcome GetFunctionCode(Context& context, Call& call);
[[nodiscard]] Outcome UpdateFunctionConfiguration(Context& context, Call& call);

// What a request says of a function (CreateFunction, UpdateFunctionConfiguration,
// UpdateFunctionCode), member by member, as its body gave them.
struct FunctionFields {
  std::optional<std::int64_t> timeout, memory, ephemeral;
  std::optional<std::map<std::string, std::string>> variables;
  std::optional<std::string> dead_letter, handler, description, role, runtime, tracing, log_format;
  std::optional<std::string> name, package_type, revision;
  std::optional<std::string> zip_base64, bucket, key;  // its code
  std::optional<std::vector<std::string>> architectures;
  std::optional<std::map<std::string, std::string>> tags;
  std::optional<bool> publish, dry_run;
};

// The rows of the members that set what FunctionSettings holds, and of their objects, in
// the order the model's constraints are checked; each operation's table ends with them.
[[nodiscard]] std::span<const FieldRow<FunctionFields>> SettingsRows();
[[nodiscard]] std::span<const ObjectRow> SettingsObjects();
// The refusal of the first value that cannot be honoured; otherwise `next` takes them all
// (the dead-letter target aside, which lives with the queue), with a new revision.
[[nodiscard]] std::optional<Outcome> ApplySettingsFields(const FunctionFields& fields, FunctionSettings& next);

// An ISO 8601 time as Lambda writes LastModified: 2026-12-21T12:00:00.000+0000.
[[nodiscard]] std::string LastModifiedNow();

}  // namespace local::api
