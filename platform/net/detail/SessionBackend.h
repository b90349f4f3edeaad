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
#include "net/detail/TaskAccess.h"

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
  // Called by URLSessionTask::suspend() for a running task; only background sessions pause.
  virtual void suspendTask(const std::shared_ptr<URLSessionTask>& task) { (void)task; }
  // Called by URLSessionTask::cancel() after it moved an unended task to canceling.
  virtual void cancelTask(const std::shared_ptr<URLSessionTask>& task) = 0;
  // Answers on the delegate queue with the tasks that have not ended.
  virtual void getTasks(URLSession::TasksCompletionHandler handler) = 0;
  // Cancels every unended task; later tasks end at once with a cancellation.
  virtual void invalidateAndCancel() = 0;
  // The session is being destroyed (after invalidateAndCancel); no delegate hears anything more.
  virtual void sessionDidEnd() {}
};

// The session and its delegate as a `Delegate`, both locked for one callback; false when either
// has gone or the delegate does not take that kind of callback.
template <class Delegate>
struct DelegateCall {
  std::shared_ptr<Delegate> delegate;
  std::shared_ptr<URLSession> session;
  explicit operator bool() const { return delegate && session; }
};

template <class Delegate>
DelegateCall<Delegate> lockDelegate(const std::weak_ptr<URLSessionDelegate>& delegate,
                                    const std::weak_ptr<URLSession>& session) {
  return {std::dynamic_pointer_cast<Delegate>(delegate.lock()), session.lock()};
}

template <class Delegate>
DelegateCall<Delegate> lockDelegate(const SessionContext& context) {
  return lockDelegate<Delegate>(context.delegate, context.session);
}

std::shared_ptr<SessionBackend> makeDefaultSessionBackend(const SessionContext& context);
std::shared_ptr<SessionBackend> makeBackgroundSessionBackend(const SessionContext& context);

}  // namespace net::detail
