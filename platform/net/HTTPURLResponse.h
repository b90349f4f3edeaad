#pragma once
// The final answer of an HTTP exchange: the URL it came from after redirects, the status and
// the headers of that last answer only (the headers of a redirect never leak into it). A status
// outside 2xx is still a response, never an error. Thread-safe: a response never changes once
// made, and is shared as std::shared_ptr<const HTTPURLResponse>.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "foundation/URL.h"

namespace net {

class HTTPURLResponse {
 public:
  using HeaderFields = std::vector<std::pair<std::string, std::string>>;

  // Headers in the order received; names as the server wrote them.
  static std::shared_ptr<const HTTPURLResponse> create(foundation::URLRef url, long statusCode,
                                                       HeaderFields headers);

  const foundation::URLRef& URL() const { return url_; }  // final URL after redirects
  long statusCode() const { return statusCode_; }
  // The first field of that name, compared without regard to case.
  std::optional<std::string> valueForHTTPHeaderField(std::string_view name) const;
  const HeaderFields& allHeaderFields() const { return headers_; }
  // Content-Length when the server declared a valid one (and no other coding hides it); -1
  // when the size is unknown.
  std::int64_t expectedContentLength() const;
  // The media type of Content-Type, lower-case, without parameters ("text/xml"); empty when
  // the server sent none.
  std::string MIMEType() const;
  // The charset parameter of Content-Type as written (quotes removed), if any.
  std::optional<std::string> textEncodingName() const;

  HTTPURLResponse(foundation::URLRef url, long statusCode, HeaderFields headers);

 private:
  foundation::URLRef url_;
  long statusCode_;
  HeaderFields headers_;
};

}  // namespace net
