#pragma once
// Tidewell's commands on the library of followed podcasts: `podcasts`, `follow URL…`,
// `unfollow URL…`, `import FILE` and `export`. JSON lines (OPML for export) on standard output,
// errors on standard error; 0 on success, 1 on a failure, 2 on a usage error; `--help` after
// the command name prints its usage. `podcasts` and `export` only read: they never write the
// container. Main thread only.

#include <string_view>

// Whether `command` (argv[1]) names one of these commands.
bool isLibraryCommand(std::string_view command);
// argv[0] is the command's name ("podcasts", …), the rest its arguments.
int runLibraryCommand(int argc, char** argv);
