#pragma once
// The test executable acting as an application of the transfer service (see TransferTestMain).

#include <string>

namespace transfertest {

// Recreates the session `identifier`, records every delegate callback in
// $TIDEWELL_HOME/background-events.log (one line each), moves finished files into Documents and
// exits once the session has no task left.
int backgroundEventsMain(const std::string& identifier);
// Starts one download of `url` in the session `identifier` and exits as soon as its first
// progress report arrives, leaving the transfer to the service.
int startDownloadMain(const std::string& identifier, const std::string& url);

// Starts one download of `url` and waits for the session to run out of tasks (a crash point may
// end the process before).
int downloadUntilDoneMain(const std::string& identifier, const std::string& url);

std::string backgroundEventsLogPath();

}  // namespace transfertest
