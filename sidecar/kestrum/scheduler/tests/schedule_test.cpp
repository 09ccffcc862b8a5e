/*
 * Pins down how a schedule turns into its next run time, with fixed strings for now so that the
 * machine's clock plays no part. Zone names and cron text are checked on their own first, then
 * next_run_at is driven through tables of one-time and cron cases. Its result has two layers: an
 * error for input it refuses and, within success, an optional time that is empty when nothing is
 * left to run. One-time answers carry the offset of run_at or of the zone, while cron answers come
 * out in UTC. Error texts are compared whole, so rewording a message means changing these tables
 * too.
 */
#include "sidecar/kestrum/scheduler/schedule.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace kestrum::scheduler {
namespace {

using nlohmann::json;

TEST(ScheduleHelpers, TimezoneAndCronTextAreValidated) {
  EXPECT_EQ(*validate_timezone("Europe/Berlin"), "Europe/Berlin");
  const auto unknown = validate_timezone("Mars/Base");
  ASSERT_FALSE(unknown.ok());
  EXPECT_EQ(unknown.error(), "INVALID_ARGUMENT:Unknown timezone: Mars/Base");
  // A name is looked up, never opened as a path.
  EXPECT_FALSE(validate_timezone("../../etc/passwd").ok());
  EXPECT_FALSE(validate_timezone("").ok());

  // Outer blanks are dropped and inner runs shrink to one space, so equal schedules end up as
  // equal text.
  EXPECT_EQ(*normalize_cron_expression("  */5   *  * * *  "), "*/5 * * * *");
  // Four fields and six fields are both refused, so a cron dialect with a leading seconds field is
  // not accepted. Blank text counts as zero fields and gets the same message.
  for (const char* bad : {"0 0 * *", "0 0 * * * *", "", "   "}) {
    SCOPED_TRACE(bad);
    const auto r = normalize_cron_expression(bad);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), "INVALID_ARGUMENT:Cron expression must contain exactly 5 fields");
  }
}

// The zone is checked before the type. "weekly" is no supported type, yet it gets the timezone
// error here; with a valid zone the same type gives "Unsupported schedule_type", as CronFailures
// checks.
TEST(ScheduleHelpers, UnknownZoneFailsForEveryType) {
  for (const char* type : {"once", "cron", "weekly"}) {
    SCOPED_TRACE(type);
    // The timing holds both a cron and a run_at entry, so that the zone is the one thing wrong for
    // "once" and "cron" alike.
    const auto r = next_run_at(type, json{{"cron", "* * * * *"}, {"run_at", "2030-01-01T00:00:00"}}, "Mars/Base",
                               "2029-01-01T00:00:00Z");
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), "INVALID_ARGUMENT:Unknown timezone: Mars/Base");
  }
}

TEST(ScheduleHelpers, OnceSchedules) {
  struct Case {
    const char* name;
    json timing;
    const char* zone;
    const char* now;
    // Empty with a null error means the call succeeds but there is no run left, which differs from
    // a refusal. When error is set, this field is not looked at.
    std::optional<std::string> want;
    const char* error;
  } cases[] = {
      {"naive run_at is read in the task's zone", {{"run_at", "2030-01-01T09:00:00"}}, "Asia/Shanghai",
       "2029-12-31T00:00:00", "2030-01-01T09:00:00+08:00", nullptr},
      {"an offset of run_at is kept", {{"run_at", "2030-01-01T09:00:00-05:00"}}, "Asia/Shanghai",
       "2029-12-31T00:00:00Z", "2030-01-01T09:00:00-05:00", nullptr},
      {"the zone's summer offset applies in summer", {{"run_at", "2030-07-01T12:00:00"}}, "Europe/Berlin",
       "2030-01-01T00:00:00+00:00", "2030-07-01T12:00:00+02:00", nullptr},
      {"equal to now gives nothing", {{"run_at", "2030-01-01T09:00:00+08:00"}}, "UTC", "2030-01-01T01:00:00",
       std::nullopt, nullptr},
      {"passed gives nothing", {{"run_at", "2030-01-01T09:00:00"}}, "UTC", "2030-01-02T00:00:00", std::nullopt,
       nullptr},
      {"missing run_at", json::object(), "UTC", "2030-01-01T00:00:00", std::nullopt,
       "INVALID_ARGUMENT:once schedule requires run_at"},
      {"run_at not a text", {{"run_at", 5}}, "UTC", "2030-01-01T00:00:00", std::nullopt,
       "INVALID_ARGUMENT:once schedule requires run_at"},
      {"run_at not a date", {{"run_at", "tomorrow"}}, "UTC", "2030-01-01T00:00:00", std::nullopt,
       "INVALID_ARGUMENT:Invalid isoformat string: 'tomorrow'"},
      {"30 February is not a date", {{"run_at", "2030-02-30T00:00:00"}}, "UTC", "2030-01-01T00:00:00",
       std::nullopt, "INVALID_ARGUMENT:Invalid isoformat string: '2030-02-30T00:00:00'"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Both sides are compared as instants, not as text. A run_at of 09:00+08:00 is 01:00 UTC, so a
    // naive now of 01:00, read as UTC, is equal to it and gives no run: the time has to lie
    // strictly after now.
    const auto r = next_run_at("once", c.timing, c.zone, c.now);
    if (c.error != nullptr) {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error(), c.error);
      continue;
    }
    ASSERT_TRUE(r.ok()) << r.error();
    // The optional itself is compared, so the same line covers an expected time and an expected
    // absence.
    EXPECT_EQ(*r, c.want);
  }
}

