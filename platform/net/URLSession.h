#pragma once
// A URL session: makes tasks for its configuration and reports their ends and progress. A default
// session loads in this process (libcurl on a thread of the session's own); a background session
// hands its downloads to the transfer service, so they go on after the process is gone. Handlers
// and delegate callbacks run on the session's delegate queue, never on the main thread unless the
// caller chose it. Thread-safe: every method may be called from any thread.

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "foundation/Dispatch.h"
#include "foundation/Error.h"
#include "foundation/Object.h"
#include "foundation/URL.h"
#include "net/HTTPURLResponse.h"
#include "net/URLRequest.h"
#include "net/URLSessionConfiguration.h"
#include "net/URLSessionDelegate.h"
#include "net/URLSessionTask.h"

namespace net {

namespace detail {
class SessionBackend;
}

class URLSession : public foundation::Object {
 public:
  using DataTaskCompletionHandler =
      std::function<void(std::shared_ptr<const std::string> data,
                         std::shared_ptr<const HTTPURLResponse> response, foundation::ErrorRef error)>;
  using TasksCompletionHandler =
      std::function<void(std::vector<std::shared_ptr<URLSessionDataTask>> dataTasks,
                         std::vector<std::shared_ptr<URLSessionTask>> uploadTasks,
                         std::vector<std::shared_ptr<URLSessionDownloadTask>> downloadTasks)>;

  // No delegate: completion handlers run on a serial background queue of the session's own.
  static std::shared_ptr<URLSession> sessionWithConfiguration(
      std::shared_ptr<URLSessionConfiguration> configuration);
  // delegateQueue nullptr: the session makes a serial queue of its own (never the main thread).
  static std::shared_ptr<URLSession> sessionWithConfiguration(
      std::shared_ptr<URLSessionConfiguration> configuration, std::weak_ptr<URLSessionDelegate> delegate,
      foundation::DispatchQueueRef delegateQueue);
  // Cancels what has not ended: those handlers still run once, with a cancellation.
  ~URLSession() override;

  // The handler runs once when the task ends: with the body and the response (whatever its
  // status), or with an error and whatever response had come.
  std::shared_ptr<URLSessionDataTask> dataTaskWithURL(const foundation::URL& url,
                                                      DataTaskCompletionHandler handler);
  std::shared_ptr<URLSessionDataTask> dataTaskWithRequest(URLRequest request,
                                                          DataTaskCompletionHandler handler);
  // Reports to the session's URLSessionDownloadDelegate.
  std::shared_ptr<URLSessionDownloadTask> downloadTaskWithURL(const foundation::URL& url);
  // Answers on the delegate queue with the tasks that have not ended.
  void getTasksWithCompletionHandler(TasksCompletionHandler handler);

  // The session's own copy of the configuration it was made with; read it, do not change it.
  const std::shared_ptr<URLSessionConfiguration>& configuration() const { return configuration_; }
  const foundation::DispatchQueueRef& delegateQueue() const { return delegateQueue_; }
  const std::weak_ptr<URLSessionDelegate>& delegate() const { return delegate_; }
  // Cancels every task that has not ended; the session makes no new tasks afterwards (they end
  // at once with a cancellation).
  void invalidateAndCancel();

  URLSession(std::shared_ptr<URLSessionConfiguration> configuration,
             std::weak_ptr<URLSessionDelegate> delegate, foundation::DispatchQueueRef delegateQueue);

 private:
  std::shared_ptr<URLSessionConfiguration> configuration_;
  std::weak_ptr<URLSessionDelegate> delegate_;
  foundation::DispatchQueueRef delegateQueue_;
  std::shared_ptr<detail::SessionBackend> backend_;
};

}  // namespace net
