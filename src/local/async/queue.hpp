// Asynchronous invocation as Lambda runs it: a queue kept on disk, attempts with retries
// after a delay, an age limit, and the outcome recorded at the configured destinations and
// dead-letter target.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "local/async/destinations.hpp"
#include "local/async/event_store.hpp"
#include "local/core/error.hpp"
#include "local/core/identity.hpp"
#include "local/core/limits.hpp"
#include "local/environment/invoker.hpp"
#include "local/environment/log.hpp"

namespace local::async {

// The function's settings for asynchronous invocation.
struct AsyncConfig {
  bool configured = false;  // an event invoke configuration exists
  int max_retry_attempts = 2;
  int max_event_age_s = 21600;
  std::string on_success;  // destination ARNs; empty when none
  std::string on_failure;
  double last_modified = 0;  // of the event invoke configuration, seconds since the epoch
  std::string dead_letter;   // the function's dead-letter target ARN; empty when none

  friend bool operator==(const AsyncConfig&, const AsyncConfig&) = default;
};

// The configuration kept in `path`, or Lambda's defaults when there is none; a file that
// is there and cannot be taken is a kUsage error naming it.
[[nodiscard]] std::expected<AsyncConfig, core::Error> LoadAsyncConfig(const std::string& path);

class Queue {
 public:
  // `retry_delays`: seconds before the second and the third attempt. The configuration is
  // kept in `config_path` whenever it changes. Each attempt goes to `invoker`, at most
  // `most_attempts` at once; its workers never wait for one to end.
  Queue(EventStore store, Destinations destinations, environment::Invoker& invoker, environment::Log& log,
        core::FunctionIdentity function, std::vector<double> retry_delays, AsyncConfig config, std::string config_path,
        int most_attempts);
  ~Queue();
  Queue(const Queue&) = delete;
  Queue& operator=(const Queue&) = delete;

  // The queue of another function this service runs, for a destination or dead-letter ARN
  // that names it; null when the ARN names none. Records for it are queued there as events.
  using LocalTargets = std::function<Queue*(const std::string& arn)>;
  void SetLocalTargets(LocalTargets targets);

  // Takes up what the folder holds, then starts running events; how many it found.
  std::size_t Resume();
  // Queues an event, on disk, before it returns; kBusy when the queue is full.
  // `depth`: how many records of its own outcomes led to this event.
  [[nodiscard]] std::expected<void, core::Error> Accept(const std::string& id, const std::string& trace_id,
                                                        std::string_view payload, int depth = 0);
  // Takes `config` once it is kept on disk; on a fault the old one stays.
  [[nodiscard]] std::expected<void, core::Error> Configure(const AsyncConfig& config);
  [[nodiscard]] AsyncConfig config();
  // No event starts from now on; the attempts running end with the scheduler's stop.
  void BeginStop();
  // Once the attempts under way have ended, ends the queue's thread; what is queued stays
  // on disk for the next start.
  void Stop();

 private:
  // An attempt that has ended, for the queue's thread to settle.
  struct Ended {
    QueuedEvent event;
    std::shared_ptr<environment::Invocation> inv;
    std::expected<void, core::Error> ran;
  };
  void Work();
  // Hands the event to the invoker; its end comes back as an Ended.
  void Attempt(QueuedEvent event);
  // Hands the event, its place counted in under_way_, to the invoker with its payload.
  void Run(QueuedEvent event, std::string payload);
  // Starts the next event from this thread when nothing it needs is on disk only; else
  // wakes a worker for it. Under mu_, which it lets go while the attempt is handed over.
  void StartQuick(std::unique_lock<std::mutex>& lock);
  // A successful attempt records nothing: no on-success destination.
  [[nodiscard]] bool Quiet();
  // Each true when the event has left the queue: its files' removal is for the worker to
  // sync.
  [[nodiscard]] bool Settle(Ended ended);
  [[nodiscard]] bool Finish(QueuedEvent event, bool resumed);
  // Writes one record; true once it is written (or, for this function itself, queued or
  // stopped as a loop). `resumed`: the record may be there already, from before a stop.
  [[nodiscard]] bool Deliver(const std::string& arn, const std::string& line, RecordKind kind, const QueuedEvent& event,
                             bool resumed);
  // Logs why records for `arn` cannot be written, once for each reason in a row.
  void RecordFailed(const std::string& arn, const std::string& message);
  void Requeue(QueuedEvent event);
  // The event leaves the queue: its files, whose removal the worker syncs once it has
  // settled what has ended, and its share of the bound.
  void Leave(const QueuedEvent& event);
  [[nodiscard]] std::optional<std::string> TakeFresh(const std::string& id);
  // Writes the event's state and counts its size in the queue's bound.
  void Store(QueuedEvent& event);
  [[nodiscard]] std::string Record(const QueuedEvent& event, std::string_view payload) const;

  EventStore store_;
  Destinations destinations_;
  environment::Invoker& invoker_;
  environment::Log& log_;
  const core::FunctionIdentity function_;
  const std::vector<double> retry_delays_;
  const std::string config_path_;
  const int most_attempts_;

  std::mutex mu_;
  std::condition_variable changed_;
  LocalTargets local_targets_;  // under mu_
  AsyncConfig config_;
  bool stopping_ = false;
  std::multimap<std::int64_t, std::string> due_;  // when each waiting event may run next
  std::map<std::string, QueuedEvent> events_;     // every queued event, without its payload
  std::size_t bytes_ = 0;
  // For each target whose records cannot be written now, why (logged once).
  std::map<std::string, std::string> record_faults_;
  // Each hands out attempts and settles their ends; one, and a few more while ends come
  // faster than one settles them. Under mu_ until stopping_.
  std::vector<std::thread> workers_;
  int under_way_ = 0;          // attempts handed to the invoker and not yet settled, under mu_
  bool unsynced_ = false;      // removals settled outside the workers, for one to sync; under mu_
  std::deque<Ended> ended_;    // under mu_
  // Payloads of events accepted and not yet attempted, up to core::kMaxFreshPayloadBytes;
  // under mu_.
  std::map<std::string, std::string> fresh_;
  std::size_t fresh_bytes_ = 0;
};

}  // namespace local::async
