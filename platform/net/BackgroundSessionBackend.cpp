// The background session backend: a client of the transfer service. Download tasks are handed to
// the service, which keeps them going after this process is gone; its reports arrive on the
// connection's thread and are replayed on the session's delegate queue in the order they came.
// Tasks that an earlier process of the same session identifier started are announced in the
// service's welcome and become tasks of this session like its own.

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <type_traits>
#include <variant>
#include <vector>

#include "foundation/Container.h"
#include "foundation/CrashPoint.h"
#include "foundation/Log.h"
#include "http/URLError.h"
#include "http/URLRules.h"
#include "ipc/Protocol.h"
#include "net/detail/BackgroundConnection.h"
#include "net/detail/SessionBackend.h"

namespace net::detail {

namespace {

using foundation::Error;
using foundation::ErrorRef;
using ipc::Message;

// A key that no other process of this container will make: the process id and 64 random bits.
std::string makeKeyPrefix() {
  std::random_device device;
  // Each draw of the device yields 32 bits, so two draws fill the upper and the lower half.
  std::uint64_t random = (std::uint64_t{device()} << 32) ^ device();
  char text[64];
  // Gives text such as "4711-00000000000000ab-", to which makeDownloadTask appends the task's
  // number.
  std::snprintf(text, sizeof text, "%d-%016llx-", static_cast<int>(::getpid()),
                static_cast<unsigned long long>(random));
  return text;
}

// Compares text only and wants at least one character after the separator. With the folder "/t",
// the path "/t/a" passes, while "/t/" is too short, "/tmp/a" has no slash at index 2 and "/t/../a"
// is refused for its parent step.
bool isInside(const std::string& path, const std::string& directory) {
  return path.size() > directory.size() + 1 && path.compare(0, directory.size(), directory) == 0 &&
         path[directory.size()] == '/' && path.find("/../") == std::string::npos;
}

class BackgroundSessionBackend final : public SessionBackend, public BackgroundConnection::Listener {
 public:
  explicit BackgroundSessionBackend(const SessionContext& context)
      : context_(context), keyPrefix_(makeKeyPrefix()) {}

  void start(const std::shared_ptr<BackgroundSessionBackend>& self) {
    // Events captured connection_ for their acknowledgements, so it is set before any can come.
    connection_ = BackgroundConnection::create(context_.configuration->identifier(),
                                               std::weak_ptr<BackgroundConnection::Listener>(self));
    connection_->start();
  }

  // --- SessionBackend ----------------------------------------------------------------------

  std::shared_ptr<URLSessionDataTask> makeDataTask(URLRequest request,
                                                   URLSession::DataTaskCompletionHandler handler) override {
    auto task = TaskAccess::makeDataTask(nextIdentifier_++, std::move(request), weak_from_this());
    std::lock_guard<std::mutex> lock(mutex_);
    // Data tasks are refused when resumed, but the handler is kept so that endDataTask can hand it
    // the error.
    dataHandlers_[task.get()] = std::move(handler);
    return task;
  }

  std::shared_ptr<URLSessionDownloadTask> makeDownloadTask(URLRequest request) override {
    auto task = TaskAccess::makeDownloadTask(nextIdentifier_++, std::move(request), weak_from_this());
    std::lock_guard<std::mutex> lock(mutex_);
    // Task numbers start again at 1 in each process, so the prefix is what keeps task 1 of this
    // process apart from task 1 of an earlier one in the service's books.
    std::string key = keyPrefix_ + std::to_string(task->taskIdentifier());
    entries_[key] = Entry{task, false};
    keys_[task.get()] = key;
    order_.push_back(key);
    return task;
  }

