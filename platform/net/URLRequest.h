#pragma once
// A request as a session or a synchronous load takes it: the URL, the method and the extra
// headers of this one request (a session's configuration adds its own). Thread rule: a plain
// value; copies may go to any thread.

#include <string>
#include <utility>
#include <vector>

#include "foundation/URL.h"

namespace net {

struct URLRequest {
  foundation::URLRef URL;
  std::string HTTPMethod = "GET";
  std::vector<std::pair<std::string, std::string>> headers;  // extra headers of this request
};

}  // namespace net
