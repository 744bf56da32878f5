// Where asynchronous outcomes go on this machine: one JSON Lines file per target ARN in
// DIR/destinations/, named from the ARN's service and resource (sqs-failed.jsonl for
// arn:aws:sqs:REGION:ACCOUNT:failed). Each line is written whole, flushed, and never torn
// by another writer.
#pragma once

#include <expected>
#include <mutex>
#include <string>
#include <string_view>

#include "local/error.hpp"

namespace local {

// The file name for a target ARN of SQS, SNS, EventBridge, S3 or Lambda; an ARN that is
// none of these, or whose resource is not a plain name, is a kUsage error.
[[nodiscard]] std::expected<std::string, Error> TargetFileName(std::string_view arn);

class Destinations {
 public:
  [[nodiscard]] static std::expected<Destinations, Error> Open(const std::string& dir);
  Destinations(Destinations&& other) noexcept : dir_(std::move(other.dir_)) {}

  [[nodiscard]] std::expected<void, Error> Append(std::string_view arn, std::string_view line);
  // Whether the target's file has a line holding `needle`: what a restart checks before it
  // writes a record that may have been written just before a crash.
  [[nodiscard]] bool Holds(std::string_view arn, std::string_view needle);

 private:
  explicit Destinations(std::string dir) : dir_(std::move(dir)) {}
  std::string dir_;
  std::mutex mu_;
};

}  // namespace local
