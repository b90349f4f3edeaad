/*
 * Builds the URL errors and log text for requests, with the credentials of the URL taken out.
 * errorForCurlResult picks a code and a cause from libcurl's result, adds the detail and hands the
 * text to makeURLError, which puts the redacted URL in place of the original before making the
 * error. loggableURLString starts from the same redaction and cuts more.
 */
#include "http/URLError.h"

#include <curl/curl.h>

#include "foundation/Log.h"
#include "foundation/URL.h"

namespace http {

namespace {

// Falls back to the whole URL when no host can be read; credentials in it are still removed later,
// since makeURLError looks for the URL in the description.
std::string hostOf(std::string_view url) {
  auto parsed = foundation::URL::URLWithString(url);
  if (parsed && !parsed->host().empty()) return parsed->host();
  return std::string(url);
}

// Goes by the wording of libcurl's messages, as the result code alone does not tell an oversized
// header from other failures.
bool isHeaderTooLarge(std::string_view detail) {
  return detail.find(" bytes header") != std::string_view::npos ||
         detail.find("Too large response headers") != std::string_view::npos;
}

}  // namespace

void noteRedirectDowngrade(std::string_view originalURL, std::string_view finalURL) {
  auto from = foundation::URL::URLWithString(originalURL);
  auto to = foundation::URL::URLWithString(finalURL);
  if (from && to && from->scheme() == "https" && to->scheme() == "http")
    foundation::NSLog("Redirected from https to plain http: %s -> %s", loggableURLString(originalURL),
                      loggableURLString(finalURL));
}

std::string redactedURLString(std::string_view url) {
  std::string result(url);
  auto start = result.find("://");
  if (start == std::string::npos) return result;
  start += 3;
  auto end = result.find_first_of("/?#", start);
  if (end == std::string::npos) end = result.size();
  // The last '@' of the authority counts, so that a password containing one is removed whole.
  auto at = result.rfind('@', end);
  if (at == std::string::npos || at < start) return result;
  result.erase(start, at + 1 - start);
  return result;
}

std::string loggableURLString(std::string_view url) {
  std::string result = redactedURLString(url);
  auto start = result.find("://");
  // Text without "://" is searched from its beginning, so its query is cut even though redaction
  // left it as it was.
  auto cut = result.find_first_of("?#", start == std::string::npos ? 0 : start + 3);
  if (cut != std::string::npos) result.erase(cut);
  return result;
}

foundation::ErrorRef makeURLError(long code, std::string description, std::string_view url) {
  const std::string redacted = redactedURLString(url);
  // Redaction can only shorten, so equal sizes mean that nothing was removed; this also keeps an
  // empty URL out of the search below.
  if (redacted.size() != url.size()) {
    // Going on after the inserted text keeps the replacement itself from being searched again.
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
    // Without a readable set of trusted certificates no server can be verified: to the user that
    // is the same as a certificate that is not trusted, as with an unreadable TIDEWELL_CA_FILE.
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CACERT_BADFILE:
      code = E::serverCertificateUntrusted;
      cause = "certificate not trusted for " + host;
      break;
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SSL_ENGINE_INITFAILED:
    case CURLE_SSL_SHUTDOWN_FAILED:
    case CURLE_SSL_CRL_BADFILE:
      code = E::secureConnectionFailed;
      cause = "a secure connection to " + host + " could not be made";
      break;
    case CURLE_RECV_ERROR:
      // Only an oversized header is settled here; other receive errors share the lost-connection
      // case below.
      if (isHeaderTooLarge(detail)) {
        code = E::cannotParseResponse;
        cause = "header too large from " + host;
        break;
      }
      [[fallthrough]];
    case CURLE_GOT_NOTHING:
    case CURLE_SEND_ERROR:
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
    // libcurl reports a header line over its limit (100 KiB) as running out of memory, without a
    // word in the error buffer (its header buffer refuses to grow), and all the header lines over
    // their limit as a receive error ("Too large response headers"). A real shortage inside
    // libcurl is all but unheard of, and would come with words of its own.
    case CURLE_OUT_OF_MEMORY:
      if (detail.empty() || isHeaderTooLarge(detail)) {
        code = E::cannotParseResponse;
        cause = "header too large from " + host;
      } else {
        cause = "the request to " + host + " failed";
      }
      break;
    // When the request has a cap, Exchange::result answers this code itself and names the limit.
    case CURLE_FILESIZE_EXCEEDED:
      code = E::dataLengthExceedsMaximum;
      cause = "the answer from " + host + " is too large";
      break;
    case CURLE_BAD_CONTENT_ENCODING:
      code = E::cannotDecodeContentData;
      cause = "the answer from " + host + " could not be decoded";
      break;
    // libcurl reports this when a write callback takes fewer bytes than it was offered, as
    // Exchange::onBody does when its sink returns false.
    case CURLE_WRITE_ERROR:
      code = E::cannotWriteToFile;
      cause = "the answer from " + host + " could not be stored";
      break;
    // A redirect refused by guardRequest ends with this code as well; refusedRedirect on the
    // handle tells the two apart.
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
  // libcurl's own text for a header too large is only its code's ("Out of memory"): misleading.
  bool wordless = code == E::cannotParseResponse && detail.empty();
  // An unresolved name thus reads "host not found: feeds.example: " followed by libcurl's own
  // words, while a cancellation stays the bare word.
  if (code != E::cancelled && !wordless && !reason.empty()) description += ": " + reason;
  return makeURLError(code, std::move(description), url);
}

}  // namespace http
