/*
 * Answers when a schedule fires next, working purely from its arguments, with no state kept
 * between calls. next_run_at resolves the zone, turns `now` into a UTC instant and then follows
 * one of two paths: a "once" time is parsed and compared with `now`, while a cron text is
 * normalized, parsed and stepped along the zone's wall clock until a minute maps to a later
 * instant. zone_instant settles readings that daylight-saving changes repeat or leave out. Both
 * paths end in format_iso_datetime, and bad input comes back as an INVALID_ARGUMENT error.
 */
#include "sidecar/kestrum/scheduler/schedule.hpp"

#include <cctype>
#include <cstdio>
#include <exception>

#include <date/tz.h>
#include <nlohmann/json.hpp>

#include "sidecar/kestrum/scheduler/cron.hpp"

namespace kestrum::scheduler {
namespace {

using linvo::base::Error;
using linvo::base::Result;
using Micros = std::chrono::microseconds;
using SysMicros = std::chrono::sys_time<Micros>;

Error invalid(std::string message) { return Error("INVALID_ARGUMENT", message); }

Result<const date::time_zone*> find_zone(std::string_view name) {
  // The database is read once and then only looked up; a name never becomes a path here.
  try {
    return date::locate_zone(name);
  } catch (const std::exception&) {
    return invalid("Unknown timezone: " + std::string(name));
  }
}

date::sys_time<Micros> to_date_sys(SysMicros t) { return date::sys_time<Micros>(t.time_since_epoch()); }

// A wall-clock reading in a zone, as an instant. A reading that occurs twice (clocks set back)
// is its first occurrence; one that never occurs (clocks set forward) is the moment of the jump.
date::sys_time<Micros> zone_instant(const date::time_zone* zone, date::local_time<Micros> local) {
  const auto info = zone->get_info(local);
  // For a reading inside a gap, `second` is the period after the jump, so its begin is the jump
  // itself: 02:30 in New York on the spring change day gives 07:00 UTC, shown there as 03:00.
  if (info.result == date::local_info::nonexistent) return info.second.begin;
  // `first` is the sole period of an ordinary reading and the earlier one of a repeated reading.
  return date::sys_time<Micros>((local - info.first.offset).time_since_epoch());
}

// Reads exactly `count` digits and moves `at` past them. A failure clears `ok`, which is never set
// back to true here, and leaves `at` on the offending position.
int read_digits(std::string_view text, std::size_t& at, std::size_t count, bool& ok) {
  int v = 0;
  for (std::size_t i = 0; i < count; ++i, ++at) {
    if (at >= text.size() || text[at] < '0' || text[at] > '9') {
      ok = false;
      return 0;
    }
    v = v * 10 + (text[at] - '0');
  }
  return v;
}

// Moves `at` only on a match, so callers can use it both for required separators and to probe for
// the optional seconds and fraction.
bool expect(std::string_view text, std::size_t& at, char c) {
  if (at < text.size() && text[at] == c) {
    ++at;
    return true;
  }
  return false;
}

}  // namespace

Result<std::string> validate_timezone(std::string_view name) {
  LINVO_TRY(find_zone(name));
  return std::string(name);
}

Result<std::string> normalize_cron_expression(std::string_view expression) {
  std::string out;
  int fields = 0;
  std::size_t i = 0;
  while (i < expression.size()) {
    while (i < expression.size() && std::isspace(static_cast<unsigned char>(expression[i]))) ++i;
    const auto start = i;
    while (i < expression.size() && !std::isspace(static_cast<unsigned char>(expression[i]))) ++i;
    // Trailing blanks lead here with nothing read; without this test they would count as a sixth
    // field.
    if (i == start) continue;
    if (!out.empty()) out.push_back(' ');
    out.append(expression.substr(start, i - start));
    ++fields;
  }
  if (fields != 5) return invalid("Cron expression must contain exactly 5 fields");
  return out;
}

// One cursor, `at`, runs through the text and must end at its end. A date alone means midnight,
// and an offset is accepted only after a time. "2024-03-05T10:20:30.5+02:00" gives the reading
// 10:20:30.500000 and offset 120; the reading is not shifted by the offset.
Result<IsoDateTime> parse_iso_datetime(std::string_view text) {
  const auto fail = [&] { return invalid("Invalid isoformat string: '" + std::string(text) + "'"); };
  bool ok = true;
  std::size_t at = 0;
  const int y = read_digits(text, at, 4, ok);
  if (!ok || !expect(text, at, '-')) return fail();
  const int mo = read_digits(text, at, 2, ok);
  if (!ok || !expect(text, at, '-')) return fail();
  const int d = read_digits(text, at, 2, ok);
  if (!ok) return fail();
  const date::year_month_day ymd{date::year(y), date::month(static_cast<unsigned>(mo)), date::day(static_cast<unsigned>(d))};
  // Rejects dates such as month 13 or 30 February before they are converted to a day count.
  if (!ymd.ok()) return fail();
  int h = 0, mi = 0, s = 0;
  long micros = 0;
  if (at < text.size()) {
    if (text[at] != 'T' && text[at] != ' ') return fail();
    ++at;
    h = read_digits(text, at, 2, ok);
    if (!ok || !expect(text, at, ':')) return fail();
    mi = read_digits(text, at, 2, ok);
    if (!ok) return fail();
    if (expect(text, at, ':')) {
      s = read_digits(text, at, 2, ok);
      if (!ok) return fail();
      if (expect(text, at, '.')) {
        std::size_t digits = 0;
        while (at < text.size() && text[at] >= '0' && text[at] <= '9') {
          // Digits after the sixth are consumed but dropped, so .1234567 is cut to 123456
          // microseconds.
          if (digits < 6) micros = micros * 10 + (text[at] - '0');
          ++digits;
          ++at;
        }
        if (digits == 0) return fail();
        // Scales a short fraction to microseconds: .5 is read as 5 and grows to 500000.
        for (; digits < 6; ++digits) micros *= 10;
      }
    }
    if (h > 23 || mi > 59 || s > 59) return fail();
  }
  IsoDateTime out;
  out.local = SysMicros(std::chrono::duration_cast<Micros>(date::sys_days(ymd).time_since_epoch()) +
                        std::chrono::hours(h) + std::chrono::minutes(mi) + std::chrono::seconds(s) + Micros(micros));
  if (at < text.size()) {
    if (text[at] == 'Z' && at + 1 == text.size()) {
      out.offset_minutes = 0;
      ++at;
    } else if (text[at] == '+' || text[at] == '-') {
      // The sign is kept apart from the hours so that "-00:30" still gives -30; "-05:30" gives -(5
      // * 60 + 30) = -330.
      const int sign = text[at] == '-' ? -1 : 1;
      ++at;
      const int oh = read_digits(text, at, 2, ok);
      if (!ok || !expect(text, at, ':')) return fail();
      const int om = read_digits(text, at, 2, ok);
      if (!ok || oh > 23 || om > 59) return fail();
      out.offset_minutes = sign * (oh * 60 + om);
    }
  }
  if (at != text.size()) return fail();
  return out;
}

std::string format_iso_datetime(SysMicros instant, int offset_minutes) {
  const auto local = instant + std::chrono::minutes(offset_minutes);
  // floor rounds towards the past, so the time of day stays non-negative for instants before 1970
  // too.
  const auto day = date::floor<date::days>(to_date_sys(local));
  const date::year_month_day ymd(day);
  const date::hh_mm_ss<Micros> tod(to_date_sys(local) - day);
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04d-%02u-%02uT%02d:%02d:%02d", static_cast<int>(ymd.year()),
                static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()), static_cast<int>(tod.hours().count()),
                static_cast<int>(tod.minutes().count()), static_cast<int>(tod.seconds().count()));
  std::string out = buf;
  if (tod.subseconds().count() != 0) {
    std::snprintf(buf, sizeof buf, ".%06ld", static_cast<long>(tod.subseconds().count()));
    out += buf;
  }
  // Splitting the absolute value keeps minus signs out of the two numbers: -330 gives 5 and 30,
  // printed as "-05:30".
  const int a = offset_minutes < 0 ? -offset_minutes : offset_minutes;
  std::snprintf(buf, sizeof buf, "%c%02d:%02d", offset_minutes < 0 ? '-' : '+', a / 60, a % 60);
  return out + buf;
}

