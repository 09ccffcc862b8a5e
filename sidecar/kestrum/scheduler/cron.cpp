/*
 * Turns a five-field cron expression into one bit set per field and uses the sets to find the next
 * firing. parse does all the checking, so the search can rely on valid sets. next_after walks
 * forward day by day, asks matches_day about the date, and then looks through the minutes of a
 * fitting day. Times are local and carry no time zone, so clock changes are left to the caller.
 */
#include "sidecar/kestrum/scheduler/cron.hpp"

#include <array>
#include <cctype>
#include <string>
#include <vector>

#include "base/unicode.hpp"

namespace kestrum::scheduler {
namespace {

using linvo::base::Error;
using linvo::base::Result;

// The limits are inclusive. A names table is indexed by value minus low, so it needs high - low +
// 1 entries.
struct FieldSpec {
  const char* name;
  int low;
  int high;
  const char* const* names;  // three-letter names of low..high, or null
};

constexpr const char* kMonthNames[] = {"jan", "feb", "mar", "apr", "may", "jun",
                                       "jul", "aug", "sep", "oct", "nov", "dec"};
// Sunday stands at both ends because the field runs from 0 to 7. Without the eighth entry, looking
// up an unknown name would read past the table. The search goes upward, so "sun" gives 0.
constexpr const char* kWeekdayNames[] = {"sun", "mon", "tue", "wed", "thu", "fri", "sat", "sun"};

// Empty pieces are kept: "1,,2" gives "1", "" and "2", and an empty text gives one empty piece.
// parse_value then rejects them. The pieces are views into text and must not outlive it.
std::vector<std::string_view> split(std::string_view text, char sep) {
  std::vector<std::string_view> out;
  std::size_t start = 0;
  for (;;) {
    const auto at = text.find(sep, start);
    out.push_back(text.substr(start, at == std::string_view::npos ? std::string_view::npos : at - start));
    if (at == std::string_view::npos) return out;
    start = at + 1;
  }
}

Error bad_field(const FieldSpec& f, std::string_view text) {
  return Error("INVALID_ARGUMENT", std::string("Invalid cron ") + f.name + " field: " + std::string(text));
}

std::optional<int> parse_value(const FieldSpec& f, std::string_view text) {
  if (text.empty()) return std::nullopt;
  // Only a three-character text starting with a letter is tried as a name; everything else has to
  // be digits.
  if (f.names != nullptr && text.size() == 3 && std::isalpha(static_cast<unsigned char>(text[0]))) {
    const std::string lower = linvo::base::ascii_lower(text);
    for (int v = f.low; v <= f.high; ++v)
      if (lower == f.names[v - f.low]) return v;
    return std::nullopt;
  }
  int v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + (c - '0');
    // Stops long digit strings before v can overflow; the real limits are checked after the loop.
    if (v > 1000) return std::nullopt;
  }
  if (v < f.low || v > f.high) return std::nullopt;
  return v;
}

// Sets the bits of one field; `any` tells whether the field was a bare "*" (or "*/1").
template <std::size_t N>
Result<void> parse_field(const FieldSpec& f, std::string_view text, std::bitset<N>& bits, bool& any) {
  // Bits are added and none are cleared, so the caller passes an empty set. After an error the set
  // may be partly filled.
  any = false;
  for (auto part : split(text, ',')) {
    int step = 1;
    const auto slash = part.find('/');
    std::string_view range = part;
    if (slash != std::string_view::npos) {
      range = part.substr(0, slash);
      const auto step_text = part.substr(slash + 1);
      int s = 0;
      // At most three digits keeps the step below 1000, so the sum cannot overflow. Zero is
      // refused further down because the loop that sets the bits would not advance.
      if (step_text.empty() || step_text.size() > 3) return bad_field(f, text);
      for (char c : step_text) {
        if (c < '0' || c > '9') return bad_field(f, text);
        s = s * 10 + (c - '0');
      }
      if (s == 0) return bad_field(f, text);
      step = s;
    }
    int first = f.low;
    int last = f.high;
    if (range == "*") {
      // "*,5" sets every bit as "*" does, but it is not a bare star and so counts as a restriction
      // in matches_day.
      if (step == 1 && split(text, ',').size() == 1) any = true;
    } else {
      const auto dash = range.find('-');
      auto a = parse_value(f, range.substr(0, dash));
      if (!a) return bad_field(f, text);
      first = *a;
      if (dash != std::string_view::npos) {
        auto b = parse_value(f, range.substr(dash + 1));
        if (!b || *b < first) return bad_field(f, text);
        // A single value with a step runs to the end of the field: "5/15" in minutes gives 5, 20,
        // 35 and 50. Without a slash it means just itself.
        last = *b;
      } else if (slash == std::string_view::npos) {
        last = first;
      }
    }
    // The end is inclusive. For weekdays "5-7" sets bits 5, 6 and 0, since 7 wraps.
    for (int v = first; v <= last; v += step) bits.set(static_cast<std::size_t>(v) % N);
  }
  return {};
}

}  // namespace

