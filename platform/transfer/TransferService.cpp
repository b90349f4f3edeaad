/*
 * Runs one container's download service on a single-threaded event loop. Starting it checks the
 * folder, takes the lock, opens the journal, builds the task table and the waker, binds the socket
 * and registers its work with the loop. A client has to say hello first; its later messages go to
 * the task table under the session it named, and the table reports back through the reporter
 * interface to that session's clients. Closing clients stay in the list until the step after each
 * turn, which also writes queued output and decides whether the service is idle.
 */
#include "transfer/TransferService.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <list>
#include <optional>
#include <type_traits>
#include <variant>
#include <vector>

#include "foundation/Container.h"
#include "foundation/Log.h"
#include "foundation/Posix.h"
#include "http/EasyOptions.h"
#include "ipc/Protocol.h"
#include "transfer/ClientConnection.h"
#include "transfer/DownloadEngine.h"
#include "transfer/EventLoop.h"
#include "transfer/InstanceLock.h"
#include "transfer/Journal.h"
#include "transfer/TaskTable.h"
#include "transfer/Waker.h"

namespace transfer {

using foundation::Error;
using foundation::NSLog;
using Clock = std::chrono::steady_clock;
using ipc::Message;

namespace {

// The signal handler does nothing but set this. The loop reads it before each wait, so a stop
// request takes effect between turns and not in the middle of a handler.
std::atomic<bool> gStopRequested{false};

void onStopSignal(int) {
  gStopRequested.store(true);
}

std::optional<std::int64_t> environmentNumber(const char* name) {
  return foundation::environmentInteger(name, 0);
}

std::string executableOf(pid_t pid) {
  return foundation::readLink("/proc/" + std::to_string(pid) + "/exe").value_or("");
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
  if (auto ms = environmentNumber("TIDEWELL_TRANSFER_PAUSE_MS"))
    options.pauseRecheck = std::chrono::milliseconds(*ms);
  // Copied without a test, since an empty value has its own meaning here: the default reserve.
  options.diskReserve = foundation::environmentInteger("TIDEWELL_DISK_RESERVE", 0);
  if (auto ms = environmentNumber("TIDEWELL_TRANSFER_HELLO_MS"))
    options.helloTime = std::chrono::milliseconds(*ms);
  if (auto s = foundation::environmentInteger("TIDEWELL_TRANSFER_STALL_SECONDS", 1))
    options.stallTime = std::chrono::seconds(*s);
  return options;
}

std::string TransferService::socketPath(const std::string& directory) {
  return directory + "/service.sock";
}

// The glue: the listening socket and its clients, the protocol's dispatch to the task table, the
// waker, and the service's own end (idle, or its container deleted).
struct TransferService::Impl : TaskTable::Reporter {
  ServiceOptions options;
  // Declared ahead of the journal, the table and the socket, so it is destroyed after them and no
  // second service can take over the folder while they are still in use.
  std::unique_ptr<InstanceLock> lock;
  std::shared_ptr<Journal> journal;
  // At least once a second the loop looks at the folder and the idle time.
  EventLoop loop{[this](std::vector<WaitDescriptor>& fds, std::chrono::milliseconds timeout) {
                   // The loop's descriptors are passed to the download engine's wait, so the
                   // thread blocks in one place. The table is set by then, because the loop runs
                   // only after start().
                   table->engine().wait(fds, timeout);
                 },
                 std::chrono::seconds(1)};
  std::unique_ptr<TaskTable> table;
  std::unique_ptr<Waker> waker;
  foundation::FileDescriptor listenFd;
  foundation::FileDescriptor directoryFd;
  std::list<std::unique_ptr<ClientConnection>> clients;
  std::optional<Clock::time_point> idleSince;
  Clock::time_point lastFolderCheck{};
  // While set, the listening socket is not polled (the service ran out of descriptors).
  std::optional<Clock::time_point> acceptPausedUntil;
  bool reportedFull = false;

  // The table holds this object as its reporter, so it goes first, while the clients and the waker
  // it might report to still exist. By declaration order alone the clients would be destroyed
  // before it.
  ~Impl() override {
    table.reset();
    clients.clear();
  }

  // --- TaskTable::Reporter -------------------------------------------------------------------

  template <class F>
  void forEachClientOf(const std::string& session, F&& f) {
    for (auto& client : clients)
      if (client->serves(session)) f(*client);
  }

