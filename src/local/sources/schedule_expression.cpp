/*
 * Turns the text of a rate, at or cron schedule into checked fields and works out the next UTC
 * minute it is due. ScheduleExpression::Parse picks the form by its prefix; Next then does
 * arithmetic for a rate, converts one local time for an at, and searches forward for a cron,
 * asking DayMatches about each date it meets. Zone gives the UTC offsets the last two need, read
 * from a TZif file by Load and Parse. Bad text or a bad zone file ends in a kUsage error while
 * parsing, so Next can index and divide by the fields without checking them again.
 */
#include "local/sources/schedule_expression.hpp"

#include <algorithm>
#include <cctype>
#include <span>

#include "local/core/files.hpp"
#include "local/core/number.hpp"

namespace local::sources {
namespace {

using namespace std::chrono;

core::Error Fault(std::string_view text, const std::string& why) {
  return {core::ErrorKind::kUsage, "the schedule expression " + std::string(text) + " " + why};
}

// Keeps empty pieces: two spaces in a row give an empty field and an empty text gives one empty
// piece. The callers' checks on the number and content of fields rest on this.
std::vector<std::string_view> Split(std::string_view text, char by) {
  std::vector<std::string_view> out;
  for (std::size_t at = 0;;) {
    const std::size_t next = text.find(by, at);
    out.push_back(text.substr(at, next == std::string_view::npos ? std::string_view::npos : next - at));
    if (next == std::string_view::npos) return out;
    at = next + 1;
  }
}

// Each byte goes through unsigned char first: where char is signed, 0xFF would otherwise widen to
// 0xFFFFFFFF and spoil the higher bytes. The caller must have checked that four bytes are there.
std::uint32_t Be32(std::string_view b, std::size_t at) {
  return static_cast<std::uint32_t>(static_cast<unsigned char>(b[at])) << 24 |
         static_cast<std::uint32_t>(static_cast<unsigned char>(b[at + 1])) << 16 |
         static_cast<std::uint32_t>(static_cast<unsigned char>(b[at + 2])) << 8 |
         static_cast<std::uint32_t>(static_cast<unsigned char>(b[at + 3]));
}

std::int64_t Be64(std::string_view b, std::size_t at) {
  // The high half is widened before the shift, since shifting a 32-bit value by 32 is undefined.
  // The last cast makes times before 1970 negative.
  return static_cast<std::int64_t>(static_cast<std::uint64_t>(Be32(b, at)) << 32 | Be32(b, at + 4));
}

// A field's value: a number, or (for months and days of the week) a name.
std::optional<int> Value(std::string_view v, std::span<const std::string_view> names, int first_name) {
  // No range is checked here; that is left to the caller. Names match in any case and count from
  // first_name: "mar" is at index 2 of kMonths, so with first_name 1 it is 3.
  if (const auto n = core::WholeNumber<int>(v)) return *n;
  std::string upper(v);
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (upper == names[i]) return first_name + static_cast<int>(i);
  }
  return std::nullopt;
}

constexpr std::string_view kMonths[] = {"JAN", "FEB", "MAR", "APR", "MAY", "JUN",
                                        "JUL", "AUG", "SEP", "OCT", "NOV", "DEC"};
constexpr std::string_view kDays[] = {"SUN", "MON", "TUE", "WED", "THU", "FRI", "SAT"};

// One field's comma-separated items of *, N, N-M and a /STEP after either, into `set` over
// [low, high].
template <std::size_t N>
bool Items(std::string_view field, int low, int high, std::span<const std::string_view> names, int first_name,
           std::bitset<N>& set, std::vector<int>* list = nullptr) {
  // One bad item fails the whole field, though items before it are already in `set`; the caller
  // must then drop the result. Items may overlap in `set`, while `list` keeps duplicates.
  for (const std::string_view item : Split(field, ',')) {
    const std::size_t slash = item.find('/');
    const std::string_view range = item.substr(0, slash);
    int from = low, to = high, step = 1;
    if (slash != std::string_view::npos) {
      const auto s = core::WholeNumber<int>(item.substr(slash + 1));
      if (!s || *s < 1) return false;
      step = *s;
    }
    if (range != "*") {
      const std::size_t dash = range.find('-');
      const auto a = Value(range.substr(0, dash), names, first_name);
      if (!a) return false;
      from = *a;
      // A lone N means just N, but N/STEP runs on to the top of the field: minutes 5/15 gives 5,
      // 20, 35 and 50.
      to = slash != std::string_view::npos && dash == std::string_view::npos ? high : from;
      if (dash != std::string_view::npos) {
        const auto b = Value(range.substr(dash + 1), names, first_name);
        if (!b) return false;
        to = *b;
      }
    }
    // Also keeps set.set() below within the bitset, which must have more than `high` bits. A range
    // does not wrap: FRI-MON is 6 to 2 and is refused.
    if (from < low || to > high || from > to) return false;
    for (int v = from; v <= to; v += step) {
      if (list != nullptr) {
        list->push_back(v);
      } else {
        set.set(static_cast<std::size_t>(v));
      }
    }
  }
  return true;
}

int LastDay(year_month ym) { return static_cast<int>(static_cast<unsigned>((ym / last).day())); }

}  // namespace

