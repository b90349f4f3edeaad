#include "CommandOutput.h"

#include <cstdio>

#include "foundation/JSONSerialization.h"
#include "http/URLRules.h"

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
