#include "net/detail/BackgroundConnection.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "foundation/Container.h"
#include "foundation/Log.h"
#include "foundation/Posix.h"
#include "ipc/FrameDecoder.h"

namespace net::detail {

using Clock = std::chrono::steady_clock;
using foundation::NSLog;

namespace {

// How long a service may take to accept and answer before the client says it is not responding.
constexpr auto kResponseLimit = std::chrono::seconds(5);
// Connection attempts can be 20 ms apart; this keeps them from starting a process each time while
// a new service is still coming up.
constexpr auto kSpawnInterval = std::chrono::seconds(1);

// Starts the service detached from this process: a new session, no terminal, standard streams
// on /dev/null, no inherited descriptors, and no parent to reap it.
void spawnService(const std::string& executable) {
  auto started = foundation::spawnDetached({executable}, foundation::Detachment::orphan);
  if (!started) NSLog("cannot start the transfer service: %@", started.error());
}

// The hello of each connection carries this process's settings as they are now: the service
// may have been started by another process, and it follows the newest client's.
ipc::Hello helloFor(const std::string& identifier) {
  ipc::ClientSettings settings;
  settings.diskReserve = foundation::environmentInteger("TIDEWELL_DISK_RESERVE", 0);
  if (const char* caFile = std::getenv("TIDEWELL_CA_FILE"); caFile && *caFile) settings.caFile = caFile;
  return {identifier, ipc::kProtocolRevision, settings};
}

}  // namespace

struct BackgroundConnection::Impl {
  std::string identifier;
  std::weak_ptr<Listener> listener;
  std::thread thread;
  std::thread::id threadId;
  foundation::FileDescriptor wakeFd;
  std::atomic<bool> stopping{false};
  std::mutex closeMutex;  // one close() joins the thread; a second waits for it

  std::mutex mutex;
  std::string pending;  // frames queued by send(), not yet taken by the thread

  // Thread-only state.
  foundation::FileDescriptor fd;
  std::string out;
  ipc::FrameDecoder decoder;
  bool answered = false;
  bool reportedUnresponsive = false;
  bool reportedForeign = false;
  bool reportedMissing = false;
  Clock::time_point waitingSince{};
  Clock::time_point lastSpawn{};

  void wake() {
    std::uint64_t one = 1;
    ssize_t ignored = ::write(wakeFd.get(), &one, sizeof one);
    (void)ignored;
  }

  // Logs once per silent spell: with waitingSince at 0 s, the first call at or after 5 s logs, and
  // later ones stay quiet until a frame arrives.
  void noteUnresponsive() {
    if (reportedUnresponsive) return;
    if (Clock::now() - waitingSince < kResponseLimit) return;
    reportedUnresponsive = true;
    NSLog("transfer service not responding");
  }

  // Whether the service folder is ours and private; a foreign one is never talked to.
  bool folderIsTrusted(const std::string& directory) {
    struct stat st {};
    // lstat does not follow a symbolic link, so a link in place of the folder fails the directory
    // test. Mode 0700 passes; 0750 fails, as 0750 & 077 leaves 050.
    if (::lstat(directory.c_str(), &st) != 0) return false;
    bool trusted = S_ISDIR(st.st_mode) && st.st_uid == ::geteuid() && (st.st_mode & 077) == 0;
    if (!trusted && !reportedForeign) {
      reportedForeign = true;
      NSLog("refusing transfer service folder owned by uid %u with mode %o", static_cast<unsigned>(st.st_uid),
            static_cast<unsigned>(st.st_mode & 07777));
    }
    return trusted;
  }

  // Whether the last failed attempt found a folder or peer of another user: then no service of
  // ours is started there either.
  bool foreign = false;

