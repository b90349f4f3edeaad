#pragma once
// A GET that blocks the calling thread until the whole body is in, for the feed parser (which
// loads its feed where it is called). The body is collected, or handed piece by piece to a body
// handler as it arrives, so that the caller can work on it while the rest is on its way. No cache; a fixed
// User-Agent "Tidewell/<version>"; redirects followed up to 10, http and https only, also after a redirect;
// TLS verified against the system's store plus TIDEWELL_CA_FILE. A body over maxBytes fails ("too large"); a
// load that goes lowSpeedTime without receiving anything, or takes longer than totalTime in all, fails with a
// time-out; cancel() from another thread makes it fail with code -999 within a fraction of a
// second. The HTTP status is on the response and is never an error. Thread rule: any thread; one
// load per call, nothing shared between calls but the cancellation flag.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "foundation/Error.h"
#include "net/HTTPURLResponse.h"
#include "net/URLRequest.h"

namespace net {

struct LoadLimits {
  std::chrono::seconds lowSpeedTime{60};
  std::chrono::seconds totalTime{300};
  std::size_t maxBytes = std::size_t{256} << 20;
};

class LoadCancellation {
 public:
  void cancel() { cancelled_.store(true, std::memory_order_relaxed); }
  bool isCancelled() const { return cancelled_.load(std::memory_order_relaxed); }

 private:
  std::atomic<bool> cancelled_{false};
};

struct LoadResult {
  std::shared_ptr<const HTTPURLResponse> response;  // the last answer, when one came
  std::string body;                                 // empty when a body handler took it
  foundation::ErrorRef error;                       // nullptr when the body arrived whole
};

// Takes a piece of the final answer's body (`response` is that answer; its status may be any);
// false ends the load at once with a cancelled error (-999).
using BodyHandler = std::function<bool(const HTTPURLResponse& response, std::string_view bytes)>;

LoadResult loadSynchronously(const URLRequest& request, const LoadLimits& limits = {},
                             const LoadCancellation* cancellation = nullptr);
// The same load, with the body handed to `body` instead of LoadResult::body.
LoadResult loadSynchronously(const URLRequest& request, const LoadLimits& limits,
                             const LoadCancellation* cancellation, const BodyHandler& body);

}  // namespace net
