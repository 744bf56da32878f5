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

// The fields of a request that set what FunctionSettings holds, as its body gave them.
struct SettingsFields {
  std::optional<std::int64_t> timeout, memory, ephemeral;
  std::optional<std::map<std::string, std::string>> variables;
  std::optional<std::string> dead_letter, handler, description, role, runtime, tracing, log_format;
  std::optional<Outcome> refused;  // the first field that cannot be honoured here

  void Refuse(Outcome out) {
    if (!refused) refused = std::move(out);
  }
};

// What the model says of the fields (Validation), checked before anything else.
void ValidateSettingsFields(const SettingsFields& fields, Validation& valid);
void ValidateArchitectures(Validation& valid, const std::optional<std::vector<std::string>>& architectures);

// Reads the field `key` of a request body into `fields`: false when it is not one of them.
[[nodiscard]] bool ReadSettingsField(json::Decoder& d, std::string_view key, SettingsFields& fields);
// The refusal of the first field or value that cannot be honoured; otherwise `next` takes
// them all (the dead-letter target aside, which lives with the queue), with a new revision.
[[nodiscard]] std::optional<Outcome> ApplySettingsFields(SettingsFields& fields, FunctionSettings& next);

// An ISO 8601 time as Lambda writes LastModified: 2026-12-21T12:00:00.000+0000.
[[nodiscard]] std::string LastModifiedNow();

}  // namespace local::api