  bool sessionHasClient(const std::string& session) const override {
    for (const auto& client : clients)
      if (client->serves(session)) return true;
    return false;
  }

  void reportToSession(const std::string& session, const Message& message) override {
    forEachClientOf(session, [&](ClientConnection& client) {
      if (understands(client, message)) client.queue(message);
    });
  }

  // A client of an earlier build would close its line at a message it does not know.
  static bool understands(const ClientConnection& client, const Message& message) {
    return !std::holds_alternative<ipc::TaskActivity>(message) || client.revision() >= 2;
  }

  void reportProgressToSession(const std::string& session, const ipc::Progress& progress) override {
    forEachClientOf(session, [&](ClientConnection& client) { client.queueProgress(progress); });
  }

  void sessionTaskEnded(const std::string& session) override {
    // The waker is told only when the session's last task has ended with nobody connected. With
    // two tasks running, the first ending returns here because the other is unfinished.
    if (sessionHasClient(session) || table->sessionHasUnfinished(session)) return;
    waker->workEnded(session);
  }

  // --- messages ------------------------------------------------------------------------------

  void handle(ClientConnection& client, const Message& message) {
    // An empty session name marks a connection that has not said hello. The task calls below all
    // pass client.session(), so nothing but a hello is let through before it is set.
    if (client.session().empty() && !std::holds_alternative<ipc::Hello>(message)) {
      client.close("a message before hello");
      return;
    }
    std::visit(
        [&](const auto& typed) {
          using T = std::decay_t<decltype(typed)>;
          if constexpr (std::is_same_v<T, ipc::Hello>) {
            hello(client, typed);
          } else if constexpr (std::is_same_v<T, ipc::Resume>) {
            if (auto answer = table->resume(client.session(), typed)) client.queue(*answer);
          } else if constexpr (std::is_same_v<T, ipc::Cancel>) {
            table->cancel(client.session(), typed.task);
          } else if constexpr (std::is_same_v<T, ipc::Ack>) {
            table->acknowledge(client.session(), typed.task);
          } else if constexpr (std::is_same_v<T, ipc::Paused>) {
            // One message type carries two requests, told apart by its error code: a user's pause
            // suspends the task, and any other code defers a delivery.
            if (typed.errorCode == ipc::kPausedByUser)
              table->suspend(client.session(), typed.task);
            else
              table->deferDelivery(client.session(), typed);
          } else {
            client.close("a message only the service sends");
          }
        },
        message);
  }

  void hello(ClientConnection& client, const ipc::Hello& message) {
    if (!client.session().empty()) {
      client.close("a second hello");
      return;
    }
    // Session and revision are set before the greeting is sent, because understands() looks at the
    // revision to choose which greeting messages this client gets.
    client.setSession(message.session);
    if (message.revision) client.setRevision(*message.revision);
    if (message.settings) adoptSettings(*message.settings);
    waker->clientArrived(client.session());
    // The waker later launches the executable recorded here. When the link cannot be read nothing
    // is recorded, and the client is served all the same.
    std::string executable = executableOf(client.pid());
    if (!executable.empty() && !journal->recordSession(client.session(), executable))
      NSLog("transfer service: cannot record the session: %s", journal->lastError());
    for (const auto& greeting : table->greeting(client.session()))
      if (understands(client, greeting)) client.queue(greeting);
  }

  // The service outlives the process that started it, and every client may run with another
  // environment: the newest client's settings rule from its hello on (an earlier build's hello
  // has none and changes nothing).
  void adoptSettings(const ipc::ClientSettings& settings) {
    // Set on every hello that carries settings, also when it names no file, so that an earlier
    // client's choice does not stay in force.
    http::setExtraTrustedCertificatesFile(settings.caFile.value_or(""));
    // A reserve below nothing is no reserve; the wire carries any number.
    auto reserve = settings.diskReserve;
    if (reserve) reserve = std::max<std::int64_t>(*reserve, 0);
    // Two optionals are compared: absent equals absent, but absent and 0 differ. An unchanged
    // reserve is neither logged nor announced to the table.
    if (reserve == options.diskReserve) return;
    if (reserve)
      NSLog("transfer service: a client sets the disk reserve to %lld bytes",
            static_cast<long long>(*reserve));
    else
      NSLog("transfer service: a client sets the disk reserve to its default");
    options.diskReserve = reserve;
    table->diskReserveChanged();
  }

  // --- the loop ------------------------------------------------------------------------------

