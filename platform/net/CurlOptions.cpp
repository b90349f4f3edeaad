/*
 * Gives libcurl handles their common settings and turns libcurl's result codes into errors of the
 * URL domain. applyCommonCurlOptions limits protocols and redirects, sets the timeouts and
 * installs a callback that adds an extra certificate file when a TLS context is set up.
 * errorForCurlResult picks a code and a sentence for a failure and passes them to makeURLError,
 * which strips user names and passwords from the address before it reaches the error. The log line
 * about downgraded redirects uses the same redaction.
 */
#include "net/CurlOptions.h"

#include <curl/curl.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <mutex>
#include <set>

#include "foundation/Log.h"
#include "foundation/URL.h"

#ifndef TIDEWELL_VERSION
// Stands in when the build defines no version; the user agent then reads "Tidewell/0.0".
#define TIDEWELL_VERSION "0.0"
#endif

namespace net::detail {

namespace {

// Adds the certificates of TIDEWELL_CA_FILE to the store libcurl filled from the system's
// bundle, so that both are trusted. A file that cannot be read is reported once per path and
// leaves the system's store as it was.
CURLcode addExtraCertificates(CURL*, void* sslContext, void*) {
  // Read anew for each TLS context, so a changed variable takes effect on later connections.
  const char* path = std::getenv("TIDEWELL_CA_FILE");
  if (!path || !*path) return CURLE_OK;
  // libcurl passes the context as an untyped pointer; the cast holds only for a libcurl built on
  // OpenSSL or a library compatible with it.
  X509_STORE* store = SSL_CTX_get_cert_store(static_cast<SSL_CTX*>(sslContext));
  if (store && X509_STORE_load_file(store, path) == 1) return CURLE_OK;
  unsigned long code = ERR_peek_last_error();
  char reason[256] = "unknown reason";
  if (code != 0) ERR_error_string_n(code, reason, sizeof reason);
  // The error queue belongs to the thread. An entry left in it could be taken for a failure of the
  // next TLS call.
  ERR_clear_error();
  // Transfers on several threads may run this callback at once, so the set of reported paths needs
  // its own lock.
  static std::mutex mutex;
  static std::set<std::string> reported;
  std::lock_guard lock(mutex);
  if (reported.insert(path).second)
    foundation::NSLog(
        "TIDEWELL_CA_FILE %s could not be loaded (%s); only the system's certificates are trusted",
        std::string(path), std::string(reason));
  // Another result would make libcurl give up the connection; the handshake goes on and
  // verification decides.
  return CURLE_OK;
}

// Falls back to the whole text when no host can be read, so a message may contain the full URL;
// makeURLError redacts it there.
std::string hostOf(std::string_view url) {
  auto parsed = foundation::URL::URLWithString(url);
  if (parsed && !parsed->host().empty()) return parsed->host();
  return std::string(url);
}

}  // namespace

const std::string& userAgent() {
  static const std::string agent = std::string("Tidewell/") + TIDEWELL_VERSION;
  return agent;
}

bool isAllowedScheme(std::string_view scheme) {
  std::string lower(scheme);
  // The lambda takes unsigned char because tolower is undefined for negative values. "HTTPS"
  // passes like "https".
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return lower == "http" || lower == "https";
}

void applyCommonCurlOptions(void* curlEasy, const CommonCurlOptions& options) {
  CURL* curl = static_cast<CURL*>(curlEasy);
  // Without this libcurl may use signals to time out name lookups, which does not suit a process
  // with several threads.
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  // libcurl speaks many protocols and follows redirects without limit unless told otherwise.
  curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
  // Redirect targets have a list of their own; by default libcurl would also follow a redirect to
  // FTP.
  curl_easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(curl, CURLOPT_MAXREDIRS, 10L);
  curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 2L);
  // The extra CA is added to each connection's store; a cached store shared between handles
  // would keep a CA trusted after the variable changed.
  curl_easy_setopt(curl, CURLOPT_CA_CACHE_TIMEOUT, 0L);
  curl_easy_setopt(curl, CURLOPT_SSL_CTX_FUNCTION, addExtraCertificates);
  curl_easy_setopt(curl, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_2TLS));
  // Zero does not mean unlimited here: libcurl then uses its default of 300 seconds.
  curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(options.connectTimeout.count()));
  // Aborts a transfer that stays below the limit in bytes per second for this many seconds. A
  // limit of 0 would switch the check off, so it is raised to 1, which still catches a stalled
  // transfer.
  if (options.lowSpeedTime.count() > 0) {
    curl_easy_setopt(curl, CURLOPT_LOW_SPEED_TIME, static_cast<long>(options.lowSpeedTime.count()));
    curl_easy_setopt(curl, CURLOPT_LOW_SPEED_LIMIT, std::max(options.lowSpeedLimit, 1L));
  }
  // Zero leaves the whole transfer without a time limit.
  curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, static_cast<long>(options.totalTime.count()));
  if (options.acceptEncoding) curl_easy_setopt(curl, CURLOPT_ACCEPT_ENCODING, "");
  const std::string& agent = options.userAgent.empty() ? userAgent() : options.userAgent;
  // libcurl copies the string, so the options need not outlive this call.
  curl_easy_setopt(curl, CURLOPT_USERAGENT, agent.c_str());
  curl_easy_setopt(curl, CURLOPT_TCP_KEEPALIVE, 1L);
}