  void resumeTask(const std::shared_ptr<URLSessionTask>& task) override {
    if (task->kind() == URLSessionTask::Kind::data) {
      endDataTask(task, Error::make(Error::kURLDomain, Error::unsupportedURL,
                                    "background sessions run download tasks only"));
      return;
    }
    const auto& url = task->originalRequest().URL;
    if (!url || !http::isLoadableURL(*url, http::HostRule::required)) {
      std::string text = url ? http::loggableURLString(url->absoluteString()) : std::string("(none)");
      foundation::NSLog("refusing download of %@: unsupported scheme", text);
      endTask(task, Error::make(Error::kURLDomain, Error::unsupportedURL,
                                "unsupported URL: only http and https are downloaded"));
      return;
    }
    if (url->absoluteString().size() > ipc::kMaxURLBytes) {
      foundation::NSLog("refusing download of %@: the URL is longer than %zu bytes",
                        http::loggableURLString(url->absoluteString()), ipc::kMaxURLBytes);
      endTask(task, Error::make(Error::kURLDomain, Error::badURL,
                                "the URL is longer than " + std::to_string(ipc::kMaxURLBytes) + " bytes"));
      return;
    }
    ipc::Resume message;
    bool cancelled = false;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      auto it = keys_.find(task.get());
      if (it == keys_.end()) return;
      if (invalidated_) {
        cancelled = true;
      } else {
        entries_[it->second].resumed = true;
        message.task = it->second;
        message.url = url->absoluteString();
      }
    }
    if (cancelled) {
      endTask(task, makeCancelledError(url.get()));
      return;
    }
    connection_->send(message);
  }

  // The service confirms with a pause of kPausedByUser, which every client of the session hears.
  void suspendTask(const std::shared_ptr<URLSessionTask>& task) override {
    std::string key;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      auto it = keys_.find(task.get());
      if (it == keys_.end() || invalidated_) return;
      key = it->second;
      entries_[key].pausedByUser = true;
    }
    TaskAccess::markSuspended(*task);
    connection_->send(ipc::Paused{key, ipc::kPausedByUser, "paused"});
  }

