#pragma once
// Tidewell's commands on the listening state: `mark played|unplayed URL…` and `queue [list]`,
// `queue add URL…`, `queue remove URL…`. Episodes are named by their media URLs, as `tidewell
// episodes` prints them, and must be in the index of a followed podcast. JSON lines on standard
// output, errors on standard error; 0 on success, 1 on a failure (nothing changed), 2 on a usage
// error; `--help` after the command name prints its usage. `queue list` only reads: it never
// writes the container. Main thread only.

#include <string_view>

// Whether `command` (argv[1]) names one of these commands.
bool isListeningCommand(std::string_view command);
// argv[0] is the command's name ("mark", "queue"), the rest its arguments.
int runListeningCommand(int argc, char** argv);
