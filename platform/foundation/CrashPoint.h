#pragma once
// Named crash points for durability tests: when TIDEWELL_TEST_CRASHPOINT names the point, the
// process kills itself there with SIGKILL, as a power cut or kill -9 would.

namespace foundation {

void crashPoint(const char* name);

}  // namespace foundation