  void cancelTask(const std::shared_ptr<URLSessionTask>& task) override {
    if (task->kind() == URLSessionTask::Kind::data) {
      endDataTask(task, makeCancelledError(task->originalRequest().URL.get()));
      return;
    }
    std::string key;
    bool resumed = false;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      auto it = keys_.find(task.get());
      if (it != keys_.end()) {
        key = it->second;
        resumed = entries_[key].resumed;
      }
    }
    if (resumed) connection_->send(ipc::Cancel{key});
    endTask(task, makeCancelledError(task->originalRequest().URL.get()));
  }

  void getTasks(URLSession::TasksCompletionHandler handler) override {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (!greeted_) {
        // The service's welcome names the tasks of earlier processes, and the replay after it
        // says which of them paused or ended: answer once both came.
        pendingListings_.push_back(std::move(handler));
        return;
      }
    }
    postListing(std::move(handler));
  }

  void invalidateAndCancel() override {
    // The session calls this from its destructor too. A background session's transfers belong to
    // the service and outlive this object (a later session of the identifier takes them over),
    // so only an explicit call, made while the session is alive, cancels them.
    if (context_.session.expired()) return;
    // The tasks are copied out first because cancel() may lead back into cancelTask, which locks
    // mutex_ again; the mutex is not recursive.
    std::vector<std::shared_ptr<URLSessionTask>> tasks;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      // Set under the same lock as the copy, so a competing resume either came first and its task
      // is in the copy, or sees the flag and ends as cancelled.
      invalidated_ = true;
      for (const auto& key : order_)
        tasks.push_back(entries_[key].task);
    }
    for (const auto& task : tasks)
      if (!TaskAccess::hasEnded(*task)) task->cancel();
  }

  void sessionDidEnd() override {
    // Deliveries hold the session while they run, so every acknowledgement they owe is queued by
    // now; closing writes them out before a next session of the identifier can say hello.
    connection_->close();
  }

  // --- BackgroundConnection::Listener ------------------------------------------------------

  void connectionDidOpen() override {
    // The service may be a new one that never heard of tasks resumed a moment ago; a repeated
    // resume of a known task changes nothing.
    std::vector<ipc::Resume> resumes;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      for (const auto& key : order_) {
        const Entry& entry = entries_[key];
        if (!entry.resumed || TaskAccess::hasEnded(*entry.task)) continue;
        // The user's pause stays until the user resumes; the service's journal keeps it.
        if (entry.pausedByUser && entry.task->state() == URLSessionTask::State::suspended) continue;
        resumes.push_back({key, entry.task->originalRequest().URL->absoluteString()});
      }
    }
    for (const auto& message : resumes)
      connection_->send(message);
  }

  void connectionDidReceive(const Message& message) override {
    std::visit(
        [&](const auto& typed) {
          using T = std::decay_t<decltype(typed)>;
          if constexpr (std::is_same_v<T, ipc::WelcomePart>) {
            welcomeTasks(typed.tasks);
          } else if constexpr (std::is_same_v<T, ipc::Welcome>) {
            welcomeTasks(typed.tasks);
            welcomeEnded();
          } else if constexpr (std::is_same_v<T, ipc::EventsDone>) {
            eventsDone();
          } else if constexpr (isTaskEvent<T>) {
            taskEvent(typed);
          } else {
            foundation::NSLog("transfer service sent an unexpected %s message",
                              std::string(ipc::messageTypeName(message)));
          }
        },
        message);
  }

 private:
  struct Entry {
    std::shared_ptr<URLSessionDownloadTask> task;
    bool resumed = false;
    // The last pause was the user's: a reconnect does not resume it.
    bool pausedByUser = false;
    std::int64_t told = 0;  // the largest byte count a progress report gave the delegate
  };

  // Every delegate call and completion handler of this class runs in a block handed over here, so
  // blocks must not rely on state checked before posting.
  void post(foundation::Block block) { context_.delegateQueue->async(std::move(block)); }

  // Tasks of the welcome (a WelcomePart's or the Welcome's own).
  void welcomeTasks(const std::vector<ipc::TaskInfo>& tasks) {
    std::lock_guard<std::mutex> lock(mutex_);
    for (const auto& info : tasks) {
      if (entries_.count(info.task)) continue;
      auto url = foundation::URL::URLWithString(info.url);
      if (!url) continue;
      URLRequest request;
      request.URL = url;
      auto task = TaskAccess::makeDownloadTask(nextIdentifier_++, std::move(request), weak_from_this());
      TaskAccess::markRunning(*task);
      TaskAccess::setByteCounts(*task, info.written, info.expected);
      switch (info.state) {
        case ipc::TaskState::downloaded:
          TaskAccess::setPendingEnd(*task, URLSessionTask::PendingEnd::finished);
          break;
        case ipc::TaskState::failed:
          TaskAccess::setPendingEnd(*task, URLSessionTask::PendingEnd::failed);
          if (const auto& failure = info.failure)
            TaskAccess::setTakenFailure(
                *task,
                {Error::make(failure->errorDomain, static_cast<long>(failure->errorCode), failure->message),
                 std::chrono::system_clock::time_point(std::chrono::seconds(failure->failedAt))});
          break;
        case ipc::TaskState::waiting:
        case ipc::TaskState::running:
        case ipc::TaskState::unknown:
          break;
      }
      entries_[info.task] = Entry{task, true};
      keys_[task.get()] = info.task;
      order_.push_back(info.task);
    }
  }

  // The Welcome ended the list; the replay of what the tasks did follows it.
  void welcomeEnded() {
    std::lock_guard<std::mutex> lock(mutex_);
    replayHadEnds_ = false;
  }

  void eventsDone() {
    bool hadEnds = false;
    std::vector<URLSession::TasksCompletionHandler> listings;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      hadEnds = replayHadEnds_;
      replayHadEnds_ = false;
      // The replay's reports are queued before these listings, so they see its pauses and ends.
      greeted_ = true;
      listings.swap(pendingListings_);
    }
    for (auto& handler : listings)
      postListing(std::move(handler));
    if (!hadEnds) return;
    post([context = context_] {
      auto [delegate, session] = lockDelegate<URLSessionDelegate>(context);
      if (delegate && session) delegate->URLSessionDidFinishEventsForBackgroundURLSession(session);
    });
  }

  template <class T>
  static constexpr bool isTaskEvent = std::is_same_v<T, ipc::Progress> || std::is_same_v<T, ipc::ResumedAt> ||
                                      std::is_same_v<T, ipc::Finished> || std::is_same_v<T, ipc::Failed> ||
                                      std::is_same_v<T, ipc::Completed> || std::is_same_v<T, ipc::Paused> ||
                                      std::is_same_v<T, ipc::TaskActivity>;

  // The task an event names, or null when this session has none of that key. An end (not a
  // progress or a resumption) makes the next eventsDone call the delegate.
  std::shared_ptr<URLSessionDownloadTask> taskForEvent(const std::string& key, bool isEnd) {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = entries_.find(key);
    if (it == entries_.end()) return nullptr;
    if (isEnd) replayHadEnds_ = true;
    return it->second.task;
  }

  // Reports a running task's progress to the download delegate, unless the task ended meanwhile.
  // A paused task that moves again is running again; a pause suspends it, with or without a
  // delegate to hear of it. `state` is what the task does from then on, when the event says.
  template <class Report>
  void postProgress(const std::string& key, Report report, bool moves = true,
                    std::optional<DownloadTaskState> state = std::nullopt) {
    auto task = taskForEvent(key, false);
    if (!task) return;
    post([context = context_, task, moves, state, report = std::move(report)] {
      if (TaskAccess::hasEnded(*task)) return;
      if (moves)
        TaskAccess::markRunning(*task);
      else
        TaskAccess::markSuspended(*task);
      if (state) TaskAccess::setTransferState(*task, state);
      auto [delegate, session] = lockDelegate<URLSessionDownloadDelegate>(context);
      if (delegate && session) report(*delegate, session, task);
    });
  }

  // A restarted service continues from what its journal knew to be on disk, which may be less
  // than a report already said: the delegate never hears a smaller count than it was told, and
  // the first report past it counts only the bytes beyond.
  void taskEvent(const ipc::Progress& m) {
    ipc::Progress report = m;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      auto it = entries_.find(m.task);
      if (it == entries_.end()) return;
      std::int64_t& told = it->second.told;
      if (m.written < told) return;
      report.bytesWritten = std::min(m.bytesWritten, m.written - told);
      told = m.written;
      // The counts are the service's, whether or not a delegate hears of them.
      TaskAccess::setByteCounts(*it->second.task, m.written, m.expected);
    }
    postProgress(
        m.task,
        [report](URLSessionDownloadDelegate& delegate, const auto& session, const auto& task) {
          delegate.URLSessionDownloadTaskDidWriteData(session, task, report.bytesWritten, report.written,
                                                      report.expected);
        },
        true, DownloadTaskState{});  // bytes come only while it runs
  }

  void taskEvent(const ipc::ResumedAt& m) {
    if (auto task = taskForEvent(m.task, false)) TaskAccess::setByteCounts(*task, m.offset, m.expected);
    postProgress(m.task, [m](URLSessionDownloadDelegate& delegate, const auto& session, const auto& task) {
      delegate.URLSessionDownloadTaskDidResumeAtOffset(session, task, m.offset, m.expected);
    });
  }

  void taskEvent(const ipc::Paused& m) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (auto it = entries_.find(m.task); it != entries_.end())
        it->second.pausedByUser = m.errorCode == ipc::kPausedByUser;
    }
    // The user's pause has no reason: the task waits for resume() alone.
    ErrorRef reason = m.errorCode == ipc::kPausedByUser
                          ? nullptr
                          : Error::make(Error::kPOSIXDomain, static_cast<long>(m.errorCode), m.reason);
    auto pause = [reason](URLSessionDownloadDelegate& delegate, const auto& session, const auto& task) {
      delegate.URLSessionDownloadTaskDidPauseWithReason(session, task, reason);
    };
    postProgress(m.task, pause, false);
  }

  // Queued and retrying tasks are under way as much as running ones: none of them is suspended.
  void taskEvent(const ipc::TaskActivity& m) {
    DownloadTaskState state;
    switch (m.activity) {
      case ipc::Activity::queued:
        state.activity = DownloadTaskState::Activity::queued;
        break;
      case ipc::Activity::running:
        state.activity = DownloadTaskState::Activity::running;
        break;
      case ipc::Activity::retrying:
        state.activity = DownloadTaskState::Activity::retrying;
        state.retryIn = std::chrono::milliseconds(m.retryInMs);
        state.nextAttempt = std::chrono::steady_clock::now() + state.retryIn;
        state.lastError = Error::make(m.errorDomain, static_cast<long>(m.errorCode), m.errorMessage);
        break;
      case ipc::Activity::unknown:
        return;  // a newer service's word for it
    }
    postProgress(
        m.task,
        [state](URLSessionDownloadDelegate& delegate, const auto& session, const auto& task) {
          delegate.URLSessionDownloadTaskDidChangeState(session, task, state);
        },
        true, state);
  }

  void taskEvent(const ipc::Finished& m) {
    auto task = taskForEvent(m.task, true);
    if (!task) return;
    post([context = context_, task, connection = connection_, m] {
      deliverFinish(context, task, connection, m);
    });
  }

  void taskEvent(const ipc::Failed& m) {
    endEvent(m.task, Error::make(m.errorDomain, static_cast<long>(m.errorCode), m.errorMessage));
  }
  void taskEvent(const ipc::Completed& m) { endEvent(m.task, nullptr); }

  // A failure, or an end whose file an earlier delivery took: the task completes with `error`.
  void endEvent(const std::string& key, ErrorRef error) {
    auto task = taskForEvent(key, true);
    if (!task) return;
    post([context = context_, task, connection = connection_, key, error] {
      auto [delegate, session] = lockDelegate<URLSessionDownloadDelegate>(context);
      if (!delegate || !session) return;  // left for the next process of this session
      if (auto reported = TaskAccess::complete(*task, error))
        delegate->URLSessionTaskDidCompleteWithError(session, task, *reported);
      acknowledge(connection, key);
    });
  }

  static void acknowledge(const std::shared_ptr<BackgroundConnection>& connection, const std::string& key) {
    connection->send(ipc::Ack{key});
  }

  // The finish, on the delegate queue: the delegate takes the file, whatever it left is removed,
  // the task ends well, and only then is the service told, so a crash anywhere before the
  // acknowledgement means the finish is delivered again to the next process.
  static void deliverFinish(const SessionContext& context,
                            const std::shared_ptr<URLSessionDownloadTask>& task,
                            const std::shared_ptr<BackgroundConnection>& connection, const ipc::Finished& m) {
    auto [delegate, session] = lockDelegate<URLSessionDownloadDelegate>(context);
    if (!delegate || !session) return;  // the file waits in the service for the next process
    std::string folder = foundation::Container::transferPath();
    if (!isInside(m.path, folder)) {
      foundation::NSLog("transfer service named a file outside its folder: %@", m.path);
      return;
    }
    if (TaskAccess::hasEnded(*task)) {
      // Cancelled here while the service finished it: the body is not wanted.
      ::unlink(m.path.c_str());
      acknowledge(connection, m.task);
      return;
    }
    foundation::crashPoint("after_journal_before_rename");
    auto location = foundation::URL::fileURLWithPath(m.path);
    if (location) delegate->URLSessionDownloadTaskDidFinishDownloadingToURL(session, task, *location);
    if (ErrorRef reason = TaskAccess::takeFinishDeferral(*task);
        reason && ::access(m.path.c_str(), F_OK) == 0) {
      // The delegate could not store the file: it stays in the service, which delivers it again
      // (and tells the session's clients of the pause); a resume of the task asks for it at once.
      TaskAccess::markSuspended(*task);
      connection->send(ipc::Paused{m.task, reason->code(), reason->localizedDescription()});
      return;
    }
    if (::unlink(m.path.c_str()) != 0 && errno != ENOENT)
      foundation::NSLog("cannot remove the temporary download %@: %s", m.path, std::strerror(errno));
    foundation::crashPoint("after_move_before_ack");
    if (auto reported = TaskAccess::complete(*task, nullptr))
      delegate->URLSessionTaskDidCompleteWithError(session, task, *reported);
    acknowledge(connection, m.task);
  }

  void endTask(const std::shared_ptr<URLSessionTask>& task, ErrorRef error) {
    auto reported = TaskAccess::complete(*task, std::move(error));
    if (!reported) return;
    post([context = context_, task, error = *reported] {
      auto [delegate, session] = lockDelegate<URLSessionTaskDelegate>(context);
      if (delegate && session) delegate->URLSessionTaskDidCompleteWithError(session, task, error);
    });
  }

  void endDataTask(const std::shared_ptr<URLSessionTask>& task, ErrorRef error) {
    auto reported = TaskAccess::complete(*task, std::move(error));
    if (!reported) return;
    URLSession::DataTaskCompletionHandler handler;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      auto it = dataHandlers_.find(task.get());
      if (it != dataHandlers_.end()) {
        handler = std::move(it->second);
        dataHandlers_.erase(it);
      }
    }
    post([context = context_, task, handler, error = *reported] {
      if (handler) handler(nullptr, nullptr, error);
      auto [delegate, session] = lockDelegate<URLSessionTaskDelegate>(context);
      if (delegate && session) delegate->URLSessionTaskDidCompleteWithError(session, task, error);
    });
  }

  // The block owns the backend, because it reads the tables when it runs. Building the list there
  // and not at the call leaves out tasks that ended in the meantime. Only the third list is
  // filled, as data tasks are not in the tables.
  void postListing(URLSession::TasksCompletionHandler handler) {
    auto self = std::static_pointer_cast<BackgroundSessionBackend>(shared_from_this());
    post([self, handler = std::move(handler)] {
      std::vector<std::shared_ptr<URLSessionDownloadTask>> downloads;
      {
        std::lock_guard<std::mutex> lock(self->mutex_);
        for (const auto& key : self->order_) {
          const auto& task = self->entries_[key].task;
          if (!TaskAccess::hasEnded(*task)) downloads.push_back(task);
        }
      }
      if (handler) handler({}, {}, std::move(downloads));
    });
  }

  SessionContext context_;
  const std::string keyPrefix_;
  // Atomic because tasks are numbered before mutex_ is taken.
  std::atomic<std::uint64_t> nextIdentifier_{1};
  std::shared_ptr<BackgroundConnection> connection_;

  std::mutex mutex_;
  std::map<std::string, Entry> entries_;
  std::map<const URLSessionTask*, std::string> keys_;
  std::vector<std::string> order_;
  std::map<const URLSessionTask*, URLSession::DataTaskCompletionHandler> dataHandlers_;
  std::vector<URLSession::TasksCompletionHandler> pendingListings_;
  bool greeted_ = false;  // the welcome and its replay have come
  bool replayHadEnds_ = false;
  bool invalidated_ = false;
};

}  // namespace

// The backend has to be owned by a shared_ptr before start, and also for the weak and shared
// handles to itself that it makes later.
std::shared_ptr<SessionBackend> makeBackgroundSessionBackend(const SessionContext& context) {
  auto backend = std::make_shared<BackgroundSessionBackend>(context);
  backend->start(backend);
  return backend;
}

}  // namespace net::detail
