// The background session backend: a client of the transfer service. Download tasks are handed to
// the service, which keeps them going after this process is gone; its reports arrive on the
// connection's thread and are replayed on the session's delegate queue in the order they came.
// Tasks that an earlier process of the same session identifier started are announced in the
// service's welcome and become tasks of this session like its own.

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>
#include <random>
#include <string>
#include <vector>

#include "foundation/Container.h"
#include "foundation/CrashPoint.h"
#include "foundation/Log.h"
#include "net/CurlOptions.h"
#include "net/detail/BackgroundConnection.h"
#include "net/detail/SessionBackend.h"
#include "transfer/Protocol.h"

namespace net::detail {

namespace {

using foundation::Error;
using foundation::ErrorRef;
using transfer::Message;
using transfer::MessageType;

// A key that no other process of this container will make: the process id and 64 random bits.
std::string makeKeyPrefix() {
  std::random_device device;
  std::uint64_t random = (std::uint64_t{device()} << 32) ^ device();
  char text[64];
  std::snprintf(text, sizeof text, "%d-%016llx-", static_cast<int>(::getpid()),
                static_cast<unsigned long long>(random));
  return text;
}

bool isInside(const std::string& path, const std::string& directory) {
  return path.size() > directory.size() + 1 && path.compare(0, directory.size(), directory) == 0 &&
         path[directory.size()] == '/' && path.find("/../") == std::string::npos;
}

class BackgroundSessionBackend final : public SessionBackend, public BackgroundConnection::Listener {
 public:
  explicit BackgroundSessionBackend(const SessionContext& context)
      : context_(context), keyPrefix_(makeKeyPrefix()) {}

  void start(const std::shared_ptr<BackgroundSessionBackend>& self) {
    connection_ = BackgroundConnection::create(context_.configuration->identifier(),
                                               std::weak_ptr<BackgroundConnection::Listener>(self));
  }

  // --- SessionBackend ----------------------------------------------------------------------

  std::shared_ptr<URLSessionDataTask> makeDataTask(URLRequest request,
                                                   URLSession::DataTaskCompletionHandler handler) override {
    auto task = TaskAccess::makeDataTask(nextIdentifier_++, std::move(request), weak_from_this());
    std::lock_guard<std::mutex> lock(mutex_);
    dataHandlers_[task.get()] = std::move(handler);
    return task;
  }

  std::shared_ptr<URLSessionDownloadTask> makeDownloadTask(URLRequest request) override {
    auto task = TaskAccess::makeDownloadTask(nextIdentifier_++, std::move(request), weak_from_this());
    std::lock_guard<std::mutex> lock(mutex_);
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
    if (!url || !isAllowedScheme(url->scheme()) || url->host().empty()) {
      std::string text = url ? url->absoluteString() : std::string("(none)");
      foundation::NSLog("refusing download of %@: unsupported scheme", text);
      endTask(task, Error::make(Error::kURLDomain, Error::unsupportedURL,
                                "unsupported URL: only http and https are downloaded"));
      return;
    }
    Message message;
    bool cancelled = false;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      auto it = keys_.find(task.get());
      if (it == keys_.end()) return;
      if (invalidated_) {
        cancelled = true;
      } else {
        entries_[it->second].resumed = true;
        message.type = MessageType::resume;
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
    if (resumed) {
      Message message;
      message.type = MessageType::cancel;
      message.task = key;
      connection_->send(message);
    }
    endTask(task, makeCancelledError(task->originalRequest().URL.get()));
  }

  void getTasks(URLSession::TasksCompletionHandler handler) override {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (!welcomed_) {
        // The service's welcome names the tasks of earlier processes; answer once it came.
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
    std::vector<std::shared_ptr<URLSessionTask>> tasks;
    {
      std::lock_guard<std::mutex> lock(mutex_);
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
    std::vector<Message> resumes;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      for (const auto& key : order_) {
        const Entry& entry = entries_[key];
        if (!entry.resumed || TaskAccess::hasEnded(*entry.task)) continue;
        Message message;
        message.type = MessageType::resume;
        message.task = key;
        message.url = entry.task->originalRequest().URL->absoluteString();
        resumes.push_back(std::move(message));
      }
    }
    for (const auto& message : resumes)
      connection_->send(message);
  }

  void connectionDidReceive(const Message& message) override {
    switch (message.type) {
      case MessageType::welcome:
        return welcome(message);
      case MessageType::progress:
      case MessageType::resumedAt:
      case MessageType::finished:
      case MessageType::failed:
      case MessageType::completed:
        return taskEvent(message);
      case MessageType::eventsDone:
        return eventsDone();
      default:
        foundation::NSLog("transfer service sent an unexpected %s message",
                          std::string(transfer::messageTypeName(message.type)));
    }
  }

 private:
  struct Entry {
    std::shared_ptr<URLSessionDownloadTask> task;
    bool resumed = false;
  };

  void post(foundation::Block block) { context_.delegateQueue->async(std::move(block)); }

  void welcome(const Message& message) {
    std::vector<URLSession::TasksCompletionHandler> listings;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      for (const auto& info : message.tasks) {
        if (entries_.count(info.task)) continue;
        auto url = foundation::URL::URLWithString(info.url);
        if (!url) continue;
        URLRequest request;
        request.URL = url;
        auto task = TaskAccess::makeDownloadTask(nextIdentifier_++, std::move(request), weak_from_this());
        TaskAccess::markRunning(*task);
        entries_[info.task] = Entry{task, true};
        keys_[task.get()] = info.task;
        order_.push_back(info.task);
      }
      replayHadEnds_ = false;
      welcomed_ = true;
      listings.swap(pendingListings_);
    }
    for (auto& handler : listings)
      postListing(std::move(handler));
  }

  void eventsDone() {
    bool hadEnds = false;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      hadEnds = replayHadEnds_;
      replayHadEnds_ = false;
    }
    if (!hadEnds) return;
    post([context = context_] {
      auto delegate = context.delegate.lock();
      auto session = context.session.lock();
      if (delegate && session) delegate->URLSessionDidFinishEventsForBackgroundURLSession(session);
    });
  }

