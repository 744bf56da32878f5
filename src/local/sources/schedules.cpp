/*
 * Turns a template's schedules into asynchronous function invocations, on time from a background
 * thread or at once over HTTP through FireNow. Listen checks every schedule and works out its
 * first due time, Start launches Run, and Run alternates between FireDue and a wait for the time
 * FireDue returns. Both ways build their payload with ScheduledEvent. The mutex guards only the
 * stop flag; the entries are used without it, so Listen and Banner must be finished before Start
 * launches the thread.
 */
#include "local/sources/schedules.hpp"

#include <algorithm>

#include "http/client.hpp"
#include "json/json.hpp"
#include "local/api/context.hpp"
#include "local/core/identity.hpp"
#include "local/core/words.hpp"

namespace local::sources {
namespace {

using namespace std::chrono;

Minutes Now() { return floor<minutes>(system_clock::now()); }

// Flooring to the day leaves a remainder from 0 up to 24 hours, even before 1970. For example,
// 90061 seconds is day 1 plus 3661 seconds, giving 1970-01-02T01:01:01Z.
std::string IsoSeconds(sys_seconds t) {
  const auto day = floor<days>(t);
  const year_month_day date{day};
  const hh_mm_ss<seconds> time{t - day};
  char text[96];
  std::snprintf(text, sizeof text, "%04d-%02u-%02uT%02ld:%02ld:%02ldZ", static_cast<int>(date.year()),
                static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()),
                static_cast<long>(time.hours().count()), static_cast<long>(time.minutes().count()),
                static_cast<long>(time.seconds().count()));
  return text;
}

}  // namespace

std::string ScheduledEvent(const config::TemplateSchedule& schedule, std::string_view region, std::string_view account,
                           sys_seconds time) {
  // An Input replaces the whole envelope, so time, region and account play no part in it.
  if (schedule.input) return *schedule.input;
  json::Writer w;
  w.BeginObject().Key("version").String("0").Key("id").String(core::NewRequestId());
  w.Key("detail-type").String("Scheduled Event").Key("source").String(schedule.scheduler ? "aws.scheduler" : "aws.events");
  w.Key("account").String(account).Key("time").String(IsoSeconds(time)).Key("region").String(region);
  const std::string arn = schedule.scheduler ? "arn:aws:scheduler:" + std::string(region) + ":" + std::string(account) +
                                                   ":schedule/default/" + schedule.name
                                             : "arn:aws:events:" + std::string(region) + ":" + std::string(account) +
                                                   ":rule/" + schedule.name;
  w.Key("resources").BeginArray().String(arn).EndArray();
  w.Key("detail").BeginObject().EndObject().EndObject();
  return w.Take();
}

// Works without a Schedules object: it loads the template itself and posts to the running service.
// Neither the expression nor the enabled flag is consulted, so a disabled schedule can be fired
// this way too.
std::expected<std::string, core::Error> FireNow(const std::string& name, const config::Options& o,
                                               const std::string& authority) {
  const auto usage = [](std::string why) { return std::unexpected(core::Error{core::ErrorKind::kUsage, std::move(why)}); };
  if (!o.template_path) return usage("schedule: wants --template FILE, the template that has the schedule");
  auto loaded = config::LoadTemplate(*o.template_path, {o.region, o.account, o.parameter_overrides});
  if (!loaded) return std::unexpected(loaded.error());
  const auto it = std::find_if(loaded->schedules.begin(), loaded->schedules.end(),
                               [&](const config::TemplateSchedule& s) { return s.name == name; });
  if (it == loaded->schedules.end()) {
    std::string known;
    for (const auto& s : loaded->schedules) known.append(known.empty() ? "" : ", ").append(s.name);
    return usage("schedule: the template has no schedule " + name + (known.empty() ? "" : " (it has " + known + ")"));
  }
  auto endpoint = http::ParseAuthority(authority);
  if (!endpoint) return usage("schedule: --listen wants HOST:PORT, not \"" + authority + "\"");
  http::Client client(std::move(*endpoint));
  // Named locals, because the request holds only views of the target and the event, which must
  // last until Send returns. The event's time is the current second, not a due minute.
  const std::string event = ScheduledEvent(*it, o.region, o.account, time_point_cast<seconds>(system_clock::now()));
  const std::string target = "/2015-03-31/functions/" + it->function + "/invocations";
  auto reply = client.Send({"POST", target, {{"X-Amz-Invocation-Type", "Event"}}, event, false});
  if (!reply) {
    return std::unexpected(core::Error{core::ErrorKind::kSystem,
                                       "schedule: no service answers at " + authority + ": " + reply.error().message});
  }
  // Lambda answers an Event invocation with 202 once it is queued, so any other status means the
  // event was not accepted.
  if (reply->status != 202) {
    return std::unexpected(core::Error{core::ErrorKind::kSystem, "schedule: the service answered " +
                                                                     std::to_string(reply->status) + ": " + reply->body});
  }
  return std::string(reply->Find("x-amzn-RequestId").value_or(""));
}

Schedules::Schedules(const Surroundings& surroundings) : s_(surroundings), origin_(Now()) {}

