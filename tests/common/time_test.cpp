// RFC 3339 texts as the stored records use them.
#include <gtest/gtest.h>

#include "common/time.hpp"

using namespace std::chrono;
namespace t = common::time;

// Formats and parses one fixed instant in UTC, so that the expected texts can all be checked
// against the same seconds value: writing ends in +00:00, reading takes Z or an offset.
TEST(Rfc3339, FractionHasThreeSixOrNineDigitsOnlyWhenNeeded) {
  auto base = t::TimePoint{seconds{1741064767}};  // 2025-03-04T05:06:07Z
  EXPECT_EQ(t::format_rfc3339(base), "2025-03-04T05:06:07+00:00");
  EXPECT_EQ(t::format_rfc3339(base + milliseconds{123}), "2025-03-04T05:06:07.123+00:00");
  EXPECT_EQ(t::format_rfc3339(base + microseconds{123456}), "2025-03-04T05:06:07.123456+00:00");
  // 120000 microseconds are exactly 120 milliseconds, so three digits are written: the fraction
  // grows in groups of three and keeps the last zero of .120.
  EXPECT_EQ(t::format_rfc3339(base + microseconds{120000}), "2025-03-04T05:06:07.120+00:00");
  EXPECT_EQ(t::format_rfc3339(base + nanoseconds{1}), "2025-03-04T05:06:07.000000001+00:00");
}

TEST(Rfc3339, ParsesAnyOffsetAndRoundTrips) {
  auto base = t::TimePoint{seconds{1741064767}};
  EXPECT_EQ(*t::parse_rfc3339("2025-03-04T05:06:07Z"), base);
  EXPECT_EQ(*t::parse_rfc3339("2025-03-04T07:06:07+02:00"), base);
  // A negative offset is added back to reach UTC: 04:36:07.5 plus 30 minutes is 05:06:07.5.
  EXPECT_EQ(*t::parse_rfc3339("2025-03-04T04:36:07.5-00:30"), base + milliseconds{500});
  auto precise = base + nanoseconds{123456789};
  EXPECT_EQ(*t::parse_rfc3339(t::format_rfc3339(precise)), precise);
  for (const char* bad : {"", "2025-03-04", "2025-13-04T05:06:07Z", "2025-03-04T05:06:07", "2025-03-04T05:06:07Zx",
                          "2025-02-30T00:00:00Z", "not a time"}) {
    EXPECT_FALSE(t::parse_rfc3339(bad)) << bad;
  }
}

TEST(Rfc3339, UtcPatterns) {
  // The 999 milliseconds are cut off, not rounded up to second 08.
  auto base = t::TimePoint{seconds{1741064767} + milliseconds{999}};
  EXPECT_EQ(t::format_utc(base, "%Y%m%d-%H%M%S"), "20250304-050607");
  EXPECT_EQ(t::format_utc(base, "%Y-%m-%d %H:%M:%S UTC"), "2025-03-04 05:06:07 UTC");
}
