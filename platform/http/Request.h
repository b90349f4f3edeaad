#pragma once
// The request core shared by the synchronous load, the in-process sessions and the transfer
// service: a request description (URL, method, headers, limits, body cap) becomes a libcurl easy
// handle with the shared options (EasyOptions.h) and a header list in which no name or value can
// end a line; an Exchange also collects the answer's head and body and maps the end of the
// transfer to an error ("unsupported scheme", "too large", "no answer", libcurl's failures).
// The caller drives the handle in a multi handle of its own. Thread rule: an Exchange belongs to
// the thread that drives its handle.

#include <array>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "foundation/Error.h"
#include "foundation/URL.h"
#include "http/Curl.h"
#include "http/EasyOptions.h"
#include "http/ResponseHead.h"

namespace http {

using HeaderFields = std::vector<std::pair<std::string, std::string>>;

struct Request {
  std::string url;
  // "HEAD" asks for no body; any other method than GET is sent as it is.
  std::string method = "GET";
  HeaderFields headers;
  Limits limits;
  Encoding encoding = Encoding::compressed;
  // A longer body fails the request as too large; none: no cap.
  std::optional<std::size_t> maxBodyBytes;
};

// Null for an http or https URL; else the error of a request that cannot be made ("no URL
// given", "unsupported scheme").
foundation::ErrorRef checkRequestURL(const foundation::URL* url);

// A header name or value that could end the line or the header block is never sent.
bool isSafeHeaderText(std::string_view text);

// The header list of `fields` without the unsafe ones; an empty value is sent as an empty header.
HeaderList makeHeaderList(const HeaderFields& fields);

// Applies the shared options and the request's URL, method, headers and body cap to `easy`;
// `headers` keeps the header list for as long as the handle uses it.
void setUpRequest(CURL* easy, const Request& request, HeaderList& headers);

class Exchange {
 public:
  // Called for each complete head (redirects and interim answers too) with the URL it came from.
  using HeadHandler = std::function<void(const ResponseHead& head, std::string_view effectiveURL)>;
  // Takes a piece of the body instead of the exchange, as it arrives; false stops the transfer.
  // The body cap applies to what a sink takes too.
  using BodySink = std::function<bool(std::string_view bytes)>;

  // Null, with `error` set, when libcurl cannot make a handle.
  static std::unique_ptr<Exchange> make(Request request, foundation::ErrorRef* error);
  Exchange(const Exchange&) = delete;
  Exchange& operator=(const Exchange&) = delete;

  CURL* easy() const { return easy_.get(); }
  const Request& request() const { return request_; }
  const ResponseHead& head() const { return head_; }
  void setHeadHandler(HeadHandler handler) { headHandler_ = std::move(handler); }
  void setBodySink(BodySink sink) { bodySink_ = std::move(sink); }
  std::string takeBody() { return std::move(body_); }

  // The error of a transfer that ended with `curlCode`; `answered` says whether the caller took a
  // response. Null when the answer came whole; a redirect from https to http is logged then.
  foundation::ErrorRef result(int curlCode, bool answered) const;

 private:
  explicit Exchange(Request request) : request_(std::move(request)) {}
  static std::size_t onHeader(char* data, std::size_t size, std::size_t count, void* user);
  static std::size_t onBody(char* data, std::size_t size, std::size_t count, void* user);
  std::string host() const;

  Request request_;
  EasyHandle easy_;
  HeaderList headers_;
  std::array<char, 256> errorBuffer_{};
  ResponseHead head_;
  std::string effectiveURL_;
  HeadHandler headHandler_;
  BodySink bodySink_;
  std::string body_;
  std::size_t received_ = 0;
  bool tooLarge_ = false;
};

}  // namespace http
