// The in-process backend of default sessions: one libcurl multi handle driven by a thread of the
// session's own. Callers post commands (start, cancel, invalidate) and wake the thread; every curl
// call happens on that thread. Ends and progress are posted to the delegate queue.

#include <curl/curl.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <filesystem>
#include <map>
#include <mutex>
#include <thread>

#include "foundation/Container.h"
#include "foundation/Log.h"
#include "foundation/Posix.h"
#include "foundation/Text.h"
#include "http/Request.h"
#include "http/URLError.h"
#include "http/URLRules.h"
#include "net/detail/ResponseHead.h"
#include "net/detail/SessionBackend.h"

namespace net::detail {

namespace {

// Lets a unique_ptr close a stdio stream. unique_ptr skips its deleter when it holds null, so
// fclose never gets a null stream.
struct FileDeleter {
  void operator()(std::FILE* file) const { std::fclose(file); }
};

using http::makeURLError;

}  // namespace

// A task enters tasks_ when made; resuming it queues a command, the session thread turns that into
// a Transfer in transfers_, and finish() or cancel() takes it out again. Every end goes through
// TaskAccess::complete, in deliver() or deliverDownload(), which settles the one outcome and drops
// the task from tasks_. transfers_ has no lock because only the session thread touches it; what
// callers share with that thread is under mutex_.
class DefaultSessionBackend final : public SessionBackend {
 public:
  explicit DefaultSessionBackend(const SessionContext& context)
      : context_(context), multiHandle_(http::makeMulti()), multi_(multiHandle_.get()) {}

  ~DefaultSessionBackend() override { shutdown(); }

  // Kept out of the constructor because run() uses mutex_, commands_ and the maps, which are
  // initialised after thread_. The lambda holds a bare this, so shutdown() has to end the thread
  // before the members go.
  void startThread() {
    thread_ = std::thread([this] { run(); });
  }

  std::shared_ptr<URLSessionDataTask> makeDataTask(URLRequest request,
                                                   URLSession::DataTaskCompletionHandler handler) override {
    // The task gets only a weak reference to the backend: tasks_ holds the task strongly, so a
    // strong one back would form a cycle and keep both alive. The identifier comes from an atomic,
    // so it needs no lock.
    auto task = TaskAccess::makeDataTask(nextIdentifier_++, std::move(request), weak_from_this());
    std::lock_guard lock(mutex_);
    tasks_[task->taskIdentifier()] = task;
    // deliver() finds the handler by the task's identifier, moves it out and erases the entry, so
    // it can run at most once.
    if (handler) handlers_[task->taskIdentifier()] = std::move(handler);
    return task;
  }

  // There is no handler to store here: the file and the end of a download reach the caller through
  // the delegate alone.
  std::shared_ptr<URLSessionDownloadTask> makeDownloadTask(URLRequest request) override {
    auto task = TaskAccess::makeDownloadTask(nextIdentifier_++, std::move(request), weak_from_this());
    std::lock_guard lock(mutex_);
    tasks_[task->taskIdentifier()] = task;
    return task;
  }

  // Both calls normally just queue a command and return; the task changes state later, on the
  // session thread.
  void resumeTask(const std::shared_ptr<URLSessionTask>& task) override { post(Command::start, task); }
  void cancelTask(const std::shared_ptr<URLSessionTask>& task) override { post(Command::cancel, task); }

  void getTasks(URLSession::TasksCompletionHandler handler) override {
    std::vector<std::shared_ptr<URLSessionDataTask>> dataTasks;
    std::vector<std::shared_ptr<URLSessionDownloadTask>> downloadTasks;
    {
      // The lists are copied under the lock and handed over after it is released, so the handler
      // may call back into the session without a deadlock.
      std::lock_guard lock(mutex_);
      for (const auto& [identifier, task] : tasks_) {
        // A task is marked as ended just before it is erased from tasks_, so one can be seen here
        // in between.
        if (TaskAccess::hasEnded(*task)) continue;
        if (task->kind() == URLSessionTask::Kind::data)
          dataTasks.push_back(std::static_pointer_cast<URLSessionDataTask>(task));
        else
          downloadTasks.push_back(std::static_pointer_cast<URLSessionDownloadTask>(task));
      }
    }
    context_.delegateQueue->async([handler = std::move(handler), dataTasks = std::move(dataTasks),
                                   downloadTasks = std::move(downloadTasks)] {
      if (handler) handler(dataTasks, {}, downloadTasks);
    });
  }

