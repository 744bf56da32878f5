// A request's members checked as Lambda checks them before anything else, against what
// botocore's model for Lambda (2015-03-31) says of their shapes: a string's length and
// pattern, a number's range, an enumeration's values, a required member. Every failure is
// "Value 'V' at 'member' failed to satisfy constraint: Member must ...", and together they
// answer 400 ValidationException "N validation error(s) detected: ...; ...". What the model
// cannot say is the operation's own to refuse, with InvalidParameterValueException.
#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "local/api/answers.hpp"

namespace local::api {

// What the model says of a member's value; unset bounds say nothing.
struct Shape {
  std::size_t min_length = 0;
  std::size_t max_length = std::numeric_limits<std::size_t>::max();
  std::string_view pattern = {};  // matched whole (ECMAScript), as the model writes it
  std::int64_t min_value = std::numeric_limits<std::int64_t>::min();
  std::int64_t max_value = std::numeric_limits<std::int64_t>::max();
  std::span<const std::string_view> values = {};  // an enumeration's, in the model's order
};

// The shapes of the members local-lambda reads, by the model's names.
namespace shape {

inline constexpr std::string_view kNamePattern =
    "(arn:(aws[a-zA-Z-]*)?:lambda:)?([a-z]{2}(-gov)?-[a-z]+-\\d{1}:)?(\\d{12}:)?(function:)?([a-zA-Z0-9-_]+)"
    "(:(\\$LATEST|[a-zA-Z0-9-_]+))?";
inline constexpr Shape kFunctionName{1, 140, kNamePattern};
inline constexpr Shape kNamespacedFunctionName{
    1, 170,
    "(arn:(aws[a-zA-Z-]*)?:lambda:)?([a-z]{2}(-gov)?-[a-z]+-\\d{1}:)?(\\d{12}:)?(function:)?([a-zA-Z0-9-_\\.]+)"
    "(:(\\$LATEST|[a-zA-Z0-9-_]+))?"};
inline constexpr Shape kRoleArn{0, std::numeric_limits<std::size_t>::max(),
                                "arn:(aws[a-zA-Z-]*)?:iam::\\d{12}:role/?[a-zA-Z_0-9+=,.@\\-_/]+"};
inline constexpr Shape kHandler{0, 128, "[^\\s]+"};
inline constexpr Shape kDescription{0, 256};
inline constexpr Shape kQualifier{1, 128, "(|[a-zA-Z0-9$_-]+)"};
inline constexpr Shape kAlias{1, 128, "(?!^[0-9]+$)([a-zA-Z0-9-_]+)"};
inline constexpr Shape kVersion{1, 1024, "(\\$LATEST|[0-9]+)"};
inline constexpr Shape kFunctionArn{0, std::numeric_limits<std::size_t>::max(),
                                    "arn:(aws[a-zA-Z-]*)?:lambda:[a-z]{2}(-gov)?-[a-z]+-\\d{1}:\\d{12}:function:"
                                    "[a-zA-Z0-9-_]+(:(\\$LATEST|[a-zA-Z0-9-_]+))?"};
// Lambda holds a function to 900 s; the model gives only the least.
inline constexpr Shape kTimeout{.min_value = 1, .max_value = 900};
inline constexpr Shape kMemorySize{.min_value = 128, .max_value = 10240};
inline constexpr Shape kEphemeralStorageSize{.min_value = 512, .max_value = 10240};
inline constexpr Shape kMaxListItems{.min_value = 1, .max_value = 10000};
inline constexpr Shape kReservedConcurrentExecutions{.min_value = 0};
inline constexpr Shape kMaximumRetryAttempts{.min_value = 0, .max_value = 2};
inline constexpr Shape kMaximumEventAgeInSeconds{.min_value = 60, .max_value = 21600};

inline constexpr std::string_view kRuntimes[] = {
    "nodejs",       "nodejs4.3",    "nodejs6.10",      "nodejs8.10",  "nodejs10.x",    "nodejs12.x",    "nodejs14.x",
    "nodejs16.x",   "java8",        "java8.al2",       "java11",      "python2.7",     "python3.6",     "python3.7",
    "python3.8",    "python3.9",    "dotnetcore1.0",   "dotnetcore2.0", "dotnetcore2.1", "dotnetcore3.1", "dotnet6",
    "dotnet8",      "nodejs4.3-edge", "go1.x",         "ruby2.5",     "ruby2.7",       "provided",      "provided.al2",
    "nodejs18.x",   "python3.10",   "java17",          "ruby3.2",     "ruby3.3",       "ruby3.4",       "python3.11",
    "nodejs20.x",   "provided.al2023", "python3.12",   "java21",      "python3.13",    "nodejs22.x",    "nodejs24.x",
    "python3.14",   "java25",       "dotnet10",        "ruby4.0"};
inline constexpr std::string_view kArchitectures[] = {"x86_64", "arm64"};
inline constexpr std::string_view kPackageTypes[] = {"Zip", "Image"};
inline constexpr std::string_view kTracingModes[] = {"Active", "PassThrough"};
inline constexpr std::string_view kLogFormats[] = {"JSON", "Text"};
inline constexpr std::string_view kInvocationTypes[] = {"Event", "RequestResponse", "DryRun"};
inline constexpr std::string_view kStreamingInvocationTypes[] = {"RequestResponse", "DryRun"};
inline constexpr std::string_view kLogTypes[] = {"None", "Tail"};
inline constexpr std::string_view kFunctionVersions[] = {"ALL"};
inline constexpr Shape kRuntime{.values = kRuntimes};
inline constexpr Shape kArchitecture{.values = kArchitectures};
inline constexpr Shape kPackageType{.values = kPackageTypes};
inline constexpr Shape kTracingMode{.values = kTracingModes};
inline constexpr Shape kLogFormat{.values = kLogFormats};
inline constexpr Shape kInvocationType{.values = kInvocationTypes};
inline constexpr Shape kStreamingInvocationType{.values = kStreamingInvocationTypes};
inline constexpr Shape kLogType{.values = kLogTypes};
inline constexpr Shape kFunctionVersion{.values = kFunctionVersions};

}  // namespace shape

class Validation {
 public:
  // `member` as Lambda names it in the message: "functionName", "tracingConfig.mode".
  Validation& Text(std::string_view member, std::string_view value, const Shape& shape);
  // The same for a member that may be absent, which is then not checked.
  Validation& TextIf(std::string_view member, const std::optional<std::string>& value, const Shape& shape);
  Validation& Number(std::string_view member, std::int64_t value, const Shape& shape);
  Validation& NumberIf(std::string_view member, const std::optional<std::int64_t>& value, const Shape& shape);
  // A list of `min` to `max` values, each of `shape`.
  Validation& List(std::string_view member, const std::vector<std::string>& values, const Shape& shape,
                   std::size_t min, std::size_t max);
  // A member the operation cannot do without: "Value null at 'role' ... Member must not be null".
  Validation& Required(std::string_view member, bool given);

  [[nodiscard]] bool failed() const noexcept { return !failures_.empty(); }
  // The 400 ValidationException with every failure, in the order they were found.
  [[nodiscard]] std::optional<Outcome> Refusal() const;

 private:
  void Fail(std::string_view member, std::string_view value, std::string_view constraint);
  std::vector<std::string> failures_;
};

}  // namespace local::api
