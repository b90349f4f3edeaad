/*
 * Builds a session around one of two backends and forwards the work to it. The choice is made
 * once, in the factory, from the session's own copy of the configuration. Making a session takes
 * two steps, first the object and then its backend, so a session built by the constructor alone
 * has no backend: it returns no tasks and lists none.
 */
#include "net/URLSession.h"

#include "foundation/Assert.h"
#include "net/detail/SessionBackend.h"

namespace net {

std::shared_ptr<URLSession> URLSession::sessionWithConfiguration(
    std::shared_ptr<URLSessionConfiguration> configuration) {
  return sessionWithConfiguration(std::move(configuration), {}, nullptr);
}

std::shared_ptr<URLSession> URLSession::sessionWithConfiguration(
    std::shared_ptr<URLSessionConfiguration> configuration, std::weak_ptr<URLSessionDelegate> delegate,
    foundation::DispatchQueueRef delegateQueue) {
  // A null configuration stands for the default one. The copy is taken first, so the queue label
  // and the choice of backend are read from the same object the session keeps.
  configuration =
      configuration ? configuration->copy() : URLSessionConfiguration::defaultSessionConfiguration();
  if (!delegateQueue) {
    // A background session with identifier "news" gets the queue label "net.session.news".
    std::string label = configuration->isBackground() ? "net.session." + configuration->identifier()
                                                      : std::string("net.session");
    delegateQueue = foundation::SerialQueue::create(std::move(label));
  }
  auto session =
      std::make_shared<URLSession>(std::move(configuration), std::move(delegate), std::move(delegateQueue));
  // The context takes a shared_ptr to the session, which does not exist while the constructor
  // runs; that is why the backend is made here.
  detail::SessionContext context{session->configuration_, session, session->delegate_,
                                 session->delegateQueue_};
  session->backend_ = session->configuration_->isBackground() ? detail::makeBackgroundSessionBackend(context)
                                                              : detail::makeDefaultSessionBackend(context);
  return session;
}

URLSession::URLSession(std::shared_ptr<URLSessionConfiguration> configuration,
                       std::weak_ptr<URLSessionDelegate> delegate, foundation::DispatchQueueRef delegateQueue)
    : configuration_(std::move(configuration)),
      delegate_(std::move(delegate)),
      delegateQueue_(std::move(delegateQueue)) {}

URLSession::~URLSession() {
  // Tasks are cancelled before the backend is told that the session has ended, and the session's
  // reference is dropped last. A session that never got a backend skips both calls.
  if (backend_) {
    backend_->invalidateAndCancel();
    backend_->sessionDidEnd();
  }
  backend_.reset();
}

std::shared_ptr<URLSessionDataTask> URLSession::dataTaskWithURL(const foundation::URL& url,
                                                                DataTaskCompletionHandler handler) {
  URLRequest request;
  // The URL is copied into a shared object, so the caller's need not outlive the call.
  request.URL = std::make_shared<const foundation::URL>(url);
  return dataTaskWithRequest(std::move(request), std::move(handler));
}

std::shared_ptr<URLSessionDataTask> URLSession::dataTaskWithRequest(URLRequest request,
                                                                    DataTaskCompletionHandler handler) {
  // Where a failed assertion lets the program go on, the caller gets nullptr instead of a task.
  if (!TIDEWELL_ASSERT(backend_)) return nullptr;
  return backend_->makeDataTask(std::move(request), std::move(handler));
}

std::shared_ptr<URLSessionDownloadTask> URLSession::downloadTaskWithURL(const foundation::URL& url) {
  if (!TIDEWELL_ASSERT(backend_)) return nullptr;
  URLRequest request;
  request.URL = std::make_shared<const foundation::URL>(url);
  return backend_->makeDownloadTask(std::move(request));
}

void URLSession::getTasksWithCompletionHandler(TasksCompletionHandler handler) {
  if (!TIDEWELL_ASSERT(backend_)) {
    // Even without a backend the handler is answered on the delegate queue, with three empty
    // lists, so a caller waiting for it is not left hanging.
    delegateQueue_->async([handler = std::move(handler)] {
      if (handler) handler({}, {}, {});
    });
    return;
  }
  backend_->getTasks(std::move(handler));
}

void URLSession::invalidateAndCancel() {
  // The backend stays in place afterwards, so later requests for tasks still reach it and pass the
  // assertions above.
  if (backend_) backend_->invalidateAndCancel();
}

}  // namespace net