// Compares only the two ends of the chain and only logs; the answer is still used.
void noteRedirectDowngrade(std::string_view originalURL, std::string_view finalURL) {
  auto from = foundation::URL::URLWithString(originalURL);
  auto to = foundation::URL::URLWithString(finalURL);
  if (from && to && from->scheme() == "https" && to->scheme() == "http")
    foundation::NSLog("Redirected from https to plain http: %s -> %s", redactedURLString(originalURL),
                      redactedURLString(finalURL));
}

std::string redactedURLString(std::string_view url) {
  std::string result(url);
  auto start = result.find("://");
  if (start == std::string::npos) return result;
  start += 3;
  auto end = result.find_first_of("/?#", start);
  if (end == std::string::npos) end = result.size();
  auto at = result.rfind('@', end);
  if (at == std::string::npos || at < start) return result;
  result.erase(start, at + 1 - start);
  return result;
}

foundation::ErrorRef makeURLError(long code, std::string description, std::string_view url) {
  const std::string redacted = redactedURLString(url);
  // Redaction can only shorten, so a different size means that something was removed. An empty URL
  // has equal sizes and skips the loop, where an empty search text would match everywhere.
  if (redacted.size() != url.size()) {
    // Continues behind the inserted text, so a replacement is not searched again.
    for (auto at = description.find(url); at != std::string::npos;
         at = description.find(url, at + redacted.size()))
      description.replace(at, url.size(), redacted);
  }
  foundation::Record info =
      url.empty()
          ? foundation::Record(nullptr)
          : foundation::makeObject({{"NSErrorFailingURLStringKey", foundation::Value::string(redacted)}});
  return foundation::Error::make(foundation::Error::kURLDomain, code, std::move(description),
                                 std::move(info));
}

// Joins a cause chosen by code with the detail, or with libcurl's own text when there is none. An
// unresolved host "h" with the detail "no answer" becomes cannotFindHost and "host not found: h:
// no answer".
foundation::ErrorRef errorForCurlResult(int curlCode, std::string_view url, std::string_view detail) {
  using E = foundation::Error;
  const std::string host = hostOf(url);
  long code = E::unknown;
  std::string cause;
  switch (static_cast<CURLcode>(curlCode)) {
    case CURLE_UNSUPPORTED_PROTOCOL:
      code = E::unsupportedURL;
      cause = "unsupported scheme (only http and https are allowed) for " + host;
      break;
    case CURLE_URL_MALFORMAT:
      code = E::badURL;
      cause = "malformed URL";
      break;
    case CURLE_COULDNT_RESOLVE_PROXY:
    case CURLE_COULDNT_RESOLVE_HOST:
      code = E::cannotFindHost;
      cause = "host not found: " + host;
      break;
    case CURLE_COULDNT_CONNECT:
      code = E::cannotConnectToHost;
      cause = "could not connect to " + host + " (connection refused or unreachable)";
      break;
    case CURLE_OPERATION_TIMEDOUT:
      code = E::timedOut;
      cause = "the request to " + host + " timed out";
      break;
    case CURLE_TOO_MANY_REDIRECTS:
      code = E::httpTooManyRedirects;
      cause = "too many redirects from " + host;
      break;
    case CURLE_PEER_FAILED_VERIFICATION:
      code = E::serverCertificateUntrusted;
      cause = "certificate not trusted for " + host;
      break;
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SSL_ENGINE_INITFAILED:
    case CURLE_SSL_SHUTDOWN_FAILED:
    case CURLE_SSL_CRL_BADFILE:
      code = E::secureConnectionFailed;
      cause = "a secure connection to " + host + " could not be made";
      break;
    case CURLE_GOT_NOTHING:
    case CURLE_RECV_ERROR:
    case CURLE_SEND_ERROR:
    // A body shorter than announced counts as a lost connection, like a failed read or write on
    // the socket.
    case CURLE_PARTIAL_FILE:
    case CURLE_HTTP2:
    case CURLE_HTTP2_STREAM:
      code = E::networkConnectionLost;
      cause = "the connection to " + host + " was lost";
      break;
    case CURLE_WEIRD_SERVER_REPLY:
    case CURLE_RANGE_ERROR:
      code = E::badServerResponse;
      cause = "bad answer from " + host;
      break;
    case CURLE_FILESIZE_EXCEEDED:
      code = E::dataLengthExceedsMaximum;
      cause = "the answer from " + host + " is too large";
      break;
    case CURLE_BAD_CONTENT_ENCODING:
      code = E::cannotDecodeContentData;
      cause = "the answer from " + host + " could not be decoded";
      break;
    case CURLE_WRITE_ERROR:
      code = E::cannotWriteToFile;
      cause = "the answer from " + host + " could not be stored";
      break;
    case CURLE_ABORTED_BY_CALLBACK:
      code = E::cancelled;
      cause = "cancelled";
      break;
    default:
      code = E::unknown;
      cause = "the request to " + host + " failed";
      break;
  }
  std::string description = cause;
  std::string reason =
      detail.empty() ? std::string(curl_easy_strerror(static_cast<CURLcode>(curlCode))) : std::string(detail);
  // A cancel is the program's own doing, so its text stays plain "cancelled" with no reason added.
  if (code != E::cancelled && !reason.empty()) description += ": " + reason;
  return makeURLError(code, std::move(description), url);
}

}  // namespace net::detail
