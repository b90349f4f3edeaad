#include "transfer/TransferService.h"

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <list>
#include <map>
#include <optional>
#include <set>
#include <type_traits>
#include <variant>
#include <vector>

#include "foundation/Container.h"
#include "foundation/CrashPoint.h"
#include "foundation/Log.h"
#include "foundation/URL.h"
#include "ipc/FrameDecoder.h"
#include "ipc/Protocol.h"
#include "transfer/DownloadEngine.h"
#include "transfer/InstanceLock.h"
#include "transfer/Journal.h"

extern char** environ;

namespace transfer {

using foundation::Error;
using foundation::ErrorRef;
using foundation::NSLog;
using Clock = std::chrono::steady_clock;
using ipc::encodeFrame;
using ipc::FrameDecoder;
using ipc::Message;
using ipc::messageTypeName;

namespace {

std::atomic<bool> gStopRequested{false};

void onStopSignal(int) {
  gStopRequested.store(true);
}

// A client that has not emptied this much of its queue gets no further progress reports until
// it catches up; finishes and failures are always queued. Progress reports supersede each other,
// so a stopped client costs bounded memory.
constexpr std::size_t kProgressBacklogBytes = 256u << 10;
constexpr std::size_t kReadChunk = 64u << 10;

std::optional<long> environmentNumber(const char* name) {
  const char* text = std::getenv(name);
  if (!text || !*text) return std::nullopt;
  char* end = nullptr;
  long value = std::strtol(text, &end, 10);
  if (*end != '\0' || value < 0) return std::nullopt;
  return value;
}

std::string executableOf(pid_t pid) {
  std::string link = "/proc/" + std::to_string(pid) + "/exe";
  char buffer[4096];
  ssize_t n = ::readlink(link.c_str(), buffer, sizeof buffer - 1);
  if (n <= 0) return {};
  return std::string(buffer, static_cast<std::size_t>(n));
}

bool isWebURL(const std::string& text) {
  auto url = foundation::URL::URLWithString(text);
  return url && (url->scheme() == "http" || url->scheme() == "https") && !url->host().empty();
}

}  // namespace

ServiceOptions ServiceOptions::fromEnvironment(std::string directory) {
  ServiceOptions options;
  options.directory = std::move(directory);
  if (auto ms = environmentNumber("TIDEWELL_TRANSFER_IDLE_MS"))
    options.idleTime = std::chrono::milliseconds(*ms);
  if (auto ms = environmentNumber("TIDEWELL_TRANSFER_RETRY_MS"))
    options.retryBase = std::chrono::milliseconds(*ms);
  if (auto s = environmentNumber("TIDEWELL_TRANSFER_WAKE_SECONDS"))
    options.wakeLimit = std::chrono::seconds(*s);
  if (auto ms = environmentNumber("TIDEWELL_TRANSFER_WAKE_DELAY_MS"))
    options.wakeDelay = std::chrono::milliseconds(*ms);
  return options;
}

std::string TransferService::socketPath(const std::string& directory) {
  return directory + "/service.sock";
}

struct Client {
  int fd = -1;
  pid_t pid = 0;
  FrameDecoder decoder;
  std::string out;
  std::string session;  // empty until its hello
  bool closing = false;
};

struct Wake {
  pid_t pid = 0;
  std::string session;
  Clock::time_point deadline;
};

struct TransferService::Impl : DownloadEngine::Listener {
  ServiceOptions options;
  std::unique_ptr<InstanceLock> lock;
  std::shared_ptr<Journal> journal;
  std::unique_ptr<DownloadEngine> engine;
  int listenFd = -1;
  int directoryFd = -1;
  std::string temporaryDirectory;

  std::map<std::int64_t, JournalTask> tasks;  // neither delivered nor cancelled
  std::map<std::int64_t, Clock::time_point> notBefore;
  // Resumptions no client has heard of yet (the service restarted before its clients came back).
  std::map<std::int64_t, ipc::ResumedAt> unheardResumes;
  std::list<Client> clients;
  std::vector<Wake> wakes;
  std::set<std::string> wokenSessions;
  // Sessions whose work ended with no client, and when to wake their application if none comes
  // back meanwhile (a client that lost its line to a restarted service reconnects within moments).
  std::map<std::string, Clock::time_point> pendingWakes;
  std::optional<Clock::time_point> idleSince;
  Clock::time_point lastFolderCheck{};