std::expected<Zone, core::Error> Zone::Load(const std::string& name) {
  // Answered without reading a file, so these names work where no time zone database is installed.
  if (name == "UTC" || name == "Etc/UTC" || name == "GMT") return Zone{};
  // A name of the database, never a path of the caller's choosing.
  const bool good = !name.empty() && name.front() != '/' && name.find("..") == std::string::npos &&
                    std::all_of(name.begin(), name.end(), [](char c) {
                      // The signs are for names such as Etc/GMT+5, the slash for those with a
                      // region, such as Europe/Paris.
                      return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '/' || c == '_' || c == '-' ||
                             c == '+';
                    });
  if (!good) return std::unexpected(core::Error{core::ErrorKind::kUsage, "no time zone is named \"" + name + "\""});
  const auto bytes = core::ReadFile("/usr/share/zoneinfo/" + name, 1 << 20, core::Links::kFollow);
  if (!bytes) {
    return std::unexpected(core::Error{core::ErrorKind::kUsage, "the time zone " + name +
                                                                     " is not in /usr/share/zoneinfo (Debian's tzdata)"});
  }
  return Parse(*bytes, name);
}

std::expected<Zone, core::Error> Zone::Parse(std::string_view b, const std::string& name) {
  const auto bad = [&] {
    return std::unexpected(core::Error{core::ErrorKind::kUsage, "the time zone file of " + name + " is not TZif"});
  };
  // RFC 8536 section 3.1: the header, then a version 1 block of 32-bit times; from
  // version 2 a second header and block of 64-bit times follow, which are the ones read.
  constexpr std::size_t kHeader = 44;
  const auto counts = [&](std::size_t at, std::array<std::uint32_t, 6>& c) {
    if (b.size() < at + kHeader || b.substr(at, 4) != "TZif") return false;
    // The six counts are the header's last 24 bytes, after 4 of magic, 1 of version and 15
    // reserved: 20 + 24 = 44.
    for (std::size_t i = 0; i < 6; ++i) c[i] = Be32(b, at + 20 + 4 * i);
    return true;
  };
  std::array<std::uint32_t, 6> c{};  // isutcnt, isstdcnt, leapcnt, timecnt, typecnt, charcnt
  if (!counts(0, c)) return bad();
  std::size_t at = kHeader;
  std::size_t time_size = 4;
  if (b[4] >= '2') {
    // Skips the version 1 block: per transition a 4-byte time and a 1-byte type, 6 bytes per type
    // record, the name characters, 8 bytes per leap second, and a byte for each of the two
    // indicator counts. The ull factors keep large counts from wrapping in 32 bits.
    at += c[3] * 5ull + c[4] * 6ull + c[5] + c[2] * 8ull + c[1] + c[0];
    if (!counts(at, c)) return bad();
    at += kHeader;
    time_size = 8;
  }
  // Covers just what is read below: times, type indexes and type records. At least one type is
  // required, because before_ is taken from type 0 even when there are no transitions.
  const std::size_t need = c[3] * (time_size + 1) + c[4] * 6ull;
  if (c[4] == 0 || b.size() < at + need) return bad();
  Zone z;
  // The block holds all the times, then one type byte per transition, then the 6-byte type
  // records, each starting with its 32-bit offset from UTC in seconds.
  const std::size_t types = at + c[3] * (time_size + 1);
  const auto offset_of = [&](std::size_t type) { return static_cast<std::int32_t>(Be32(b, types + type * 6)); };
  for (std::uint32_t i = 0; i < c[3]; ++i) {
    const std::int64_t t = time_size == 8 ? Be64(b, at + i * 8) : static_cast<std::int32_t>(Be32(b, at + i * 4));
    const auto type = static_cast<unsigned char>(b[at + c[3] * time_size + i]);
    // The index comes from the file; one past the type count would make offset_of read beyond the
    // bytes checked above.
    if (type >= c[4]) return bad();
    z.transitions_.push_back(t);
    z.offsets_.push_back(offset_of(type));
  }
  z.before_ = offset_of(0);
  return z;
}

