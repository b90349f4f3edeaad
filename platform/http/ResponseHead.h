#pragma once
// Collects the header lines libcurl passes to a header callback into the status and fields of the
// last answer: each status line ("HTTP/1.1 302 Found", "HTTP/2 200") starts a new answer, so the
// headers of redirects and of "100 Continue" never mix into the final response. Thread rule: one
// transfer's thread.

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace http {

class ResponseHead {
 public:
  // One line as libcurl gives it, with or without its CR LF.
  void addLine(std::string_view line);
  long statusCode() const { return status_; }
  bool complete() const { return complete_; }  // the blank line after the fields came
  using Fields = std::vector<std::pair<std::string, std::string>>;
  const Fields& fields() const { return fields_; }
  // The blank line came and the status is neither interim (1xx) nor a redirect with a Location.
  bool isFinal() const;

 private:
  long status_ = 0;
  bool complete_ = false;
  Fields fields_;
};

}  // namespace http
