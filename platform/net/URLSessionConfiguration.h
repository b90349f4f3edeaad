#pragma once
// How a session behaves: in process (default) or through the transfer service (background, with
// an identifier that outlives the process), the headers added to every request, time limits and
// the largest answer a data task reads. Configure it before making a session; a session keeps the
// configuration it was made with. Thread rule: set up on one thread, then read from any.

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "foundation/Object.h"

namespace net {

class URLSessionConfiguration : public foundation::Object {
 public:
  using HeaderFields = std::vector<std::pair<std::string, std::string>>;

  static std::shared_ptr<URLSessionConfiguration> defaultSessionConfiguration();
  static std::shared_ptr<URLSessionConfiguration> backgroundSessionConfiguration(std::string identifier);

  // An independent copy; a session keeps one, so later changes to the original do not reach it.
  std::shared_ptr<URLSessionConfiguration> copy() const;

  const std::string& identifier() const { return identifier_; }  // empty for a default session
  bool isBackground() const { return background_; }

  void setHTTPAdditionalHeaders(HeaderFields headers) { additionalHeaders_ = std::move(headers); }
  const HeaderFields& HTTPAdditionalHeaders() const { return additionalHeaders_; }

  // Time to set up the connection (TCP and TLS). Default 30 s.
  std::chrono::milliseconds timeoutIntervalForConnect() const { return connectTimeout_; }
  void setTimeoutIntervalForConnect(std::chrono::milliseconds value) { connectTimeout_ = value; }
  // Time a request may go without receiving a byte (also while waiting for the answer) before
  // it fails with a time-out. Whole seconds, at least one. Default 30 s.
  std::chrono::seconds timeoutIntervalForRequest() const { return requestTimeout_; }
  void setTimeoutIntervalForRequest(std::chrono::seconds value) { requestTimeout_ = value; }
  // Time a whole data task may take, so that a server that drips its answer cannot hold a task
  // for ever. Default 30 s (data tasks carry small answers); zero means no limit.
  std::chrono::milliseconds timeoutIntervalForResource() const { return resourceTimeout_; }
  void setTimeoutIntervalForResource(std::chrono::milliseconds value) { resourceTimeout_ = value; }
  // The largest body a data task reads; a longer answer fails with
  // foundation::Error::dataLengthExceedsMaximum. Default 64 MiB.
  std::size_t maximumResponseBytes() const { return maximumResponseBytes_; }
  void setMaximumResponseBytes(std::size_t value) { maximumResponseBytes_ = value; }

  URLSessionConfiguration(std::string identifier, bool background);

 private:
  std::string identifier_;
  bool background_;
  HeaderFields additionalHeaders_;
  std::chrono::milliseconds connectTimeout_{30000};
  std::chrono::seconds requestTimeout_{30};
  std::chrono::milliseconds resourceTimeout_{30000};
  std::size_t maximumResponseBytes_ = std::size_t{64} << 20;
};

}  // namespace net