  void invalidateAndCancel() override {
    {
      // The flag is set before the command is queued, so a start already waiting in the queue is
      // refused by start() too. The thread keeps running after an invalidation; only shutdown()
      // stops it.
      std::lock_guard lock(mutex_);
      invalidated_ = true;
    }
    post(Command::invalidate, nullptr);
  }

  // Cancels everything, stops the thread and waits for it. Later commands end their tasks at
  // once on the caller's thread.
  void shutdown() {
    {
      std::lock_guard lock(mutex_);
      if (stopped_) return;
      invalidated_ = true;
      stopping_ = true;
    }
    // Without the wake-up the thread could sit in curl_multi_poll for up to its full second before
    // it saw stopping_.
    if (multi_) curl_multi_wakeup(multi_);
    if (thread_.joinable()) {
      if (thread_.get_id() == std::this_thread::get_id())
        thread_.detach();
      else
        thread_.join();
    }
    std::lock_guard lock(mutex_);
    stopped_ = true;
  }

 private:
  enum class Command { start, cancel, invalidate };
  // The task is null for invalidate. For the other commands the shared pointer keeps the task
  // alive while it waits in the queue.
  struct Posted {
    Command command;
    std::shared_ptr<URLSessionTask> task;
  };

  // The state of one running request. It stays at one heap address while its unique_ptr moves into
  // and out of transfers_, which is what lets the head handler and the body sink keep a raw
  // pointer to it. It owns the exchange that holds those callbacks.
  struct Transfer {
    std::shared_ptr<URLSessionTask> task;
    std::unique_ptr<http::Exchange> exchange;
    std::string url;
    // Download tasks.
    std::unique_ptr<std::FILE, FileDeleter> file;
    std::string filePath;
    // Set by the body sink when fwrite falls short; finish() looks at it before the curl result,
    // so the error names the disk and not the network.
    bool writeFailed = false;
    std::int64_t written = 0;
    // The value of written at the last progress report; the difference between the two is the next
    // delta.
    std::int64_t reported = 0;
    // Stays -1 until a final response head gives a length, and is passed to the delegate as it
    // stands.
    std::int64_t expected = -1;
    std::chrono::steady_clock::time_point lastReport{};
    DefaultSessionBackend* backend = nullptr;  // the owner, which outlives its transfers
  };

  void post(Command command, const std::shared_ptr<URLSessionTask>& task) {
    bool runNow = false;
    {
      // The test of stopping_ and the push share one lock, and run() swaps the queue and reads
      // stopping_ under the same lock. A command is therefore either in the last batch that run()
      // handles or ended right here; none falls between.
      std::lock_guard lock(mutex_);
      if (stopping_)
        runNow = true;
      else
        commands_.push_back({command, task});
    }
    if (runNow) {
      if (task) endWithoutTransfer(task, makeCancelledError(task->originalRequest().URL.get()));
      return;
    }
    // curl_multi_wakeup is the one multi call that may come from another thread. If the thread is
    // not polling at the moment, its next poll returns at once, so the command is not left
    // waiting.
    curl_multi_wakeup(multi_);
  }

