/*
 * Finds a log format by name in a table of functions, calling one only once its row matches.
 */
#include "local/environment/log_format.hpp"

namespace local::environment {
namespace {

struct Row {
  std::string_view name;
  const LogFormat& (*format)();
};
// LoggingConfig.LogFormat's values.
constexpr Row kFormats[] = {
    {"Text", TextLogFormat},
    {"JSON", JsonLogFormat},
};

}  // namespace

const LogFormat& LogFormat::Named(std::string_view name) {
  for (const Row& row : kFormats) {
    // Case counts: "json" matches no row and gets Text.
    if (row.name == name) return row.format();
  }
  return TextLogFormat();
}

}  // namespace local::environment