  // Registers the service's own work with the loop; the task table and the waker registered
  // theirs when they were made, and each client registers its descriptor when it is accepted.
  void attachToLoop() {
    loop.watch(
        listenFd.get(), [this] { return static_cast<short>(acceptPausedUntil ? 0 : POLLIN); },
        [this](short revents) {
          if (revents & POLLIN) acceptClients();
        });
    loop.addTimer([this] { return acceptPausedUntil; }, [this] { acceptPausedUntil.reset(); });
    loop.addTimer([this] { return nextHelloDeadline(); }, [this] { closeSilentClients(); });
    // A container that was deleted (a test's, or a user's reset) has nothing left to serve.
    // Nothing is logged then: the log lives in that container and would bring it back.
    loop.addTimer([this] { return std::optional(lastFolderCheck + std::chrono::seconds(1)); },
                  [this] {
                    lastFolderCheck = Clock::now();
                    struct stat st {};
                    // Only a missing folder ends the service; any other lstat error is passed over
                    // and the check runs again a second later.
                    if (::lstat(options.directory.c_str(), &st) != 0 && errno == ENOENT) loop.stop();
                  });
    // The action is empty: this timer only wakes the loop when the idle time is over, and the step
    // after each turn does the stopping.
    loop.addTimer([this] { return idleSince ? std::optional(*idleSince + options.idleTime) : std::nullopt; },
                  {});
    loop.afterEachTurn([this] {
      // The one place where clients leave the list while the service runs. Removing one inside a
      // handler could destroy the object whose call is still running, or upset a walk over the
      // list.
      for (auto& client : clients)
        if (!client->isClosing() && client->wantsToWrite()) client->write();
      clients.remove_if([](const auto& client) { return client->isClosing(); });
      if (clients.empty() && waker->isIdle() && !table->hasUnfinished()) {
        auto now = Clock::now();
        // The spell starts at zero, so with an idle time of 60 s the stop comes on the first turn
        // at least 60 s later. A client, a pending wake or an unfinished task seen after a turn in
        // between starts the count over.
        if (!idleSince) idleSince = now;
        if (now - *idleSince >= options.idleTime) loop.stop();
      } else {
        idleSince.reset();
      }
    });
  }

  void acceptClients() {
    auto handler = [this](ClientConnection& from, const Message& message) { handle(from, message); };
    for (;;) {
      int error = 0;
      auto client = ClientConnection::accept(listenFd.get(), loop, handler, &error);
      if (!client) {
        // Out of descriptors the waiting client stays in the backlog and the socket stays
        // readable: rest a moment instead of spinning on it.
        if (error == EMFILE || error == ENFILE) {
          NSLog("transfer service: cannot accept a client (%s); waiting %lld ms", std::strerror(error),
                static_cast<long long>(options.acceptPause.count()));
          acceptPausedUntil = Clock::now() + options.acceptPause;
        }
        return;
      }
      // Closing clients are still in the list but do not count: with 64 listed and one of them
      // closing, 63 are open and the newcomer is taken.
      if (openClients() >= options.maxClients) {
        if (!reportedFull)
          NSLog("transfer service: refusing clients while %zu connections are open", options.maxClients);
        reportedFull = true;
        continue;  // closed as it goes
      }
      reportedFull = false;
      clients.push_back(std::move(client));
    }
  }

  std::size_t openClients() const {
    return static_cast<std::size_t>(std::count_if(clients.begin(), clients.end(),
                                                  [](const auto& client) { return !client->isClosing(); }));
  }

  // Finds the earliest deadline among the clients that have not said hello: two accepted at 0 s
  // and 2 s with a hello time of 5 s give 5 s. The result is empty when there is no such client.
  std::optional<Clock::time_point> nextHelloDeadline() const {
    std::optional<Clock::time_point> next;
    for (const auto& client : clients)
      if (client->session().empty() && !client->isClosing())
        next = std::min(next.value_or(Clock::time_point::max()), client->acceptedAt() + options.helloTime);
    return next;
  }

  void closeSilentClients() {
    auto now = Clock::now();
    for (auto& client : clients)
      if (client->session().empty() && now - client->acceptedAt() >= options.helloTime)
        client->close("no hello within " + std::to_string(options.helloTime.count()) + " ms");
  }