  void run() {
    if (!multi_) {
      cancelEverything();
      return;
    }
    for (;;) {
      std::deque<Posted> commands;
      bool stopping;
      {
        // The whole queue is taken in one swap and handled unlocked, since deliver() locks mutex_
        // itself and the mutex is not recursive.
        std::lock_guard lock(mutex_);
        commands.swap(commands_);
        stopping = stopping_;
      }
      // Commands come before curl_multi_perform, so a request started here gets its first work in
      // the same round.
      for (auto& posted : commands)
        handle(posted);
      if (stopping) {
        cancelEverything();
        return;
      }
      int running = 0;
      curl_multi_perform(multi_, &running);
      int left = 0;
      while (CURLMsg* message = curl_multi_info_read(multi_, &left)) {
        // The message is no longer valid once its handle leaves the multi handle, so the handle
        // and the result are passed by value before finish() removes it.
        if (message->msg == CURLMSG_DONE) finish(message->easy_handle, message->data.result);
      }
      // Sleeps until a socket is ready, a libcurl timer is due, a wake-up arrives or a second has
      // passed.
      curl_multi_poll(multi_, nullptr, 0, 1000, nullptr);
    }
  }

  void handle(const Posted& posted) {
    switch (posted.command) {
      case Command::start:
        start(posted.task);
        break;
      case Command::cancel:
        cancel(posted.task);
        break;
      case Command::invalidate:
        cancelEverything();
        break;
    }
  }

  void cancelEverything() {
    while (!transfers_.empty()) {
      // A copy of the pointer, because cancel() destroys the Transfer it came from. Each cancel()
      // takes one entry out of transfers_, which ends the loop.
      auto task = transfers_.begin()->second->task;
      cancel(task);
    }
    // What is left are tasks without a transfer, such as those never resumed. They are copied
    // first because ending one locks mutex_ and erases it from tasks_, which would break the
    // iteration.
    std::vector<std::shared_ptr<URLSessionTask>> waiting;
    {
      std::lock_guard lock(mutex_);
      for (auto& [identifier, task] : tasks_)
        waiting.push_back(task);
    }
    for (auto& task : waiting)
      endWithoutTransfer(task, makeCancelledError(task->originalRequest().URL.get()));
  }

  void cancel(const std::shared_ptr<URLSessionTask>& task) {
    for (auto it = transfers_.begin(); it != transfers_.end(); ++it) {
      if (it->second->task != task) continue;
      // Moved out before the erase, so that the exchange, and with it the easy handle, lives until
      // the handle has left the multi handle.
      std::unique_ptr<Transfer> transfer = std::move(it->second);
      transfers_.erase(it);
      curl_multi_remove_handle(multi_, transfer->exchange->easy());
      discardFile(*transfer);
      endWithoutTransfer(task, makeCancelledError(task->originalRequest().URL.get()));
      return;
    }
    // No transfer runs for the task: it has not started, or it has ended, in which case deliver()
    // gets no outcome and reports nothing.
    endWithoutTransfer(task, makeCancelledError(task->originalRequest().URL.get()));
  }

