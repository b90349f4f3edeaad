#include "http/RedirectPolicy.h"

#include <arpa/inet.h>
#include <curl/curl.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>

#include "foundation/Log.h"
#include "http/URLError.h"

namespace http {

namespace {

// Beside the private ranges, the carrier-grade NAT range (100.64/10), the benchmarking range
// (198.18/15) and the protocol-assignment block (192.0.0/24) all reach machines of the user's
// own network or provider, never a host on the web.
bool isLocalIPv4(const std::uint8_t* a) {
  return a[0] == 127 || a[0] == 10 || a[0] == 0 || (a[0] == 172 && (a[1] & 0xf0) == 16) ||
         (a[0] == 192 && a[1] == 168) || (a[0] == 169 && a[1] == 254) ||
         (a[0] == 100 && (a[1] & 0xc0) == 64) || (a[0] == 198 && (a[1] & 0xfe) == 18) ||
         (a[0] == 192 && a[1] == 0 && a[2] == 0);
}

}  // namespace

bool isLocalAddress(std::string_view address) {
  std::string text(address);
  // A scoped IPv6 address ("fe80::1%eth0") names its interface after the address.
  if (auto percent = text.find('%'); percent != std::string::npos) text.erase(percent);
  std::array<std::uint8_t, 16> bytes{};
  if (::inet_pton(AF_INET, text.c_str(), bytes.data()) == 1) return isLocalIPv4(bytes.data());
  if (::inet_pton(AF_INET6, text.c_str(), bytes.data()) != 1) return true;
  static const std::uint8_t kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  if (std::memcmp(bytes.data(), kMapped, 12) == 0) return isLocalIPv4(bytes.data() + 12);
  // The well-known NAT64 prefix carries an IPv4 address in its last four bytes, and a NAT64
  // gateway forwards to that address: it is as local as the address it embeds.
  static const std::uint8_t kNAT64[12] = {0, 0x64, 0xff, 0x9b, 0, 0, 0, 0, 0, 0, 0, 0};
  if (std::memcmp(bytes.data(), kNAT64, 12) == 0) return isLocalIPv4(bytes.data() + 12);
  bool zeroUpTo15 = std::all_of(bytes.begin(), bytes.begin() + 15, [](std::uint8_t b) { return b == 0; });
  if (zeroUpTo15 && (bytes[15] == 0 || bytes[15] == 1)) return true;  // :: and ::1
  if ((bytes[0] & 0xfe) == 0xfc) return true;                         // fc00::/7
  if (bytes[0] == 0xfe && (bytes[1] & 0xc0) == 0x80) return true;     // fe80::/10
  if (bytes[0] == 0xfe && (bytes[1] & 0xc0) == 0xc0) return true;     // fec0::/10, site-local
  return false;
}

bool RedirectGuard::allows(std::string_view address) {
  bool local = isLocalAddress(address);
  if (!originIsLocal_) {
    originIsLocal_ = local;
    return true;
  }
  if (*originIsLocal_ || !local) return true;
  if (!refused_) {
    refused_ = std::string(address);
    foundation::NSLog("Refusing a redirect from a public address to the local address %s", *refused_);
  }
  return false;
}

int detail::guardRequest(void* guard, char* primaryAddress, char*, int, int) {
  return static_cast<RedirectGuard*>(guard)->allows(primaryAddress ? primaryAddress : "")
             ? CURL_PREREQFUNC_OK
             : CURL_PREREQFUNC_ABORT;
}

std::optional<std::string> refusedRedirect(const EasyHandle& easy) {
  const RedirectGuard* guard = easy.get_deleter().guard.get();
  return guard ? guard->refusedAddress() : std::nullopt;
}

foundation::ErrorRef refusedRedirectError(std::string_view url, std::string_view address) {
  return makeURLError(foundation::Error::cannotConnectToHost,
                      "refused a redirect from a public address to the local address " + std::string(address),
                      url);
}

}  // namespace http
