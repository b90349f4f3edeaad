#pragma once
// Tidewell's commands for scripts: `search TERM…`, `episodes [--refresh]`, `download URL…
// [--wait]` and `downloads`. Each prints JSON lines on standard output and its errors on standard
// error, and returns 0 on success, 1 on a failure and 2 on a usage error; `--help` after the
// command name prints its usage. They reuse the application's own parts: the search screen's
// request and answer reading, the episode list's media URL, file store and background session
// identifier, and the list's finish handling for the files that `download --wait` stores. Main
// thread only (the main queue is their loop).

#include <string_view>

// Whether `command` (argv[1]) names one of these commands.
bool isScriptCommand(std::string_view command);
// argv[0] is the command's name ("search", …), the rest its arguments.
int runScriptCommand(int argc, char** argv);