  void start(const std::shared_ptr<URLSessionTask>& task) {
    // A cancel or an invalidation handled earlier may have ended the task while its start was
    // still queued.
    if (TaskAccess::hasEnded(*task)) return;
    if (TaskAccess::isCanceling(*task)) {
      // The cancel has been requested but its command is still to come. No error is needed,
      // because complete() gives precedence to a cancel that came first.
      endWithoutTransfer(task, nullptr);
      return;
    }
    bool invalidated;
    {
      std::lock_guard lock(mutex_);
      invalidated = invalidated_;
    }
    if (invalidated) {
      endWithoutTransfer(task, makeCancelledError(task->originalRequest().URL.get()));
      return;
    }
    const URLRequest& request = task->originalRequest();
    if (auto refused = http::checkRequestURL(request.URL.get())) {
      endWithoutTransfer(task, refused);
      return;
    }
    const std::string& url = request.URL->absoluteString();
    const auto& configuration = *context_.configuration;
    const bool isDownload = task->kind() == URLSessionTask::Kind::download;

    http::Request description;
    description.url = url;
    description.method = request.HTTPMethod;
    description.limits.connectTime = configuration.timeoutIntervalForConnect();
    // A configured 0 seconds becomes 1, so the stall limit is never below a second.
    description.limits.stallTime =
        std::max(configuration.timeoutIntervalForRequest(), std::chrono::seconds(1));
    // A long download must not be cut off while bytes still flow, so just the connect and stall
    // limits apply to it.
    description.limits.totalTime =
        isDownload ? std::chrono::milliseconds(0) : configuration.timeoutIntervalForResource();
    description.encoding = isDownload ? http::Encoding::identity : http::Encoding::compressed;
    // The cap is for bodies collected in memory; a download goes to disk and has none.
    if (!isDownload) description.maxBodyBytes = configuration.maximumResponseBytes();
    // The session's headers, then the request's own, which win over a session header of the
    // same name.
    description.headers = request.headers;
    // With "accept: a" on the request and "Accept: b" on the session, only "accept: a" is sent.
    for (const auto& [name, value] : configuration.HTTPAdditionalHeaders()) {
      bool overridden = false;
      for (const auto& own : request.headers)
        overridden = overridden || foundation::equalsIgnoreCaseASCII(own.first, name);
      if (!overridden) description.headers.emplace_back(name, value);
    }

    auto transfer = std::make_unique<Transfer>();
    transfer->task = task;
    transfer->url = url;
    transfer->backend = this;
    foundation::ErrorRef error;
    transfer->exchange = http::Exchange::make(std::move(description), &error);
    if (!transfer->exchange) {
      endWithoutTransfer(task, error);
      return;
    }
    CURL* easy = transfer->exchange->easy();
    transfer->exchange->setHeadHandler(
        [raw = transfer.get()](const http::ResponseHead& head, std::string_view effective) {
          // Heads that are not final leave the response and the expected size untouched. The final
          // one sets expected, which reportProgress() needs to recognise the last byte.
          if (!head.isFinal()) return;
          auto finalURL = foundation::URL::URLWithString(effective);
          auto response = makeResponse(head, finalURL ? finalURL : raw->task->originalRequest().URL);
          TaskAccess::setResponse(*raw->task, response);
          raw->expected = response->expectedContentLength();
        });

    if (isDownload) {
      // Inside the container, so that nothing of ours lands outside it.
      const std::string folder = foundation::Container::libraryPath() + "/Caches/Downloads";
      // mkstemp replaces the six X's in place, so pattern then holds the real path, for example
      // one ending in download-a1B2c3.
      std::string pattern = folder + "/download-XXXXXX";
      foundation::FileDescriptor fd(foundation::makeDirectories(folder) ? mkstemp(pattern.data()) : -1);
      std::FILE* file = fd ? fdopen(fd.get(), "wb") : nullptr;
      // Exactly one owner closes the descriptor: the stream once fdopen has worked, otherwise fd
      // at the end of the scope.
      if (file) fd.release();  // the stream owns it now
      if (!file) {
        if (fd) ::unlink(pattern.c_str());
        endWithoutTransfer(task, makeURLError(foundation::Error::cannotWriteToFile,
                                              "cannot make a temporary file for " + url, url));
        return;
      }
      transfer->file.reset(file);
      transfer->filePath = pattern;
      transfer->exchange->setBodySink([raw = transfer.get()](std::string_view bytes) {
        // fwrite may only fill the stream's buffer, so success here does not prove the bytes are
        // on disk; finish() flushes to find that out.
        if (std::fwrite(bytes.data(), 1, bytes.size(), raw->file.get()) != bytes.size()) {
          raw->writeFailed = true;
          return false;
        }
        raw->written += static_cast<std::int64_t>(bytes.size());
        raw->backend->reportProgress(*raw, false);
        return true;
      });
    }

    // On failure the transfer is not in the map yet, so finish() will not see it and the file has
    // to be removed here.
    if (curl_multi_add_handle(multi_, easy) != CURLM_OK) {
      discardFile(*transfer);
      endWithoutTransfer(task, makeURLError(foundation::Error::unknown, "cannot start the request", url));
      return;
    }
    transfers_[easy] = std::move(transfer);
  }

