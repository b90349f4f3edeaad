#pragma once
// What a session tells its delegate. Optional callbacks have empty bodies. Every callback runs on
// the session's delegate queue, one at a time and in the order the events happened; a session
// holds its delegate weakly.

#include <cstdint>
#include <memory>

#include "foundation/Error.h"
#include "foundation/URL.h"
#include "net/URLSessionTask.h"

namespace net {

class URLSession;
class URLSessionTask;
class URLSessionDownloadTask;

class URLSessionDelegate {
 public:
  virtual ~URLSessionDelegate() = default;
  // Every event a background session had queued for this process has been delivered.
  virtual void URLSessionDidFinishEventsForBackgroundURLSession(const std::shared_ptr<URLSession>& session) {
    (void)session;
  }
};

class URLSessionTaskDelegate : public URLSessionDelegate {
 public:
  // A task ended: error is nullptr after a success (whatever the HTTP status of a data task).
  virtual void URLSessionTaskDidCompleteWithError(const std::shared_ptr<URLSession>& session,
                                                  const std::shared_ptr<URLSessionTask>& task,
                                                  const foundation::ErrorRef& error) {
    (void)session, (void)task, (void)error;
  }
};

class URLSessionDownloadDelegate : public URLSessionTaskDelegate {
 public:
  // The body is in a temporary file at `location`, removed after this returns unless moved.
  virtual void URLSessionDownloadTaskDidFinishDownloadingToURL(
      const std::shared_ptr<URLSession>& session, const std::shared_ptr<URLSessionDownloadTask>& downloadTask,
      const foundation::URL& location) = 0;
  // totalBytesExpectedToWrite is -1 when the server declared no size.
  virtual void URLSessionDownloadTaskDidWriteData(const std::shared_ptr<URLSession>& session,
                                                  const std::shared_ptr<URLSessionDownloadTask>& downloadTask,
                                                  std::int64_t bytesWritten, std::int64_t totalBytesWritten,
                                                  std::int64_t totalBytesExpectedToWrite) {
    (void)session, (void)downloadTask, (void)bytesWritten, (void)totalBytesWritten,
        (void)totalBytesExpectedToWrite;
  }
  virtual void URLSessionDownloadTaskDidResumeAtOffset(
      const std::shared_ptr<URLSession>& session, const std::shared_ptr<URLSessionDownloadTask>& downloadTask,
      std::int64_t fileOffset, std::int64_t expectedTotalBytes) {
    (void)session, (void)downloadTask, (void)fileOffset, (void)expectedTotalBytes;
  }
  // The task stopped with its bytes kept (background sessions): `reason` is a POSIX-domain error,
  // ENOSPC when its disk has no room beyond the reserve, EACCES when its file cannot be stored.
  // The task is suspended meanwhile and goes on by itself once the reason clears, or at once when
  // resume() is called and it has. A nullptr reason: suspend() paused it (in this process or
  // another of the session), and only resume() makes it go on.
  virtual void URLSessionDownloadTaskDidPauseWithReason(
      const std::shared_ptr<URLSession>& session, const std::shared_ptr<URLSessionDownloadTask>& downloadTask,
      const foundation::ErrorRef& reason) {
    (void)session, (void)downloadTask, (void)reason;
  }
  // The task (of a background session) is now queued, running or retrying. A pause is told by
  // URLSessionDownloadTaskDidPauseWithReason instead, and progress implies running. Also told
  // after the service's welcome for each task that is not paused and has no bytes yet.
  virtual void URLSessionDownloadTaskDidChangeState(
      const std::shared_ptr<URLSession>& session, const std::shared_ptr<URLSessionDownloadTask>& downloadTask,
      const DownloadTaskState& state) {
    (void)session, (void)downloadTask, (void)state;
  }
};

}  // namespace net
