// The transfer service executable: serves the container named by the environment until idle.
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "foundation/Container.h"
#include "foundation/Log.h"
#include "tidewell/Version.h"
#include "transfer/TransferService.h"

int main(int argc, char** argv) {
  // Every branch returns, so only the first argument is ever looked at.
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--help") == 0) {
      std::printf(
          "usage: tidewell-transfer\n"
          "Runs Tidewell's background transfer service for the container in TIDEWELL_HOME.\n"
          "Clients start it on demand; it exits when idle.\n");
      return 0;
    }
    if (std::strcmp(argv[i], "--version") == 0) {
      std::printf("tidewell-transfer %s\n", TIDEWELL_VERSION);
      return 0;
    }
    std::fprintf(stderr, "tidewell-transfer: unknown argument %s\n", argv[i]);
    return 2;
  }
  // Comes before start(), so that a stop signal during start-up is remembered and acted on at the
  // loop's first wait.
  transfer::TransferService::handleSignals();
  auto service = transfer::TransferService::start(
      transfer::ServiceOptions::fromEnvironment(foundation::Container::transferPath()));
  if (!service) {
    // Another service already holding the container counts as success for whoever started this
    // one, since the container is being served. Status 1 is kept for other start-up errors.
    if (service.error()->code() == EALREADY) return 0;
    foundation::NSLog("transfer service cannot start: %@", service.error());
    return 1;
  }
  (*service)->run();
  return 0;
}