Result<std::optional<std::string>> next_run_at(std::string_view schedule_type, const nlohmann::json& timing,
                                               std::string_view timezone, std::string_view now) {
  // The zone must be known even when `run_at` carries an offset of its own and the zone is not
  // used further.
  LINVO_ASSIGN_OR_RETURN(const date::time_zone* zone, find_zone(timezone));
  LINVO_ASSIGN_OR_RETURN(IsoDateTime now_parsed, parse_iso_datetime(now));
  const auto now_utc = now_parsed.local - std::chrono::minutes(now_parsed.offset_minutes.value_or(0));

  if (schedule_type == "once") {
    const auto run_at = timing.is_object() ? timing.find("run_at") : timing.end();
    if (!timing.is_object() || run_at == timing.end() || !run_at->is_string())
      return invalid("once schedule requires run_at");
    LINVO_ASSIGN_OR_RETURN(IsoDateTime at, parse_iso_datetime(run_at->get<std::string>()));
    SysMicros instant;
    int offset = 0;
    // A written offset is kept for the output: 09:00+02:00 is compared as 07:00 UTC but returned
    // as 09:00+02:00.
    if (at.offset_minutes) {
      offset = *at.offset_minutes;
      instant = at.local - std::chrono::minutes(offset);
    } else {
      const auto sys = zone_instant(zone, date::local_time<Micros>(at.local.time_since_epoch()));
      instant = SysMicros(sys.time_since_epoch());
      // The offset is looked up at the resolved instant, so a reading inside a gap is shown with
      // the offset in force after the jump.
      offset = static_cast<int>(std::chrono::duration_cast<std::chrono::minutes>(zone->get_info(sys).offset).count());
    }
    // A time equal to `now` counts as passed.
    if (instant <= now_utc) return std::optional<std::string>();
    return std::optional<std::string>(format_iso_datetime(instant, offset));
  }

  if (schedule_type == "cron") {
    std::string text;
    if (timing.is_object()) {
      const auto it = timing.find("cron");
      if (it != timing.end() && it->is_string()) text = it->get<std::string>();
    }
    LINVO_ASSIGN_OR_RETURN(std::string normalized, normalize_cron_expression(text));
    LINVO_ASSIGN_OR_RETURN(CronExpression cron, CronExpression::parse(normalized));
    const auto now_local = zone->to_local(date::sys_time<Micros>(now_utc.time_since_epoch()));
    // Dropping the fraction cannot bring back the current minute, because next_after looks
    // strictly later: 10:00:00.4 becomes 10:00:00 and yields 10:01 at the earliest.
    auto cursor = date::floor<std::chrono::seconds>(now_local);
    // A wall-clock minute that maps to an instant not after `now` (the repeated hour after
    // clocks go back, while `now` lies in its second pass) is tried at its second occurrence,
    // else passed over.
    for (int guard = 0; guard < 4 * 24 * 60; ++guard) {
      const auto next = cron.next_after(cursor);
      if (!next) return invalid("Cron expression never fires: " + normalized);
      const date::local_time<Micros> local(*next);
      auto instant = zone_instant(zone, local);
      // Example: 06:10 UTC is 01:10 in New York's second pass of the repeated hour. For 01:30 the
      // first occurrence is 05:30 UTC, already past, so the later offset of -5 hours is used and
      // gives 06:30 UTC.
      if (instant.time_since_epoch() <= now_utc.time_since_epoch()) {
        const auto info = zone->get_info(local);
        if (info.result == date::local_info::ambiguous)
          instant = date::sys_time<Micros>((local - info.second.offset).time_since_epoch());
      }
      if (instant.time_since_epoch() > now_utc.time_since_epoch())
        return std::optional<std::string>(format_iso_datetime(SysMicros(instant.time_since_epoch()), 0));
      cursor = *next;
    }
    return invalid("Cron expression never fires: " + normalized);
  }

  return invalid("Unsupported schedule_type: " + std::string(schedule_type));
}

}  // namespace kestrum::scheduler
