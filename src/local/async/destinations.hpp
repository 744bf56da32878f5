// Where asynchronous outcomes go on this machine: one JSON Lines file per target ARN in
// DIR/destinations/, named by the whole ARN with '%' and '/' percent-escaped
// (arn:aws:sqs:us-east-1:000000000000:failed.jsonl), so no two targets share a file. Each
// line is appended whole on a line boundary, flushed, and never torn by another writer; a
// write that fails is taken back.
#pragma once

#include <cstdint>
#include <expected>
#include <mutex>
#include <string>
#include <string_view>

#include "local/core/error.hpp"

namespace local::async {

// What a line of a target's file records: an invocation record (a destination's) or a
// dead-letter message, each naming its event's request id.
enum class RecordKind : std::uint8_t { kInvocationRecord, kDeadLetter };

// The request id a whole line records, for its kind; empty when it is not such a line.
[[nodiscard]] std::string RecordedRequestId(std::string_view line, RecordKind kind);

class Destinations {
 public:
  [[nodiscard]] static std::expected<Destinations, core::Error> Open(const std::string& dir);
  Destinations(Destinations&& other) noexcept : dir_(std::move(other.dir_)) {}

  // Appends `line` and a newline, flushed. A file whose last line was torn (a crash in the
  // middle of a write) is cut back to its last whole line first: `torn` says how many bytes
  // went. A write that fails leaves the file as it was.
  [[nodiscard]] std::expected<void, core::Error> Append(std::string_view arn, std::string_view line, std::size_t& torn);
  // Whether the target's file has a whole line of `kind` for request `id`: what a restart
  // checks before it writes a record that may have been written just before a crash.
  [[nodiscard]] bool Holds(std::string_view arn, std::string_view id, RecordKind kind);

 private:
  explicit Destinations(std::string dir) : dir_(std::move(dir)) {}
  std::string dir_;
  std::mutex mu_;
};

}  // namespace local::async
