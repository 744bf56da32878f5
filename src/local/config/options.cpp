#include "local/config/options.hpp"

#include "local/config/variables.hpp"
#include "local/core/arn.hpp"

#include <charconv>
#include <cmath>

namespace local::config {
namespace {

template <class T>
std::optional<T> Number(const std::string& text) {
  T value{};
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (text.empty() || ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// A whole number from `low` to `high`.
std::optional<int> IntIn(const std::string& text, int low, int high) {
  const auto n = Number<int>(text);
  if (!n || *n < low || *n > high) return std::nullopt;
  return n;
}

bool ValidName(const std::string& name) {
  // Function names: letters, digits, hyphens and underscores, 1 to 64 of them.
  if (name.empty() || name.size() > 64) return false;
  for (const char c : name) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
    if (!ok) return false;
  }
  return true;
}

}  // namespace

std::string Usage() {
  return "usage: local-lambda [options] [-- COMMAND ARGS...]\n"
         "Runs a Lambda function for the custom runtime on this machine and serves the Lambda\n"
         "Invoke API for it. The function is COMMAND, by default the bootstrap built with this\n"
         "program.\n"
         "\n"
         "  --listen HOST:PORT     where the Invoke API listens (127.0.0.1:9000)\n"
         "  --function-name NAME   the function's name (function)\n"
         "  --timeout SECONDS      time limit of one invocation (3)\n"
         "  --memory MB            memory size reported to the function, 128 to 10240 (128)\n"
         "  --concurrency N        execution environments at most, each one invocation at a time (1)\n"
         "  --region NAME          the region in ARNs and the environment (us-east-1)\n"
         "  --account ID           the 12-digit account in ARNs (000000000000)\n"
         "  --env NAME=VALUE       a variable for the function; repeatable\n"
         "  --env-file FILE        variables from a JSON object of names to values, or SAM's\n"
         "                         --env-vars shape keyed by function name or Parameters\n"
         "  --data DIR             the asynchronous queue, its configuration and destination\n"
         "                         records, kept across runs (a fresh folder of this run's own\n"
         "                         under the temporary directory, removed at stop)\n"
         "  --reset                with --data: set what the folder keeps (configuration, queued\n"
         "                         events) aside in DIR/reset-TIME/ and start with none\n"
         "  --retry-delays S,S     seconds before the second and third attempt of an event (60,120)\n"
         "  --max-retry-attempts N retries of a failed event, 0 to 2 (2)\n"
         "  --max-event-age S      seconds an event may wait, 60 to 21600 (21600)\n"
         "  --on-success ARN       where records of events that succeeded go\n"
         "  --on-failure ARN       where records of events that failed go\n"
         "  --dead-letter ARN      the dead-letter target of events that failed\n"
         "  --raw-payloads         pass payloads that are not JSON to the function unchecked\n"
         "  --zip FILE             run the function packaged in FILE, as Lambda would\n"
         "  --help                 this text\n";
}

std::expected<Options, core::Error> ParseOptions(const std::vector<std::string>& args) {
  const auto usage = [](std::string message) {
    return std::unexpected(core::Error{core::ErrorKind::kUsage, std::move(message)});
  };
  Options o;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    if (arg == "--") {
      o.command.assign(args.begin() + static_cast<std::ptrdiff_t>(i) + 1, args.end());
      if (o.command.empty()) return usage("-- needs a command after it");
      break;
    }
    if (arg == "--help" || arg == "-h") {
      o.help = true;
      continue;
    }
    if (arg == "--raw-payloads") {
      o.raw_payloads = true;
      continue;
    }
    if (arg == "--reset") {
      o.reset = true;
      continue;
    }
    const bool takes_value = arg == "--listen" || arg == "--function-name" || arg == "--timeout" || arg == "--memory" ||
                             arg == "--concurrency" || arg == "--region" || arg == "--zip" || arg == "--account" ||
                             arg == "--env" || arg == "--env-file" || arg == "--data" || arg == "--retry-delays" ||
                             arg == "--max-retry-attempts" || arg == "--max-event-age" || arg == "--on-success" ||
                             arg == "--on-failure" || arg == "--dead-letter";
    if (!takes_value) return usage("unknown option " + arg + " (see --help)");
    if (i + 1 == args.size()) return usage(arg + " needs a value");
    const std::string& value = args[++i];
    if (arg == "--listen") {
      const std::size_t colon = value.rfind(':');
      const auto port = colon == std::string::npos ? std::nullopt : Number<unsigned>(value.substr(colon + 1));
      if (colon == 0 || colon == std::string::npos || !port || *port > 65535) {
        return usage("--listen wants HOST:PORT, not \"" + value + "\"");
      }
      o.listen_host = value.substr(0, colon);
      if (o.listen_host.size() > 2 && o.listen_host.front() == '[' && o.listen_host.back() == ']') {
        o.listen_host = o.listen_host.substr(1, o.listen_host.size() - 2);
      }
      o.listen_port = static_cast<std::uint16_t>(*port);
    } else if (arg == "--function-name") {
      if (!ValidName(value))
        return usage("--function-name wants 1 to 64 letters, digits, - or _, not \"" + value + "\"");
      o.function_name = value;
    } else if (arg == "--timeout") {
      const auto seconds = Number<double>(value);
      if (!seconds || !std::isfinite(*seconds) || *seconds <= 0 || *seconds > 900) {
        return usage("--timeout wants seconds above 0 and at most 900, not \"" + value + "\"");
      }
      o.timeout_seconds = *seconds;
    } else if (arg == "--memory") {
      const auto mb = IntIn(value, 128, 10240);
      if (!mb) return usage("--memory wants MB from 128 to 10240, not \"" + value + "\"");
      o.memory_mb = *mb;
    } else if (arg == "--concurrency") {
      const auto n = IntIn(value, 1, 1000);
      if (!n) return usage("--concurrency wants 1 to 1000, not \"" + value + "\"");
      o.concurrency = *n;
    } else if (arg == "--region") {
      if (!ValidName(value)) return usage("--region wants a region name such as us-east-1, not \"" + value + "\"");
      o.region = value;
    } else if (arg == "--account") {
      if (value.size() != 12 || value.find_first_not_of("0123456789") != std::string::npos) {
        return usage("--account wants 12 digits, not \"" + value + "\"");
      }
      o.account = value;
    } else if (arg == "--env") {
      const std::size_t eq = value.find('=');
      if (eq == std::string::npos) return usage("--env wants NAME=VALUE, not \"" + value + "\"");
      auto name = CheckVariable(value.substr(0, eq));
      if (!name) return std::unexpected(name.error());
      o.env.emplace_back(*name, value.substr(eq + 1));
    } else if (arg == "--data") {
      if (value.empty()) return usage("--data wants a folder");
      o.data_dir = value;
    } else if (arg == "--retry-delays") {
      const std::size_t comma = value.find(',');
      const auto first = Number<double>(value.substr(0, comma));
      const auto second = comma == std::string::npos ? std::nullopt : Number<double>(value.substr(comma + 1));
      if (!first || !second || !std::isfinite(*first) || !std::isfinite(*second) || *first < 0 || *second < 0 ||
          *first > 3600 || *second > 3600) {
        return usage("--retry-delays wants two delays in seconds from 0 to 3600, such as 60,120, not \"" + value +
                     "\"");
      }
      o.retry_delays = {*first, *second};
    } else if (arg == "--max-retry-attempts") {
      const auto n = IntIn(value, 0, 2);
      if (!n) return usage("--max-retry-attempts wants 0 to 2, not \"" + value + "\"");
      o.max_retry_attempts = *n;
    } else if (arg == "--max-event-age") {
      const auto n = IntIn(value, 60, 21600);
      if (!n) return usage("--max-event-age wants seconds from 60 to 21600, not \"" + value + "\"");
      o.max_event_age = *n;
    } else if (arg == "--on-success" || arg == "--on-failure" || arg == "--dead-letter") {
      if (auto file = core::TargetFileName(value); !file) return usage(arg + ": " + file.error().message);
      (arg == "--on-success" ? o.on_success : arg == "--on-failure" ? o.on_failure : o.dead_letter) = value;
    } else if (arg == "--env-file") {
      if (value.empty()) return usage("--env-file wants a file");
      o.env_files.push_back(value);
    } else {
      if (value.empty()) return usage("--zip wants a file");
      o.zip = value;
    }
  }
  if (o.zip && !o.command.empty()) return usage("--zip and a command exclude each other");
  // A folder of the run's own starts empty already.
  if (o.reset && o.data_dir.empty()) return usage("--reset needs --data: only a kept folder has anything to set aside");
  return o;
}

}  // namespace local::config