  // Whether a session whose work ended still needs its application woken.
  bool needsWake(const std::string& session) const {
    // The waker asks this when its delay is over, since a client may have come back or new work
    // may have begun after workEnded() was called.
    return table->sessionAwaitsDelivery(session) && !sessionHasClient(session) &&
           !table->sessionHasUnfinished(session);
  }
};

TransferService::TransferService(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
TransferService::~TransferService() = default;

// Ignoring SIGPIPE makes a write to a client that has gone fail with EPIPE instead of killing the
// process.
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
  // lstat does not follow a final link, so a symbolic link in place of the folder fails the
  // directory test below.
  if (::lstat(directory.c_str(), &st) != 0) return Error::posix(errno, "cannot inspect the transfer folder");
  if (!S_ISDIR(st.st_mode)) return Error::posix(ENOTDIR, "the transfer folder is not a directory");
  if (st.st_uid != ::geteuid())
    return Error::posix(EPERM, "refusing a transfer folder owned by uid " + std::to_string(st.st_uid));
  // A folder with mode 0755 has group and other bits set (055) and is narrowed to 0700; one that
  // is already 0700 is left alone.
  if ((st.st_mode & 077) != 0 && ::chmod(directory.c_str(), 0700) != 0)
    return Error::posix(errno, "cannot make the transfer folder private");

  auto impl = std::make_unique<Impl>();
  // Taken before the journal and the socket are touched, so a second service gives up without
  // disturbing the first.
  impl->lock = InstanceLock::acquire(directory + "/service.lock");
  if (!impl->lock) return Error::posix(EALREADY, "another transfer service serves this container");

  std::string temporaryDirectory = directory + "/tmp";
  if (!foundation::makeDirectories(temporaryDirectory, 0700))
    return Error::posix(errno, "cannot create the temporary folder");

  auto journal = Journal::open(directory + "/journal.sqlite");
  if (!journal) return journal.error();
  impl->journal = journal.value();
  // Has to come before the table and the waker, which are built from this copy of the options.
  impl->options = options;
  Impl& service = *impl;
  service.loop.beforeEachWait([&service] {
    if (gStopRequested.load()) service.loop.stop();
  });
  service.table = std::make_unique<TaskTable>(service.options, service.journal, temporaryDirectory, service,
                                              service.loop);
  service.waker = std::make_unique<Waker>(
      *service.journal, service.options.wakeDelay, service.options.wakeLimit, service.loop,
      [&service](const std::string& session) { return service.needsWake(session); });

  // Under the lock no other service can be listening, so a socket file left here is stale.
  std::string path = socketPath(directory);
  ::unlink(path.c_str());
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::string bindPath = path;
  // The path and its final zero must fit into sun_path. A longer one is reached through a
  // descriptor of the folder, as in /proc/self/fd/7/service.sock, which stays short however deep
  // the folder lies; the socket file still appears in the same folder.
  if (bindPath.size() >= sizeof address.sun_path) {
    impl->directoryFd.reset(::open(directory.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    bindPath = "/proc/self/fd/" + std::to_string(impl->directoryFd.get()) + "/service.sock";
  }
  if (bindPath.size() >= sizeof address.sun_path) return Error::posix(ENAMETOOLONG, "socket path too long");
  std::memcpy(address.sun_path, bindPath.c_str(), bindPath.size() + 1);
  impl->listenFd.reset(::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (!impl->listenFd) return Error::posix(errno, "cannot make the service socket");
  int bound = 0, bindError = 0;
  {
    // With this umask bind creates the socket file without access for group and others from the
    // first moment, which a chmod afterwards could not achieve.
    foundation::UmaskScope privateSocket(0077);
    bound = ::bind(impl->listenFd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address);
    // Saved before the umask is restored, so that nothing in between can change it.
    bindError = errno;
  }
  if (bound != 0) return Error::posix(bindError, "cannot bind the service socket");
  if (::listen(impl->listenFd.get(), 64) != 0)
    return Error::posix(errno, "cannot listen on the service socket");
  // Comes after the socket is made, because it registers that descriptor with the loop.
  impl->attachToLoop();
  NSLog("transfer service: serving %@ with %zu unfinished task(s)", directory, impl->table->size());
  return std::unique_ptr<TransferService>(new TransferService(std::move(impl)));
}

void TransferService::run() {
  impl_->loop.run();
  struct stat st {};
  if (::lstat(impl_->options.directory.c_str(), &st) == 0) NSLog("transfer service: exiting");
}

}  // namespace transfer
