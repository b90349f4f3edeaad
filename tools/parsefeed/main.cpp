// A standalone entry for `tidewell parse-feed FILE|URL`, for tests and for use before the
// application's own entry handles the subcommand.
#include "feed/FeedCommand.h"

int main(int argc, char** argv) {
  return feed::runParseFeedCommand(argc, argv);
}