seconds Zone::OffsetAt(sys_seconds utc) const {
  const std::int64_t t = utc.time_since_epoch().count();
  // Finds the first transition after t, so the one before it is in force, and a transition applies
  // from its very second. With transitions at 100 and 200, t = 50 gives before_, 150 gives
  // offsets_[0] and 200 gives offsets_[1]. This needs the ascending order TZif prescribes.
  const auto it = std::upper_bound(transitions_.begin(), transitions_.end(), t);
  if (it == transitions_.begin()) return seconds(before_);
  return seconds(offsets_[static_cast<std::size_t>(it - transitions_.begin()) - 1]);
}

std::expected<ScheduleExpression, core::Error> ScheduleExpression::Parse(std::string_view text) {
  ScheduleExpression e;
  const auto inner = [&](std::string_view head) -> std::optional<std::string_view> {
    if (!text.starts_with(head) || !text.ends_with(')')) return std::nullopt;
    return text.substr(head.size(), text.size() - head.size() - 1);
  };
  // Comes before the other checks, so that the errors below, which quote the whole text, stay
  // short.
  if (text.size() > 256) return std::unexpected(Fault(text.substr(0, 32), "is longer than 256 characters"));
  if (const auto rate = inner("rate(")) {
    const auto parts = Split(*rate, ' ');
    const auto n = parts.size() == 2 ? core::WholeNumber<int>(parts[0]) : std::nullopt;
    if (!n || *n < 1) return std::unexpected(Fault(text, "wants rate(VALUE UNIT), VALUE a whole number above 0"));
    const std::string_view unit = parts[1];
    // The unit must agree with the number: rate(1 hour) and rate(5 hours) pass, while rate(1
    // hours) leaves per at 0 and is refused.
    const bool one = *n == 1;
    int per = 0;
    if (unit == (one ? "minute" : "minutes")) per = 1;
    if (unit == (one ? "hour" : "hours")) per = 60;
    if (unit == (one ? "day" : "days")) per = 1440;
    if (per == 0) {
      return std::unexpected(Fault(text, std::string("wants the unit ") + (one ? "minute, hour or day" : "minutes, hours or days")));
    }
    e.kind_ = Kind::kRate;
    // Widened before multiplying, as a large number of days times 1440 would overflow an int.
    e.every_ = minutes(static_cast<std::int64_t>(*n) * per);
    return e;
  }
  if (const auto at = inner("at(")) {
    // yyyy-mm-ddThh:mm:ss
    const std::string_view t = *at;
    // The length must be settled before num runs: substr throws when its start lies past the end.
    if (t.size() != 19) return std::unexpected(Fault(text, "wants at(yyyy-mm-ddThh:mm:ss)"));
    const auto num = [&](std::size_t from, std::size_t n) { return core::WholeNumber<int>(t.substr(from, n)); };
    const auto y = num(0, 4), mo = num(5, 2), d = num(8, 2), h = num(11, 2), mi = num(14, 2), s = num(17, 2);
    if (t.size() != 19 || t[4] != '-' || t[7] != '-' || t[10] != 'T' || t[13] != ':' || t[16] != ':' || !y || !mo ||
        !d || !h || !mi || !s) {
      return std::unexpected(Fault(text, "wants at(yyyy-mm-ddThh:mm:ss)"));
    }
    const year_month_day date{year(*y), month(static_cast<unsigned>(*mo)), day(static_cast<unsigned>(*d))};
    // date.ok() knows the length of each month, so 2023-02-29 is refused here.
    if (!date.ok() || *h > 23 || *mi > 59 || *s > 59) return std::unexpected(Fault(text, "names no time"));
    e.kind_ = Kind::kAt;
    // Still local time, though its type says UTC: Parse knows no zone, and Next does the
    // conversion. at_ counts whole minutes, so the seconds are only checked.
    e.at_ = time_point_cast<minutes>(sys_days(date) + hours(*h) + minutes(*mi));
    return e;
  }
  const auto cron = inner("cron(");
  if (!cron) return std::unexpected(Fault(text, "is not rate(...), cron(...) or at(...)"));
  const auto fields = Split(*cron, ' ');
  if (fields.size() != 6 || std::any_of(fields.begin(), fields.end(), [](std::string_view f) { return f.empty(); })) {
    return std::unexpected(Fault(text, "wants six fields: minutes, hours, day of month, month, day of week, year"));
  }
  e.kind_ = Kind::kCron;
  // Years go to a list instead of a bitset indexed by value; this one only fills the parameter.
  // For * the list stays empty, which DayMatches and Next take as any year.
  std::bitset<1> unused;
  if (!Items(fields[0], 0, 59, {}, 0, e.minutes_)) return std::unexpected(Fault(text, "has minutes of 0 to 59 only"));
  if (!Items(fields[1], 0, 23, {}, 0, e.hours_)) return std::unexpected(Fault(text, "has hours of 0 to 23 only"));
  if (!Items(fields[3], 1, 12, kMonths, 1, e.months_)) return std::unexpected(Fault(text, "has months of 1 to 12 or JAN to DEC only"));
  if (fields[5] != "*" && !Items(fields[5], 1970, 2199, {}, 0, unused, &e.years_)) {
    return std::unexpected(Fault(text, "has years of 1970 to 2199 only"));
  }
  const std::string_view dom = fields[2], dow = fields[4];
  // True when both fields are ? and when neither is.
  if ((dom == "?") == (dow == "?")) {
    return std::unexpected(Fault(text, "wants ? in one of its day-of-month and day-of-week fields, and only one"));
  }
  if (dom == "?") {
    e.any_day_ = true;
    if (dow == "*") {
      e.any_weekday_ = true;
    } else if (const std::size_t hash = dow.find('#'); hash != std::string_view::npos) {
      const auto wd = Value(dow.substr(0, hash), kDays, 1);
      const auto nth = core::WholeNumber<int>(dow.substr(hash + 1));
      if (!wd || *wd < 1 || *wd > 7 || !nth || *nth < 1 || *nth > 5) {
        return std::unexpected(Fault(text, "has a day of week D#N, D 1 to 7 and N 1 to 5"));
      }
      // The text counts Sunday as 1, c_encoding() as 0, hence the 1 taken off: FRI#3 or 6#3 is
      // stored as weekday 5 and nth 3.
      e.nth_weekday_ = *wd - 1;
      e.nth_ = *nth;
    } else if (dow.size() > 1 && dow.back() == 'L') {
      const auto wd = Value(dow.substr(0, dow.size() - 1), kDays, 1);
      if (!wd || *wd < 1 || *wd > 7) return std::unexpected(Fault(text, "has a day of week DL, D 1 to 7"));
      e.last_weekday_ = *wd - 1;
    } else {
      // Items sets bits by the text's own numbers, 1 to 7, so eight bits are needed; the loop then
      // moves them down to 0 to 6.
      std::bitset<8> days;
      if (!Items(dow, 1, 7, kDays, 1, days)) return std::unexpected(Fault(text, "has days of week of 1 to 7 or SUN to SAT only"));
      for (std::size_t d = 1; d <= 7; ++d) e.weekdays_[d - 1] = days[d];
    }
  } else {
    // With ? for the day of week, the day-of-month rules alone decide, and DayMatches goes past
    // its weekday branch.
    e.any_weekday_ = true;
    if (dom == "*") {
      e.any_day_ = true;
    } else if (dom == "L" || dom.starts_with("L-")) {
      e.last_day_ = true;
      if (dom.size() > 2) {
        const auto back = core::WholeNumber<int>(dom.substr(2));
        if (!back || *back > 30) return std::unexpected(Fault(text, "has a day of month L-N, N at most 30"));
        e.last_day_offset_ = *back;
      }
    } else if (dom.size() > 1 && dom.back() == 'W') {
      const auto d = core::WholeNumber<int>(dom.substr(0, dom.size() - 1));
      if (!d || *d < 1 || *d > 31) return std::unexpected(Fault(text, "has a day of month NW, N 1 to 31"));
      e.nearest_weekday_ = *d;
    } else if (!Items(dom, 1, 31, {}, 0, e.days_)) {
      return std::unexpected(Fault(text, "has days of month of 1 to 31 only"));
    }
  }
  return e;
}

