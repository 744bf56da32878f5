/*
 * Turns command-line arguments into an Options value and builds the help text, both from one table
 * of option records. ParseOptions splits an argument into name and value, finds the record by name
 * and calls its apply function, which checks the value and either writes it into Options or
 * returns the text of a refusal. The first refusal ends the parse as a kUsage error, so a partly
 * filled Options never reaches the caller. Rules that tie two options together wait until the
 * arguments are read, because options may come in any order. The table is the only shared state;
 * it is built on first use and constant after that.
 */
#include "local/config/options.hpp"

#include <unistd.h>

#include <cmath>
#include <filesystem>
#include <functional>
#include <span>
#include <string_view>

#include "local/config/variables.hpp"
#include "local/core/arn.hpp"
#include "local/core/limits.hpp"
#include "local/core/number.hpp"

namespace local::config {
namespace {

// Gives nothing both for text that is no number and for a number outside the range, so callers
// have one refusal for the two cases.
std::optional<int> IntIn(std::string_view text, core::Range range) {
  const auto n = core::WholeNumber<std::int64_t>(text);
  if (!n || !range.Holds(*n)) return std::nullopt;
  // The cast comes after the range test and relies on it: the ends of a range passed here must
  // themselves fit in an int.
  return static_cast<int>(*n);
}

bool ValidName(std::string_view name) {
  // Function names: letters, digits, hyphens and underscores, 1 to 64 of them.
  if (name.empty() || name.size() > 64) return false;
  for (const char c : name) {
    // Spelled out as ASCII ranges, so the answer does not depend on the locale and a byte of a
    // multi-byte character is refused.
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
    if (!ok) return false;
  }
  return true;
}

// The quotes keep an empty value visible in a refusal, as in: wants HOST:PORT, not "".
std::string Quoted(std::string_view value) { return "\"" + std::string(value) + "\""; }

// What an option does with its value: nothing when it takes it, else what is wrong with it,
// to follow the option's name ("wants ...", or ": " and a reason of its own).
using Apply = std::function<std::optional<std::string>(Options&, const std::string&)>;

// The texts are views, so they must outlive the table; string literals do. Whether `value` is
// empty also steers the parser: it decides if an argument is consumed as the option's value.
struct Option {
  std::string_view name;
  std::string_view value;  // the value's name in the help; empty for a flag
  std::string_view help;   // lines after the first are indented under it
  Apply apply;
};

std::string Range(core::Range r) { return std::to_string(r.low) + " to " + std::to_string(r.high); }

// An option whose value is a whole number in `range`, `unit` naming it in the refusal.
template <class Member>
Apply WholeIn(core::Range range, std::string_view unit, Member Options::*member) {
  // The captures are copies because the function outlives this call inside the table; `unit` is
  // still a view and has to name a literal. With the unit "MB from " and a range of 128 to 10240,
  // the value 64 is refused as: wants MB from 128 to 10240, not "64".
  return [=](Options& o, const std::string& v) -> std::optional<std::string> {
    const auto n = IntIn(v, range);
    if (!n) return "wants " + std::string(unit) + Range(range) + ", not " + Quoted(v);
    // Member is deduced from the pointer, so the same assignment fills a plain int such as
    // memory_mb and an optional one such as concurrency, which thereby becomes set.
    o.*member = *n;
    return std::nullopt;
  };
}

// HOST:PORT, the host without the brackets of an IPv6 address.
std::optional<std::string> HostPort(const std::string& v, std::string& host, std::uint16_t& port) {
  // The last colon separates the port, since an IPv6 host has colons of its own: "[::1]:9000"
  // splits at index 5 into "[::1]" and "9000".
  const std::size_t colon = v.rfind(':');
  const auto number = colon == std::string::npos ? std::nullopt : core::WholeNumber<unsigned>(v.substr(colon + 1));
  // A colon at 0 means an empty host. The test for a missing number has to stand before the one
  // that dereferences it.
  if (colon == 0 || colon == std::string::npos || !number || *number > 65535) {
    return "wants HOST:PORT, not " + Quoted(v);
  }
  // Host and port are written only after the checks above, so a refused value leaves both
  // arguments as they were.
  host = v.substr(0, colon);
  if (host.size() > 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  // The bound of 65535 checked above is what keeps this narrowing from changing the number.
  port = static_cast<std::uint16_t>(*number);
  return std::nullopt;
}

// Every option: its name, its value, its help and how it applies, in the order --help
// shows them.
const std::vector<Option>& Table() {
  // Built once, on the first call, and never changed, so the pointers Find returns into it stay
  // valid for the rest of the run.
  static const std::vector<Option> table = {
      {"--listen", "HOST:PORT", "where the Invoke API listens (127.0.0.1:9000)",
       [](Options& o, const std::string& v) { return HostPort(v, o.listen_host, o.listen_port); }},
      {"--api", "HOST:PORT", "serve the template's APIs and the function URLs here",
       [](Options& o, const std::string& v) { return HostPort(v, o.api_host.emplace(), o.api_port); }},
      {"--function-name", "NAME", "the function's name (function)",
       [](Options& o, const std::string& v) -> std::optional<std::string> {
         if (!ValidName(v)) return "wants 1 to 64 letters, digits, - or _, not " + Quoted(v);
         o.function_name = v;
         return std::nullopt;
       }},
      {"--timeout", "SECONDS", "time limit of one invocation (3)",
       [](Options& o, const std::string& v) -> std::optional<std::string> {
         const auto seconds = core::WholeNumber<double>(v);
         const auto high = static_cast<double>(core::kTimeoutSeconds.high);
         // The isfinite test is needed for NaN, which compares false with both bounds and would
         // otherwise pass as a time limit.
         if (!seconds || !std::isfinite(*seconds) || *seconds <= 0 || *seconds > high) {
           return "wants seconds above 0 and at most " + std::to_string(core::kTimeoutSeconds.high) + ", not " +
                  Quoted(v);
         }
         o.timeout_seconds = *seconds;
         return std::nullopt;
       }},
      {"--memory", "MB", "memory size reported to the function, 128 to 10240 (128)",
       WholeIn(core::kMemoryMb, "MB from ", &Options::memory_mb)},
      {"--concurrency", "N",
       "the function's reserved concurrency: environments at most, each\none invocation at a time (none: it scales)",
       WholeIn(core::kConcurrency, "", &Options::concurrency)},
      {"--account-concurrency", "N",
       "the account's concurrency, up to which a function without reserved\nconcurrency scales (1000)",
       WholeIn(core::kAccountConcurrency, "", &Options::account_concurrency)},
      {"--region", "NAME", "the region in ARNs and the environment (us-east-1)",
       [](Options& o, const std::string& v) -> std::optional<std::string> {
         if (!ValidName(v)) return "wants a region name such as us-east-1, not " + Quoted(v);
         o.region = v;
         return std::nullopt;
       }},
      {"--account", "ID", "the 12-digit account in ARNs (000000000000)",
       [](Options& o, const std::string& v) -> std::optional<std::string> {
         // Checked and kept as text, not as a number, so leading zeros survive, as in the default
         // 000000000000.
         if (v.size() != 12 || v.find_first_not_of("0123456789") != std::string::npos) {
           return "wants 12 digits, not " + Quoted(v);
         }
         o.account = v;
         return std::nullopt;
       }},
      {"--env", "NAME=VALUE", "a variable for the function; repeatable",
       [](Options& o, const std::string& v) -> std::optional<std::string> {
         // The first '=' ends the name, so the value may hold more of them: A=b=c gives A the
         // value "b=c".
         const std::size_t eq = v.find('=');
         if (eq == std::string::npos) return "wants NAME=VALUE, not " + Quoted(v);
         auto name = CheckVariable(v.substr(0, eq));
         // The leading colon tells ParseOptions to join this reason to the option's name without a
         // space.
         if (!name) return ": " + name.error().message;
         // A repeated name is appended, not replaced, so both entries stay in the list in the
         // order given.
         o.env.emplace_back(*name, v.substr(eq + 1));
         return std::nullopt;
       }},
      {"--extension", "PATH",
       "an external extension every environment starts beside the\nextensions/ of the task root; repeatable",
       [](Options& o, const std::string& v) -> std::optional<std::string> {
         std::error_code ec;
         // Resolved against the working directory of this moment, so a later change of directory
         // does not alter which file is meant. The error code overload reports a failure here
         // instead of throwing; whether the path exists is left to access.
         const auto path = std::filesystem::absolute(v, ec);
         if (ec || access(path.c_str(), X_OK) != 0) return "wants an executable file, not " + Quoted(v);
         o.extensions.push_back(path.string());
         return std::nullopt;
       }},
      {"--architecture", "x86_64|arm64",
       "the function's Architectures: a bootstrap built for the other\none fails as on Lambda; arm64 runs under qemu "
       "(x86_64)",
       [](Options& o, const std::string& v) -> std::optional<std::string> {
         if (v != "x86_64" && v != "arm64") return "takes x86_64 or arm64, not " + Quoted(v);
         o.architecture = v;
         return std::nullopt;
       }},
      {"--log-format", "text|json", "the log as Lambda prints it for LoggingConfig.LogFormat Text\nor JSON (text)",
       [](Options& o, const std::string& v) -> std::optional<std::string> {
         if (v != "text" && v != "json") return "takes text or json, not " + Quoted(v);
         // Accepted in lower case but stored in the spelling of the Options default, so code that
         // compares log_format has to expect "JSON" or "Text".
         o.log_format = v == "json" ? "JSON" : "Text";
         return std::nullopt;
       }},
      {"--env-file", "FILE",
       "variables from a JSON object of names to values, or SAM's\n--env-vars shape keyed by function name or "
       "Parameters",
       [](Options& o, const std::string& v) -> std::optional<std::string> {
         if (v.empty()) return "wants a file";
         o.env_files.push_back(v);
         return std::nullopt;
       }},
      {"--data", "DIR",
       "the asynchronous queue, its configuration and destination\nrecords, kept across runs (a fresh folder of this "
       "run's own\nunder the temporary directory, removed at stop)",
       [](Options& o, const std::string& v) -> std::optional<std::string> {
         // An empty data_dir already means that no folder was given, and the --reset check in
         // ParseOptions reads it so; an explicit empty value must not look the same.
         if (v.empty()) return "wants a folder";
         o.data_dir = v;
         return std::nullopt;
       }},
      {"--reset", "",
       "with --data: set what the folder keeps (configuration, queued\nevents, functions) aside in DIR/reset-TIME/ and "
       "start with none",
       [](Options& o, const std::string&) -> std::optional<std::string> {
         o.reset = true;
         return std::nullopt;
       }},
      {"--retry-delays", "S,S", "seconds before the second and third attempt of an event (60,120)",
       [](Options& o, const std::string& v) -> std::optional<std::string> {
         const std::size_t comma = v.find(',');
         // Without a comma the substr count is npos and takes the whole text: "60" gives a first
         // delay of 60 and no second one, which the check below refuses.
         const auto first = core::WholeNumber<double>(std::string_view(v).substr(0, comma));
         const auto second =
             comma == std::string::npos ? std::nullopt : core::WholeNumber<double>(std::string_view(v).substr(comma + 1));
         // Takes the optional itself, so a missing delay and one out of range fail alike. Zero is
         // allowed here, unlike for --timeout.
         const auto fits = [](std::optional<double> s) {
           return s && std::isfinite(*s) && *s >= 0 && *s <= core::kMaxRetryDelaySeconds;
         };
         if (!fits(first) || !fits(second)) {
           return "wants two delays in seconds from 0 to 3600, such as 60,120, not " + Quoted(v);
         }
         // Replaces both defaults at once, so the list keeps its two entries.
         o.retry_delays = {*first, *second};
         return std::nullopt;
       }},
      {"--max-retry-attempts", "N", "retries of a failed event, 0 to 2 (2)",
       WholeIn(core::kRetryAttempts, "", &Options::max_retry_attempts)},
      {"--max-event-age", "S", "seconds an event may wait, 60 to 21600 (21600)",
       WholeIn(core::kEventAgeSeconds, "seconds from ", &Options::max_event_age)},
      {"--on-success", "ARN", "where records of events that succeeded go",
       [](Options& o, const std::string& v) -> std::optional<std::string> {
         // Called only for its verdict: the file name it works out is dropped and the ARN is
         // stored as written. --on-failure and --dead-letter do the same.
         if (auto file = core::TargetFileName(v); !file) return ": " + file.error().message;
         o.on_success = v;
         return std::nullopt;
       }},
      {"--on-failure", "ARN", "where records of events that failed go",
       [](Options& o, const std::string& v) -> std::optional<std::string> {
         if (auto file = core::TargetFileName(v); !file) return ": " + file.error().message;
         o.on_failure = v;
         return std::nullopt;
       }},
      {"--dead-letter", "ARN", "the dead-letter target of events that failed",
       [](Options& o, const std::string& v) -> std::optional<std::string> {
         if (auto file = core::TargetFileName(v); !file) return ": " + file.error().message;
         o.dead_letter = v;
         return std::nullopt;
       }},
      {"--packages", "DIR",
       "CreateFunction and UpdateFunctionCode may name a zip in DIR as\nCode.S3Key, with S3Bucket local-lambda (for "
       "packages over\nwhat a request holds)",
       [](Options& o, const std::string& v) -> std::optional<std::string> {
         o.packages_dir = v;
         return std::nullopt;
       }},
      {"--template", "FILE", "also run every function of this SAM template",
       [](Options& o, const std::string& v) -> std::optional<std::string> {
         o.template_path = v;
         return std::nullopt;
       }},
      {"--parameter-overrides", "K=V ...", "values of the template's parameters, as SAM takes them",
       [](Options& o, const std::string& v) -> std::optional<std::string> {
         // The pairs arrive as one argument separated by spaces, so a value cannot contain a
         // space. "A=1  B=2" yields "A=1", an empty piece between the two spaces, then "B=2"; the
         // position then becomes 9, past the size of 8, and the loop ends.
         for (std::size_t at = 0; at < v.size();) {
           const std::size_t end = std::min(v.find(' ', at), v.size());
           const std::string pair = v.substr(at, end - at);
           // Moves on before the empty piece is skipped; otherwise `continue` would repeat the
           // same position forever.
           at = end + 1;
           if (pair.empty()) continue;
           const std::size_t eq = pair.find('=');
           if (eq == 0 || eq == std::string::npos) return "wants KEY=VALUE pairs, not " + Quoted(pair);
           // SAM's other form, ParameterKey=K,ParameterValue=V.
           if (pair.starts_with("ParameterKey=")) {
             const std::size_t comma = pair.find(",ParameterValue=");
             if (comma == std::string::npos) return "wants ParameterKey=K,ParameterValue=V, not " + Quoted(pair);
             // 13 and 16 are the lengths of "ParameterKey=" and ",ParameterValue=". For
             // ParameterKey=Stage,ParameterValue=dev the comma is at 18, so the key is the 5
             // characters from 13, "Stage", and the value starts at 34, "dev".
             o.parameter_overrides.emplace_back(pair.substr(13, comma - 13), pair.substr(comma + 16));
           } else {
             o.parameter_overrides.emplace_back(pair.substr(0, eq), pair.substr(eq + 1));
           }
         }
         return std::nullopt;
       }},
      {"--watch", "", "run code again when its zip, command or folder changes on disk",
       [](Options& o, const std::string&) -> std::optional<std::string> {
         o.watch = true;
         return std::nullopt;
       }},
      {"--raw-payloads", "", "pass payloads that are not JSON to the function unchecked",
       [](Options& o, const std::string&) -> std::optional<std::string> {
         o.raw_payloads = true;
         return std::nullopt;
       }},
      {"--zip", "FILE", "run the function packaged in FILE, as Lambda would",
       [](Options& o, const std::string& v) -> std::optional<std::string> {
         if (v.empty()) return "wants a file";
         o.zip = v;
         return std::nullopt;
       }},
      {"--version", "", "the version of local-lambda",
       [](Options& o, const std::string&) -> std::optional<std::string> {
         o.version = true;
         return std::nullopt;
       }},
      {"--help", "", "this text",
       [](Options& o, const std::string&) -> std::
                                              optional<std::string> {
                                                // Only records the wish. Parsing goes on, so an
                                                // unknown option after --help still ends in an
                                                // error.
                                                o.help = true;
                                                return std::nullopt;
                                              }},
  };
  return table;
}

// Matches whole names only, with no abbreviations; -h is the one alias and does not appear in the
// table. Returns null for an unknown name, which the caller must check.
const Option* Find(std::string_view name) {
  if (name == "-h") name = "--help";
  for (const Option& option : Table()) {
    if (option.name == name) return &option;
  }
  return nullptr;
}

}  // namespace

std::string Usage() {
  std::string out =
      "usage: local-lambda [options] [-- COMMAND ARGS...]\n"
      "       local-lambda event api|httpapi|url [METHOD] [PATH] [--body TEXT] [--header NAME:VALUE]\n"
      "       local-lambda schedule NAME --now --template FILE [--listen HOST:PORT]\n"
      "Runs a Lambda function for the custom runtime on this machine and serves the Lambda\n"
      "Invoke API for it. The function is COMMAND, by default the bootstrap built with this\n"
      "program. An option's value follows it, or is joined to it by '='. `event` prints the\n"
      "event an HTTP front sends; `schedule` queues a template schedule's event on a running\n"
      "service.\n"
      "\n";
  constexpr std::size_t kColumn = 25;
  for (const Option& option : Table()) {
    std::string left = "  " + std::string(option.name);
    if (!option.value.empty()) left += " " + std::string(option.value);
    // Pads the left part to the help column, or adds one space when it is already that wide. "
    // --region NAME" has 15 characters and gets 10 spaces; "  --account-concurrency N" has exactly
    // 25 and gets one, so its help starts a column later.
    left += left.size() < kColumn ? std::string(kColumn - left.size(), ' ') : " ";
    out += left;
    for (const char c : option.help) {
      out += c;
      // Later lines of a help text carry no indentation of their own in the table; it is added
      // here.
      if (c == '\n') out += std::string(kColumn, ' ');
    }
    out += '\n';
  }
  return out;
}

// Expects the arguments without the program's name, as the first element is already read as an
// option. When an option that holds a single value is repeated, the last one wins.
std::expected<Options, core::Error> ParseOptions(const std::vector<std::string>& args) {
  const auto usage = [](std::string message) {
    return std::unexpected(core::Error{core::ErrorKind::kUsage, std::move(message)});
  };
  Options o;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    if (arg == "--") {
      // Everything after "--" is taken untouched, even words that look like options of this
      // program.
      o.command.assign(args.begin() + static_cast<std::ptrdiff_t>(i) + 1, args.end());
      // An empty command stands for the default bootstrap, so a bare "--" is refused instead of
      // silently meaning that.
      if (o.command.empty()) return usage("-- needs a command after it");
      break;
    }
    // --name=value, or --name and the value after it.
    const std::size_t eq = arg.starts_with("--") ? arg.find('=') : std::string::npos;
    // With no '=' the position is npos and the name is the whole argument. Only the first '='
    // splits, so --env=A=b gives the name "--env" and leaves "A=b" for the option to split again.
    const std::string name = arg.substr(0, eq);
    const Option* option = Find(name);
    if (option == nullptr) return usage("unknown option " + name + " (see --help)");
    std::string value;
    if (eq != std::string::npos) {
      // Refused even when nothing follows the '=', as in "--watch=".
      if (option->value.empty()) return usage(name + " takes no value");
      value = arg.substr(eq + 1);
    } else if (!option->value.empty()) {
      if (i + 1 == args.size()) return usage(name + " needs a value");
      // The next argument is taken whatever it looks like, "--" included, and advancing the index
      // keeps the loop from reading it again as an option.
      value = args[++i];
    }
    if (auto wrong = option->apply(o, value)) {
      // Yields "--timeout wants ..." for a plain refusal and "--env: ..." for one that brings its
      // own reason.
      return usage(name + (wrong->starts_with(":") ? "" : " ") + *wrong);
    }
  }
  // Checked after the loop because --zip may stand on the line before the command, and each is
  // valid alone.
  if (o.zip && !o.command.empty()) return usage("--zip and a command exclude each other");
  // A folder of the run's own starts empty already.
  if (o.reset && o.data_dir.empty()) return usage("--reset needs --data: only a kept folder has anything to set aside");
  return o;
}

}  // namespace local::config
