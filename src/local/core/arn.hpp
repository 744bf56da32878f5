// ARNs the service takes from callers, checked as AWS documents them
// (arn:PARTITION:SERVICE:REGION:ACCOUNT:RESOURCE).
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "local/core/error.hpp"

namespace local::core {

// The file name for a target ARN of SQS, SNS, EventBridge, S3 or Lambda; an ARN that is
// none of these, has no known partition, or lacks the region and account its service
// needs, is a kUsage error.
[[nodiscard]] std::expected<std::string, Error> TargetFileName(std::string_view arn);

}  // namespace local::core