// Takes a local date. Month and year must match first; then exactly one kind of day rule decides,
// that of the field which was not ?.
bool ScheduleExpression::DayMatches(year_month_day date) const {
  if (!months_[static_cast<unsigned>(date.month())]) return false;
  const int y = static_cast<int>(date.year());
  if (!years_.empty() && std::find(years_.begin(), years_.end(), y) == years_.end()) return false;
  const int d = static_cast<int>(static_cast<unsigned>(date.day()));
  const int last_day = LastDay(date.year() / date.month());
  const int wd = static_cast<int>(weekday(sys_days(date)).c_encoding());
  if (!any_weekday_) {
    // Days 1 to 7 hold the first of each weekday, 8 to 14 the second: the 15th gives 14 / 7 + 1 =
    // 3. A fifth that the month lacks matches no day.
    if (nth_weekday_ >= 0) return wd == nth_weekday_ && (d - 1) / 7 + 1 == nth_;
    // True in the month's last seven days, where each weekday falls once: the 25th to the 31st of
    // a 31-day month.
    if (last_weekday_ >= 0) return wd == last_weekday_ && d + 7 > last_day;
    return weekdays_[static_cast<std::size_t>(wd)];
  }
  if (any_day_) return true;
  // L-3 is the 28th in a 31-day month. An offset that reaches back past the 1st gives zero or less
  // and matches no day that month.
  if (last_day_) return d == last_day - last_day_offset_;
  if (nearest_weekday_ > 0) {
    // The weekday nearest the day, within its month (a Saturday the 1st goes to Monday the 3rd).
    const int target = std::min(nearest_weekday_, last_day);
    const year_month_day t{date.year(), date.month(), day(static_cast<unsigned>(target))};
    const int twd = static_cast<int>(weekday(sys_days(t)).c_encoding());
    // Saturday the 15th moves to Friday the 14th and Sunday the 16th to Monday the 17th. A Sunday
    // that ends the month goes back two days, to Friday, so as not to leave the month.
    int nearest = target;
    if (twd == 6) nearest = target == 1 ? 3 : target - 1;
    if (twd == 0) nearest = target == last_day ? target - 2 : target + 1;
    return d == nearest;
  }
  return days_[static_cast<std::size_t>(d)];
}

