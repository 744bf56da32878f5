// The Telemetry API of one environment (PUT /2022-07-01/telemetry): extensions subscribe
// to platform, function and extension events, and each subscription gets them in batches
// of JSON records (schema 2022-12-13) by HTTP POST to its local address, from a thread of
// its own. Nothing here waits on a subscriber: its batches queue up to a bound, and past it
// events are dropped and counted.
//
// Bounds: a subscription's queue holds at most core::kTelemetryQueueBytes; a delivery's
// connect, write and reply have core::kTelemetryDeliveryMs each. The events of the init
// that came before a subscription (at most core::kTelemetryEarlyEvents) are given to it.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "local/environment/lifecycle.hpp"

namespace local::environment {

class Telemetry {
 public:
  // `note` logs a line of the service's own (a dropped count, a subscriber that fails).
  explicit Telemetry(std::function<void(const std::string&)> note);
  ~Telemetry();
  Telemetry(const Telemetry&) = delete;
  Telemetry& operator=(const Telemetry&) = delete;

  // The Telemetry API, or the Logs API it supersedes, which takes the same subscriptions in
  // its own schema; an extension uses one of them.
  enum class Api : std::uint8_t { kTelemetry, kLogs };
  // A subscription of extension `extension`, from the request's JSON body; Lambda's
  // refusals for a field out of its range or a destination that is not this sandbox.
  [[nodiscard]] std::expected<void, Refusal> Subscribe(std::string_view extension, std::string_view body, Api api);

  // An event: `type` (platform.start, function, extension, ...) and its record, a JSON
  // value, at the time now.
  void Emit(std::string_view type, const std::string& record);
  // The init is over: events no longer wait for subscriptions to come.
  void InitOver();
  // Delivers what is queued (each subscriber waits at most its delivery bounds), then ends
  // the threads.
  void Stop();

 private:
  struct Subscription;
  [[nodiscard]] std::expected<void, Refusal> Add(std::unique_ptr<Subscription> s, std::size_t items, std::size_t bytes,
                                                 int timeout);
  void Deliver(Subscription& s);
  // A batch of lines to a TCP subscriber, on its connection: false when it is not taken.
  static bool Stream(Subscription& s, const std::string& lines);

  std::function<void(const std::string&)> note_;
  mutable std::mutex mu_;
  std::vector<std::unique_ptr<Subscription>> subscriptions_;
  std::vector<std::pair<std::string, std::string>> early_;  // (category, event) before the init was over
  bool init_over_ = false;
  bool stopping_ = false;
};

}  // namespace local::environment
