// The asynchronous queue on disk. Each accepted Event invocation is a record in the queue's
// log (DIR/queue/log/, written many at once, each caller answered once its event is on
// disk), and, once it has moved on (an attempt failed, its outcome is decided), a state
// file in DIR/queue/X/ (X the first hex digit of its id) that says how far it has come.
// A service started again on the same folder finds every event that was not finished,
// those an earlier build kept as a payload and a state file each too.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "local/async/event_log.hpp"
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
  bool state_file = false;      // it has one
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
  // The event leaves the queue: on disk at once, or (kLater) with the next Sync, so that one
  // sync serves every event settled together. An event with a state file leaves the log
  // for good before that file goes: it is never found again without how far it had come.
  enum class Synced : std::uint8_t { kNow, kLater };
  void Remove(const QueuedEvent& event, Synced synced = Synced::kNow) const;
  void Sync() const;
  // What the folder holds, oldest first. An event whose state cannot be read or names
  // another id, or whose payload is gone, is moved aside to DIR/damaged/, with a line for
  // the log in `damaged` saying which and why; a payload with no state was never accepted.
  [[nodiscard]] std::vector<QueuedEvent> Load(std::vector<std::string>& damaged) const;
  // Moves an event's files to DIR/damaged/; says where they went.
  [[nodiscard]] std::string MoveAside(std::string_view id) const;

 private:
  EventStore(std::string dir, std::unique_ptr<EventLog> log) : dir_(std::move(dir)), log_(std::move(log)) {}
  // Where the event `id`'s file of `suffix` is: in the folder of its first hex digit.
  [[nodiscard]] std::string Path(std::string_view id, std::string_view suffix) const;
  std::string dir_;
  std::unique_ptr<EventLog> log_;
  // The folders with removals not yet synced, a bit each.
  std::unique_ptr<std::atomic<std::uint32_t>> unsynced_ = std::make_unique<std::atomic<std::uint32_t>>(0);
};

}  // namespace local::async
