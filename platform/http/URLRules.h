#pragma once
// What the system loads over the network, in one place for the client, the feed parser and the
// transfer service: http and https only, and a final status in 2xx as the only success of a
// download, a feed load or a search. Thread rule: none.

#include <string_view>

#include "foundation/URL.h"

namespace http {

// True for the schemes a request may use ("http", "https"), compared without regard to case.
bool isAllowedScheme(std::string_view scheme);

enum class HostRule { optional, required };

// An http or https URL; with HostRule::required also one that names a host.
bool isLoadableURL(const foundation::URL& url, HostRule hostRule = HostRule::optional);

// A final HTTP status in 200...299.
constexpr bool isSuccess(long statusCode) {
  return statusCode >= 200 && statusCode <= 299;
}

}  // namespace http