  // At most about ten reports a second per task, plus the one that reaches the expected size.
  void reportProgress(Transfer& transfer, bool force) {
    auto now = std::chrono::steady_clock::now();
    // With an unknown size of -1 this stays false, and only the time limit and the forced report
    // apply.
    bool reachedEnd = transfer.expected >= 0 && transfer.written == transfer.expected;
    // Keeps the forced call in finish() from repeating a report that already covered the last
    // byte.
    if (transfer.written == transfer.reported) return;
    if (!force && !reachedEnd && now - transfer.lastReport < std::chrono::milliseconds(100)) return;
    // With reports at 0 ms and 120 ms and a chunk at 40 ms in between, the middle one is held back
    // and its bytes are counted in the second delta.
    std::int64_t delta = transfer.written - transfer.reported;
    transfer.reported = transfer.written;
    transfer.lastReport = now;
    auto task = std::static_pointer_cast<URLSessionDownloadTask>(transfer.task);
    // The numbers are captured by value, as the Transfer may be gone by the time the queue runs
    // this.
    context_.delegateQueue->async([session = context_.session, delegate = context_.delegate, task, delta,
                                   total = transfer.written, expected = transfer.expected] {
      auto call = lockDelegate<URLSessionDownloadDelegate>(delegate, session);
      if (!call) return;
      call.delegate->URLSessionDownloadTaskDidWriteData(call.session, task, delta, total, expected);
    });
  }

  void discardFile(Transfer& transfer) {
    transfer.file.reset();
    // The path is empty for data tasks and after a first call, so calling this again, or for any
    // kind of transfer, does no harm.
    if (!transfer.filePath.empty()) ::unlink(transfer.filePath.c_str());
    transfer.filePath.clear();
  }

  void finish(CURL* easy, CURLcode result) {
    auto it = transfers_.find(easy);
    if (it == transfers_.end()) return;
    std::unique_ptr<Transfer> transfer = std::move(it->second);
    transfers_.erase(it);
    curl_multi_remove_handle(multi_, easy);
    auto& task = transfer->task;
    // Null when the request failed before a final head. The status check for downloads below
    // dereferences it and relies on result() having returned an error in that case.
    auto response = task->response();

    foundation::ErrorRef error;
    if (transfer->writeFailed)
      error = makeURLError(foundation::Error::cannotWriteToFile,
                           "cannot write the download of " + transfer->url + " to its temporary file",
                           transfer->url);
    else
      error = transfer->exchange->result(result, response != nullptr);

    if (task->kind() == URLSessionTask::Kind::data) {
      std::shared_ptr<const std::string> data;
      if (!error) data = std::make_shared<const std::string>(transfer->exchange->takeBody());
      // This branch does not look at the status, so the body of a 404 is handed over with its
      // response; for a download the same status becomes an error.
      deliver(task, std::move(data), response, error);
      return;
    }

    // A download: only a whole 2xx body is delivered; anything else stores nothing.
    if (!error && !http::isSuccess(response->statusCode()))
      error = makeURLError(foundation::Error::badServerResponse,
                           "HTTP " + std::to_string(response->statusCode()) + " for " + transfer->url,
                           transfer->url);
    // Forces out what fwrite left in the buffer, so that a full disk shows up while the download
    // can still be failed.
    if (!error && transfer->file && std::fflush(transfer->file.get()) != 0)
      error = makeURLError(foundation::Error::cannotWriteToFile,
                           "cannot write the download of " + transfer->url + " to its temporary file",
                           transfer->url);
    if (error) {
      discardFile(*transfer);
      deliver(task, nullptr, response, error);
      return;
    }
    // Sends the bytes that the 100 ms limit held back, and is queued ahead of the completion.
    reportProgress(*transfer, true);
    // The file is closed before the delegate may move it. From here deliverDownload() is
    // responsible for removing the path.
    transfer->file.reset();
    deliverDownload(task, transfer->filePath);
  }

