#include "net/URLSessionTask.h"

#include "net/CurlOptions.h"
#include "net/detail/SessionBackend.h"

namespace net {

URLSessionTask::URLSessionTask(Kind kind, std::uint64_t identifier, URLRequest request,
                               std::weak_ptr<detail::SessionBackend> backend)
    : kind_(kind), identifier_(identifier), request_(std::move(request)), backend_(std::move(backend)) {}

std::shared_ptr<const HTTPURLResponse> URLSessionTask::response() const {
  std::lock_guard lock(mutex_);
  return response_;
}

URLSessionTask::State URLSessionTask::state() const {
  std::lock_guard lock(mutex_);
  return state_;
}

foundation::ErrorRef URLSessionTask::error() const {
  std::lock_guard lock(mutex_);
  return error_;
}

void URLSessionTask::resume() {
  {
    std::lock_guard lock(mutex_);
    if (state_ != State::suspended) return;
    state_ = State::running;
  }
  auto self = sharedSelf<URLSessionTask>();
  if (auto backend = backend_.lock()) {
    backend->resumeTask(self);
  } else {
    // The session is gone: the task can only end, as a cancellation nobody hears of.
    detail::TaskAccess::complete(*this, detail::makeCancelledError(request_.URL.get()));
  }
}

void URLSessionTask::cancel() {
  {
    std::lock_guard lock(mutex_);
    if (state_ == State::completed || state_ == State::canceling) return;
    state_ = State::canceling;
  }
  auto self = sharedSelf<URLSessionTask>();
  if (auto backend = backend_.lock()) {
    backend->cancelTask(self);
  } else {
    detail::TaskAccess::complete(*this, detail::makeCancelledError(request_.URL.get()));
  }
}

namespace detail {

std::shared_ptr<URLSessionDataTask> TaskAccess::makeDataTask(std::uint64_t identifier, URLRequest request,
                                                             std::weak_ptr<SessionBackend> backend) {
  return std::make_shared<URLSessionDataTask>(identifier, std::move(request), std::move(backend));
}

std::shared_ptr<URLSessionDownloadTask> TaskAccess::makeDownloadTask(std::uint64_t identifier,
                                                                     URLRequest request,
                                                                     std::weak_ptr<SessionBackend> backend) {
  return std::make_shared<URLSessionDownloadTask>(identifier, std::move(request), std::move(backend));
}

void TaskAccess::markRunning(URLSessionTask& task) {
  std::lock_guard lock(task.mutex_);
  if (task.state_ == URLSessionTask::State::suspended) task.state_ = URLSessionTask::State::running;
}

void TaskAccess::setResponse(URLSessionTask& task, std::shared_ptr<const HTTPURLResponse> response) {
  std::lock_guard lock(task.mutex_);
  if (task.state_ != URLSessionTask::State::completed) task.response_ = std::move(response);
}

bool TaskAccess::isCanceling(const URLSessionTask& task) {
  std::lock_guard lock(task.mutex_);
  return task.state_ == URLSessionTask::State::canceling;
}

std::optional<foundation::ErrorRef> TaskAccess::complete(URLSessionTask& task, foundation::ErrorRef error) {
  std::lock_guard lock(task.mutex_);
  if (task.state_ == URLSessionTask::State::completed) return std::nullopt;
  if (task.state_ == URLSessionTask::State::canceling &&
      (!error || error->code() != foundation::Error::cancelled ||
       error->domain() != foundation::Error::kURLDomain))
    error = makeCancelledError(task.request_.URL.get());
  task.state_ = URLSessionTask::State::completed;
  task.error_ = error;
  return error;
}

bool TaskAccess::hasEnded(const URLSessionTask& task) {
  std::lock_guard lock(task.mutex_);
  return task.state_ == URLSessionTask::State::completed;
}

foundation::ErrorRef makeCancelledError(const foundation::URL* url) {
  return makeURLError(foundation::Error::cancelled, "cancelled", url ? url->absoluteString() : std::string());
}

}  // namespace detail

}  // namespace net
