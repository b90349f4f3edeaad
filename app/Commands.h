#pragma once
// Tidewell's own command line, read before the toolkit's entry: `--help` (with the settings),
// `--version`, `parse-feed FILE|URL` and the commands for scripts (ScriptCommands.h). Nothing and
// the toolkit's `--background-events ID` are left to UIApplicationMain; any other first argument
// is a usage error (a line naming it, `Try 'tidewell --help'.`, status 2). Main thread only.

#include <optional>

// The exit status when the command line was one of Tidewell's commands or a usage error, else
// nullopt.
std::optional<int> runTidewellCommand(int argc, char* argv[]);

// The settings (environment variables) with what each does, one line or more each, as `--help`
// and the help screen list them.
const char* tidewellSettingsText();
