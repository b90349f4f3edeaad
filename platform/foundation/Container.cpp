/*
 * Derives the container's folders from the environment and creates them on request. Getters that
 * create build on their parent's getter and pass the result through ensured, which returns the
 * path even when creation failed.
 */
#include "foundation/Container.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>

namespace foundation {

bool makeDirectories(const std::string& path, unsigned mode) {
  if (path.empty()) return false;
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) return S_ISDIR(st.st_mode);
  std::size_t slash = path.find_last_of('/');
  // The parent's result can be ignored, since mkdir below fails without a parent.
  if (slash != std::string::npos && slash > 0) makeDirectories(path.substr(0, slash), mode);
  if (::mkdir(path.c_str(), static_cast<mode_t>(mode)) == 0) return true;
  // Another thread or process may have created the path since the first stat; that counts as
  // success only for a directory.
  return errno == EEXIST && ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

namespace {

std::string ensured(std::string path) {
  makeDirectories(path);
  return path;
}

}  // namespace

std::string Container::homePath() {
  return ensured(homePathWithoutCreating());
}

std::string Container::unmadePath(const std::string& relative) {
  return homePathWithoutCreating() + "/" + relative;
}

std::string Container::homePathWithoutCreating() {
  std::string path;
  // An empty variable counts as unset, and a relative XDG_DATA_HOME is passed over.
  if (const char* home = std::getenv("TIDEWELL_HOME"); home && *home) {
    path = home;
  } else if (const char* data = std::getenv("XDG_DATA_HOME"); data && *data == '/') {
    path = std::string(data) + "/tidewell";
  } else {
    const char* user = std::getenv("HOME");
    path = std::string(user && *user ? user : "/tmp") + "/.local/share/tidewell";
  }
  // "/data//" becomes "/data", while "/" stays.
  while (path.size() > 1 && path.back() == '/')
    path.pop_back();
  return path;
}

std::string Container::documentsPath() {
  return ensured(homePath() + "/Documents");
}
std::string Container::libraryPath() {
  return ensured(homePath() + "/Library");
}
std::string Container::preferencesPath() {
  return ensured(libraryPath() + "/Preferences");
}
std::string Container::logsPath() {
  return ensured(libraryPath() + "/Logs");
}
std::string Container::transferPath() {
  return ensured(libraryPath() + "/Transfer");
}

}  // namespace foundation
