/*
 * Reports a broken invariant in the way TIDEWELL_ASSERT_FATAL selects at build time: a message on
 * stderr and an abort, or a log line and a normal return.
 */
#include "foundation/Assert.h"

#include <cstdio>
#include <cstdlib>

#include "foundation/Log.h"

namespace foundation::detail {

bool assertionsAreFatal() {
#ifdef TIDEWELL_ASSERT_FATAL
  return true;
#else
  return false;
#endif
}

void assertionFailed(const char* condition, const char* file, int line) {
#ifdef TIDEWELL_ASSERT_FATAL
  std::fprintf(stderr, "tidewell: assertion failed: %s (%s:%d)\n", condition, file, line);
  std::abort();
#else
  NSLog("Assertion failed: %s (%s:%d)", condition, file, line);
#endif
}

}  // namespace foundation::detail
