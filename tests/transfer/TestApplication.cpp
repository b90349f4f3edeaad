#include "TestApplication.h"

#include "foundation/Container.h"

namespace transfertest {

std::string backgroundEventsLogPath() {
  return foundation::Container::homePath() + "/background-events.log";
}

// FIXME: replaced by the session-based application once background sessions are built.
int backgroundEventsMain(const std::string&) {
  return 0;
}
int startDownloadMain(const std::string&, const std::string&) {
  return 0;
}

}  // namespace transfertest