// Fields may be separated by any run of white space, and space at either end is ignored. The first
// bad field decides the error.
Result<CronExpression> CronExpression::parse(std::string_view expression) {
  std::vector<std::string_view> fields;
  std::size_t i = 0;
  while (i < expression.size()) {
    while (i < expression.size() && std::isspace(static_cast<unsigned char>(expression[i]))) ++i;
    const auto start = i;
    while (i < expression.size() && !std::isspace(static_cast<unsigned char>(expression[i]))) ++i;
    if (i > start) fields.push_back(expression.substr(start, i - start));
  }
  if (fields.size() != 5) return Error("INVALID_ARGUMENT", "Cron expression must contain exactly 5 fields");
  static constexpr FieldSpec kMinute{"minute", 0, 59, nullptr};
  static constexpr FieldSpec kHour{"hour", 0, 23, nullptr};
  static constexpr FieldSpec kDay{"day-of-month", 1, 31, nullptr};
  static constexpr FieldSpec kMonth{"month", 1, 12, kMonthNames};
  // 7 is Sunday too; the bit index wraps it onto 0.
  static constexpr FieldSpec kWeekday{"day-of-week", 0, 7, kWeekdayNames};
  CronExpression cron;
  // Receives the star flag of minute, hour and month, which is not used; only the two day fields
  // need theirs.
  bool any = false;
  LINVO_TRY(parse_field(kMinute, fields[0], cron.minutes_, any));
  LINVO_TRY(parse_field(kHour, fields[1], cron.hours_, any));
  LINVO_TRY(parse_field(kDay, fields[2], cron.days_, cron.any_day_of_month_));
  LINVO_TRY(parse_field(kMonth, fields[3], cron.months_, any));
  LINVO_TRY(parse_field(kWeekday, fields[4], cron.weekdays_, cron.any_weekday_));
  return cron;
}

// The month must fit in either case. When both day fields are restricted, one of them is enough:
// "0 0 13 * 5" fires on the 13th and on every Friday. A star sets all bits of its field, so
// joining it with "or" would accept every day; that is why the star cases are handled first.
bool CronExpression::matches_day(date::year_month_day day) const {
  if (!months_.test(static_cast<unsigned>(day.month()))) return false;
  const bool dom = days_.test(static_cast<unsigned>(day.day()));
  const bool dow = weekdays_.test(date::weekday(date::sys_days(day)).c_encoding());
  if (any_day_of_month_ && any_weekday_) return true;
  if (any_day_of_month_) return dow;
  if (any_weekday_) return dom;
  return dom || dow;
}

// The result is strictly later than the argument: 10:30:00 and 10:30:45 both start the search at
// 10:31.
std::optional<date::local_seconds> CronExpression::next_after(date::local_seconds after) const {
  using namespace std::chrono;
  // Start at the next whole minute; every firing lies on one.
  const auto start = date::floor<minutes>(after) + minutes(1);
  // Taken from start and not from after, because 23:59:10 already moves on to 00:00 of the next
  // day.
  auto day = date::floor<date::days>(start);
  const auto first_minute_of_day = duration_cast<minutes>(start - day).count();
  // Every calendar pattern repeats within 28 years (leap years and weekdays together), so a day
  // that does not come within that span never comes.
  const auto last_day = day + date::days(366 * 28 + 7);
  for (bool first = true; day <= last_day; day += date::days(1), first = false) {
    // The change to sys_days serves only to read the calendar date; no time zone is applied.
    if (!matches_day(date::year_month_day(date::sys_days(day.time_since_epoch())))) continue;
    for (int m = first ? static_cast<int>(first_minute_of_day) : 0; m < 24 * 60; ++m) {
      if (!hours_.test(static_cast<std::size_t>(m / 60))) {
        // Skips the rest of an hour that does not fit: at 130 (02:10) m becomes 179, and the
        // loop's own step takes it to 180, which is 03:00.
        m = (m / 60) * 60 + 59;
        continue;
      }
      if (minutes_.test(static_cast<std::size_t>(m % 60))) return date::local_seconds(day) + minutes(m);
    }
  }
  // Reached by dates that do not exist, such as "0 0 30 2 *" for 30 February.
  return std::nullopt;
}

}  // namespace kestrum::scheduler
