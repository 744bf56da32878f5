// When a schedule comes due: EventBridge's rate(...) and six-field cron(...) expressions
// (and EventBridge Scheduler's one-time at(...)), in UTC or in a time zone of the system's
// tz database (/usr/share/zoneinfo, TZif files, RFC 8536).
#pragma once

#include <array>
#include <bitset>
#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "local/core/error.hpp"

namespace local::sources {

using Minutes = std::chrono::sys_time<std::chrono::minutes>;

// A time zone's offsets from UTC, transition by transition.
class Zone {
 public:
  // UTC, or the zone of that name (America/New_York); kUsage when there is none.
  [[nodiscard]] static std::expected<Zone, core::Error> Load(const std::string& name);
  // Parsed from a TZif file's bytes; kUsage when they are not one.
  [[nodiscard]] static std::expected<Zone, core::Error> Parse(std::string_view tzif, const std::string& name);
  // Local time less UTC at the instant `utc`.
  [[nodiscard]] std::chrono::seconds OffsetAt(std::chrono::sys_seconds utc) const;

 private:
  std::vector<std::int64_t> transitions_;  // UTC seconds, ascending
  std::vector<std::int32_t> offsets_;      // the offset from each transition on
  std::int32_t before_ = 0;                // the offset before the first
};

class ScheduleExpression {
 public:
  // kUsage saying what of `text` is wrong.
  [[nodiscard]] static std::expected<ScheduleExpression, core::Error> Parse(std::string_view text);
  // The first time after `after` it comes due, in `zone` (rates are counted from `origin`);
  // none when it never will again (an at(...) past, a year range ended).
  [[nodiscard]] std::optional<Minutes> Next(Minutes after, Minutes origin, const Zone& zone) const;

 private:
  enum class Kind : unsigned char { kRate, kCron, kAt };
  Kind kind_ = Kind::kRate;
  std::chrono::minutes every_{0};  // rate
  // cron: the values each field takes; days of the week 0 (Sunday) to 6.
  std::bitset<60> minutes_;
  std::bitset<24> hours_;
  std::bitset<32> days_;  // 1 to 31
  std::bitset<13> months_;  // 1 to 12
  std::bitset<7> weekdays_;
  std::vector<int> years_;  // empty: every year
  bool any_day_ = false, any_weekday_ = false;  // '?' or '*' in that field
  bool last_day_ = false;                        // L in the day of the month
  int last_day_offset_ = 0;                      // L-3
  int nearest_weekday_ = 0;                      // 15W
  int last_weekday_ = -1;                        // 6L: the last Friday
  int nth_weekday_ = -1, nth_ = 0;               // 3#2: the second Tuesday
  Minutes at_{};                                 // at(...), local
  [[nodiscard]] bool DayMatches(std::chrono::year_month_day date) const;
};

}  // namespace local::sources
