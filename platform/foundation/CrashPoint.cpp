/*
 * Raises SIGKILL, which no handler can catch, so destructors and buffered output are skipped.
 */
#include "foundation/CrashPoint.h"

#include <csignal>
#include <cstdlib>
#include <cstring>

namespace foundation {

void crashPoint(const char* name) {
  const char* wanted = std::getenv("TIDEWELL_TEST_CRASHPOINT");
  if (wanted && std::strcmp(wanted, name) == 0) std::raise(SIGKILL);
}

}  // namespace foundation
