// When a schedule comes due: each kind of expression against the times it should pick, in
// UTC and across a time zone's daylight-saving changes, and what is refused, with why.
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "local/core/files.hpp"
#include "local/sources/schedule_expression.hpp"
#include "local/sources/schedules.hpp"

namespace local::sources {
namespace {

using namespace std::chrono;

// Takes the fields as UTC, with no zone applied. Hours and minutes are added as plain durations,
// so nothing here checks their range: an hour of 24 would land on the next day.
Minutes At(int y, unsigned mo, unsigned d, int h, int mi) {
  return time_point_cast<minutes>(sys_days(year(y) / month(mo) / day(d)) + hours(h) + minutes(mi));
}

TEST(ScheduleExpression, PicksTheNextTimeItComesDue) {
  const Zone utc = *Zone::Load("UTC");
  const Minutes start = At(2027, 1, 2, 23, 47);  // a Saturday
  struct Case {
    const char* expression;
    Minutes after;
    // Empty when nothing after `after` comes due, as for a year already past or a date that does
    // not exist.
    std::optional<Minutes> next;
  };
  // A rate counts in steps from `start`, not from `after`: from 23:47, five-minute steps give
  // 23:52, 23:57 and 00:02, so 00:02 follows 23:58. The time found lies strictly after `after`,
  // hence 12:15 asked at 12:15 gives the next day. Day 1 of the week is Sunday, so 2-6 equals
  // MON-FRI. L-2 in February 2027 is 28 less 2, the 26th. 1W stays within its month: May 1st moves
  // to Monday the 3rd, not back to April 30th.
  const Case cases[] = {
      {"rate(1 minute)", start, At(2027, 1, 2, 23, 48)},
      {"rate(5 minutes)", At(2027, 1, 2, 23, 58), At(2027, 1, 3, 0, 2)},
      {"rate(2 hours)", start, At(2027, 1, 3, 1, 47)},
      {"rate(1 day)", start, At(2027, 1, 3, 23, 47)},
      {"cron(0 10 * * ? *)", start, At(2027, 1, 3, 10, 0)},
      {"cron(15 12 * * ? *)", At(2027, 1, 3, 12, 15), At(2027, 1, 4, 12, 15)},
      {"cron(0/15 * * * ? *)", start, At(2027, 1, 3, 0, 0)},
      {"cron(5-7 9 * * ? *)", At(2027, 1, 3, 9, 5), At(2027, 1, 3, 9, 6)},
      {"cron(0 9 ? * MON-FRI *)", start, At(2027, 1, 4, 9, 0)},
      {"cron(0 9 ? * 2-6 *)", start, At(2027, 1, 4, 9, 0)},
      {"cron(0 0 L * ? *)", start, At(2027, 1, 31, 0, 0)},
      {"cron(0 0 L-2 2 ? *)", start, At(2027, 2, 26, 0, 0)},
      // The weekday nearest the 16th: January 2027's is a Saturday, so Friday the 15th; then
      // February's, a Tuesday, itself.
      {"cron(0 0 16W * ? *)", start, At(2027, 1, 15, 0, 0)},
      {"cron(0 0 16W * ? *)", At(2027, 1, 15, 0, 0), At(2027, 2, 16, 0, 0)},
      {"cron(0 0 1W * ? *)", At(2027, 4, 30, 0, 0), At(2027, 5, 3, 0, 0)},  // May 1st: a Saturday
      {"cron(0 0 ? * 6L *)", start, At(2027, 1, 29, 0, 0)},                // the last Friday
      {"cron(0 0 ? * 3#2 *)", start, At(2027, 1, 12, 0, 0)},               // the second Tuesday
      {"cron(0 0 1 JAN,JUL ? 2027-2028)", start, At(2027, 7, 1, 0, 0)},
      {"cron(0 0 1 1 ? 2026)", start, std::nullopt},
      {"cron(0 0 30 2 ? 2027-2030)", start, std::nullopt},  // there is no February 30th
      {"at(2027-01-03T08:30:00)", start, At(2027, 1, 3, 8, 30)},
      {"at(2027-01-01T08:30:00)", start, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.expression);
    const auto e = ScheduleExpression::Parse(c.expression);
    // Ends the test before `e` is read through, as an expected that holds an error has no value to
    // call Next on.
    ASSERT_TRUE(e) << e.error().message;
    EXPECT_EQ(e->Next(c.after, start, utc), c.next);
  }
}

TEST(ScheduleExpression, FollowsATimeZoneAcrossItsChanges) {
  const auto zone = Zone::Load("America/New_York");
  // The zone is loaded from outside the test, so a machine that cannot supply it skips the test
  // rather than failing it.
  if (!zone) GTEST_SKIP() << zone.error().message;
  const auto nine = ScheduleExpression::Parse("cron(0 9 * * ? *)");
  ASSERT_TRUE(nine);
  // 09:00 in New York is 14:00 UTC in winter, 13:00 once the clocks go forward (March 14, 2027).
  EXPECT_EQ(nine->Next(At(2027, 1, 2, 23, 0), {}, *zone), At(2027, 1, 3, 14, 0));
  // Midnight UTC is still 19:00 on March 13 in New York, so the next 09:00 there is March 14's,
  // after the change at 02:00. Four hours behind UTC, that is 13:00.
  EXPECT_EQ(nine->Next(At(2027, 3, 14, 0, 0), {}, *zone), At(2027, 3, 14, 13, 0));
  const auto at = ScheduleExpression::Parse("at(2027-07-04T12:00:00)");
  ASSERT_TRUE(at);
  // An at(...) time is read in the zone as well: noon in July is 16:00 UTC.
  EXPECT_EQ(at->Next(At(2027, 1, 1, 0, 0), {}, *zone), At(2027, 7, 4, 16, 0));
  // The epoch falls in January, so New York's standard time applies.
  EXPECT_EQ(zone->OffsetAt(sys_seconds(seconds(0))), hours(-5));
}

TEST(ScheduleExpression, RefusesWhatIsNoExpression) {
  struct Case {
    const char* expression;
    const char* why;
  };
  // The unit must agree with the value: 1 wants minute, 5 wants minutes. A backwards range
  // (2030-2027) and a step of 0 are answered like a value out of range.
  const Case cases[] = {
      {"every day", "is not rate(...), cron(...) or at(...)"},
      {"rate(0 minutes)", "wants rate(VALUE UNIT), VALUE a whole number above 0"},
      {"rate(1 minutes)", "wants the unit minute, hour or day"},
      {"rate(5 minute)", "wants the unit minutes, hours or days"},
      {"rate(5 weeks)", "wants the unit minutes, hours or days"},
      {"cron(0 10 * * *)", "wants six fields: minutes, hours, day of month, month, day of week, year"},
      {"cron(0 10 * * * *)", "wants ? in one of its day-of-month and day-of-week fields, and only one"},
      {"cron(0 10 ? * ? *)", "wants ? in one of its day-of-month and day-of-week fields, and only one"},
      {"cron(60 10 * * ? *)", "has minutes of 0 to 59 only"},
      {"cron(0 24 * * ? *)", "has hours of 0 to 23 only"},
      {"cron(0 0 32 * ? *)", "has days of month of 1 to 31 only"},
      {"cron(0 0 * 13 ? *)", "has months of 1 to 12 or JAN to DEC only"},
      {"cron(0 0 ? * 8 *)", "has days of week of 1 to 7 or SUN to SAT only"},
      {"cron(0 0 ? * 3#6 *)", "has a day of week D#N, D 1 to 7 and N 1 to 5"},
      {"cron(0 0 * * ? 1969)", "has years of 1970 to 2199 only"},
      {"cron(0 0 * * ? 2030-2027)", "has years of 1970 to 2199 only"},
      {"cron(*/0 0 * * ? *)", "has minutes of 0 to 59 only"},
      {"at(2027-02-30T00:00:00)", "names no time"},
      {"at(2027-02-03 00:00)", "wants at(yyyy-mm-ddThh:mm:ss)"},
  };
  for (const Case& c : cases) {
    const auto e = ScheduleExpression::Parse(c.expression);
    ASSERT_FALSE(e) << c.expression;
    EXPECT_EQ(e.error().message, "the schedule expression " + std::string(c.expression) + " " + c.why);
  }
}

TEST(ScheduleExpression, EveryCutOfAnExpressionIsAnswered) {
  for (const std::string whole : {"cron(0/15 9-17 ? * MON-FRI,SUN 2027-2030)", "cron(0 0 L-2 * ? *)", "cron(0 0 ? * 3#2 *)",
                                  "cron(0 0 16W * ? *)", "rate(15 minutes)", "at(2027-07-04T12:00:00)"}) {
    // Stops one short of the full length, so the whole expression is left for the check after the
    // loop; the first cut is the empty string.
    for (std::size_t n = 0; n < whole.size(); ++n) {
      const std::string cut = whole.substr(0, n);
      EXPECT_FALSE(ScheduleExpression::Parse(cut)) << cut;
      // The added parenthesis gives the cut an end again, so a missing one cannot be the sole
      // reason for refusing it.
      EXPECT_FALSE(ScheduleExpression::Parse(cut + "x)")) << cut;
    }
    EXPECT_TRUE(ScheduleExpression::Parse(whole)) << whole;
  }
}

TEST(Zone, EveryCutOfAZoneFileIsAnswered) {
  const auto whole = core::ReadFile("/usr/share/zoneinfo/America/New_York", 1 << 20, core::Links::kFollow);
  if (!whole) GTEST_SKIP() << whole.error().message;
  // The results are dropped on purpose: a cut has to be answered without reading past its end,
  // whatever the answer. Steps of 7 keep the runs few while the cuts still fall at shifting
  // offsets.
  for (std::size_t n = 0; n < whole->size(); n += 7) (void)Zone::Parse(std::string_view(*whole).substr(0, n), "cut");
  EXPECT_TRUE(Zone::Parse(*whole, "America/New_York"));
}

TEST(Zone, RefusesNamesThatAreNoZones) {
  // Europe/../UTC would lead to a real zone if it were followed as a path, so the form of the name
  // has to be refused too.
  for (const char* name : {"../../etc/passwd", "/etc/localtime", "Mars/Olympus_Mons", "", "Europe/../UTC"}) {
    EXPECT_FALSE(Zone::Load(name)) << name;
  }
  // Starts with the format's magic but has too little behind it; the one after lacks the magic.
  EXPECT_FALSE(Zone::Parse("TZif2 but cut", "Cut"));
  EXPECT_FALSE(Zone::Parse(std::string(44, 'x'), "Junk"));
}

TEST(ScheduledEvent, IsEventBridgesOrTheInput) {
  config::TemplateSchedule rule;
  rule.name = "nightly";
  const std::string event = ScheduledEvent(rule, "us-east-1", "000000000000", sys_seconds(seconds(1798934400)));
  // The match begins at detail-type, so what the event holds before it is left unchecked.
  EXPECT_NE(event.find(R"("detail-type":"Scheduled Event","source":"aws.events","account":"000000000000",)"
                       R"("time":"2027-01-03T00:00:00Z","region":"us-east-1",)"
                       R"("resources":["arn:aws:events:us-east-1:000000000000:rule/nightly"],"detail":{}})"),
            std::string::npos)
      << event;
  // With an input set, that text is the whole event: the account and time passed below leave no
  // trace in it.
  rule.input = R"({"k":1})";
  EXPECT_EQ(ScheduledEvent(rule, "us-east-1", "0", sys_seconds{}), R"({"k":1})");
}

}  // namespace
}  // namespace local::sources
