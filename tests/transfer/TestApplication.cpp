/*
 * Lets the test executable act as an application that uses a background session. The entry
 * functions build an EventsDelegate, attach it to a session with the given identifier and block
 * until the delegate's callbacks, coming from another thread, set a flag under its mutex. What
 * happened is left in a log file in the container's home, where another process can read it. The
 * result is the exit status: 0 when the awaited point came, 1 after 30 seconds without it.
 */
#include "TestApplication.h"

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <fstream>
#include <mutex>
#include <thread>

#include "foundation/Container.h"
#include "net/URLSession.h"
#include "net/URLSessionConfiguration.h"

namespace transfertest {

std::string backgroundEventsLogPath() {
  return foundation::Container::homePath() + "/background-events.log";
}

namespace {

// Opens and closes the file for one line, so the line has left the process's buffers on return and
// survives the _exit that ends these programs. Append mode keeps what earlier processes wrote.
void appendLine(const std::string& line) {
  std::ofstream out(backgroundEventsLogPath(), std::ios::app);
  out << line << '\n';
}

// Plays the application's side of a relaunch: take every event, store finished files, and end
// the process once the session has nothing left.
class EventsDelegate final : public net::URLSessionDownloadDelegate {
 public:
  void URLSessionDownloadTaskDidFinishDownloadingToURL(
      const std::shared_ptr<net::URLSession>&, const std::shared_ptr<net::URLSessionDownloadTask>& task,
      const foundation::URL& location) override {
    // The task's number names the file, so task 3 ends up as task-3.bin and tasks of one session
    // do not overwrite one another.
    std::string destination =
        foundation::Container::documentsPath() + "/task-" + std::to_string(task->taskIdentifier()) + ".bin";
    // A rename cannot cross file systems, so the download and Documents must share one. A failed
    // move is logged as "-" in place of the path.
    bool moved = std::rename(location.fileSystemPath().c_str(), destination.c_str()) == 0;
    appendLine("finish " + task->originalRequest().URL->absoluteString() + " " + (moved ? destination : "-"));
  }
  void URLSessionTaskDidCompleteWithError(const std::shared_ptr<net::URLSession>& session,
                                          const std::shared_ptr<net::URLSessionTask>& task,
                                          const foundation::ErrorRef& error) override {
    appendLine("complete " + task->originalRequest().URL->absoluteString() + " " +
               (error ? std::to_string(error->code()) : std::string("nil")));
    // Asked again after each completion, because only the session knows what is left. With two
    // downloads, the end of the first normally still finds the second in the list, and the later
    // completion brings "done".
    session->getTasksWithCompletionHandler([this](auto data, auto uploads, auto downloads) {
      if (data.empty() && uploads.empty() && downloads.empty()) {
        // The line is written before the flag is set; the other way round, the main thread could
        // wake and end the process before the log had it.
        appendLine("done");
        std::lock_guard<std::mutex> lock(mutex_);
        done_ = true;
        condition_.notify_all();
      }
    });
  }
  void URLSessionDownloadTaskDidWriteData(const std::shared_ptr<net::URLSession>&,
                                          const std::shared_ptr<net::URLSessionDownloadTask>&, std::int64_t,
                                          std::int64_t, std::int64_t) override {
    std::lock_guard<std::mutex> lock(mutex_);
    // The byte counts do not matter; the first report already ends waitProgress.
    progressed_ = true;
    condition_.notify_all();
  }

  bool waitDone(std::chrono::seconds limit) {
    std::unique_lock<std::mutex> lock(mutex_);
    // The condition is tested before sleeping, so a flag set earlier is not missed, and stray
    // wake-ups do not count. On time-out the result is the flag's last value.
    return condition_.wait_for(lock, limit, [this] { return done_; });
  }
  bool waitProgress(std::chrono::seconds limit) {
    std::unique_lock<std::mutex> lock(mutex_);
    return condition_.wait_for(lock, limit, [this] { return progressed_; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable condition_;
  bool done_ = false;
  bool progressed_ = false;
};

}  // namespace

int backgroundEventsMain(const std::string& identifier) {
  appendLine("launched " + identifier);
  auto delegate = std::make_shared<EventsDelegate>();
  // No task is made here. Recreating the session under its old identifier is what brings the
  // events of tasks begun by an earlier process to this delegate.
  auto session = net::URLSession::sessionWithConfiguration(
      net::URLSessionConfiguration::backgroundSessionConfiguration(identifier), delegate, nullptr);
  bool done = delegate->waitDone(std::chrono::seconds(30));
  // _exit skips the usual flush of C streams, so it is done by hand first.
  std::fflush(nullptr);
  ::_exit(done ? 0 : 1);
}

namespace {

// Resumes a download of `url` in a background session of `identifier`; waits for its progress (or
// its end, with untilDone) and leaves at once, as a process that is killed or quits: nothing is
// cancelled or flushed.
int download(const std::string& identifier, const std::string& url, bool untilDone) {
  auto delegate = std::make_shared<EventsDelegate>();
  auto session = net::URLSession::sessionWithConfiguration(
      net::URLSessionConfiguration::backgroundSessionConfiguration(identifier), delegate, nullptr);
  auto parsed = foundation::URL::URLWithString(url);
  // Status 2 marks text that is no URL; it is returned before a task exists, unlike 0 and 1, which
  // come through _exit.
  if (!parsed) return 2;
  session->downloadTaskWithURL(*parsed)->resume();
  bool reached = untilDone ? delegate->waitDone(std::chrono::seconds(30))
                           : delegate->waitProgress(std::chrono::seconds(30));
  ::_exit(reached ? 0 : 1);
}

}  // namespace

int startDownloadMain(const std::string& identifier, const std::string& url) {
  return download(identifier, url, false);
}

int downloadUntilDoneMain(const std::string& identifier, const std::string& url) {
  return download(identifier, url, true);
}

}  // namespace transfertest