// Destroying a std::thread that is still joinable terminates the process, so the thread is joined
// here even if nobody called Stop.
Schedules::~Schedules() { Stop(); }

std::expected<void, core::Error> Schedules::Listen() {
  if (!s_.loaded) return {};
  for (const config::TemplateSchedule& schedule : s_.loaded->schedules) {
    auto expression = ScheduleExpression::Parse(schedule.expression);
    if (!expression) {
      return std::unexpected(core::Error{core::ErrorKind::kUsage, "the template's schedule " + schedule.name + ": " +
                                                                      expression.error().message});
    }
    // ScheduledEvent passes Input on verbatim, so bad JSON is caught here, before anything fires.
    if (schedule.input && !json::Scan(*schedule.input, json::Extent::kWholeDocument)) {
      return std::unexpected(core::Error{core::ErrorKind::kUsage,
                                         "the template's schedule " + schedule.name + " has an Input that is not JSON"});
    }
    auto zone = Zone::Load(schedule.time_zone);
    if (!zone) {
      return std::unexpected(core::Error{core::ErrorKind::kUsage, "the template's schedule " + schedule.name + ": " +
                                                                      zone.error().message});
    }
    Entry e{schedule, std::move(*expression), std::move(*zone), std::nullopt};
    // A disabled schedule keeps an empty next: Banner still lists it, but FireDue passes over it.
    // Next looks strictly after the start minute, so a schedule due in that very minute waits for
    // its following occurrence.
    if (e.schedule.enabled) e.next = e.expression.Next(origin_, origin_, e.zone);
    entries_.push_back(std::move(e));
  }
  return {};
}

std::vector<std::string> Schedules::Banner(api::Functions&) const {
  std::vector<std::string> lines;
  for (const Entry& e : entries_) {
    std::string line = "schedule " + e.schedule.name + " " + e.schedule.expression;
    if (e.schedule.time_zone != "UTC") line += " (" + e.schedule.time_zone + ")";
    line += " -> " + e.schedule.function + ", ";
    // Disabled is tested first because such an entry has no next either and would otherwise read
    // as "never again". The time shown is UTC, even when the line names another zone.
    line += !e.schedule.enabled ? std::string("disabled")
            : e.next           ? "next at " + IsoSeconds(time_point_cast<seconds>(*e.next))
                               : std::string("never again");
    lines.push_back(std::move(line));
  }
  return lines;
}

void Schedules::Start(api::Functions& functions) {
  functions_ = &functions;
  if (entries_.empty()) return;
  thread_ = std::thread([this] { Run(); });
}

// The flag is set under the mutex so that Run cannot miss the wake-up between testing it and going
// to sleep. The join comes after the lock is released, since Run needs the mutex to leave its
// wait. A second call finds nothing to join.
void Schedules::Stop() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  wake_.notify_all();
  if (thread_.joinable()) thread_.join();
}

// With rate(5 minutes) counted from 10:00, a next of 10:05 and a now of 10:17, one event stamped
// 10:05 is queued and next becomes 10:20. An occurrence that could not be queued is logged and
// moves on in the same way, so it is not tried again.
std::optional<Minutes> Schedules::FireDue(Minutes now) {
  std::optional<Minutes> soonest;
  for (Entry& e : entries_) {
    if (e.next && *e.next <= now) {
      const std::shared_ptr<api::Context> context = functions_ != nullptr ? functions_->Find(e.schedule.function) : nullptr;
      // This id goes to the queue and the log line; the default event's own "id" field is
      // generated separately and differs.
      const std::string id = core::NewRequestId();
      const std::string event = ScheduledEvent(e.schedule, s_.options.region, s_.options.account,
                                               time_point_cast<seconds>(*e.next));
      if (!context) {
        s_.log.Line(core::ScheduleNotFiredLine(e.schedule.name, "no function " + e.schedule.function + " is served"));
      } else if (auto queued = context->queue.Accept(id, "", event); !queued) {
        s_.log.Line(core::ScheduleNotFiredLine(e.schedule.name, queued.error().message));
      } else {
        s_.log.Line(core::ScheduleFiredLine(e.schedule.name, e.schedule.function, id));
      }
      // One event for each schedule that came due, however long the wait for it was.
      e.next = e.expression.Next(std::max(*e.next, now), origin_, e.zone);
    }
    // Read after next has been renewed, so an entry that just fired counts with its following
    // occurrence.
    if (e.next && (!soonest || *e.next < *soonest)) soonest = e.next;
  }
  return soonest;
}

void Schedules::Run() {
  std::unique_lock lock(mu_);
  while (!stopping_) {
    // Released while firing, so Stop can set the flag meanwhile; the wait's predicate then sees it
    // at once.
    lock.unlock();
    const auto next = FireDue(Now());
    lock.lock();
    if (!next) {
      // No entry can come due again, so only Stop ends this wait.
      wake_.wait(lock, [this] { return stopping_; });
      return;
    }
    // Waited for on the system clock, so a due time is met after a suspend or a clock change.
    wake_.wait_until(lock, system_clock::time_point(*next), [this] { return stopping_; });
  }
}

}  // namespace local::sources
