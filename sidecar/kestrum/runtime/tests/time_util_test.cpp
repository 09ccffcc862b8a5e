// Stored time values read back as the one timestamp text, and leases.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "sidecar/kestrum/runtime/time_util.hpp"

namespace kestrum::runtime {
namespace {

using Json = nlohmann::json;

// The text rows pin where digits stop being a time: ten digits, with or without decimals after the
// point, become epoch seconds, while an eleventh digit or a point with nothing after it leaves the
// text as it was. Numbers too large for a calendar date come back as their own text and not as an
// error.
TEST(CoerceIso, StoredValuesOfEveryKindReadAsOneText) {
  struct Case {
    const char* what;
    Json stored;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"null", Json(), ""},
      {"empty text", Json(""), ""},
      {"true", Json(true), "True"},
      {"false", Json(false), "False"},
      {"epoch seconds", Json(1700000000), "2023-11-14T22:13:20+00:00"},
      {"epoch seconds with a fraction", Json(1700000000.5), "2023-11-14T22:13:20.500000+00:00"},
      {"ten digits", Json("1700000000"), "2023-11-14T22:13:20+00:00"},
      {"ten digits and a fraction", Json("1700000000.25"), "2023-11-14T22:13:20.250000+00:00"},
      {"eleven digits stay text", Json("17000000000"), "17000000000"},
      {"ten digits and a bare point stay text", Json("1700000000."), "1700000000."},
      {"a number past the calendar", Json(1e300), "1e+300"},
      {"a whole number past the calendar", Json(100000000000000LL), "100000000000000"},
      {"a stored date-time without offset is UTC", Json("2026-04-27 03:19:46.511479"), "2026-04-27T03:19:46.511479+00:00"},
      {"other text", Json("yesterday"), "yesterday"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(coerce_iso(c.stored), c.expected);
  }
}

TEST(LeaseExpiry, MissingOrUnreadableLeasesAreExpiredAndGraceCounts) {
  const TimePoint now = *parse_iso("2026-01-01T00:00:10+00:00");
  EXPECT_TRUE(is_lease_expired(std::nullopt, 0, now));
  EXPECT_TRUE(is_lease_expired(std::string("soon"), 0, now));
  // The lease ended at 00:00:05, but ten seconds of grace carry it to 00:00:15, past now at
  // 00:00:10.
  EXPECT_FALSE(is_lease_expired(std::string("2026-01-01T00:00:05+00:00"), 10, now));
  // Without an offset the lease is read as UTC; with one second of grace it ends at 00:00:06,
  // before now.
  EXPECT_TRUE(is_lease_expired(std::string("2026-01-01T00:00:05"), 1, now));
}

}  // namespace
}  // namespace kestrum::runtime