// The next run lies strictly after now: a now of exactly 23:59:00 gives 00:00:00, not the same
// minute again. Matching is done on the zone's wall clock and the answer is then given in UTC, so
// 09:00 in Shanghai comes out as 01:00+00:00. The 2096 case needs a search that reaches eight
// years ahead, since 2100 has no 29 February.
TEST(ScheduleHelpers, CronFiresAtTheNextWallClockMatch) {
  // Berlin 2030: clocks go forward on 31 March at 02:00 CET (01:00 UTC) and back on 27 October
  // at 03:00 CEST (01:00 UTC).
  struct Case {
    const char* name;
    // When day of month and day of week are both restricted, either one is enough: "0 0 13 * 5"
    // from Tuesday 1 January 2030 fires on Friday the 4th, well before the 13th. A start with a
    // step runs to the end of the field, so "5/20" means minutes 5, 25 and 45, and after 03:26 the
    // next is 03:45.
    const char* cron;
    const char* zone;
    // May carry an offset or a fraction of a second. 12:30+01:00 is 11:30 UTC, so noon UTC on that
    // day is still ahead.
    const char* now;
    const char* want;
  } cases[] = {
      {"daily in Shanghai", "0 9 * * *", "Asia/Shanghai", "2030-01-01T02:00:00Z", "2030-01-02T01:00:00+00:00"},
      {"a naive now is UTC", "0 9 * * *", "Asia/Shanghai", "2030-01-01T00:59:00", "2030-01-01T01:00:00+00:00"},
      {"a skipped wall-clock time runs when the clock jumps", "30 2 * * *", "Europe/Berlin",
       "2030-03-30T12:00:00Z", "2030-03-31T01:00:00+00:00"},
      {"after the jump the next day is in summer time", "30 2 * * *", "Europe/Berlin", "2030-03-31T01:00:00Z",
       "2030-04-01T00:30:00+00:00"},
      {"a daily time keeps its wall clock across spring", "0 9 * * *", "Europe/Berlin", "2030-03-30T09:00:00Z",
       "2030-03-31T07:00:00+00:00"},
      {"a repeated wall-clock time runs at its first pass", "30 2 * * *", "Europe/Berlin", "2030-10-26T12:00:00Z",
       "2030-10-27T00:30:00+00:00"},
      {"and only once", "30 2 * * *", "Europe/Berlin", "2030-10-27T00:30:00Z", "2030-10-28T01:30:00+00:00"},
      {"every minute inside the second pass goes on", "* * * * *", "Europe/Berlin", "2030-10-27T01:15:00Z",
       "2030-10-27T01:16:00+00:00"},
      {"a daily time keeps its wall clock across autumn", "0 9 * * *", "Europe/Berlin", "2030-10-26T08:00:00Z",
       "2030-10-27T08:00:00+00:00"},
      // New York 2030: forward on 10 March at 02:00 EST, back on 3 November at 02:00 EDT.
      {"New York: a skipped time runs when the clock jumps", "30 2 * * *", "America/New_York", "2030-03-09T12:00:00Z",
       "2030-03-10T07:00:00+00:00"},
      {"New York: a repeated time runs at its first pass", "30 1 * * *", "America/New_York", "2030-11-02T12:00:00Z",
       "2030-11-03T05:30:00+00:00"},
      {"New York: the next day is in standard time", "30 1 * * *", "America/New_York", "2030-11-03T05:30:00Z",
       "2030-11-04T06:30:00+00:00"},
      // Sydney 2030: back on 7 April at 03:00 AEDT, forward on 6 October at 02:00 AEST.
      {"Sydney: a repeated time in April runs at its first pass", "30 2 * * *", "Australia/Sydney",
       "2030-04-06T12:00:00Z", "2030-04-06T15:30:00+00:00"},
      {"Sydney: a skipped time in October runs when the clock jumps", "30 2 * * *", "Australia/Sydney",
       "2030-10-05T12:00:00Z", "2030-10-05T16:00:00+00:00"},
      {"the 31st skips short months", "0 0 31 * *", "UTC", "2030-04-15T00:00:00Z", "2030-05-31T00:00:00+00:00"},
      {"the 30th skips February", "0 0 30 * *", "UTC", "2030-01-31T00:00:00Z", "2030-03-30T00:00:00+00:00"},
      {"29 February skips 2100, which is no leap year", "0 12 29 2 *", "UTC", "2096-03-01T00:00:00Z",
       "2104-02-29T12:00:00+00:00"},
      {"the 1st after a year's last second", "0 0 1 * *", "UTC", "2030-12-31T23:59:30Z", "2031-01-01T00:00:00+00:00"},
      {"29 February waits for a leap year", "0 0 29 2 *", "UTC", "2030-03-01T00:00:00Z",
       "2032-02-29T00:00:00+00:00"},
      {"every minute across the year boundary", "* * * * *", "UTC", "2030-12-31T23:59:00Z",
       "2031-01-01T00:00:00+00:00"},
      {"every minute with a fraction of a second", "* * * * *", "UTC", "2030-12-31T23:59:59.500000Z",
       "2031-01-01T00:00:00+00:00"},
      {"every minute across the local year boundary", "* * * * *", "Asia/Shanghai", "2030-12-31T15:59:00Z",
       "2030-12-31T16:00:00+00:00"},
      {"day of month or day of week", "0 0 13 * 5", "UTC", "2030-01-01T00:00:00Z", "2030-01-04T00:00:00+00:00"},
      {"weekday 7 is Sunday", "0 0 * * 7", "UTC", "2030-01-01T00:00:00Z", "2030-01-06T00:00:00+00:00"},
      {"month names", "15 10 * JUN *", "UTC", "2030-01-01T00:00:00Z", "2030-06-01T10:15:00+00:00"},
      {"weekday range by names", "0 8 * * mon-wed", "UTC", "2030-01-01T09:00:00Z", "2030-01-02T08:00:00+00:00"},
      {"stepped range", "10-20/5 * * * *", "UTC", "2030-01-01T00:21:00Z", "2030-01-01T01:10:00+00:00"},
      {"start with a step", "5/20 3 * * *", "UTC", "2030-01-01T03:26:00Z", "2030-01-01T03:45:00+00:00"},
      {"lists", "0 6,18 * * *", "UTC", "2030-01-01T07:00:00Z", "2030-01-01T18:00:00+00:00"},
      {"an offset of now is honoured", "0 12 * * *", "UTC", "2030-01-01T12:30:00+01:00",
       "2030-01-01T12:00:00+00:00"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto r = next_run_at("cron", json{{"cron", c.cron}}, c.zone, c.now);
    ASSERT_TRUE(r.ok()) << r.error();
    // Checked apart from ok(), because the next line unwraps both the result and the optional
    // inside it.
    ASSERT_TRUE(r->has_value());
    EXPECT_EQ(**r, c.want);
  }
}

// Each bad field is reported by its name and its own text. The last row is different: every field
// of "0 0 30 2 *" is valid by itself, but no year has a 30 February, so the search must give up
// with an error instead of running on.
TEST(ScheduleHelpers, CronFailures) {
  struct Case {
    // A missing cron entry is treated like text with the wrong number of fields. In the other rows
    // the inner braces form a key and value pair, which makes the JSON value an object with one
    // key.
    json timing;
    const char* error;
  } cases[] = {
      {json::object(), "INVALID_ARGUMENT:Cron expression must contain exactly 5 fields"},
      {{{"cron", "60 * * * *"}}, "INVALID_ARGUMENT:Invalid cron minute field: 60"},
      {{{"cron", "* 24 * * *"}}, "INVALID_ARGUMENT:Invalid cron hour field: 24"},
      {{{"cron", "* * 0 * *"}}, "INVALID_ARGUMENT:Invalid cron day-of-month field: 0"},
      {{{"cron", "* * * 13 *"}}, "INVALID_ARGUMENT:Invalid cron month field: 13"},
      {{{"cron", "* * * * 8"}}, "INVALID_ARGUMENT:Invalid cron day-of-week field: 8"},
      {{{"cron", "*/0 * * * *"}}, "INVALID_ARGUMENT:Invalid cron minute field: */0"},
      {{{"cron", "5-1 * * * *"}}, "INVALID_ARGUMENT:Invalid cron minute field: 5-1"},
      {{{"cron", "1,,2 * * * *"}}, "INVALID_ARGUMENT:Invalid cron minute field: 1,,2"},
      {{{"cron", "0 0 30 2 *"}}, "INVALID_ARGUMENT:Cron expression never fires: 0 0 30 2 *"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.timing.dump());
    const auto r = next_run_at("cron", c.timing, "UTC", "2030-01-01T00:00:00Z");
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), c.error);
  }
  // The type is judged once the zone has passed, so a valid zone is needed to reach this error.
  const auto other = next_run_at("weekly", json::object(), "UTC", "2030-01-01T00:00:00Z");
  ASSERT_FALSE(other.ok());
  EXPECT_EQ(other.error(), "INVALID_ARGUMENT:Unsupported schedule_type: weekly");
}

}  // namespace
}  // namespace kestrum::scheduler
