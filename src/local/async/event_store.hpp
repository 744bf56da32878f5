// The asynchronous queue on disk: each accepted Event invocation is a payload file and a
// state file in DIR/queue/X/ (X the first hex digit of its id: sixteen folders, so that
// events accepted at once on several threads seldom wait for one folder's lock), written
// and flushed before the caller hears 202, rewritten as the event moves on, and removed
// once its outcome has been recorded. A service started again on the same folder finds
// every event that was not finished, those an earlier build kept in DIR/queue/ itself too.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "local/core/error.hpp"

namespace local::async {

struct QueuedEvent {
  std::string id;
  std::string trace_id;
  std::int64_t accepted_ms = 0;  // system clock, ms since the epoch
  int attempts = 0;              // made so far
  std::int64_t due_ms = 0;       // the next attempt starts no earlier
  // Decided before any record is written, so a decided event is never run again:
  // "Success", "RetriesExhausted" or "EventAgeExceeded"; empty while it is still to run.
  std::string condition;
  bool function_error = false;  // of the last attempt
  std::string response;         // the last attempt's response or error document
  std::size_t payload_size = 0;
  int depth = 0;  // records of records: how many times this function handed itself an outcome
  // Which of its records are written (kRecordWritten, kDeadLetterWritten): the event leaves
  // the queue only once every record its outcome needs is.
  int written = 0;
  int record_failures = 0;      // writes of its records that failed in a row, for the back-off
  std::size_t state_bytes = 0;  // of its state file, which holds its last response
};

inline constexpr int kRecordWritten = 1;      // the destination's invocation record
inline constexpr int kDeadLetterWritten = 2;  // the dead-letter message

class EventStore {
 public:
  // The store in `dir`/queue, made when missing.
  [[nodiscard]] static std::expected<EventStore, core::Error> Open(const std::string& dir);

  // Each gives the size of the state it wrote, which the queue's bound counts.
  [[nodiscard]] std::expected<std::size_t, core::Error> Put(const QueuedEvent& event, std::string_view payload) const;
  [[nodiscard]] std::expected<std::size_t, core::Error> Update(const QueuedEvent& event) const;
  [[nodiscard]] std::expected<std::string, core::Error> Payload(const std::string& id) const;
  [[nodiscard]] std::expected<QueuedEvent, core::Error> State(const std::string& id) const;
  // Removes an event's files; its folder is synced at once, or (kLater) by the next Sync,
  // so that one sync serves every event settled together.
  enum class Synced : std::uint8_t { kNow, kLater };
  void Remove(const std::string& id, Synced synced = Synced::kNow) const;
  void Sync() const;
  // What the folder holds, oldest first. An event whose state cannot be read or names
  // another id, or whose payload is gone, is moved aside to DIR/damaged/, with a line for
  // the log in `damaged` saying which and why; a payload with no state was never accepted.
  [[nodiscard]] std::vector<QueuedEvent> Load(std::vector<std::string>& damaged) const;
  // Moves an event's files to DIR/damaged/; says where they went.
  [[nodiscard]] std::string MoveAside(std::string_view id) const;

 private:
  explicit EventStore(std::string dir) : dir_(std::move(dir)) {}
  // Where the event `id`'s file of `suffix` is: in the folder of its first hex digit.
  [[nodiscard]] std::string Path(std::string_view id, std::string_view suffix) const;
  std::string dir_;
  // The folders with removals not yet synced, a bit each.
  std::unique_ptr<std::atomic<std::uint32_t>> unsynced_ = std::make_unique<std::atomic<std::uint32_t>>(0);
};

}  // namespace local::async
