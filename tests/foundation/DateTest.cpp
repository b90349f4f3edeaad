/*
 * Checks how Date turns calendar fields into an instant and prints it back in UTC, in a plain form
 * and as ISO 8601. The cases sit at the edges: a zone offset, instants before 1970, leap days,
 * years of one and five digits, and fields that name no real date.
 */
#include "foundation/Date.h"

#include <gtest/gtest.h>

namespace {

using foundation::Date;

TEST(DateTest, DefaultDescriptionIsUTC) {
  // The last argument is the zone's offset from UTC in seconds: 17:21:36 at 7200 seconds ahead is
  // 15:21:36 UTC.
  auto date = Date::fromComponents(2002, 5, 19, 17, 21, 36, 0, 2 * 3600);
  ASSERT_TRUE(date);
  EXPECT_EQ(date->description(), "2002-05-19 15:21:36 +0000");
  EXPECT_EQ(date->iso8601(), "2002-05-19T15:21:36Z");
  EXPECT_EQ(Date::fromMillisecondsSince1970(date->millisecondsSince1970() + 250).iso8601(),
            "2002-05-19T15:21:36.250Z");
  // One millisecond before the epoch must round down to the previous second; rounding toward zero
  // would print 1970-01-01 00:00:00.
  EXPECT_EQ(Date::fromMillisecondsSince1970(-1).description(), "1969-12-31 23:59:59 +0000");
  EXPECT_EQ(Date::fromMillisecondsSince1970(0).description(), "1970-01-01 00:00:00 +0000");
}

TEST(DateTest, ISO8601PadsEveryFieldAndShowsMillisecondsOnlyWhenSet) {
  struct Case {
    int year, month, day, hour, minute, second, millisecond;
    const char* expected;
  };
  const Case kCases[] = {
      {5, 1, 2, 3, 4, 5, 0, "0005-01-02T03:04:05Z"},
      {1999, 12, 31, 23, 59, 59, 7, "1999-12-31T23:59:59.007Z"},
      {2024, 2, 29, 0, 0, 0, 999, "2024-02-29T00:00:00.999Z"},
      {9999, 12, 31, 23, 59, 59, 0, "9999-12-31T23:59:59Z"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.expected);
    auto date = Date::fromComponents(c.year, c.month, c.day, c.hour, c.minute, c.second, c.millisecond);
    ASSERT_TRUE(date);
    EXPECT_EQ(date->iso8601(), c.expected);
    // Appended after what the line already holds, the same text.
    std::string line = "{\"date\": \"";
    date->appendISO8601(line);
    EXPECT_EQ(line, std::string("{\"date\": \"") + c.expected);
  }
  // Past year 9999 the year takes the digits it needs.
  auto later = Date::fromMillisecondsSince1970(253402300800000 + 1500);
  // The 1500 milliseconds past midnight carry into one whole second and a fraction of .500.
  EXPECT_EQ(later.iso8601(), "10000-01-01T00:00:01.500Z");
  EXPECT_EQ(Date::fromMillisecondsSince1970(253402300800000).iso8601(), "10000-01-01T00:00:00Z");
}

TEST(DateTest, ComponentsOutOfRangeGiveNoDate) {
  // Bad fields are refused rather than carried over, so 29 February 2021 does not become 1 March
  // and hour 24 does not become the next day.
  EXPECT_FALSE(Date::fromComponents(2021, 2, 29, 0, 0, 0));
  EXPECT_TRUE(Date::fromComponents(2024, 2, 29, 0, 0, 0));
  EXPECT_FALSE(Date::fromComponents(2024, 4, 31, 0, 0, 0));
  EXPECT_FALSE(Date::fromComponents(2024, 13, 1, 0, 0, 0));
  EXPECT_FALSE(Date::fromComponents(2024, 1, 1, 24, 0, 0));
  auto far = Date::fromComponents(9999, 12, 31, 23, 59, 59);
  ASSERT_TRUE(far);
  EXPECT_EQ(far->description(), "9999-12-31 23:59:59 +0000");
}

}  // namespace
