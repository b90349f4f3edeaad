#pragma once
// The application's container: TIDEWELL_HOME, else $XDG_DATA_HOME/tidewell, else
// ~/.local/share/tidewell. Each path is derived from the environment on every call (tests move
// the container with ScopedEnv) and created on first use with owner-only permissions.
// Thread-safe.

#include <string>

namespace foundation {

class Container {
 public:
  static std::string homePath();  // the container itself
  // The same path, not created: for a reader that must leave an absent container absent.
  static std::string homePathWithoutCreating();
  static std::string documentsPath();    // Documents
  static std::string libraryPath();      // Library
  static std::string preferencesPath();  // Library/Preferences
  static std::string logsPath();         // Library/Logs
  static std::string transferPath();     // Library/Transfer: the transfer service's private folder
  // The path of `relative` ("Library/Preferences") in the container, without creating anything:
  // for a process that only reads, which must leave an empty container as it found it.
  static std::string unmadePath(const std::string& relative);
};

// Creates `path` and its missing parents with the given mode; true when it exists as a directory.
bool makeDirectories(const std::string& path, unsigned mode = 0700);

}  // namespace foundation
