#pragma once
// `tidewell parse-feed FILE|URL|-`: parses a file or standard input ("-"), read with no HTTP
// charset, or loads a feed URL,
// prints one JSON object per delivered item on standard output, one line each, and on a failure
// prints the reason on standard error and returns 1. argv[0] is the command's own name
// ("parse-feed"), argv[1] the file or URL. Call it from the main thread.

namespace feed {

int runParseFeedCommand(int argc, char** argv);

}  // namespace feed
