#pragma once
// The one place that sets up a libcurl easy handle, so every request of the system, in process or
// in the transfer service, gets the same safety settings: http and https only (also for
// redirects), at most 10 redirects, TLS peer and host always verified against the system's store
// plus the PEM bundle in TIDEWELL_CA_FILE, connect, low-speed and total time limits, no signals.
// Also the mapping of libcurl's results to URL errors with a description naming the cause and the
// host. The handle is passed as void* so that this header needs no curl include. Thread rule: a
// handle is set up on the thread that uses it; the functions keep no state.

#include <chrono>
#include <string>
#include <string_view>

#include "foundation/Error.h"

namespace net::detail {

struct CommonCurlOptions {
  std::chrono::milliseconds connectTimeout{30000};
  // A transfer that receives fewer than lowSpeedLimit bytes a second for lowSpeedTime fails
  // with a time-out; this also covers a server that never answers. Zero time: no such limit.
  std::chrono::seconds lowSpeedTime{60};
  long lowSpeedLimit = 1;
  // The whole transfer; zero means no limit.
  std::chrono::milliseconds totalTime{0};
  // Offer compressed answers (feeds and search); media are asked for as they are, so that sizes
  // and byte ranges stay those of the file.
  bool acceptEncoding = true;
  // Empty: "Tidewell/<version>".
  std::string userAgent;
};

void applyCommonCurlOptions(void* curlEasy, const CommonCurlOptions& options);

// "Tidewell/<version>"
const std::string& userAgent();

// A URL error for a failed libcurl result (a CURLcode), for a request of `url`; `detail` is the
// handle's error buffer (may be empty). Codes follow foundation::Error::URLCode; the description
// names the cause and the host.
foundation::ErrorRef errorForCurlResult(int curlCode, std::string_view url, std::string_view detail);

// A URL-domain error whose user info names the failing URL (NSErrorFailingURLStringKey).
// Credentials in the URL ("user:password@") are removed from both, since errors get logged.
foundation::ErrorRef makeURLError(long code, std::string description, std::string_view url);

// The URL without the user name and password of its authority, if it had any.
std::string redactedURLString(std::string_view url);

// Logs one line when a request that began over https ended over plain http after redirects
// (allowed, since many podcast hosts do it, but worth a trace).
void noteRedirectDowngrade(std::string_view originalURL, std::string_view finalURL);

// True for the schemes a request may use ("http", "https"), compared without regard to case.
bool isAllowedScheme(std::string_view scheme);

}  // namespace net::detail
