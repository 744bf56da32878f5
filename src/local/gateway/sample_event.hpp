// `local-lambda event api|httpapi|url [METHOD] [PATH] [--body TEXT] [--header NAME:VALUE]`:
// the event a front would send for that request, for a test to invoke a function with.
#pragma once

#include <expected>
#include <string>
#include <vector>

#include "local/core/error.hpp"

namespace local::gateway {

// The event, or kUsage saying what of `args` (those after "event") is wrong.
[[nodiscard]] std::expected<std::string, core::Error> SampleEvent(const std::vector<std::string>& args,
                                                                  const std::string& region, const std::string& account);

// The usage line of the command.
[[nodiscard]] std::string SampleEventUsage();

}  // namespace local::gateway
