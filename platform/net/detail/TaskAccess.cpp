/*
 * Changes and reads a task's fields under that task's own mutex, one locked step per call, so a
 * single call is atomic but a sequence of calls is not. The state moves between suspended and
 * running until complete() sets completed, which nothing here undoes. The factories hand the
 * backend on as a weak reference, so a task does not keep its backend alive.
 */
#include "net/detail/TaskAccess.h"

#include <utility>

#include "http/URLError.h"

namespace net {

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
  // Only a suspended task starts running: a late report of a transfer under way must not revive
  // one that is canceling or completed.
  if (task.state_ == URLSessionTask::State::suspended) task.state_ = URLSessionTask::State::running;
}

void TaskAccess::markSuspended(URLSessionTask& task) {
  std::lock_guard lock(task.mutex_);
  if (task.state_ == URLSessionTask::State::running) task.state_ = URLSessionTask::State::suspended;
  // Cleared whatever the state was, so an old retry time does not outlast the pause.
  task.transferState_.reset();
}

void TaskAccess::setByteCounts(URLSessionTask& task, std::int64_t received, std::int64_t expected) {
  std::lock_guard lock(task.mutex_);
  task.bytesReceived_ = received;
  task.bytesExpected_ = expected;
}

void TaskAccess::setTransferState(URLSessionTask& task, std::optional<DownloadTaskState> state) {
  std::lock_guard lock(task.mutex_);
  task.transferState_ = std::move(state);
}

void TaskAccess::setTakenFailure(URLSessionTask& task, TakenFailure failure) {
  std::lock_guard lock(task.mutex_);
  task.takenFailure_ = std::move(failure);
}

void TaskAccess::setPendingEnd(URLSessionTask& task, URLSessionTask::PendingEnd pendingEnd) {
  std::lock_guard lock(task.mutex_);
  task.pendingEnd_ = pendingEnd;
}

foundation::ErrorRef TaskAccess::takeFinishDeferral(URLSessionTask& task) {
  std::lock_guard lock(task.mutex_);
  // Read and cleared under one lock, so a reason is handed out once.
  return std::exchange(task.finishDeferral_, nullptr);
}

void TaskAccess::setResponse(URLSessionTask& task, std::shared_ptr<const HTTPURLResponse> response) {
  std::lock_guard lock(task.mutex_);
  // A canceling task still takes a response; after the end it stays as it was.
  if (task.state_ != URLSessionTask::State::completed) task.response_ = std::move(response);
}

bool TaskAccess::isCanceling(const URLSessionTask& task) {
  std::lock_guard lock(task.mutex_);
  return task.state_ == URLSessionTask::State::canceling;
}

std::optional<foundation::ErrorRef> TaskAccess::complete(URLSessionTask& task, foundation::ErrorRef error) {
  std::lock_guard lock(task.mutex_);
  if (task.state_ == URLSessionTask::State::completed) return std::nullopt;
  // Code and domain must both match for the given error to stand. A canceling task completed with
  // nullptr thus ends with -999.
  if (task.state_ == URLSessionTask::State::canceling &&
      (!error || error->code() != foundation::Error::cancelled ||
       error->domain() != foundation::Error::kURLDomain))
    error = makeCancelledError(task.request_.URL.get());
  task.state_ = URLSessionTask::State::completed;
  task.error_ = error;
  // For a success this is an optional holding nullptr, not nullopt, so callers must test the
  // optional itself.
  return error;
}

bool TaskAccess::hasEnded(const URLSessionTask& task) {
  std::lock_guard lock(task.mutex_);
  return task.state_ == URLSessionTask::State::completed;
}

foundation::ErrorRef makeCancelledError(const foundation::URL* url) {
  return http::makeURLError(foundation::Error::cancelled, "cancelled",
                            url ? url->absoluteString() : std::string());
}

}  // namespace detail

}  // namespace net
