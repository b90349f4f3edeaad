#pragma once
// The head of the last answer (http::ResponseHead), made into net's HTTPURLResponse. Thread rule:
// one transfer's thread.

#include <memory>

#include "foundation/URL.h"
#include "http/ResponseHead.h"
#include "net/HTTPURLResponse.h"

namespace net::detail {

class ResponseHead : public http::ResponseHead {
 public:
  std::shared_ptr<const HTTPURLResponse> makeResponse(foundation::URLRef finalURL) const {
    return HTTPURLResponse::create(std::move(finalURL), statusCode(), fields());
  }
};

// The same for a head collected elsewhere.
inline std::shared_ptr<const HTTPURLResponse> makeResponse(const http::ResponseHead& head,
                                                           foundation::URLRef finalURL) {
  return HTTPURLResponse::create(std::move(finalURL), head.statusCode(), head.fields());
}

}  // namespace net::detail
