/*
 * Builds and checks the environment a function starts with. UserVariables joins the variables of
 * env files with those given directly, keeps the last value for each name and has CheckVariables
 * test the result. ReadEnvFile takes one file in either of two JSON shapes and passes its names
 * through Merge to CheckVariable. FunctionVariables starts from built-in values and credentials,
 * lays the function's own variables over them and returns NAME=value strings; it calls
 * UserVariables with no files, so the same duplicate and size rules hold there.
 */
#include "local/config/variables.hpp"

#include <algorithm>
#include <array>
#include <cstdlib>
#include <map>

#include "json/json.hpp"
#include "local/core/files.hpp"
#include "local/core/limits.hpp"

namespace local::config {
namespace {

// Set by Lambda for every function; a function's configuration cannot change them.
constexpr std::array<std::string_view, 18> kReserved = {
    "_HANDLER",
    "_X_AMZN_TRACE_ID",
    "AWS_DEFAULT_REGION",
    "AWS_REGION",
    "AWS_EXECUTION_ENV",
    "AWS_LAMBDA_FUNCTION_NAME",
    "AWS_LAMBDA_FUNCTION_MEMORY_SIZE",
    "AWS_LAMBDA_FUNCTION_VERSION",
    "AWS_LAMBDA_INITIALIZATION_TYPE",
    "AWS_LAMBDA_LOG_GROUP_NAME",
    "AWS_LAMBDA_LOG_STREAM_NAME",
    "AWS_ACCESS_KEY",
    "AWS_ACCESS_KEY_ID",
    "AWS_SECRET_ACCESS_KEY",
    "AWS_SESSION_TOKEN",
    "AWS_LAMBDA_RUNTIME_API",
    "LAMBDA_TASK_ROOT",
    "LAMBDA_RUNTIME_DIR",
};

// Passed on from the service's own environment when set there, so that a function can call
// other services with the caller's identity.
constexpr std::array<std::string_view, 3> kCredentials = {"AWS_ACCESS_KEY_ID", "AWS_SECRET_ACCESS_KEY",
                                                          "AWS_SESSION_TOKEN"};

using Pairs = std::vector<std::pair<std::string, std::string>>;

// Appends without looking for duplicates, so a name may come out twice; UserVariables settles that
// in favour of the later one. The first name that fails its check ends the merge.
std::expected<Pairs, core::Error> Merge(Pairs into, const std::map<std::string, std::string>& from) {
  for (const auto& [name, value] : from) {
    auto checked = CheckVariable(name);
    if (!checked) return std::unexpected(checked.error());
    into.emplace_back(*checked, value);
  }
  return into;
}

}  // namespace

std::expected<std::string, core::Error> CheckVariable(std::string name) {
  // Plain ASCII ranges keep the answer independent of the locale. "A1" passes, "1A" and the empty
  // name do not.
  const bool identifier =
      !name.empty() && (name[0] < '0' || name[0] > '9') && std::all_of(name.begin(), name.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
      });
  if (!identifier) {
    return std::unexpected(
        core::Error{core::ErrorKind::kUsage, "\"" + name + "\" is not a variable name: letters, digits and _"});
  }
  if (std::find(kReserved.begin(), kReserved.end(), name) != kReserved.end()) {
    return std::unexpected(
        core::Error{core::ErrorKind::kUsage, name + " is reserved: Lambda sets it for every function"});
  }
  return name;
}

std::expected<void, core::Error> CheckVariables(const Pairs& vars) {
  json::Writer object;
  object.BeginObject();
  for (const auto& [name, value] : vars) {
    // Environment strings end at the first NUL, so the rest of such a value would be lost.
    if (value.find('\0') != std::string::npos) {
      return std::unexpected(core::Error{core::ErrorKind::kUsage,
                                         "Lambda was unable to configure your environment variables "
                                         "because the value of " +
                                             name + " holds a NUL character"});
    }
    object.Key(name).String(value);
  }
  // The size is that of the whole JSON object, so names, quotes and escapes count too: A=b takes
  // at least the 9 bytes of {"A":"b"}. A size equal to the limit passes, and the message quotes at
  // most 256 bytes.
  const std::string measured = object.EndObject().Take();
  if (measured.size() > core::kMaxVariableBytes) {
    return std::unexpected(
        core::Error{core::ErrorKind::kUsage,
                    "Lambda was unable to configure your environment variables because the environment "
                    "variables you have provided exceeded the 4KB limit. String measured: " +
                        measured.substr(0, 256) + (measured.size() > 256 ? "..." : "")});
  }
  return {};
}