  void deliverDownload(const std::shared_ptr<URLSessionTask>& task, const std::string& path) {
    auto outcome = TaskAccess::complete(*task, nullptr);
    if (!outcome) {
      ::unlink(path.c_str());
      return;
    }
    {
      std::lock_guard lock(mutex_);
      tasks_.erase(task->taskIdentifier());
    }
    // Can be an error although none was passed in, when a cancel came first; the delegate is then
    // told of the end but offered no file.
    auto error = *outcome;
    context_.delegateQueue->async(
        [session = context_.session, delegate = context_.delegate, task, path, error] {
          auto call = lockDelegate<URLSessionDownloadDelegate>(delegate, session);
          auto downloadTask = std::static_pointer_cast<URLSessionDownloadTask>(task);
          if (call && !error) {
            // The file exists only for the duration of this callback: a delegate that wants to
            // keep it has to move or copy it before returning.
            if (auto location = foundation::URL::fileURLWithPath(path))
              call.delegate->URLSessionDownloadTaskDidFinishDownloadingToURL(call.session, downloadTask,
                                                                             *location);
          }
          ::unlink(path.c_str());  // gone already when the delegate moved it
          if (call) call.delegate->URLSessionTaskDidCompleteWithError(call.session, task, error);
        });
  }

  // Ends a task with `error` (or success when nullptr, unless a cancel came first) and reports
  // it once. Safe on any thread.
  void endWithoutTransfer(const std::shared_ptr<URLSessionTask>& task, foundation::ErrorRef error) {
    // Passes on a response that had already arrived, so a request cancelled halfway still reports
    // its head.
    deliver(task, nullptr, task->response(), std::move(error));
  }

  void deliver(const std::shared_ptr<URLSessionTask>& task, std::shared_ptr<const std::string> data,
               const std::shared_ptr<const HTTPURLResponse>& response, foundation::ErrorRef error) {
    auto outcome = TaskAccess::complete(*task, std::move(error));
    // Empty when the task has already ended. This is what lets two ends race, say one from post()
    // on a caller's thread and one on the session thread, with a single report.
    if (!outcome) return;
    error = *outcome;
    // A body that arrived whole is dropped if a cancel won, so data and an error are not delivered
    // together.
    if (error) data = nullptr;
    URLSession::DataTaskCompletionHandler handler;
    {
      std::lock_guard lock(mutex_);
      tasks_.erase(task->taskIdentifier());
      if (auto it = handlers_.find(task->taskIdentifier()); it != handlers_.end()) {
        handler = std::move(it->second);
        handlers_.erase(it);
      }
    }
    context_.delegateQueue->async([handler = std::move(handler), session = context_.session,
                                   delegate = context_.delegate, task, data, response, error] {
      // The completion handler runs first, then the delegate is told; a task with both gets both
      // calls.
      if (handler) handler(data, response, error);
      if (auto call = lockDelegate<URLSessionTaskDelegate>(delegate, session))
        call.delegate->URLSessionTaskDidCompleteWithError(call.session, task, error);
    });
  }

  SessionContext context_;
  // Declared before multi_, which is initialised from it, and before transfers_, so it is
  // destroyed after them.
  http::MultiHandle multiHandle_;
  CURLM* multi_ = nullptr;  // multiHandle_'s, for the many curl calls
  std::thread thread_;
  std::atomic<std::uint64_t> nextIdentifier_{1};

  // Guards commands_, the three flags, tasks_ and handlers_. It is not held while handlers or
  // delegates run.
  std::mutex mutex_;
  std::deque<Posted> commands_;
  // None of these flags is ever reset. This one refuses new starts, stopping_ makes post() end
  // tasks itself, and stopped_ turns a repeated shutdown() into a no-op.
  bool invalidated_ = false;
  bool stopping_ = false;
  bool stopped_ = false;
  // Made and not yet ended. The session keeps its tasks, as a caller may drop a task it made
  // and still expect it to run or to be listed.
  std::map<std::uint64_t, std::shared_ptr<URLSessionTask>> tasks_;
  std::map<std::uint64_t, URLSession::DataTaskCompletionHandler> handlers_;

  // The session thread's own.
  std::map<CURL*, std::unique_ptr<Transfer>> transfers_;
};

std::shared_ptr<SessionBackend> makeDefaultSessionBackend(const SessionContext& context) {
  // It has to be owned by a shared_ptr before tasks are made, or weak_from_this() would give them
  // an empty reference.
  auto backend = std::make_shared<DefaultSessionBackend>(context);
  backend->startThread();
  return backend;
}

}  // namespace net::detail
