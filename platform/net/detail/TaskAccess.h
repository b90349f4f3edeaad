#pragma once
// The only way a session backend changes a task's state. The task's own mutex orders every
// change, so that a task ends exactly once even when cancel() on one thread races the end of its
// transfer on another: whichever comes first decides, and a cancel that came first turns even a
// finished transfer into a cancellation. Thread-safe.

#include <cstdint>
#include <memory>
#include <optional>

#include "foundation/Error.h"
#include "foundation/URL.h"
#include "net/HTTPURLResponse.h"
#include "net/URLRequest.h"
#include "net/URLSessionTask.h"

namespace net::detail {

class SessionBackend;

class TaskAccess {
 public:
  // Tasks with a given identifier and request, also for transfers that an earlier process
  // started. They start suspended.
  static std::shared_ptr<URLSessionDataTask> makeDataTask(std::uint64_t identifier, URLRequest request,
                                                          std::weak_ptr<SessionBackend> backend);
  static std::shared_ptr<URLSessionDownloadTask> makeDownloadTask(std::uint64_t identifier,
                                                                  URLRequest request,
                                                                  std::weak_ptr<SessionBackend> backend);
  // Marks a task running without calling its backend (a transfer already under way elsewhere).
  static void markRunning(URLSessionTask& task);
  // A running task pauses: suspended until it goes on (markRunning) or is resumed; what it was
  // doing before is no longer so.
  static void markSuspended(URLSessionTask& task);
  // The reason the delegate gave for not taking the finished file, cleared; nullptr when it gave none.
  static foundation::ErrorRef takeFinishDeferral(URLSessionTask& task);
  // What the transfer service reported of a background download's bytes and held end.
  static void setByteCounts(URLSessionTask& task, std::int64_t received, std::int64_t expected);
  static void setPendingEnd(URLSessionTask& task, URLSessionTask::PendingEnd pendingEnd);
  static void setTakenFailure(URLSessionTask& task, TakenFailure failure);
  static void setTransferState(URLSessionTask& task, std::optional<DownloadTaskState> state);
  static void setResponse(URLSessionTask& task, std::shared_ptr<const HTTPURLResponse> response);
  static bool isCanceling(const URLSessionTask& task);
  // Ends the task: the first call wins and gets the error to report (the given one, or a
  // cancellation when cancel() came first, even if the transfer had succeeded); later calls
  // get nullopt and must report nothing. A nullptr error means success.
  static std::optional<foundation::ErrorRef> complete(URLSessionTask& task, foundation::ErrorRef error);
  static bool hasEnded(const URLSessionTask& task);
};

// The error every cancelled task ends with (code -999).
foundation::ErrorRef makeCancelledError(const foundation::URL* url);

}  // namespace net::detail
