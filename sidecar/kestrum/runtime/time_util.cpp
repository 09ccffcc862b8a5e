/*
 * Turns clock values, stored text and JSON values into time points or the sidecar's time text, and
 * back. Formatting goes through split, which cuts a UTC time point into calendar and clock fields.
 * Parsing goes through digits, which reads fixed-width numbers, and ends in a UTC time point
 * whatever offset the text carried. coerce_iso joins the two directions, so numbers in range and
 * readable dates leave it in one ISO form. No state is kept between calls.
 */
#include "sidecar/kestrum/runtime/time_util.hpp"

#include <cmath>
#include <cstdio>
#include <ctime>

#include <nlohmann/json.hpp>

namespace kestrum::runtime {

namespace {

struct Parts {
  int y, mo, d, h, mi, s;
  long long us;
};

Parts split(TimePoint t) {
  using namespace std::chrono;
  // floor rounds toward the past, so the time of day stays non-negative before 1970 as well: one
  // microsecond before the epoch becomes 1969-12-31 23:59:59.999999.
  const auto day = floor<days>(t);
  const year_month_day ymd{day};
  const auto tod = t - day;
  const auto hh = duration_cast<hours>(tod);
  const auto mm = duration_cast<minutes>(tod - hh);
  const auto ss = duration_cast<seconds>(tod - hh - mm);
  const auto us = duration_cast<microseconds>(tod - hh - mm - ss);
  return {int(ymd.year()), int(unsigned(ymd.month())), int(unsigned(ymd.day())), int(hh.count()),
          int(mm.count()), int(ss.count()), static_cast<long long>(us.count())};
}

// Reads exactly n decimal digits at pos and checks the bounds itself, so callers may pass a
// position past the end. On failure out may hold a partial number and must not be used.
bool digits(std::string_view s, std::size_t pos, std::size_t n, int& out) {
  if (pos + n > s.size()) return false;
  out = 0;
  for (std::size_t i = 0; i < n; ++i) {
    const char c = s[pos + i];
    if (c < '0' || c > '9') return false;
    out = out * 10 + (c - '0');
  }
  return true;
}

}  // namespace

TimePoint utc_now() {
  return std::chrono::time_point_cast<std::chrono::microseconds>(std::chrono::system_clock::now());
}

std::string format_iso(TimePoint t) {
  const Parts p = split(t);
  char buf[64];
  if (p.us)
    std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d.%06lld+00:00", p.y, p.mo, p.d,
                  p.h, p.mi, p.s, p.us);
  else
    std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d+00:00", p.y, p.mo, p.d, p.h,
                  p.mi, p.s);
  return buf;
}

std::string now_iso() { return format_iso(utc_now()); }

std::string db_now() { return format_db_time(utc_now()); }

std::string format_db_time(TimePoint t) {
  const Parts p = split(t);
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02d %02d:%02d:%02d.%06lld", p.y, p.mo, p.d, p.h, p.mi,
                p.s, p.us);
  return buf;
}

