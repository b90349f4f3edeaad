/*
 * Turns a request description into a configured libcurl easy handle and gathers what comes back.
 * Exchange::make builds the object and the caller then drives its handle; meanwhile libcurl calls
 * onHeader and onBody, which fill the head, effective URL and body or feed the handler and sink.
 * Once the transfer has ended, result weighs libcurl's code against the state those callbacks
 * left.
 */
#include "http/Request.h"

#include <curl/curl.h>

#include "http/URLError.h"
#include "http/URLRules.h"

namespace http {

// libcurl may write up to CURL_ERROR_SIZE bytes into errorBuffer_, which holds 256.
static_assert(CURL_ERROR_SIZE <= 256, "the error buffer must hold libcurl's message");

foundation::ErrorRef checkRequestURL(const foundation::URL* url) {
  if (!url) return makeURLError(foundation::Error::badURL, "no URL given", "");
  if (isAllowedScheme(url->scheme())) return nullptr;
  const std::string& text = url->absoluteString();
  // The URL is passed by itself as well, so that makeURLError can find it inside the description
  // and strip its credentials there too.
  return makeURLError(
      foundation::Error::unsupportedURL,
      "unsupported scheme \"" + url->scheme() + "\" (only http and https are allowed): " + text, text);
}

bool isSafeHeaderText(std::string_view text) {
  for (unsigned char c : text)
    if (c == '\r' || c == '\n' || c == '\0') return false;
  return true;
}

HeaderList makeHeaderList(const HeaderFields& fields) {
  curl_slist* list = nullptr;
  for (const auto& [name, value] : fields) {
    // A bad field is dropped and the rest still go out; a colon in a name would move the point
    // where name and value divide.
    if (name.empty() || name.find(':') != std::string::npos || !isSafeHeaderText(name) ||
        !isSafeHeaderText(value))
      continue;
    // libcurl takes "X-Empty;" as a header with no value, while "X-Empty:" would remove the header
    // instead.
    std::string line = value.empty() ? name + ";" : name + ": " + value;
    // On failure the append returns null and leaves the old list intact, so only that field is
    // lost.
    if (curl_slist* grown = curl_slist_append(list, line.c_str())) list = grown;
  }
  return HeaderList(list);
}

void setUpRequest(CURL* easy, const Request& request, HeaderList& headers) {
  applyEasyOptions(easy, request.limits, request.encoding);
  curl_easy_setopt(easy, CURLOPT_URL, request.url.c_str());
  // With HEAD as a mere custom method libcurl would still wait for a body; NOBODY tells it that
  // none will come.
  if (request.method == "HEAD")
    curl_easy_setopt(easy, CURLOPT_NOBODY, 1L);
  else if (request.method != "GET" && !request.method.empty() && isSafeHeaderText(request.method))
    curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, request.method.c_str());
  // libcurl keeps only a pointer to the list, so the caller's `headers` must outlive the handle's
  // use of it.
  headers = makeHeaderList(request.headers);
  if (headers) curl_easy_setopt(easy, CURLOPT_HTTPHEADER, headers.get());
  if (request.maxBodyBytes)
    curl_easy_setopt(easy, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(*request.maxBodyBytes));
}

std::unique_ptr<Exchange> Exchange::make(Request request, foundation::ErrorRef* error) {
  std::unique_ptr<Exchange> exchange(new Exchange(std::move(request)));
  exchange->easy_ = makeEasy();
  if (!exchange->easy_) {
    if (error)
      *error = makeURLError(foundation::Error::unknown, "cannot make a request", exchange->request_.url);
    return nullptr;
  }
  CURL* easy = exchange->easy_.get();
  setUpRequest(easy, exchange->request_, exchange->headers_);
  // From here on the handle holds raw pointers into the Exchange, which must therefore stay at one
  // address for as long as the handle is driven.
  curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, exchange->errorBuffer_.data());
  curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, &Exchange::onHeader);
  curl_easy_setopt(easy, CURLOPT_HEADERDATA, exchange.get());
  curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &Exchange::onBody);
  curl_easy_setopt(easy, CURLOPT_WRITEDATA, exchange.get());
  return exchange;
}

std::size_t Exchange::onHeader(char* data, std::size_t size, std::size_t count, void* user) {
  auto* exchange = static_cast<Exchange*>(user);
  const std::size_t length = size * count;
  exchange->head_.addLine(std::string_view(data, length));
  if (exchange->head_.complete()) {
    char* effective = nullptr;
    curl_easy_getinfo(exchange->easy_.get(), CURLINFO_EFFECTIVE_URL, &effective);
    exchange->effectiveURL_ = effective ? effective : "";
    if (exchange->headHandler_) exchange->headHandler_(exchange->head_, exchange->effectiveURL_);
  }
  return length;
}

std::size_t Exchange::onBody(char* data, std::size_t size, std::size_t count, void* user) {
  auto* exchange = static_cast<Exchange*>(user);
  const std::size_t length = size * count;
  // A body without a declared size is held to the cap here, also when a sink takes it.
  if (exchange->request_.maxBodyBytes && exchange->received_ + length > *exchange->request_.maxBodyBytes) {
    // With a cap of 1000 and 900 received, a piece of 200 is refused whole, while one of 100 still
    // fits. Returning 0 ends the transfer as CURLE_WRITE_ERROR.
    exchange->tooLarge_ = true;
    return 0;
  }
  exchange->received_ += length;
  if (exchange->bodySink_) return exchange->bodySink_(std::string_view(data, length)) ? length : 0;
  exchange->body_.append(data, length);
  return length;
}

std::string Exchange::host() const {
  auto url = foundation::URL::URLWithString(request_.url);
  return url ? url->host() : std::string();
}

foundation::ErrorRef Exchange::result(int curlCode, bool answered) const {
  const std::string& url = request_.url;
  // Tested before the general mapping, which would turn the write error left by onBody into "could
  // not be stored".
  if (request_.maxBodyBytes && (tooLarge_ || curlCode == CURLE_FILESIZE_EXCEEDED))
    return makeURLError(foundation::Error::dataLengthExceedsMaximum,
                        "the answer from " + host() + " is too large (over " +
                            std::to_string(*request_.maxBodyBytes) + " bytes)",
                        url);
  if (curlCode != CURLE_OK) return errorForCurlResult(curlCode, url, errorBuffer_.data());
  if (!answered) return makeURLError(foundation::Error::badServerResponse, "no answer from " + url, url);
  if (!effectiveURL_.empty()) noteRedirectDowngrade(url, effectiveURL_);
  return nullptr;
}

}  // namespace http
