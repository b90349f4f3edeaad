/*
 * Pins how a date is built from calendar parts, refused when a part is out of range, and printed
 * in UTC whatever offset it was given in.
 */
#include "foundation/Date.h"

#include <gtest/gtest.h>

namespace {

using foundation::Date;

TEST(DateTest, DefaultDescriptionIsUTC) {
  // The last argument is the offset east of UTC in seconds, so 17:21:36 less two hours prints as
  // 15:21:36.
  auto date = Date::fromComponents(2002, 5, 19, 17, 21, 36, 0, 2 * 3600);
  ASSERT_TRUE(date);
  EXPECT_EQ(date->description(), "2002-05-19 15:21:36 +0000");
  EXPECT_EQ(date->iso8601(), "2002-05-19T15:21:36Z");
  EXPECT_EQ(Date::fromMillisecondsSince1970(date->millisecondsSince1970() + 250).iso8601(),
            "2002-05-19T15:21:36.250Z");
  // One millisecond before the epoch has to round down to 23:59:59; rounding toward zero would
  // give 1970-01-01 00:00:00.
  EXPECT_EQ(Date::fromMillisecondsSince1970(-1).description(), "1969-12-31 23:59:59 +0000");
  EXPECT_EQ(Date::fromMillisecondsSince1970(0).description(), "1970-01-01 00:00:00 +0000");
}

TEST(DateTest, ComponentsOutOfRangeGiveNoDate) {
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
