#pragma once
// Time stamps of the sidecar's records: ISO 8601 UTC text with the "T" separator and "+00:00",
// and the fixed-width form stored in the database ("YYYY-MM-DD HH:MM:SS.ffffff", always six
// fraction digits, so that text comparison in SQL is chronological).
#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

namespace kestrum::runtime {

using TimePoint = std::chrono::sys_time<std::chrono::microseconds>;

TimePoint utc_now();
// ISO text: microseconds only when not zero.
std::string format_iso(TimePoint t);
std::string now_iso();
// The stored database form.
std::string format_db_time(TimePoint t);
// The present moment in the stored database form.
std::string db_now();
// Reads "YYYY-MM-DD[T ]HH:MM:SS[.f...][Z|+HH:MM|-HH:MM]"; a zoneless value is UTC.
std::optional<TimePoint> parse_iso(std::string_view text);
// A stored value as ISO text: empty for null or empty; date-times converted to UTC; integers,
// floats and ten-digit epoch strings read as Unix seconds; other text unchanged.
std::string coerce_iso(const nlohmann::json& value);
// True when the lease is absent, unparsable, or earlier than now minus the grace.
bool is_lease_expired(const std::optional<std::string>& lease, double grace_seconds,
                      TimePoint now = utc_now());

}  // namespace kestrum::runtime