  ~Impl() override {
    engine.reset();
    for (auto& client : clients)
      ::close(client.fd);
    if (listenFd >= 0) ::close(listenFd);
    if (directoryFd >= 0) ::close(directoryFd);
  }

  // --- clients -----------------------------------------------------------------------------

  void queue(Client& client, const Message& message) {
    if (client.closing) return;
    std::string frame = encodeFrame(message);
    if (frame.empty()) {
      NSLog("transfer service: a %s message exceeds the frame limit", std::string(messageTypeName(message)));
      return;
    }
    client.out += frame;
  }

  template <class F>
  void forEachClientOf(const std::string& session, F&& f) {
    for (auto& client : clients)
      if (!client.closing && client.session == session) f(client);
  }

  bool hasClient(const std::string& session) const {
    for (const auto& client : clients)
      if (!client.closing && client.session == session) return true;
    return false;
  }

  void acceptClients() {
    for (;;) {
      int fd = ::accept4(listenFd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
      if (fd < 0) return;
      ucred credentials{};
      socklen_t length = sizeof credentials;
      if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &credentials, &length) != 0 ||
          length != sizeof credentials) {
        NSLog("transfer service: refusing a client whose credentials cannot be read");
        ::close(fd);
        continue;
      }
      if (credentials.uid != ::geteuid()) {
        NSLog("transfer service: refusing client of uid %u", static_cast<unsigned>(credentials.uid));
        ::close(fd);
        continue;
      }
      Client client;
      client.fd = fd;
      client.pid = credentials.pid;
      clients.push_back(std::move(client));
    }
  }

  void closeClient(Client& client, const std::string& why) {
    if (client.closing) return;
    if (!why.empty()) NSLog("transfer service: closing a client connection: %s", why);
    client.closing = true;
  }

  void readClient(Client& client) {
    char buffer[kReadChunk];
    for (int round = 0; round < 16 && !client.closing; ++round) {
      ssize_t n = ::recv(client.fd, buffer, sizeof buffer, MSG_DONTWAIT);
      if (n == 0) {
        client.closing = true;
        return;
      }
      if (n < 0) {
        if (errno == EINTR) continue;
        if (errno != EAGAIN && errno != EWOULDBLOCK) client.closing = true;
        return;
      }
      client.decoder.append(std::string_view(buffer, static_cast<std::size_t>(n)));
      Message message;
      for (;;) {
        auto status = client.decoder.next(message);
        if (status == FrameDecoder::Status::needMore) break;
        if (status == FrameDecoder::Status::malformed) {
          closeClient(client, "malformed message (" + client.decoder.reason() + ")");
          return;
        }
        handle(client, message);
        if (client.closing) return;
      }
    }
  }

