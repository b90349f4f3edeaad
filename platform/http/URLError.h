#pragma once
// URL-domain errors for requests: the one mapping of libcurl's results to error codes and
// descriptions, and the redaction of credentials that every error and log line about a URL goes
// through. Thread rule: none; the functions keep no state.

#include <string>
#include <string_view>

#include "foundation/Error.h"

namespace http {

// A URL error for a failed libcurl result (a CURLcode), for a request of `url`; `detail` is the
// handle's error buffer (may be empty; libcurl's text for the code is used then). Codes follow
// foundation::Error::URLCode; the description names the cause and the host, then the detail.
foundation::ErrorRef errorForCurlResult(int curlCode, std::string_view url, std::string_view detail);

// A URL-domain error whose user info names the failing URL (NSErrorFailingURLStringKey).
// Credentials in the URL ("user:password@") are removed from both, since errors get logged.
foundation::ErrorRef makeURLError(long code, std::string description, std::string_view url);

// The URL without the user name and password of its authority, if it had any.
std::string redactedURLString(std::string_view url);

// The URL as a log line shows it: without the user name and password of its authority and
// without its query and fragment (where tokens travel).
std::string loggableURLString(std::string_view url);

// Logs one line when a request that began over https ended over plain http after redirects
// (allowed, since many podcast hosts do it, but worth a trace).
void noteRedirectDowngrade(std::string_view originalURL, std::string_view finalURL);

}  // namespace http