// The result is later than `after`, save that a rate whose origin is still ahead gives the origin
// itself. Feeding each result back as `after` therefore walks through the schedule; nullopt means
// nothing more is due.
std::optional<Minutes> ScheduleExpression::Next(Minutes after, Minutes origin, const Zone& zone) const {
  switch (kind_) {
    case Kind::kRate: {
      const auto since = after - origin;
      // With origin 0 and a period of 5, both 10 and 12 give 3 periods, so 15: a time exactly on a
      // period moves to the next. every_ is at least a minute, as Parse refuses 0.
      const auto periods = since < minutes(0) ? 0 : since / every_ + 1;
      return origin + every_ * periods;
    }
    case Kind::kAt: {
      // Local to UTC: the offset at the local time read as UTC, then at the first guess.
      Minutes utc = at_ - duration_cast<minutes>(zone.OffsetAt(at_));
      // The second lookup matters near a change. If +1h becomes +2h at 01:00 UTC, local 01:30
      // first takes +2h and gives 23:30 the day before; the offset there is +1h, which gives the
      // right 00:30.
      utc = at_ - duration_cast<minutes>(zone.OffsetAt(utc));
      if (utc > after) return utc;
      return std::nullopt;
    }
    case Kind::kCron:
      break;
  }
  // Minute by minute in UTC, each read as local time; a day or an hour that cannot match is
  // passed over whole. At most until the last year the expression allows.
  const int last_year = years_.empty() ? 2199 : *std::max_element(years_.begin(), years_.end());
  // t stays in UTC and its offset is looked up anew each round, so a change of offset is noticed
  // at the next step.
  for (Minutes t = after + minutes(1);;) {
    const auto local = t + duration_cast<minutes>(zone.OffsetAt(t));
    const auto day_start = floor<days>(local);
    const year_month_day date{day_start};
    // Ends the search for dates that do not exist, such as the 30th of February, which no year
    // would ever match.
    if (static_cast<int>(date.year()) > last_year) return std::nullopt;
    const auto in_day = local - day_start;
    const auto hour = duration_cast<hours>(in_day);
    const auto minute = in_day - hour;
    if (!DayMatches(date)) {
      // Adds what is left of the local day: at 14:20 that is 9 h 40 min.
      t += day_start + days(1) - local;
    } else if (!hours_[static_cast<std::size_t>(hour.count())]) {
      // Goes on to the next full local hour, not 60 minutes ahead: 14:20 moves 40 minutes to
      // 15:00, so the early minutes of that hour are tried too.
      t += hours(1) - minute;
    } else if (!minutes_[static_cast<std::size_t>(minute.count())]) {
      t += minutes(1);
    } else {
      return t;
    }
  }
}

}  // namespace local::sources