  void writeClient(Client& client) {
    while (!client.out.empty()) {
      ssize_t n = ::send(client.fd, client.out.data(), client.out.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
      if (n < 0) {
        if (errno == EINTR) continue;
        if (errno != EAGAIN && errno != EWOULDBLOCK) client.closing = true;
        return;
      }
      client.out.erase(0, static_cast<std::size_t>(n));
    }
  }

  // --- messages ----------------------------------------------------------------------------

  JournalTask* findTask(const std::string& session, const std::string& key) {
    for (auto& [id, task] : tasks)
      if (task.session == session && task.key == key) return &task;
    return nullptr;
  }

  void handle(Client& client, const Message& message) {
    if (client.session.empty() && !std::holds_alternative<ipc::Hello>(message)) {
      closeClient(client, "a message before hello");
      return;
    }
    std::visit(
        [&](const auto& typed) {
          using T = std::decay_t<decltype(typed)>;
          if constexpr (std::is_same_v<T, ipc::Hello>)
            hello(client, typed);
          else if constexpr (std::is_same_v<T, ipc::Resume>)
            resume(client, typed);
          else if constexpr (std::is_same_v<T, ipc::Cancel>)
            cancel(client, typed);
          else if constexpr (std::is_same_v<T, ipc::Ack>)
            acknowledge(client, typed);
          else
            closeClient(client, "a message only the service sends");
        },
        message);
  }

  void hello(Client& client, const ipc::Hello& message) {
    if (!client.session.empty()) {
      closeClient(client, "a second hello");
      return;
    }
    client.session = message.session;
    wokenSessions.erase(client.session);
    pendingWakes.erase(client.session);
    std::string executable = executableOf(client.pid);
    if (!executable.empty() && !journal->recordSession(client.session, executable))
      NSLog("transfer service: cannot record the session: %s", journal->lastError());

    ipc::Welcome welcome;
    std::vector<const JournalTask*> mine;
    for (const auto& [id, task] : tasks) {
      if (task.session != client.session) continue;
      mine.push_back(&task);
      welcome.tasks.push_back({task.key, task.url, task.state, task.written, task.expected});
    }
    queue(client, welcome);
    for (const JournalTask* task : mine) {
      if (auto it = unheardResumes.find(task->id); it != unheardResumes.end()) {
        queue(client, it->second);
        unheardResumes.erase(it);
      }
      if (task->state == "running" && task->written > 0) {
        queue(client, progressMessage(*task, 0));
      } else if (task->awaitsDelivery()) {
        queue(client, endMessage(*task));
      }
    }
    queue(client, ipc::EventsDone{});
  }

  void resume(Client& client, const ipc::Resume& message) {
    if (findTask(client.session, message.task)) return;
    if (!isWebURL(message.url)) {
      NSLog("transfer service: refusing %@: unsupported scheme", message.url);
      queue(client, ipc::Failed{message.task, Error::kURLDomain, Error::unsupportedURL,
                                "unsupported URL: only http and https are downloaded"});
      return;
    }
    auto task = journal->findOrInsertTask(client.session, message.task, message.url);
    if (!task) {
      NSLog("transfer service: cannot journal a new task: %s", journal->lastError());
      queue(client, ipc::Failed{message.task, Error::kTransferDomain, 1,
                                "the transfer service cannot record the task"});
      return;
    }
    if (task->state == "delivered" || task->state == "cancelled") {
      // It ended in another process of the session; this one only needs to hear that it ended.
      if (task->state == "delivered")
        queue(client, ipc::Completed{task->key});
      else
        queue(client, ipc::Failed{task->key, Error::kURLDomain, Error::cancelled, "cancelled"});
      return;
    }
    if (task->tempPath.empty()) {
      task->tempPath = temporaryDirectory + "/" + std::to_string(task->id) + ".download";
      journal->updateTask(*task);
    }
    tasks[task->id] = *task;
  }

  void cancel(Client& client, const ipc::Cancel& message) {
    JournalTask* task = findTask(client.session, message.task);
    if (!task || task->awaitsDelivery()) return;
    engine->cancel(task->id);
    ::unlink(task->tempPath.c_str());
    task->state = "cancelled";
    unheardResumes.erase(task->id);
    journal->updateTask(*task);
    notBefore.erase(task->id);
    tasks.erase(task->id);
  }

  void acknowledge(Client& client, const ipc::Ack& message) {
    JournalTask* task = findTask(client.session, message.task);
    if (!task || !task->awaitsDelivery()) return;
    if (!task->tempPath.empty()) ::unlink(task->tempPath.c_str());
    unheardResumes.erase(task->id);
    task->state = "delivered";
    journal->updateTask(*task);
    tasks.erase(task->id);
  }

  static ipc::Progress progressMessage(const JournalTask& task, std::int64_t bytesWritten) {
    return {task.key, bytesWritten, task.written, task.expected};
  }

  static Message endMessage(const JournalTask& task) {
    if (task.state == "failed")
      return ipc::Failed{task.key, task.errorDomain, task.errorCode, task.errorMessage};
    if (::access(task.tempPath.c_str(), F_OK) == 0) return ipc::Finished{task.key, task.tempPath};
    // An earlier delivery's delegate took the file and its process ended before acknowledging.
    return ipc::Completed{task.key};
  }

  // --- the engine's reports ----------------------------------------------------------------

  JournalTask* live(const JournalTask& reported) {
    auto it = tasks.find(reported.id);
    return it == tasks.end() ? nullptr : &it->second;
  }

  // What the engine learnt of the response: the size, where it stands and its validators.
  static void adoptResponse(JournalTask& task, const JournalTask& reported) {
    task.written = reported.written;
    task.expected = reported.expected;
    task.etag = reported.etag;
    task.lastModified = reported.lastModified;
  }

  void transferDidReceiveResponse(const JournalTask& reported) override {
    JournalTask* task = live(reported);
    if (!task) return;
    adoptResponse(*task, reported);
    journal->updateTask(*task);
  }

  void transferDidResumeAtOffset(const JournalTask& reported, std::int64_t offset,
                                 std::int64_t expected) override {
    ipc::ResumedAt message{reported.key, offset, expected};
    if (!hasClient(reported.session)) {
      unheardResumes[reported.id] = message;
      return;
    }
    forEachClientOf(reported.session, [&](Client& client) { queue(client, message); });
  }

  void transferDidWriteData(const JournalTask& reported, std::int64_t bytesWritten) override {
    JournalTask* task = live(reported);
    if (!task) return;
    // The journal keeps the last flushed count; the live count is for reports only.
    JournalTask shown = *task;
    shown.written = reported.written;
    shown.expected = reported.expected;
    Message message = progressMessage(shown, bytesWritten);
    forEachClientOf(reported.session, [&](Client& client) {
      if (client.out.size() < kProgressBacklogBytes) queue(client, message);
    });
  }

  void transferDidCheckpoint(const JournalTask& reported) override {
    JournalTask* task = live(reported);
    if (!task) return;
    task->written = reported.written;
    task->expected = reported.expected;
    journal->updateTask(*task);
  }

  void transferDidEnd(const JournalTask& reported, const DownloadEngine::Outcome& outcome) override {
    JournalTask* task = live(reported);
    if (!task) return;
    adoptResponse(*task, reported);
    using Kind = DownloadEngine::Outcome::Kind;
    if (outcome.kind == Kind::finished) {
      foundation::crashPoint("after_fsync_before_journal");
      task->state = "downloaded";
      if (task->expected < 0) {
        NSLog("transfer of %@: size unknown, unverified (%lld bytes)", task->url,
              static_cast<long long>(task->written));
        task->expected = task->written;
      }
      journal->updateTask(*task);
      Message message = endMessage(*task);
      forEachClientOf(task->session, [&](Client& client) { queue(client, message); });
      sessionTaskEnded(task->session);
      return;
    }
    if (outcome.kind == Kind::retry && task->attempts + 1 < options.maxAttempts) {
      ++task->attempts;
      if (outcome.fromStart) {
        task->written = 0;
        task->etag.clear();
        task->lastModified.clear();
        if (::truncate(task->tempPath.c_str(), 0) != 0 && errno != ENOENT)
          NSLog("transfer of %@: cannot truncate the partial file: %s", task->url, std::strerror(errno));
      }
      auto delay = options.retryBase * (1LL << std::min<std::int64_t>(task->attempts - 1, 16));
      if (outcome.retryAfter) delay = std::max<std::chrono::milliseconds>(delay, *outcome.retryAfter);
      delay = std::min<std::chrono::milliseconds>(delay, options.retryCap);
      task->state = "waiting";
      journal->updateTask(*task);
      notBefore[task->id] = Clock::now() + delay;
      NSLog("transfer of %@ failed (%@), retrying in %lld ms (attempt %lld of %d)", task->url, outcome.error,
            static_cast<long long>(delay.count()), static_cast<long long>(task->attempts + 1),
            options.maxAttempts);
      return;
    }
    fail(*task,
         outcome.error ? outcome.error : Error::make(Error::kURLDomain, Error::unknown, "transfer failed"));
  }

  void fail(JournalTask& task, const ErrorRef& error) {
    NSLog("transfer of %@ failed: %@", task.url, error);
    if (!task.tempPath.empty()) ::unlink(task.tempPath.c_str());
    task.state = "failed";
    task.errorDomain = error->domain();
    task.errorCode = error->code();
    task.errorMessage = error->localizedDescription();
    journal->updateTask(task);
    Message message = endMessage(task);
    forEachClientOf(task.session, [&](Client& client) { queue(client, message); });
    sessionTaskEnded(task.session);
  }

  // --- scheduling and waking ---------------------------------------------------------------

  void schedule() {
    auto now = Clock::now();
    for (auto& [id, task] : tasks) {
      if (task.state != "waiting") continue;
      auto due = notBefore.find(id);
      if (due != notBefore.end() && due->second > now) continue;
      if (engine->runningCount(task.session) >= options.transfersPerSession) continue;
      notBefore.erase(id);
      if (ErrorRef error = engine->start(task)) {
        fail(task, error);
        continue;
      }
      task.state = "running";
    }
    // Ended tasks leave the map once acknowledged; failed starts stay until then.
  }

  bool sessionHasUnfinished(const std::string& session) const {
    for (const auto& [id, task] : tasks)
      if (task.session == session && task.isUnfinished()) return true;
    return false;
  }

  void sessionTaskEnded(const std::string& session) {
    if (hasClient(session) || sessionHasUnfinished(session) || wokenSessions.count(session)) return;
    if (!pendingWakes.count(session)) pendingWakes[session] = Clock::now() + options.wakeDelay;
  }

  void wakeDueSessions() {
    auto now = Clock::now();
    for (auto it = pendingWakes.begin(); it != pendingWakes.end();) {
      if (it->second > now) {
        ++it;
        continue;
      }
      std::string session = it->first;
      it = pendingWakes.erase(it);
      bool awaits = false;
      for (const auto& [id, task] : tasks)
        if (task.session == session && task.awaitsDelivery()) awaits = true;
      if (!awaits || hasClient(session) || sessionHasUnfinished(session) || wokenSessions.count(session))
        continue;
      auto executable = journal->sessionExecutable(session);
      if (!executable || executable->empty()) continue;
      wokenSessions.insert(session);
      launch(*executable, session);
    }
  }

  void launch(const std::string& executable, const std::string& session) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    posix_spawnattr_setflags(&attributes,
                             POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    sigset_t none, defaults;
    sigemptyset(&none);
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGPIPE);
    sigaddset(&defaults, SIGTERM);
    sigaddset(&defaults, SIGINT);
    posix_spawnattr_setsigmask(&attributes, &none);
    posix_spawnattr_setsigdefault(&attributes, &defaults);
    std::string flag = "--background-events";
    char* argv[] = {const_cast<char*>(executable.c_str()), flag.data(), const_cast<char*>(session.c_str()),
                    nullptr};
    pid_t pid = 0;
    int rc = posix_spawn(&pid, executable.c_str(), &actions, &attributes, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    if (rc != 0) {
      NSLog("transfer service: cannot launch %@ for background events: %s", executable, std::strerror(rc));
      return;
    }
    NSLog("transfer service: launched %@ --background-events %@ (pid %d)", executable, session,
          static_cast<int>(pid));
    wakes.push_back({pid, session, Clock::now() + options.wakeLimit});
  }

  void reapWakes() {
    auto now = Clock::now();
    for (auto it = wakes.begin(); it != wakes.end();) {
      int status = 0;
      pid_t done = ::waitpid(it->pid, &status, WNOHANG);
      if (done == it->pid || (done < 0 && errno == ECHILD)) {
        it = wakes.erase(it);
        continue;
      }
      if (now >= it->deadline) {
        NSLog("transfer service: the background-events process %d ran out of time",
              static_cast<int>(it->pid));
        ::kill(it->pid, SIGKILL);
        ::waitpid(it->pid, &status, 0);
        it = wakes.erase(it);
        continue;
      }
      ++it;
    }
  }

  bool hasUnfinished() const {
    for (const auto& [id, task] : tasks)
      if (task.isUnfinished()) return true;
    return false;
  }

  std::chrono::milliseconds nextTimeout() const {
    auto timeout = std::chrono::milliseconds(1000);
    auto now = Clock::now();
    for (const auto& [id, due] : notBefore) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(due - now);
      timeout = std::min(timeout, std::max(left, std::chrono::milliseconds(0)));
    }
    if (idleSince) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*idleSince + options.idleTime - now);
      timeout = std::min(timeout, std::max(left, std::chrono::milliseconds(0)));
    }
    if (!wakes.empty()) timeout = std::min(timeout, std::chrono::milliseconds(100));
    for (const auto& [session, due] : pendingWakes) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(due - now);
      timeout = std::min(timeout, std::max(left, std::chrono::milliseconds(0)));
    }
    return timeout;
  }

  void serve() {
    while (!gStopRequested.load()) {
      schedule();
      std::vector<WaitDescriptor> fds;
      fds.push_back({listenFd, POLLIN, 0});
      std::vector<Client*> order;
      for (auto& client : clients) {
        short events = POLLIN;
        if (!client.out.empty()) events |= POLLOUT;
        fds.push_back({client.fd, events, 0});
        order.push_back(&client);
      }
      engine->wait(fds, nextTimeout());
      if (fds[0].revents & POLLIN) acceptClients();
      for (std::size_t i = 0; i < order.size(); ++i) {
        Client& client = *order[i];
        short revents = fds[i + 1].revents;
        if (revents & (POLLIN | POLLHUP | POLLERR)) readClient(client);
        if (!client.closing) writeClient(client);
      }
      for (auto& client : clients)
        if (!client.closing && !client.out.empty()) writeClient(client);
      for (auto it = clients.begin(); it != clients.end();) {
        if (it->closing) {
          ::close(it->fd);
          it = clients.erase(it);
        } else {
          ++it;
        }
      }
      wakeDueSessions();
      reapWakes();

      // A container that was deleted (a test's, or a user's reset) has nothing left to serve.
      // Nothing is logged then: the log lives in that container and would bring it back.
      if (auto now = Clock::now(); now - lastFolderCheck >= std::chrono::seconds(1)) {
        lastFolderCheck = now;
        struct stat st {};
        if (::lstat(options.directory.c_str(), &st) != 0 && errno == ENOENT) return;
      }

      if (clients.empty() && wakes.empty() && pendingWakes.empty() && !hasUnfinished()) {
        auto now = Clock::now();
        if (!idleSince) idleSince = now;
        if (now - *idleSince >= options.idleTime) return;
      } else {
        idleSince.reset();
      }
    }
  }
};

