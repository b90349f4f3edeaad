#pragma once
// A run of the real binary (TIDEWELL_APP_BINARY) as a script runs it, for the command tests:
// its status, standard output (read as JSON lines) and standard error.

#include <algorithm>
#include <filesystem>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "TestSupport.h"
#include "foundation/JSONSerialization.h"
#include "foundation/Value.h"

namespace apptest {

struct CommandRun {
  int status = -1;
  std::string out;
  std::string err;
  // Standard output's lines read as JSON; a line that is not JSON becomes nullptr.
  std::vector<foundation::Record> lines() const {
    std::vector<foundation::Record> records;
    std::istringstream in(out);
    for (std::string line; std::getline(in, line);)
      records.push_back(foundation::JSONSerialization::JSONObjectWithData(line));
    return records;
  }
};

// Runs the binary with `args` and no standard input, standard error kept in `errPath`. With
// `deadlineSeconds`, a command still running then is killed (status 124), so that a command that
// waits for ever fails its test instead of hanging it.
inline CommandRun runTidewell(const std::vector<std::string>& args, const std::string& errPath,
                              int deadlineSeconds = 0) {
  std::string command = deadlineSeconds > 0 ? "timeout " + std::to_string(deadlineSeconds) + " " : "";
  command += testsupport::shellQuoted(TIDEWELL_APP_BINARY);
  for (const auto& arg : args)
    command += " " + testsupport::shellQuoted(arg);
  command += " </dev/null 2>" + testsupport::shellQuoted(errPath);
  CommandRun run;
  run.out = testsupport::runShell(command, &run.status);
  run.err = testsupport::readFile(errPath);
  return run;
}

// A string member of a line, or "<none>".
inline std::string member(const foundation::Record& record, const char* key) {
  auto text = record ? record->stringForKey(key) : std::nullopt;
  return text.value_or("<none>");
}

// Every path below `root`, relative, sorted: what a command wrote.
inline std::vector<std::string> treeOf(const std::string& root) {
  std::vector<std::string> paths;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(root))
    paths.push_back(std::filesystem::relative(entry.path(), root).string());
  std::sort(paths.begin(), paths.end());
  return paths;
}

}  // namespace apptest
