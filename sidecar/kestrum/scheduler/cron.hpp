#pragma once
// A five-field cron expression (minute, hour, day of month, month, day of week) evaluated on the
// wall clock. Fields take "*", numbers, ranges "a-b", steps "*/n", "a-b/n" and "a/n", lists with
// ",", and three-letter month and weekday names; weekday 7 is Sunday as 0 is. When both day of
// month and day of week are restricted, a day matches either (the classic cron rule).
#include <bitset>
#include <optional>
#include <string_view>

#include <date/date.h>

#include "base/result.hpp"

namespace kestrum::scheduler {

class CronExpression {
 public:
  // Fails with "INVALID_ARGUMENT:..." naming the field that does not parse.
  static linvo::base::Result<CronExpression> parse(std::string_view expression);

  // The first wall-clock minute strictly after `after` at which the expression fires; nothing
  // when it never fires (such as 30 February).
  std::optional<date::local_seconds> next_after(date::local_seconds after) const;

  bool matches_day(date::year_month_day day) const;

 private:
  std::bitset<60> minutes_;
  std::bitset<24> hours_;
  std::bitset<32> days_;
  std::bitset<13> months_;
  std::bitset<7> weekdays_;
  bool any_day_of_month_ = false;
  bool any_weekday_ = false;
};

}  // namespace kestrum::scheduler