TransferService::TransferService(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
TransferService::~TransferService() = default;

void TransferService::handleSignals() {
  struct sigaction action {};
  action.sa_handler = onStopSignal;
  sigemptyset(&action.sa_mask);
  ::sigaction(SIGTERM, &action, nullptr);
  ::sigaction(SIGINT, &action, nullptr);
  ::signal(SIGPIPE, SIG_IGN);
}

foundation::Result<std::unique_ptr<TransferService>> TransferService::start(ServiceOptions options) {
  const std::string& directory = options.directory;
  if (!foundation::makeDirectories(directory, 0700))
    return Error::posix(errno, "cannot create the transfer folder " + directory);
  struct stat st {};
  if (::lstat(directory.c_str(), &st) != 0) return Error::posix(errno, "cannot inspect the transfer folder");
  if (!S_ISDIR(st.st_mode)) return Error::posix(ENOTDIR, "the transfer folder is not a directory");
  if (st.st_uid != ::geteuid())
    return Error::posix(EPERM, "refusing a transfer folder owned by uid " + std::to_string(st.st_uid));
  if ((st.st_mode & 077) != 0 && ::chmod(directory.c_str(), 0700) != 0)
    return Error::posix(errno, "cannot make the transfer folder private");

  auto impl = std::make_unique<Impl>();
  impl->lock = InstanceLock::acquire(directory + "/service.lock");
  if (!impl->lock) return Error::posix(EALREADY, "another transfer service serves this container");

  impl->temporaryDirectory = directory + "/tmp";
  if (!foundation::makeDirectories(impl->temporaryDirectory, 0700))
    return Error::posix(errno, "cannot create the temporary folder");

  auto journal = Journal::open(directory + "/journal.sqlite");
  if (!journal) return journal.error();
  impl->journal = journal.value();
  impl->options = options;
  impl->engine = std::make_unique<DownloadEngine>(*impl);
  for (auto& task : impl->journal->pendingTasks()) {
    if (task.state == "running") task.state = "waiting";
    impl->tasks[task.id] = task;
  }

  // Under the lock no other service can be listening, so a socket file left here is stale.
  std::string path = socketPath(directory);
  ::unlink(path.c_str());
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::string bindPath = path;
  if (bindPath.size() >= sizeof address.sun_path) {
    impl->directoryFd = ::open(directory.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    bindPath = "/proc/self/fd/" + std::to_string(impl->directoryFd) + "/service.sock";
  }
  if (bindPath.size() >= sizeof address.sun_path) return Error::posix(ENAMETOOLONG, "socket path too long");
  std::memcpy(address.sun_path, bindPath.c_str(), bindPath.size() + 1);
  impl->listenFd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (impl->listenFd < 0) return Error::posix(errno, "cannot make the service socket");
  mode_t previous = ::umask(0077);
  int bound = ::bind(impl->listenFd, reinterpret_cast<sockaddr*>(&address), sizeof address);
  int bindError = errno;
  ::umask(previous);
  if (bound != 0) return Error::posix(bindError, "cannot bind the service socket");
  if (::listen(impl->listenFd, 64) != 0) return Error::posix(errno, "cannot listen on the service socket");
  NSLog("transfer service: serving %@ with %zu unfinished task(s)", directory, impl->tasks.size());
  return std::unique_ptr<TransferService>(new TransferService(std::move(impl)));
}

void TransferService::run() {
  impl_->serve();
  struct stat st {};
  if (::lstat(impl_->options.directory.c_str(), &st) == 0) NSLog("transfer service: exiting");
}

}  // namespace transfer
