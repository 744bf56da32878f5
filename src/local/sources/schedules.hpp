// The template's Schedule and ScheduleV2 events: each function invoked asynchronously, on
// its own queue (so retries and destinations apply), whenever its expression comes due,
// with its Input or EventBridge's scheduled event. One thread waits for the next of them;
// none is started for a template without schedules.
#pragma once

#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "local/config/template.hpp"
#include "local/sources/schedule_expression.hpp"
#include "local/sources/source.hpp"

namespace local::sources {

// What a schedule sends its function at `time`: its Input as it stands, or, without one,
// EventBridge's scheduled event (a rule's, naming it in `resources`; ScheduleV2's too).
[[nodiscard]] std::string ScheduledEvent(const config::TemplateSchedule& schedule, std::string_view region,
                                         std::string_view account, std::chrono::sys_seconds time);

// `local-lambda schedule NAME --now`: the template's schedule NAME's event, queued now on its
// function through the Lambda API of the service at `authority` (an Event invocation, as
// the schedule's own would be); the request id, or kUsage or kSystem saying why not.
[[nodiscard]] std::expected<std::string, core::Error> FireNow(const std::string& name, const config::Options& options,
                                                              const std::string& authority);

class Schedules final : public Source {
 public:
  explicit Schedules(const Surroundings& surroundings);
  ~Schedules() override;
  Schedules(const Schedules&) = delete;
  Schedules& operator=(const Schedules&) = delete;

  // Reads the template's schedules: an expression or a time zone that cannot be stops the start.
  std::expected<void, core::Error> Listen() override;
  std::vector<std::string> Banner(api::Functions& functions) const override;
  void Start(api::Functions& functions) override;
  void Stop() override;

  // Each schedule due at `now` queues its event (at most once for each time it came due);
  // the next time one comes due, none when none will.
  std::optional<Minutes> FireDue(Minutes now);
  // Used by Start; set for a test that fires by hand.
  void Use(api::Functions& functions) { functions_ = &functions; }

 private:
  struct Entry {
    config::TemplateSchedule schedule;
    ScheduleExpression expression;
    Zone zone;
    std::optional<Minutes> next;
  };
  void Run();

  Surroundings s_;
  api::Functions* functions_ = nullptr;
  Minutes origin_{};  // rates count from the start
  std::vector<Entry> entries_;
  std::mutex mu_;
  std::condition_variable wake_;
  bool stopping_ = false;
  std::thread thread_;
};

}  // namespace local::sources
