/*
 * Checks both outcomes of TIDEWELL_ASSERT, which yields its condition so that the caller can back
 * out. A broken condition either aborts the process or logs one line and carries on, as
 * assertionsAreFatal() reports for the build.
 */
#include "foundation/Assert.h"

#include <gtest/gtest.h>

#include "TestSupport.h"
#include "foundation/Log.h"

namespace {

bool leaveEarly(const int* value) {
  if (!TIDEWELL_ASSERT(value != nullptr)) return false;
  return *value == 7;
}

TEST(AssertTest, AHoldingInvariantSaysTrueAndLogsNothing) {
  testsupport::ScopedContainer container;
  foundation::LogCapture capture;
  int seven = 7;
  EXPECT_TRUE(leaveEarly(&seven));
  EXPECT_TRUE(capture.lines().empty());
}

TEST(AssertTest, ABrokenInvariantAbortsWhereTheSanitizersRunAndIsLoggedElsewhere) {
  if (foundation::detail::assertionsAreFatal()) {
    // The threadsafe style runs the test binary afresh for the dying child, so threads already
    // running here cannot upset it.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(leaveEarly(nullptr), "assertion failed: value != nullptr \\(.*AssertTest.cpp:[0-9]+\\)");
    return;
  }
  testsupport::ScopedContainer container;
  foundation::LogCapture capture;
  EXPECT_FALSE(leaveEarly(nullptr));
  auto lines = capture.lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("Assertion failed: value != nullptr ("), std::string::npos) << lines[0];
}

}  // namespace
