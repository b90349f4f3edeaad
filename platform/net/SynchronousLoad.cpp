#include "net/SynchronousLoad.h"

#include <curl/curl.h>

#include <algorithm>
#include <memory>

#include "http/Curl.h"
#include "http/EasyOptions.h"
#include "http/URLError.h"
#include "http/URLRules.h"
#include "net/detail/ResponseHead.h"

namespace net {

namespace {

struct Load {
  detail::ResponseHead head;
  std::shared_ptr<const HTTPURLResponse> response;
  std::string body;
  std::size_t maxBytes = 0;
  bool tooLarge = false;
  CURL* easy = nullptr;
  foundation::URLRef originalURL;
};

size_t onHeader(char* data, size_t size, size_t count, void* user) {
  auto* load = static_cast<Load*>(user);
  const size_t length = size * count;
  load->head.addLine(std::string_view(data, length));
  if (load->head.complete()) {
    char* effective = nullptr;
    curl_easy_getinfo(load->easy, CURLINFO_EFFECTIVE_URL, &effective);
    auto finalURL = effective ? foundation::URL::URLWithString(effective) : nullptr;
    load->response = load->head.makeResponse(finalURL ? finalURL : load->originalURL);
  }
  return length;
}

size_t onBody(char* data, size_t size, size_t count, void* user) {
  auto* load = static_cast<Load*>(user);
  const size_t length = size * count;
  if (load->body.size() + length > load->maxBytes) {
    load->tooLarge = true;
    return 0;
  }
  load->body.append(data, length);
  return length;
}

bool isSafeHeaderText(const std::string& text) {
  for (unsigned char c : text)
    if (c == '\r' || c == '\n' || c == '\0') return false;
  return true;
}

}  // namespace

LoadResult loadSynchronously(const URLRequest& request, const LoadLimits& limits,
                             const LoadCancellation* cancellation) {
  LoadResult result;
  if (!request.URL) {
    result.error = http::makeURLError(foundation::Error::badURL, "no URL given", "");
    return result;
  }
  const std::string& url = request.URL->absoluteString();
  if (!http::isAllowedScheme(request.URL->scheme())) {
    result.error = http::makeURLError(
        foundation::Error::unsupportedURL,
        "unsupported scheme \"" + request.URL->scheme() + "\" (only http and https are allowed): " + url,
        url);
    return result;
  }
  if (cancellation && cancellation->isCancelled()) {
    result.error = http::makeURLError(foundation::Error::cancelled, "cancelled", url);
    return result;
  }

  http::EasyHandle easy = http::makeEasy();
  http::MultiHandle multi = http::makeMulti();
  if (!easy || !multi) {
    result.error = http::makeURLError(foundation::Error::unknown, "cannot make a request", url);
    return result;
  }

  Load load;
  load.maxBytes = limits.maxBytes;
  load.easy = easy.get();
  load.originalURL = request.URL;
  char errorBuffer[CURL_ERROR_SIZE] = {};

  http::Limits options;
  options.stallTime = std::max(limits.lowSpeedTime, std::chrono::seconds(1));
  options.totalTime = std::chrono::duration_cast<std::chrono::milliseconds>(limits.totalTime);
  options.connectTime =
      std::min(options.connectTime, std::max(options.totalTime, std::chrono::milliseconds(1)));
  http::applyEasyOptions(easy.get(), options, http::Encoding::compressed);
  curl_easy_setopt(easy.get(), CURLOPT_URL, url.c_str());
  curl_easy_setopt(easy.get(), CURLOPT_HTTPGET, 1L);
  curl_easy_setopt(easy.get(), CURLOPT_ERRORBUFFER, errorBuffer);
  curl_easy_setopt(easy.get(), CURLOPT_HEADERFUNCTION, onHeader);
  curl_easy_setopt(easy.get(), CURLOPT_HEADERDATA, &load);
  curl_easy_setopt(easy.get(), CURLOPT_WRITEFUNCTION, onBody);
  curl_easy_setopt(easy.get(), CURLOPT_WRITEDATA, &load);
  curl_easy_setopt(easy.get(), CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(limits.maxBytes));

  curl_slist* list = curl_slist_append(nullptr, "Cache-Control: no-cache");
  for (const auto& [name, value] : request.headers) {
    if (name.empty() || name.find(':') != std::string::npos || !isSafeHeaderText(name) ||
        !isSafeHeaderText(value))
      continue;
    if (curl_slist* grown = curl_slist_append(list, (name + ": " + value).c_str())) list = grown;
  }
  http::HeaderList headers(list);
  curl_easy_setopt(easy.get(), CURLOPT_HTTPHEADER, headers.get());

  // A multi handle with short waits, so that a cancellation is seen within a tenth of a second
  // even while the server sends nothing.
  curl_multi_add_handle(multi.get(), easy.get());
  CURLcode outcome = CURLE_OK;
  bool done = false;
  bool cancelled = false;
  while (!done) {
    int running = 0;
    curl_multi_perform(multi.get(), &running);
    int left = 0;
    while (CURLMsg* message = curl_multi_info_read(multi.get(), &left)) {
      if (message->msg == CURLMSG_DONE) {
        outcome = message->data.result;
        done = true;
      }
    }
    if (done) break;
    if (cancellation && cancellation->isCancelled()) {
      cancelled = true;
      break;
    }
    curl_multi_poll(multi.get(), nullptr, 0, 100, nullptr);
  }
  curl_multi_remove_handle(multi.get(), easy.get());

  result.response = load.response;
  if (cancelled) {
    result.error = http::makeURLError(foundation::Error::cancelled, "cancelled", url);
  } else if (load.tooLarge || outcome == CURLE_FILESIZE_EXCEEDED) {
    result.error = http::makeURLError(foundation::Error::dataLengthExceedsMaximum,
                                      "the answer from " + request.URL->host() + " is too large (over " +
                                          std::to_string(limits.maxBytes) + " bytes)",
                                      url);
  } else if (outcome != CURLE_OK) {
    result.error = http::errorForCurlResult(outcome, url, errorBuffer);
  } else if (!load.response) {
    result.error = http::makeURLError(foundation::Error::badServerResponse, "no answer from " + url, url);
  } else {
    result.body = std::move(load.body);
    if (result.response->URL()) http::noteRedirectDowngrade(url, result.response->URL()->absoluteString());
  }
  return result;
}

}  // namespace net