std::expected<Pairs, core::Error> ReadEnvFile(const std::string& path, std::string_view function_name) {
  // The user's own file, so a link to it is followed; 1 MiB is far more than the 4 KB of
  // variables Lambda takes.
  const auto read = core::ReadFile(path, std::size_t{1} << 20, core::Links::kFollow);
  if (!read) return std::unexpected(core::Error{core::ErrorKind::kUsage, "--env-file: " + read.error().message});
  const std::string& text = *read;
  const auto fault = [&](const std::string& why) {
    return std::unexpected(core::Error{core::ErrorKind::kUsage, "--env-file " + path + ": " + why});
  };
  auto d = json::Open(text, json::Extent::kWholeDocument);
  if (!d) return fault(d.error().message);
  std::map<std::string, std::string> flat, shared, own;
  bool sam_shape = false;
  if (!d->Object({}, "environment variables")) return fault("not a JSON object");
  for (std::string_view key; d->NextKey(key);) {
    const std::string name(key);
    // The kind of each value tells the shapes apart: text is a variable, as in {"A": "1"}, and an
    // object is a group of them, as in {"Parameters": {"A": "1"}}. Groups for other functions are
    // skipped.
    if (d->Peek() == json::Kind::kObject) {
      sam_shape = true;
      if (name == "Parameters") {
        d->TextMap(shared, "Parameters");
      } else if (name == function_name) {
        d->TextMap(own, name);
      } else {
        d->Skip();
      }
    } else {
      d->Text(flat[name], name);
    }
  }
  // The reads in the loop are not checked one by one; a value of the wrong kind is asked for once,
  // here, before the maps are used.
  if (d->mismatch()) return fault(d->mismatch()->message);
  if (sam_shape && !flat.empty()) return fault("mixes names with values and objects of them");
  if (!sam_shape) return Merge({}, flat);
  // Shared values go first, so that the function's own, coming later, win. A function the file
  // does not name gets the shared ones alone.
  auto merged = Merge({}, shared);
  if (!merged) return merged;
  return Merge(std::move(*merged), own);
}

std::expected<Pairs, core::Error> UserVariables(const std::vector<std::string>& env_files, const Pairs& env,
                                                std::string_view function_name) {
  Pairs user;
  for (const std::string& file : env_files) {
    auto read = ReadEnvFile(file, function_name);
    if (!read) return std::unexpected(read.error());
    user.insert(user.end(), read->begin(), read->end());
  }
  // Directly given variables come after the files and so win over them, as a later file wins over
  // an earlier one.
  user.insert(user.end(), env.begin(), env.end());
  // One value per name, the last: as the function sees them.
  Pairs unique;
  // Walking backwards meets the last value of a name first. A=1, B=2, A=3 keeps A=3 and B=2, and
  // the reversal below gives B=2, A=3.
  for (auto it = user.rbegin(); it != user.rend(); ++it) {
    if (std::none_of(unique.begin(), unique.end(), [&](const auto& u) { return u.first == it->first; })) {
      unique.push_back(*it);
    }
  }
  std::reverse(unique.begin(), unique.end());
  // Checked after duplicates are gone, so replaced values do not count towards the limit.
  if (auto checked = CheckVariables(unique); !checked) return std::unexpected(checked.error());
  return unique;
}

std::expected<std::vector<std::string>, core::Error> FunctionVariables(const FunctionFacts& o, const Pairs& own,
                                                                       const std::string& task_root) {
  // Affects AWS_DEFAULT_REGION alone: AWS_REGION is the function's region even when the service's
  // own environment names another.
  const char* caller_region = std::getenv("AWS_DEFAULT_REGION");
  std::vector<std::pair<std::string, std::string>> vars = {
      {"AWS_LAMBDA_FUNCTION_NAME", o.name},
      {"AWS_LAMBDA_FUNCTION_MEMORY_SIZE", std::to_string(o.memory_mb)},
      {"AWS_LAMBDA_FUNCTION_VERSION", o.version},
      {"AWS_LAMBDA_LOG_GROUP_NAME", "/aws/lambda/" + o.name},
      {"AWS_REGION", o.region},
      {"AWS_DEFAULT_REGION", caller_region != nullptr && *caller_region != '\0' ? caller_region : o.region},
      {"LAMBDA_TASK_ROOT", task_root},
      {"LAMBDA_RUNTIME_DIR", "/var/runtime"},
      {"_HANDLER", o.handler},
      {"TZ", ":UTC"},
      {"LANG", "en_US.UTF-8"},
      {"PATH", "/usr/local/bin:/usr/bin/:/bin:/opt/bin"},
      // Libraries a package ships in its lib folder are found before the system's.
      {"LD_LIBRARY_PATH", task_root + "/lib:" + task_root + ":/opt/lib"},
      {"AWS_LAMBDA_INITIALIZATION_TYPE", "on-demand"},
  };
  for (const std::string_view name : kCredentials) {
    // An unset or empty credential is left out altogether instead of being passed on as an empty
    // value.
    if (const char* value = std::getenv(std::string(name).c_str()); value != nullptr && *value != '\0') {
      vars.emplace_back(name, value);
    }
  }
  // Only the function's own variables are measured against the limit; the built-in ones above are
  // not.
  auto user = UserVariables({}, own, o.name);
  if (!user) return std::unexpected(user.error());
  for (auto& [name, value] : *user) {
    // The user's own value replaces a default such as PATH or TZ.
    const auto same = [&](const auto& v) { return v.first == name; };
    // Erasing before appending leaves one entry per name; with two, which one a program sees would
    // depend on how it looks them up.
    std::erase_if(vars, same);
    vars.emplace_back(std::move(name), std::move(value));
  }
  std::vector<std::string> out;
  out.reserve(vars.size());
  for (const auto& [name, value] : vars) out.push_back(std::string(name).append("=").append(value));
  return out;
}

}  // namespace local::config
