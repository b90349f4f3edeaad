#include "CommandOutput.h"

#include <cstdio>

#include "foundation/JSONSerialization.h"

namespace commandoutput {

void printLine(const foundation::Record& object) {
  std::string line = foundation::JSONSerialization::dataWithJSONObject(*object);
  line += '\n';
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fflush(stdout);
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

}  // namespace commandoutput
