// What the data folder keeps of a function or a published version, so that the next start
// on it serves them again: one file in its folder (function.json, version.json), written
// whole and durably before the change it holds is answered or put into effect.
#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "local/api/context.hpp"
#include "local/core/error.hpp"

namespace local::function {

inline constexpr std::string_view kFunctionRecord = "function.json";
inline constexpr std::string_view kVersionRecord = "version.json";

struct Record {
  std::string name;
  std::string version = "$LATEST";
  // The zip it runs, in its folder; empty for a version that runs a command (`command`, in
  // `root`), and never read for the function given at start, whose code the command line says.
  std::string package;
  std::int64_t numbered = 0;  // versions published of the function so far (in $LATEST's)
  std::string print;          // a version's code and configuration
  std::vector<std::string> command;
  std::string root;
  api::FunctionSettings settings;
  std::map<std::string, std::string> tags;
  std::optional<int> reserved;
  std::map<std::string, api::Alias> aliases;
  std::map<std::string, gateway::FunctionUrl> urls;  // by qualifier
};

// The part of a record `context` holds (its lock held): its name, version, settings, tags,
// reserved concurrency, aliases and function URLs.
[[nodiscard]] Record RecordOf(const api::Context& context);

// The record as its file holds it; each member is one row of a table of fields, which
// reading goes by too.
[[nodiscard]] std::string WriteRecord(const Record& record);
// The record in the file `path`; kUsage, saying why, when it cannot be used.
[[nodiscard]] std::expected<Record, core::Error> ReadRecord(const std::string& path);
// The error that stops a start on a record it cannot use.
[[nodiscard]] core::Error Unusable(const std::string& path, const std::string& why);

}  // namespace local::function
