#pragma once
// The seam between URLSession and the two ways of loading: in process (libcurl, a thread per
// session) and through the transfer service (background sessions). A backend makes the tasks,
// runs them and reports their ends on the session's delegate queue. TaskAccess is the only way a
// backend changes a task's state, so that a task ends exactly once even when cancel() races the
// end of its transfer. Thread-safe: every backend method may be called from any thread.

#include <cstdint>
#include <memory>
#include <optional>

#include "foundation/Dispatch.h"
#include "foundation/Error.h"
#include "net/URLSession.h"
#include "net/URLSessionConfiguration.h"
#include "net/URLSessionDelegate.h"
#include "net/URLSessionTask.h"

namespace net::detail {

struct SessionContext {
  std::shared_ptr<URLSessionConfiguration> configuration;
  std::weak_ptr<URLSession> session;  // the owner; locked only to pass it to the delegate
  std::weak_ptr<URLSessionDelegate> delegate;
  foundation::DispatchQueueRef delegateQueue;  // never nullptr
};

class SessionBackend : public std::enable_shared_from_this<SessionBackend> {
 public:
  virtual ~SessionBackend() = default;

  // New tasks are suspended. A backend that cannot run a kind of task still makes it, and the
  // task fails with a clear error when resumed.
  virtual std::shared_ptr<URLSessionDataTask> makeDataTask(URLRequest request,
                                                           URLSession::DataTaskCompletionHandler handler) = 0;
  virtual std::shared_ptr<URLSessionDownloadTask> makeDownloadTask(URLRequest request) = 0;

  // Called by URLSessionTask::resume() after it moved the task from suspended to running.
  virtual void resumeTask(const std::shared_ptr<URLSessionTask>& task) = 0;
  // Called by URLSessionTask::cancel() after it moved an unended task to canceling.
  virtual void cancelTask(const std::shared_ptr<URLSessionTask>& task) = 0;
  // Answers on the delegate queue with the tasks that have not ended.
  virtual void getTasks(URLSession::TasksCompletionHandler handler) = 0;
  // Cancels every unended task; later tasks end at once with a cancellation.
  virtual void invalidateAndCancel() = 0;
};

std::shared_ptr<SessionBackend> makeDefaultSessionBackend(const SessionContext& context);
std::shared_ptr<SessionBackend> makeBackgroundSessionBackend(const SessionContext& context);

// Task state changes for backends.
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
