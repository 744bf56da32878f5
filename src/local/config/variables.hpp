// A function's environment variables: the ones Lambda sets, which no one may override, the
// caller's credentials, and the user's own.
#pragma once

#include <cstddef>
#include <expected>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "local/core/error.hpp"
#include "local/core/limits.hpp"

namespace local::config {

// `name` when it can be a variable of the function: a C identifier that Lambda does not
// reserve; otherwise a kUsage error saying why.
[[nodiscard]] std::expected<std::string, core::Error> CheckVariable(std::string name);

// The user's variables as a whole, as Lambda takes them: no value with a NUL (no
// environment can hold one), and at most core::kMaxVariableBytes in all; otherwise a kUsage
// error in Lambda's words.
[[nodiscard]] std::expected<void, core::Error> CheckVariables(
    const std::vector<std::pair<std::string, std::string>>& vars);

// The variables in an --env-file: a JSON object of names to text values, or SAM's --env-vars
// shape, whose "Parameters" object applies to every function and an object under the
// function's name to that function.
[[nodiscard]] std::expected<std::vector<std::pair<std::string, std::string>>, core::Error> ReadEnvFile(
    const std::string& path, std::string_view function_name);

// The user's own variables: those of the env files, then --env, in order, the later winning.
[[nodiscard]] std::expected<std::vector<std::pair<std::string, std::string>>, core::Error> UserVariables(
    const std::vector<std::string>& env_files, const std::vector<std::pair<std::string, std::string>>& env,
    std::string_view function_name);

// What Lambda's own variables say of the function.
struct FunctionFacts {
  std::string name;
  int memory_mb = 128;
  std::string region;
  std::string handler = "bootstrap";
  std::string version = "$LATEST";
};

// NAME=VALUE for every environment: Lambda's own (those an environment adds itself, its
// Runtime API and log stream, aside), the caller's AWS credentials when set, then the
// user's from the env files and --env in order, the later winning.
[[nodiscard]] std::expected<std::vector<std::string>, core::Error> FunctionVariables(
    const FunctionFacts& function, const std::vector<std::pair<std::string, std::string>>& user,
    const std::string& task_root);

}  // namespace local::config