  void taskEvent(const Message& message) {
    std::shared_ptr<URLSessionDownloadTask> task;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      auto it = entries_.find(message.task);
      if (it == entries_.end()) return;
      task = it->second.task;
      if (message.type != MessageType::progress && message.type != MessageType::resumedAt)
        replayHadEnds_ = true;
    }
    auto connection = connection_;
    auto context = context_;
    switch (message.type) {
      case MessageType::progress:
        post([context, task, m = message] {
          if (TaskAccess::hasEnded(*task)) return;
          auto delegate = std::dynamic_pointer_cast<URLSessionDownloadDelegate>(context.delegate.lock());
          auto session = context.session.lock();
          if (delegate && session)
            delegate->URLSessionDownloadTaskDidWriteData(session, task, m.bytesWritten, m.written,
                                                         m.expected);
        });
        return;
      case MessageType::resumedAt:
        post([context, task, m = message] {
          if (TaskAccess::hasEnded(*task)) return;
          auto delegate = std::dynamic_pointer_cast<URLSessionDownloadDelegate>(context.delegate.lock());
          auto session = context.session.lock();
          if (delegate && session)
            delegate->URLSessionDownloadTaskDidResumeAtOffset(session, task, m.offset, m.expected);
        });
        return;
      case MessageType::finished:
        post([context, task, connection, m = message] { deliverFinish(context, task, connection, m); });
        return;
      case MessageType::failed:
      case MessageType::completed:
        post([context, task, connection, m = message] {
          auto delegate = std::dynamic_pointer_cast<URLSessionDownloadDelegate>(context.delegate.lock());
          auto session = context.session.lock();
          if (!delegate || !session) return;  // left for the next process of this session
          ErrorRef error;
          if (m.type == MessageType::failed)
            error = Error::make(m.errorDomain, static_cast<long>(m.errorCode), m.errorMessage);
          if (auto reported = TaskAccess::complete(*task, error))
            delegate->URLSessionTaskDidCompleteWithError(session, task, *reported);
          acknowledge(connection, m.task);
        });
        return;
      default:
        return;
    }
  }

  static void acknowledge(const std::shared_ptr<BackgroundConnection>& connection, const std::string& key) {
    Message ack;
    ack.type = MessageType::ack;
    ack.task = key;
    connection->send(ack);
  }

  // The finish, on the delegate queue: the delegate takes the file, whatever it left is removed,
  // the task ends well, and only then is the service told, so a crash anywhere before the
  // acknowledgement means the finish is delivered again to the next process.
  static void deliverFinish(const SessionContext& context,
                            const std::shared_ptr<URLSessionDownloadTask>& task,
                            const std::shared_ptr<BackgroundConnection>& connection, const Message& m) {
    auto delegate = std::dynamic_pointer_cast<URLSessionDownloadDelegate>(context.delegate.lock());
    auto session = context.session.lock();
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
      auto delegate = std::dynamic_pointer_cast<URLSessionTaskDelegate>(context.delegate.lock());
      auto session = context.session.lock();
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
      auto delegate = std::dynamic_pointer_cast<URLSessionTaskDelegate>(context.delegate.lock());
      auto session = context.session.lock();
      if (delegate && session) delegate->URLSessionTaskDidCompleteWithError(session, task, error);
    });
  }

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
  std::atomic<std::uint64_t> nextIdentifier_{1};
  std::shared_ptr<BackgroundConnection> connection_;

  std::mutex mutex_;
  std::map<std::string, Entry> entries_;
  std::map<const URLSessionTask*, std::string> keys_;
  std::vector<std::string> order_;
  std::map<const URLSessionTask*, URLSession::DataTaskCompletionHandler> dataHandlers_;
  std::vector<URLSession::TasksCompletionHandler> pendingListings_;
  bool welcomed_ = false;
  bool replayHadEnds_ = false;
  bool invalidated_ = false;
};

}  // namespace

std::shared_ptr<SessionBackend> makeBackgroundSessionBackend(const SessionContext& context) {
  auto backend = std::make_shared<BackgroundSessionBackend>(context);
  backend->start(backend);
  return backend;
}

}  // namespace net::detail