  bool tryConnect() {
    std::string directory = foundation::Container::transferPath();
    foreign = !folderIsTrusted(directory);
    if (foreign) return false;
    std::string path = directory + "/service.sock";
    foundation::FileDescriptor socketFd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!socketFd) return false;
    foundation::FileDescriptor directoryFd;
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::string connectPath = path;
    if (connectPath.size() >= sizeof address.sun_path) {
      directoryFd.reset(::open(directory.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
      connectPath = "/proc/self/fd/" + std::to_string(directoryFd.get()) + "/service.sock";
    }
    bool connected = false;
    if (connectPath.size() < sizeof address.sun_path) {
      std::memcpy(address.sun_path, connectPath.c_str(), connectPath.size() + 1);
      connected = ::connect(socketFd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    }
    if (!connected) return false;
    ucred credentials{};
    socklen_t length = sizeof credentials;
    if (::getsockopt(socketFd.get(), SOL_SOCKET, SO_PEERCRED, &credentials, &length) != 0 ||
        credentials.uid != ::geteuid()) {
      if (!reportedForeign) {
        reportedForeign = true;
        NSLog("refusing transfer service socket owned by uid %u", static_cast<unsigned>(credentials.uid));
      }
      foreign = true;
      return false;
    }
    ::fcntl(socketFd.get(), F_SETFL, ::fcntl(socketFd.get(), F_GETFL) | O_NONBLOCK);
    fd = std::move(socketFd);
    decoder = ipc::FrameDecoder();
    answered = false;
    waitingSince = Clock::now();

    {
      std::lock_guard<std::mutex> lock(mutex);
      out = ipc::encodeFrame(helloFor(identifier)) + pending;
      pending.clear();
    }
    if (auto l = listener.lock()) l->connectionDidOpen();
    return true;
  }

  void disconnect() {
    fd.reset();
    out.clear();
    waitingSince = Clock::now();
  }

  void takePending() {
    std::lock_guard<std::mutex> lock(mutex);
    out += pending;
    pending.clear();
  }

  void run() {
    waitingSince = Clock::now();
    auto retryDelay = std::chrono::milliseconds(20);
    while (!stopping.load()) {
      if (!fd) {
        if (tryConnect()) {
          retryDelay = std::chrono::milliseconds(20);
        } else {
          auto now = Clock::now();
          if (!foreign && now - lastSpawn >= kSpawnInterval) {
            lastSpawn = now;
            if (auto executable = serviceExecutable()) {
              spawnService(*executable);
            } else if (!reportedMissing) {
              reportedMissing = true;
              NSLog("cannot start the transfer service: no tidewell-transfer beside this program or on PATH");
            }
          }
          noteUnresponsive();
          pollFor(-1, retryDelay);
          retryDelay = std::min<std::chrono::milliseconds>(retryDelay * 2, std::chrono::milliseconds(500));
          continue;
        }
      }
      takePending();
      short events = POLLIN;
      if (!out.empty()) events |= POLLOUT;
      short revents =
          pollFor(events, answered ? std::chrono::milliseconds(1000) : std::chrono::milliseconds(250));
      if (!answered) noteUnresponsive();
      if (revents & POLLOUT) writeOut();
      if (fd && (revents & (POLLIN | POLLHUP | POLLERR))) readIn();
    }
    if (fd) {
      // Let the last acknowledgements reach the service before the line closes.
      takePending();
      auto deadline = Clock::now() + std::chrono::milliseconds(500);
      while (fd && !out.empty() && Clock::now() < deadline) {
        if (pollFor(POLLOUT, std::chrono::milliseconds(100)) & POLLOUT) writeOut();
      }
      disconnect();
    }
  }

  // Polls the socket (when events is not -1) and the wake descriptor; gives the socket's revents.
  short pollFor(int events, std::chrono::milliseconds timeout) {
    pollfd fds[2] = {{wakeFd.get(), POLLIN, 0}, {fd.get(), static_cast<short>(events < 0 ? 0 : events), 0}};
    int count = (events < 0 || !fd) ? 1 : 2;
    int ready = ::poll(fds, static_cast<nfds_t>(count), static_cast<int>(timeout.count()));
    if (ready > 0 && (fds[0].revents & POLLIN)) {
      std::uint64_t value = 0;
      ssize_t ignored = ::read(wakeFd.get(), &value, sizeof value);
      (void)ignored;
    }
    return count == 2 && ready > 0 ? fds[1].revents : 0;
  }

  void writeOut() {
    while (!out.empty()) {
      ssize_t n = ::send(fd.get(), out.data(), out.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n < 0) {
        if (errno == EINTR) continue;
        if (errno != EAGAIN && errno != EWOULDBLOCK) disconnect();
        return;
      }
      out.erase(0, static_cast<std::size_t>(n));
    }
  }

  // Reads all that is ready; the connection ends when the service closes it, the socket fails
  // or a frame is malformed.
  void readIn() {
    const std::function<bool(const ipc::Message&)> deliver = [this](const ipc::Message& message) {
      if (!answered) {
        answered = true;
        if (reportedUnresponsive) NSLog("transfer service responding again");
        reportedUnresponsive = false;
      }
      if (auto l = listener.lock()) l->connectionDidReceive(message);
      return true;
    };
    ipc::ReadEnd end;
    do
      end = ipc::readFrames(fd.get(), decoder, deliver);
    while (end == ipc::ReadEnd::more);
    if (end == ipc::ReadEnd::malformed)
      NSLog("closing the transfer service connection: %s", decoder.reason());
    if (end != ipc::ReadEnd::drained) disconnect();
  }
};

std::shared_ptr<BackgroundConnection> BackgroundConnection::create(std::string identifier,
                                                                   std::weak_ptr<Listener> listener) {
  std::shared_ptr<BackgroundConnection> connection(new BackgroundConnection());
  auto impl = std::make_shared<Impl>();
  impl->identifier = std::move(identifier);
  impl->listener = std::move(listener);
  impl->wakeFd.reset(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  connection->impl_ = impl;
  return connection;
}

void BackgroundConnection::start() {
  std::lock_guard<std::mutex> lock(impl_->closeMutex);
  if (impl_->thread.joinable() || impl_->stopping.load()) return;
  impl_->thread = std::thread([impl = impl_] { impl->run(); });
  impl_->threadId = impl_->thread.get_id();
}

BackgroundConnection::~BackgroundConnection() {
  close();
}

void BackgroundConnection::close() {
  std::lock_guard<std::mutex> lock(impl_->closeMutex);
  // Set before the wake, so that the woken thread finds it. A repeated close() finds the thread no
  // longer joinable and returns.
  impl_->stopping.store(true);
  impl_->wake();
  if (impl_->thread.joinable()) {
    // True when the connection is closed from a listener callback; a thread joining itself would
    // deadlock, so it is detached and ends by itself.
    if (impl_->thread.get_id() == std::this_thread::get_id())
      impl_->thread.detach();
    else
      impl_->thread.join();
  }
}

void BackgroundConnection::send(const ipc::Message& message) {
  std::string frame = ipc::encodeFrame(message);
  if (frame.empty()) return;
  {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    impl_->pending += frame;
  }
  impl_->wake();
}

bool BackgroundConnection::isCurrent() const {
  // Compares with a stored id, because the thread object loses its own once joined or detached.
  return std::this_thread::get_id() == impl_->threadId;
}

std::optional<std::string> BackgroundConnection::findServiceExecutable(std::string_view self,
                                                                       std::string_view searchPath) {
  constexpr std::string_view kName = "tidewell-transfer";
  if (!self.empty()) {
    std::string beside = foundation::directoryOf(self) + "/" + std::string(kName);
    if (foundation::isExecutableFile(beside)) return beside;
  }
  // Entries split at colons. The service outlives the process that starts it, so an empty or
  // relative entry (the current directory, wherever that is) is no place to take it from.
  while (!searchPath.empty()) {
    std::size_t colon = searchPath.find(':');
    std::string_view entry = searchPath.substr(0, colon);
    searchPath.remove_prefix(colon == std::string_view::npos ? searchPath.size() : colon + 1);
    if (!entry.starts_with('/')) continue;
    std::string candidate = std::string(entry) + "/" + std::string(kName);
    if (foundation::isExecutableFile(candidate)) return candidate;
  }
  return std::nullopt;
}

std::optional<std::string> BackgroundConnection::serviceExecutable() {
  const char* path = std::getenv("PATH");
  return findServiceExecutable(foundation::readLink("/proc/self/exe").value_or(""), path ? path : "");
}

}  // namespace net::detail
