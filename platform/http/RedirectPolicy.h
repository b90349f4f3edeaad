#pragma once
// Where a request may be sent after redirects: never from a public address to a loopback,
// private or link-local one (127/8, 10/8, 172.16/12, 192.168/16, 169.254/16, 0/8, 100.64/10,
// 198.18/15, 192.0.0/24, ::1, ::, fc00::/7, fe80::/10, fec0::/10, and the IPv4-mapped and NAT64
// (64:ff9b::/96) forms of the IPv4 ones), so that a feed, a search answer or a
// media host on the web cannot make Tidewell send requests to services on the user's machine or
// network. The address checked is the one each request is about to go to (libcurl's pre-request
// hook, after name resolution and for reused connections too), so a name that resolves to a
// private address is caught as well. A request that starts at a local address (a server on the
// user's network, every test server) may go anywhere. Every easy handle from makeEasy() carries
// this guard. Thread rule: a guard belongs to its handle's thread.

#include <optional>
#include <string>
#include <string_view>

#include "foundation/Error.h"
#include "http/Curl.h"

namespace http {

// Whether a numeric address (as libcurl reports it) is loopback, private, link-local or
// unspecified. Text that is no address counts as local, so it is never reached from the web.
bool isLocalAddress(std::string_view address);

class RedirectGuard {
 public:
  // Whether the request may go to `address` now; the first address asked about is the origin.
  // A refusal is remembered (refusedAddress) and logged once.
  bool allows(std::string_view address);
  const std::optional<std::string>& refusedAddress() const { return refused_; }

 private:
  std::optional<bool> originIsLocal_;
  std::optional<std::string> refused_;
};

// The address a handle's guard refused, if it refused one.
std::optional<std::string> refusedRedirect(const EasyHandle& easy);

namespace detail {
// libcurl's pre-request hook for a guard (CURLOPT_PREREQFUNCTION); makeEasy installs it.
int guardRequest(void* guard, char* primaryAddress, char* localAddress, int primaryPort, int localPort);
}  // namespace detail

// The error of a request whose guard refused a redirect to `address`.
foundation::ErrorRef refusedRedirectError(std::string_view url, std::string_view address);

}  // namespace http