std::optional<TimePoint> parse_iso(std::string_view s) {
  using namespace std::chrono;
  int y, mo, d, h = 0, mi = 0, sec = 0;
  // The first digits call proves only four characters; the length test must come before s[4] and
  // s[7] are read.
  if (!digits(s, 0, 4, y) || s.size() < 10 || s[4] != '-' || !digits(s, 5, 2, mo) || s[7] != '-' ||
      !digits(s, 8, 2, d))
    return std::nullopt;
  std::size_t pos = 10;
  long long us = 0;
  if (pos < s.size() && (s[pos] == 'T' || s[pos] == 't' || s[pos] == ' ')) {
    if (!digits(s, pos + 1, 2, h) || pos + 3 >= s.size() || s[pos + 3] != ':' ||
        !digits(s, pos + 4, 2, mi))
      return std::nullopt;
    pos += 6;
    if (pos < s.size() && s[pos] == ':') {
      if (!digits(s, pos + 1, 2, sec)) return std::nullopt;
      pos += 3;
    }
    if (pos < s.size() && (s[pos] == '.' || s[pos] == ',')) {
      ++pos;
      int n = 0;
      while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
        // Digits after the sixth are consumed but dropped, so the fraction is truncated, not
        // rounded.
        if (n < 6) us = us * 10 + (s[pos] - '0');
        ++n;
        ++pos;
      }
      if (n == 0) return std::nullopt;
      // Scales a short fraction to microseconds: ".5" gives us = 5 and n = 1, and five
      // multiplications make it 500000.
      for (int i = n; i < 6; ++i) us *= 10;
    }
  }
  long long offset_min = 0;
  if (pos < s.size()) {
    if (s[pos] == 'Z' || s[pos] == 'z') {
      ++pos;
    } else if (s[pos] == '+' || s[pos] == '-') {
      const int sign = s[pos] == '-' ? -1 : 1;
      int oh, om = 0;
      if (!digits(s, pos + 1, 2, oh)) return std::nullopt;
      pos += 3;
      if (pos < s.size() && s[pos] == ':') ++pos;
      if (pos < s.size()) {
        if (!digits(s, pos, 2, om)) return std::nullopt;
        pos += 2;
      }
      offset_min = sign * (oh * 60 + om);
    }
  }
  // Unread trailing text makes the whole value invalid.
  if (pos != s.size()) return std::nullopt;
  const year_month_day ymd{year{y}, month{unsigned(mo)}, day{unsigned(d)}};
  // ok() refuses dates such as 30 February. Second 60 is accepted for leap seconds and carries
  // over in the sum below: 23:59:60 becomes 00:00:00 of the next day.
  if (!ymd.ok() || h > 23 || mi > 59 || sec > 60) return std::nullopt;
  TimePoint t = sys_days{ymd} + hours{h} + minutes{mi} + seconds{sec} + microseconds{us};
  // Local time is UTC plus the offset, so the offset is subtracted: 10:00+05:30 has offset_min =
  // 330 and gives 04:30 UTC.
  return t - minutes{offset_min};
}

std::string coerce_iso(const nlohmann::json& value) {
  using namespace std::chrono;
  // Seconds since the epoch within the calendar's years 1 to 9999; a number outside it is no
  // time and keeps its own text form (the cast below would be undefined for it).
  constexpr double kFirst = -62135596800.0, kLast = 253402300800.0;
  auto from_seconds = [](double secs) -> std::optional<std::string> {
    // Written as a negated range so that NaN, which fails both comparisons, is refused too.
    if (!(secs >= kFirst && secs < kLast)) return std::nullopt;
    return format_iso(TimePoint{microseconds{std::llround(secs * 1e6)}});
  };
  if (value.is_null()) return "";
  if (value.is_boolean()) return value.get<bool>() ? "True" : "False";
  if (value.is_number_integer()) return from_seconds(value.get<double>()).value_or(value.dump());
  if (value.is_number_float()) return from_seconds(value.get<double>()).value_or(value.dump());
  if (!value.is_string()) return value.dump();
  const std::string text = value.get<std::string>();
  if (text.empty()) return "";
  // Ten digits of epoch seconds, optionally "." and a fraction.
  const bool ten = text.size() >= 10 && text.find_first_not_of("0123456789") == (text.size() == 10 ? std::string::npos : 10);
  // Needs at least one digit after the dot; "1700000000." is not taken as a number and comes back
  // unchanged, while "1700000000" gives 2023-11-14T22:13:20+00:00.
  const bool fraction = text.size() > 11 && text[10] == '.' && text.find_first_not_of("0123456789", 11) == std::string::npos;
  if (ten && (text.size() == 10 || fraction)) return from_seconds(std::stod(text)).value_or(text);
  // A stored date-time (the database keeps them as text): taken as UTC without an offset.
  if (auto t = parse_iso(text)) return format_iso(*t);
  return text;
}

bool is_lease_expired(const std::optional<std::string>& lease, double grace_seconds, TimePoint now) {
  if (!lease) return true;
  auto t = parse_iso(*lease);
  if (!t) return true;
  const auto grace = std::chrono::microseconds{static_cast<long long>(grace_seconds * 1e6)};
  // Strict comparison: with a grace of 30 seconds at 12:01:00, a lease ending at 12:00:30 still
  // holds, and one ending a microsecond earlier has expired.
  return *t < now - grace;
}

}  // namespace kestrum::runtime
