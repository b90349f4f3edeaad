#include "http/EasyOptions.h"

#include <curl/curl.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <algorithm>
#include <cstdlib>
#include <mutex>
#include <set>

#include "foundation/Log.h"
#include "tidewell/Version.h"

namespace http {

namespace {

// Adds the certificates of TIDEWELL_CA_FILE to the store libcurl filled from the system's
// bundle, so that both are trusted. A file that cannot be read is reported once per path and
// leaves the system's store as it was.
CURLcode addExtraCertificates(CURL*, void* sslContext, void*) {
  const char* path = std::getenv("TIDEWELL_CA_FILE");
  if (!path || !*path) return CURLE_OK;
  X509_STORE* store = SSL_CTX_get_cert_store(static_cast<SSL_CTX*>(sslContext));
  if (store && X509_STORE_load_file(store, path) == 1) return CURLE_OK;
  unsigned long code = ERR_peek_last_error();
  char reason[256] = "unknown reason";
  if (code != 0) ERR_error_string_n(code, reason, sizeof reason);
  ERR_clear_error();
  static std::mutex mutex;
  static std::set<std::string> reported;
  std::lock_guard lock(mutex);
  if (reported.insert(path).second)
    foundation::NSLog(
        "TIDEWELL_CA_FILE %s could not be loaded (%s); only the system's certificates are trusted",
        std::string(path), std::string(reason));
  return CURLE_OK;
}

}  // namespace

const std::string& userAgent() {
  static const std::string agent = std::string("Tidewell/") + TIDEWELL_VERSION;
  return agent;
}

void applyEasyOptions(CURL* curl, const Limits& limits, Encoding encoding) {
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  // libcurl speaks many protocols and follows redirects without limit unless told otherwise.
  curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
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
  curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(limits.connectTime.count()));
  if (limits.stallTime.count() > 0) {
    curl_easy_setopt(curl, CURLOPT_LOW_SPEED_TIME, static_cast<long>(limits.stallTime.count()));
    curl_easy_setopt(curl, CURLOPT_LOW_SPEED_LIMIT, std::max(limits.stallBytesPerSecond, 1L));
  }
  curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, static_cast<long>(limits.totalTime.count()));
  if (encoding == Encoding::compressed) curl_easy_setopt(curl, CURLOPT_ACCEPT_ENCODING, "");
  curl_easy_setopt(curl, CURLOPT_USERAGENT, userAgent().c_str());
  curl_easy_setopt(curl, CURLOPT_TCP_KEEPALIVE, 1L);
}

}  // namespace http
