#pragma once
// The head of the last answer (http::ResponseHead) made into net's HTTPURLResponse. Thread rule:
// one transfer's thread.

#include <memory>
#include <utility>

#include "foundation/URL.h"
#include "http/ResponseHead.h"
#include "net/HTTPURLResponse.h"

namespace net::detail {

inline std::shared_ptr<const HTTPURLResponse> makeResponse(const http::ResponseHead& head,
                                                           foundation::URLRef finalURL) {
  return HTTPURLResponse::create(std::move(finalURL), head.statusCode(), head.fields());
}

// A head that makes its own response, for callers that collect the lines themselves.
class ResponseHead : public http::ResponseHead {
 public:
  std::shared_ptr<const HTTPURLResponse> makeResponse(foundation::URLRef finalURL) const {
    return detail::makeResponse(*this, std::move(finalURL));
  }
};

}  // namespace net::detail
