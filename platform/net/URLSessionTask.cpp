/*
 * Keeps what is known about one task behind a single mutex and passes control requests on to the
 * session's backend. resume() and cancel() first change the state under the lock, then call the
 * backend with the lock released; suspend() only checks the state. The backend is held weakly, and
 * when it is gone resume() and cancel() complete the task themselves.
 */
#include "net/URLSessionTask.h"

#include "http/URLError.h"
#include "net/detail/SessionBackend.h"
#include "net/detail/TaskAccess.h"

namespace net {

URLSessionTask::URLSessionTask(Kind kind, std::uint64_t identifier, URLRequest request,
                               std::weak_ptr<detail::SessionBackend> backend)
    : kind_(kind), identifier_(identifier), request_(std::move(request)), backend_(std::move(backend)) {}

std::shared_ptr<const HTTPURLResponse> URLSessionTask::response() const {
  std::lock_guard lock(mutex_);
  return response_;
}

// Each getter locks for itself, so two calls in a row, such as state() and error(), may show
// different moments of the task.
URLSessionTask::State URLSessionTask::state() const {
  std::lock_guard lock(mutex_);
  return state_;
}

foundation::ErrorRef URLSessionTask::error() const {
  std::lock_guard lock(mutex_);
  return error_;
}

std::int64_t URLSessionTask::countOfBytesReceived() const {
  std::lock_guard lock(mutex_);
  return bytesReceived_;
}

std::int64_t URLSessionTask::countOfBytesExpectedToReceive() const {
  std::lock_guard lock(mutex_);
  return bytesExpected_;
}

URLSessionTask::PendingEnd URLSessionTask::pendingEnd() const {
  std::lock_guard lock(mutex_);
  return pendingEnd_;
}

std::optional<DownloadTaskState> URLSessionTask::transferState() const {
  std::lock_guard lock(mutex_);
  return transferState_;
}

std::optional<TakenFailure> URLSessionTask::takenFailure() const {
  std::lock_guard lock(mutex_);
  return takenFailure_;
}

void URLSessionTask::resume() {
  {
    std::lock_guard lock(mutex_);
    // Test and change happen under one lock, so of two threads resuming at once only one reaches
    // the backend. A completed or canceling task is not started again.
    if (state_ != State::suspended) return;
    state_ = State::running;
  }
  auto self = sharedSelf<URLSessionTask>();
  // The lock is already released here, because the getters take the same mutex and the backend may
  // need them.
  if (auto backend = backend_.lock()) {
    backend->resumeTask(self);
  } else {
    // The session is gone: the task can only end, as a cancellation nobody hears of.
    detail::TaskAccess::complete(*this, detail::makeCancelledError(request_.URL.get()));
  }
}

void URLSessionTask::suspend() {
  {
    std::lock_guard lock(mutex_);
    // The state is left as it is here, and without a backend the call does nothing.
    if (state_ != State::running) return;
  }
  if (auto backend = backend_.lock()) backend->suspendTask(sharedSelf<URLSessionTask>());
}

void URLSessionTask::setFinishDeferral(foundation::ErrorRef reason) {
  std::lock_guard lock(mutex_);
  finishDeferral_ = std::move(reason);
}

void URLSessionTask::cancel() {
  {
    std::lock_guard lock(mutex_);
    if (state_ == State::completed || state_ == State::canceling) return;
    // Set before the backend hears of it, so a second cancel() returns above and a later resume()
    // finds the task no longer suspended. A task that was never resumed can be cancelled too.
    state_ = State::canceling;
  }
  auto self = sharedSelf<URLSessionTask>();
  if (auto backend = backend_.lock()) {
    backend->cancelTask(self);
  } else {
    detail::TaskAccess::complete(*this, detail::makeCancelledError(request_.URL.get()));
  }
}

}  // namespace net
