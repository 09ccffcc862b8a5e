#pragma once
// Schedule helpers of the scheduled tasks: time-zone names, five-field cron expressions and the
// next firing time of a schedule. Every failure is "INVALID_ARGUMENT:<message>".
#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "base/result.hpp"

namespace kestrum::scheduler {

// The name unchanged when the time-zone database knows it; else "Unknown timezone: <name>".
linvo::base::Result<std::string> validate_timezone(std::string_view name);

// The five fields joined by single blanks; else "Cron expression must contain exactly 5 fields".
linvo::base::Result<std::string> normalize_cron_expression(std::string_view expression);

// The next run of a schedule ("once" with `run_at`, or "cron" with `cron`) strictly after `now`
// (an ISO 8601 text; taken as UTC without an offset), as an ISO 8601 text with offset: UTC for
// cron, the offset of `run_at` (or of the task's zone) for "once". Nothing when a one-time
// schedule's time has passed.
linvo::base::Result<std::optional<std::string>> next_run_at(std::string_view schedule_type,
                                                            const nlohmann::json& timing,
                                                            std::string_view timezone,
                                                            std::string_view now);

// An ISO 8601 date-time with its offset in minutes (nothing when the text had none).
struct IsoDateTime {
  std::chrono::sys_time<std::chrono::microseconds> local;  // the wall-clock reading, as written
  std::optional<int> offset_minutes;
};
linvo::base::Result<IsoDateTime> parse_iso_datetime(std::string_view text);
// "YYYY-MM-DDTHH:MM:SS[.ffffff]+HH:MM" of an instant shown at a fixed offset.
std::string format_iso_datetime(std::chrono::sys_time<std::chrono::microseconds> instant, int offset_minutes);

}  // namespace kestrum::scheduler
