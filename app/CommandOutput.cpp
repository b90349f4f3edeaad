#include "CommandOutput.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "foundation/JSONSerialization.h"
#include "http/URLRules.h"

namespace commandoutput {

namespace {

// The errno of the first write to standard output that failed; 0 while none did, -1 for one
// whose reason is not known.
int firstWriteError = 0;

}  // namespace

void printLine(const foundation::Record& object) {
  std::string line = foundation::JSONSerialization::dataWithJSONObject(*object);
  line += '\n';
  writeOutput(line);
}

bool writeOutput(std::string_view text) {
  errno = 0;
  bool written = std::fwrite(text.data(), 1, text.size(), stdout) == text.size();
  written = std::fflush(stdout) == 0 && written;
  if (!written && firstWriteError == 0) firstWriteError = errno != 0 ? errno : -1;
  return written;
}

int finishOutput(std::string_view command, int status) {
  errno = 0;
  if (std::fflush(stdout) != 0 && firstWriteError == 0) firstWriteError = errno != 0 ? errno : -1;
  // What a command wrote with stdio of its own shows only in the stream's error flag, without
  // its reason.
  if (std::ferror(stdout) && firstWriteError == 0) firstWriteError = -1;
  if (firstWriteError == 0) return status;
  std::string why = "cannot write the output";
  // A full disk in the words the library's own failures use, which a script looks for.
  if (firstWriteError == ENOSPC || firstWriteError == EDQUOT)
    why += ": no space left";
  else if (firstWriteError > 0)
    why += std::string(": ") + std::strerror(firstWriteError);
  return fail(command, why);
}

foundation::Record optionalString(const std::optional<std::string>& text) {
  return text ? foundation::Value::string(*text) : foundation::Value::null();
}

void note(std::string_view command, const std::string& message) {
  std::fprintf(stderr, "tidewell %.*s: %s\n", static_cast<int>(command.size()), command.data(),
               message.c_str());
}

int fail(std::string_view command, const std::string& message) {
  note(command, message);
  return 1;
}

int usageError(std::string_view command, const std::string& message) {
  std::fprintf(stderr, "tidewell %.*s: %s\nTry 'tidewell %.*s --help'.\n", static_cast<int>(command.size()),
               command.data(), message.c_str(), static_cast<int>(command.size()), command.data());
  return 2;
}

std::optional<std::vector<foundation::URLRef>> mediaURLs(std::string_view command,
                                                         const std::vector<std::string>& operands) {
  if (operands.empty()) {
    usageError(command, "at least one media URL is needed");
    return std::nullopt;
  }
  std::vector<foundation::URLRef> urls;
  for (const auto& text : operands) {
    auto url = foundation::URL::URLWithString(text);
    if (!url || !http::isLoadableURL(*url, http::HostRule::required)) {
      usageError(command, "not an http or https URL: " + text);
      return std::nullopt;
    }
    urls.push_back(url);
  }
  return urls;
}

}  // namespace commandoutput
