/*
 * Parses header lines one at a time and keeps only the newest answer. A status line resets what
 * was gathered, field lines add to it and a blank line completes it; isFinal then tells whether
 * another answer is still to be expected.
 */
#include "http/ResponseHead.h"

#include <algorithm>
#include <charconv>

#include "foundation/Text.h"

namespace http {

void ResponseHead::addLine(std::string_view line) {
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r'))
    line.remove_suffix(1);
  if (line.rfind("HTTP/", 0) == 0) {
    // A new answer: a redirect, an interim "100 Continue" or the final one.
    fields_.clear();
    complete_ = false;
    status_ = 0;
    auto space = line.find(' ');
    if (space != std::string_view::npos) {
      // Takes the three characters after the first space: "HTTP/2 200" gives 200, while a code
      // such as "2x0" stops after the 2 and leaves the status at 0.
      std::string_view code = line.substr(space + 1, 3);
      long value = 0;
      auto [end, ec] = std::from_chars(code.data(), code.data() + code.size(), value);
      if (ec == std::errc() && end == code.data() + code.size()) status_ = value;
    }
    return;
  }
  if (line.empty()) {
    complete_ = true;
    return;
  }
  // Without an earlier field there is nothing to extend, and the line goes on to the colon search.
  if ((line.front() == ' ' || line.front() == '\t') && !fields_.empty()) {
    // An obsolete folded continuation of the previous field.
    std::string_view rest = line;
    while (!rest.empty() && (rest.front() == ' ' || rest.front() == '\t'))
      rest.remove_prefix(1);
    fields_.back().second += " ";
    fields_.back().second += rest;
    return;
  }
  auto colon = line.find(':');
  if (colon == std::string_view::npos || colon == 0) return;
  std::string_view value = line.substr(colon + 1);
  while (!value.empty() && (value.front() == ' ' || value.front() == '\t'))
    value.remove_prefix(1);
  while (!value.empty() && (value.back() == ' ' || value.back() == '\t'))
    value.remove_suffix(1);
  fields_.emplace_back(std::string(line.substr(0, colon)), std::string(value));
}

bool ResponseHead::isFinal() const {
  if (!complete_) return false;
  if (status_ >= 100 && status_ < 200) return false;
  // A 304, or a 302 without a Location, gives nothing to follow and so counts as final.
  bool redirect =
      status_ >= 300 && status_ < 400 && std::any_of(fields_.begin(), fields_.end(), [](const auto& field) {
        return foundation::equalsIgnoreCaseASCII(field.first, "Location");
      });
  return !redirect;
}

}  // namespace http
