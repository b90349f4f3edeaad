#pragma once
// What every command for scripts prints the same way: a JSON line on standard output, and a
// failure or a usage error on standard error with its exit status. Main thread (the commands'
// thread); standard output is flushed after each line, so a reader sees each as it comes.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/URL.h"
#include "foundation/Value.h"

namespace commandoutput {

// One JSON object and a newline on standard output.
void printLine(const foundation::Record& object);
// Text on standard output, flushed; false when it could not all be written (the reason is kept
// for finishOutput).
bool writeOutput(std::string_view text);
// The end of a command: standard output is flushed, and a command whose output could not all be
// written (a full disk, a closed pipe) says so and gives 1 whatever `status` it ended with, since
// a script that keeps what it printed would otherwise keep it cut short.
int finishOutput(std::string_view command, int status);
// A string record, or null.
foundation::Record optionalString(const std::optional<std::string>& text);
// "tidewell COMMAND: MESSAGE" on standard error.
void note(std::string_view command, const std::string& message);
// The same note; gives 1, the failure status.
int fail(std::string_view command, const std::string& message);
// The same with "Try 'tidewell COMMAND --help'."; gives 2, the usage status.
int usageError(std::string_view command, const std::string& message);
// The operands as media URLs (http and https only, as the episode list downloads them); nullopt
// after a usage error was printed (none, or one that is not such a URL).
std::optional<std::vector<foundation::URLRef>> mediaURLs(std::string_view command,
                                                         const std::vector<std::string>& operands);

}  // namespace commandoutput
