#pragma once
// One request of a session. A new task is suspended until resume(); a background download that
// pauses (URLSessionDownloadTaskDidPauseWithReason, or suspend()) is suspended again until it goes on.
// cancel() on a task that has not ended makes it end with an error of code foundation::Error::cancelled
// (-999), reported exactly once; on an ended task it does nothing. The HTTP status of an answer is on
// response() and is never an error. Thread-safe: every method may be called from any thread; the session
// reports the end on its delegate queue.

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>

#include "foundation/Error.h"
#include "foundation/Object.h"
#include "net/HTTPURLResponse.h"
#include "net/URLRequest.h"

namespace net {

namespace detail {
class SessionBackend;
class TaskAccess;
}  // namespace detail

// What a background download that is neither paused nor ended is doing, as the transfer service
// says.
struct DownloadTaskState {
  enum class Activity {
    queued,    // waiting for one of its session's transfer slots
    running,   // asking or receiving
    retrying,  // waiting out the back-off after a failed attempt
  };
  Activity activity = Activity::running;
  // retrying: the wait before the next attempt as the service gave it, when that attempt is due
  // (on this process's steady clock) and why the last one failed; otherwise zero, the clock's
  // epoch and nullptr.
  std::chrono::milliseconds retryIn{0};
  std::chrono::steady_clock::time_point nextAttempt{};
  foundation::ErrorRef lastError;
};

// A failure of a background download that a delegate of the session took already, which the
// transfer service keeps listing for every process of the session: no end follows it.
struct TakenFailure {
  foundation::ErrorRef error;
  std::chrono::system_clock::time_point failedAt;
};

class URLSessionTask : public foundation::Object {
 public:
  enum class State { running, suspended, canceling, completed };
  enum class Kind { data, download };
  // An end the transfer service holds for a delegate of the session to take (a finished file to
  // store, or a failure), announced when this process took the task over; none otherwise.
  enum class PendingEnd { none, finished, failed };

  std::uint64_t taskIdentifier() const { return identifier_; }
  const URLRequest& originalRequest() const { return request_; }
  Kind kind() const { return kind_; }
  // The answer's headers once they came (the last answer after redirects); nullptr before.
  std::shared_ptr<const HTTPURLResponse> response() const;
  State state() const;
  // Why the task failed; nullptr while it runs and after a success.
  foundation::ErrorRef error() const;
  // The body's bytes received so far and the size the server declared (-1 while unknown), as the
  // transfer service last reported them for a background download; 0 and -1 elsewhere.
  std::int64_t countOfBytesReceived() const;
  std::int64_t countOfBytesExpectedToReceive() const;
  PendingEnd pendingEnd() const;
  // What the transfer service last said a background download is doing, whether or not the
  // session has a delegate: queued, running or retrying (with when and why). nullopt before it
  // said, while the task is paused, and for tasks of other sessions.
  std::optional<DownloadTaskState> transferState() const;
  // For a task listed with PendingEnd::failed: the failure, when its end was taken already (a
  // new start of the URL or a cancel clears it); nullopt when its end is still to come.
  std::optional<TakenFailure> takenFailure() const;

  void resume();
  // Pauses a background download under way, keeping its bytes and validators: the transfer
  // service stops it, the session's delegates hear URLSessionDownloadTaskDidPauseWithReason with
  // a nullptr reason, and it stays so (also across restarts of the service and of this process)
  // until resume(), which continues it with a Range request. Elsewhere, and on a task that is not
  // running, it does nothing.
  void suspend();
  void cancel();

 protected:
  void setFinishDeferral(foundation::ErrorRef reason);

  URLSessionTask(Kind kind, std::uint64_t identifier, URLRequest request,
                 std::weak_ptr<detail::SessionBackend> backend);

 private:
  friend class detail::TaskAccess;

  const Kind kind_;
  const std::uint64_t identifier_;
  const URLRequest request_;
  const std::weak_ptr<detail::SessionBackend> backend_;
  mutable std::mutex mutex_;
  State state_ = State::suspended;
  std::shared_ptr<const HTTPURLResponse> response_;
  foundation::ErrorRef error_;
  foundation::ErrorRef finishDeferral_;
  std::int64_t bytesReceived_ = 0;
  std::int64_t bytesExpected_ = -1;
  PendingEnd pendingEnd_ = PendingEnd::none;
  std::optional<DownloadTaskState> transferState_;
  std::optional<TakenFailure> takenFailure_;
};

class URLSessionDataTask : public URLSessionTask {
 public:
  URLSessionDataTask(std::uint64_t identifier, URLRequest request,
                     std::weak_ptr<detail::SessionBackend> backend)
      : URLSessionTask(Kind::data, identifier, std::move(request), std::move(backend)) {}
};

class URLSessionDownloadTask : public URLSessionTask {
 public:
  URLSessionDownloadTask(std::uint64_t identifier, URLRequest request,
                         std::weak_ptr<detail::SessionBackend> backend)
      : URLSessionTask(Kind::download, identifier, std::move(request), std::move(backend)) {}

  // Called by the delegate from URLSessionDownloadTaskDidFinishDownloadingToURL when it could not
  // store the file for `reason` (ENOSPC or EACCES, POSIX domain): in a background session the file
  // stays where it is, the task pauses (URLSessionDownloadTaskDidPauseWithReason) and the finish
  // is delivered again later. Elsewhere the file is removed as usual.
  void deferFinishWithReason(foundation::ErrorRef reason) { setFinishDeferral(std::move(reason)); }
};

}  // namespace net
