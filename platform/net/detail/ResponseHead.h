#pragma once
// Collects the header lines libcurl passes to a header callback into the status and fields of the
// last answer: each status line ("HTTP/1.1 302 Found", "HTTP/2 200") starts a new answer, so the
// headers of redirects and of "100 Continue" never mix into the final response. Thread rule: one
// transfer's thread.

#include <memory>
#include <string_view>

#include "foundation/URL.h"
#include "net/HTTPURLResponse.h"

namespace net::detail {

class ResponseHead {
 public:
  // One line as libcurl gives it, with or without its CR LF.
  void addLine(std::string_view line);
  long statusCode() const { return status_; }
  bool complete() const { return complete_; }  // the blank line after the fields came
  const HTTPURLResponse::HeaderFields& fields() const { return fields_; }
  std::shared_ptr<const HTTPURLResponse> makeResponse(foundation::URLRef finalURL) const;

 private:
  long status_ = 0;
  bool complete_ = false;
  HTTPURLResponse::HeaderFields fields_;
};

}  // namespace net::detail
