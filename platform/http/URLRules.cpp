/*
 * Decides by scheme, and on request by host, whether a URL may be loaded: "HTTPS" passes, "ftp"
 * does not.
 */
#include "http/URLRules.h"

#include "foundation/Text.h"

namespace http {

bool isAllowedScheme(std::string_view scheme) {
  return foundation::equalsIgnoreCaseASCII(scheme, "http") ||
         foundation::equalsIgnoreCaseASCII(scheme, "https");
}

bool isLoadableURL(const foundation::URL& url, HostRule hostRule) {
  return isAllowedScheme(url.scheme()) && (hostRule == HostRule::optional || !url.host().empty());
}

}  // namespace http
