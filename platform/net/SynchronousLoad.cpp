/*
 * Runs one transfer on the calling thread. The request is turned into an http::Exchange, which a
 * libcurl multi handle drives until it finishes or the cancellation flag is seen. The head handler
 * and body sink write to locals of this function while curl_multi_perform runs, and the head must
 * have filled the response before a body piece can be passed on. Error and collected body are
 * settled only after the loop.
 */
#include "net/SynchronousLoad.h"

#include <curl/curl.h>

#include <algorithm>

#include "http/Request.h"
#include "http/URLError.h"
#include "net/detail/ResponseHead.h"

namespace net {

LoadResult loadSynchronously(const URLRequest& request, const LoadLimits& limits,
                             const LoadCancellation* cancellation) {
  // nullptr becomes an empty BodyHandler, so no sink is installed and the body is collected.
  return loadSynchronously(request, limits, cancellation, nullptr);
}

LoadResult loadSynchronously(const URLRequest& request, const LoadLimits& limits,
                             const LoadCancellation* cancellation, const BodyHandler& body) {
  LoadResult result;
  // An assignment, not a comparison: an error returns here, before the URL is dereferenced below.
  if ((result.error = http::checkRequestURL(request.URL.get()))) return result;
  const std::string& url = request.URL->absoluteString();
  if (cancellation && cancellation->isCancelled()) {
    result.error = http::makeURLError(foundation::Error::cancelled, "cancelled", url);
    return result;
  }

  http::Request description;
  description.url = url;
  description.headers.emplace_back("Cache-Control", "no-cache");
  description.headers.insert(description.headers.end(), request.headers.begin(), request.headers.end());
  description.limits.stallTime = std::max(limits.lowSpeedTime, std::chrono::seconds(1));
  description.limits.totalTime = std::chrono::duration_cast<std::chrono::milliseconds>(limits.totalTime);
  // A total time shorter than the default connect time lowers the connect time to match. The floor
  // of 1 ms keeps a zero or negative total from becoming the connect time.
  description.limits.connectTime = std::min(
      description.limits.connectTime, std::max(description.limits.totalTime, std::chrono::milliseconds(1)));
  description.maxBodyBytes = limits.maxBytes;
  auto exchange = http::Exchange::make(std::move(description), &result.error);
  http::MultiHandle multi = http::makeMulti();
  if (exchange && !multi)
    result.error = http::makeURLError(foundation::Error::unknown, "cannot make a request", url);
  if (!exchange || !multi) return result;
  // The captured result is declared before the exchange and so outlives it. When the effective URL
  // does not parse, the response carries the requested one.
  exchange->setHeadHandler([&result, &request](const http::ResponseHead& head, std::string_view effective) {
    auto finalURL = foundation::URL::URLWithString(effective);
    result.response = detail::makeResponse(head, finalURL ? finalURL : request.URL);
  });
  bool refused = false;
  if (body) {
    exchange->setBodySink([&](std::string_view bytes) {
      // libcurl passes no body of a redirect it follows, so a body belongs to the last answer.
      if (result.response && body(*result.response, bytes)) return true;
      // Remembers that the stop came from this side, so that it is reported below as a
      // cancellation and not as a transfer error.
      refused = true;
      return false;
    });
  }

  // A multi handle with short waits, so that a cancellation is seen within a tenth of a second
  // even while the server sends nothing.
  curl_multi_add_handle(multi.get(), exchange->easy());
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
    // Completion is tested before the flag, so a load that finished in this round keeps its real
    // outcome even if it was cancelled meanwhile.
    if (done) break;
    if (cancellation && cancellation->isCancelled()) {
      cancelled = true;
      break;
    }
    curl_multi_poll(multi.get(), nullptr, 0, 100, nullptr);
  }
  // libcurl wants an easy handle taken out of its multi handle before cleanup; the finished and
  // the cancelled path both pass here.
  curl_multi_remove_handle(multi.get(), exchange->easy());

  // Must come before outcome is looked at: after a cancellation outcome still holds its initial
  // CURLE_OK.
  if (cancelled || refused)
    result.error = http::makeURLError(foundation::Error::cancelled, "cancelled", url);
  else
    result.error = exchange->result(outcome, result.response != nullptr);
  if (!result.error) result.body = exchange->takeBody();
  return result;
}

}  // namespace net
