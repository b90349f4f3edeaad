#include "player/MPVSession.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstring>
#include <thread>

#include "foundation/Assert.h"
#include "player/detail/MPVMessage.h"
#include "player/detail/SocketFolder.h"

namespace player {

namespace {

constexpr std::size_t kStandardErrorTailBytes = 4096;
// Between two attempts to connect while mpv makes its socket.
constexpr int kConnectRetryMillis = 20;
// After the player ended, how long what it wrote last may still take to be read: its socket
// closes with it, unless something it left running holds it.
constexpr int kDrainMillis = 1000;
// Sent on the lifeline before mpv starts: it has nothing to say there.
constexpr std::string_view kLifelineSilence = "{\"command\":[\"disable_event\",\"all\"]}\n";
constexpr std::string_view kObserve =
    "{\"command\":[\"observe_property\",1,\"time-pos\"]}\n"
    "{\"command\":[\"observe_property\",2,\"duration\"]}\n"
    "{\"command\":[\"observe_property\",3,\"pause\"]}\n";
constexpr std::string_view kQuit = "{\"command\":[\"quit\"]}\n";

foundation::ErrorRef ipcError(int code, std::string description) {
  return foundation::Error::make(foundation::Error::kPOSIXDomain, code, std::move(description));
}

std::string secondsText(double seconds) {
  char buffer[64];
  auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, seconds, std::chars_format::fixed, 3);
  return ec == std::errc() ? std::string(buffer, end) : std::string("0");
}

EndReason endReasonNamed(const std::string& name) {
  if (name == "eof") return EndReason::eof;
  if (name == "stop") return EndReason::stop;
  if (name == "quit") return EndReason::quit;
  if (name == "error") return EndReason::error;
  return EndReason::unknown;
}

// A socket left behind by a player that was killed; only a socket of ours is removed.
void removeLeftSocket(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) == 0 && S_ISSOCK(st.st_mode) && st.st_uid == ::geteuid())
    ::unlink(path.c_str());
}

// One attempt to connect to the player's socket: connected, an error that ends the trying, or
// neither (not made yet, or not listening yet).
struct Attempt {
  foundation::FileDescriptor socket;
  foundation::ErrorRef error;
};

Attempt tryConnect(const std::string& path, pid_t player) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return {};
  if (!S_ISSOCK(st.st_mode) || st.st_uid != ::geteuid())
    return {{}, ipcError(EPERM, "the player's socket " + path + " is no socket of ours")};
  foundation::FileDescriptor fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd) return {{}, foundation::Error::posix(errno, "cannot make a socket for the player's IPC")};
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    int e = errno;
    if (e == ECONNREFUSED || e == ENOENT || e == EINTR || e == EAGAIN) return {};
    return {{}, foundation::Error::posix(e, "cannot connect to the player's socket " + path)};
  }
  // The one who listens must be the player we started: anything else at the path is answered
  // with nothing.
  ucred peer{};
  socklen_t length = sizeof peer;
  if (::getsockopt(fd.get(), SOL_SOCKET, SO_PEERCRED, &peer, &length) != 0)
    return {{}, foundation::Error::posix(errno, "cannot ask who holds the player's socket " + path)};
  if (peer.pid != player || peer.uid != ::geteuid())
    return {{},
            ipcError(EPERM, "the player's socket " + path + " is held by another process (pid " +
                                std::to_string(peer.pid) + ")")};
  int flags = ::fcntl(fd.get(), F_GETFL);
  if (flags < 0 || ::fcntl(fd.get(), F_SETFL, flags | O_NONBLOCK) != 0)
    return {{}, foundation::Error::posix(errno, "cannot set up the player's socket")};
  return {std::move(fd), nullptr};
}

}  // namespace

bool isMPV(const std::string& executable) {
  std::size_t slash = executable.rfind('/');
  return executable.substr(slash == std::string::npos ? 0 : slash + 1) == "mpv";
}

// The reader thread's side of a run: it waits for the player's start, connects, reads what mpv
// says and keeps what the end needs. Its members are read by run() only after the thread ended.
struct MPVSession::Reader {
  explicit Reader(MPVSession& session) : session_(session) {}

  bool openWake() {
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC | O_NONBLOCK) != 0) return false;
    wakeRead_.reset(ends[0]);
    wakeWrite_.reset(ends[1]);
    return true;
  }
  // Any thread: something changed (the player started or ended).
  void wake() { (void)!::write(wakeWrite_.get(), "x", 1); }
  void playerEnded() {
    ended_.store(true);
    wake();
  }

  void run();

  std::string socketPath;  // empty when the player runs without IPC
  foundation::ErrorRef error;
  EndReason reason = EndReason::unknown;
  std::string fileError;
  std::optional<double> position;
  std::optional<double> duration;

 private:
  template <class Call>
  void tellDelegate(Call call) {
    if (auto delegate = session_.delegate_.lock()) call(*delegate);
  }
  // Waits for a wake or `millis`; false when poll failed.
  bool waitForWake(int millis) {
    pollfd fd{wakeRead_.get(), POLLIN, 0};
    int ready = ::poll(&fd, 1, millis);
    if (ready < 0 && errno != EINTR) return false;
    char buffer[64];
    while (::read(wakeRead_.get(), buffer, sizeof buffer) > 0) {
    }
    return true;
  }
  void fail(foundation::ErrorRef why) {
    error = std::move(why);
    tellDelegate([this](PlaybackDelegate& d) { d.playbackIPCDidFail(error); });
  }
  foundation::FileDescriptor connect(pid_t player);
  // False when the line ended the IPC.
  bool handleLine(const std::string& line);
  void readUntilEnd(int socket);
  void report(double seconds) {
    lastReported_ = seconds;
    bool paused = paused_.value_or(false);
    tellDelegate([seconds, paused](PlaybackDelegate& d) { d.playbackDidReportPosition(seconds, paused); });
  }

  MPVSession& session_;  // back-pointer: the session runs this reader and outlives it
  foundation::FileDescriptor wakeRead_;
  foundation::FileDescriptor wakeWrite_;
  std::atomic<bool> ended_{false};
  std::optional<bool> paused_;
  std::optional<double> lastReported_;
};

void MPVSession::Reader::run() {
  while (session_.pid() == 0 && !ended_.load())
    if (!waitForWake(-1)) return;
  pid_t player = session_.pid();
  // It never started: run() gives the error of the start.
  if (player == 0) return;
  tellDelegate([player](PlaybackDelegate& d) { d.playbackDidStart(player); });
  if (socketPath.empty()) {
    tellDelegate([this](PlaybackDelegate& d) { d.playbackIPCDidFail(error); });
    return;
  }
  foundation::FileDescriptor socket = connect(player);
  if (!socket) return;
  {
    std::lock_guard lock(session_.socketMutex_);
    session_.socket_ = socket.get();
  }
  if (!session_.send(std::string(kObserve)))
    fail(foundation::Error::posix(errno, "cannot ask the player for its position"));
  else
    readUntilEnd(socket.get());
  std::lock_guard lock(session_.socketMutex_);
  session_.socket_ = -1;
}

foundation::FileDescriptor MPVSession::Reader::connect(pid_t player) {
  auto deadline = std::chrono::steady_clock::now() + session_.request_.connectTimeout;
  for (;;) {
    Attempt attempt = tryConnect(socketPath, player);
    if (attempt.socket) return std::move(attempt.socket);
    if (attempt.error) {
      fail(attempt.error);
      return {};
    }
    if (ended_.load()) {
      fail(ipcError(ECONNREFUSED, "the player ended before it opened its IPC socket"));
      return {};
    }
    if (std::chrono::steady_clock::now() >= deadline) {
      auto millis = std::chrono::duration_cast<std::chrono::milliseconds>(session_.request_.connectTimeout);
      fail(ipcError(ETIMEDOUT, "the player did not open its IPC socket within " +
                                   secondsText(static_cast<double>(millis.count()) / 1000.0) + " s"));
      return {};
    }
    if (!waitForWake(kConnectRetryMillis)) {
      fail(foundation::Error::posix(errno, "cannot wait for the player's socket"));
      return {};
    }
  }
}

bool MPVSession::Reader::handleLine(const std::string& line) {
  auto read = detail::readMPVMessage(line);
  if (!read) {
    fail(ipcError(EPROTO, "the player sent " + read.error()->localizedDescription()));
    return false;
  }
  const detail::MPVMessage& message = *read;
  switch (message.kind) {
    case detail::MPVMessage::Kind::timePosition:
      if (message.seconds) {
        // A stream's first packets can sit a little before zero.
        double seconds = std::max(0.0, *message.seconds);
        position = seconds;
        if (!lastReported_ || std::fabs(seconds - *lastReported_) >= kReportIntervalSeconds) report(seconds);
      }
      break;
    case detail::MPVMessage::Kind::duration:
      if (message.seconds && *message.seconds > 0 && duration != message.seconds) {
        duration = message.seconds;
        double seconds = *duration;
        tellDelegate([seconds](PlaybackDelegate& d) { d.playbackDidLearnDuration(seconds); });
      }
      break;
    case detail::MPVMessage::Kind::pause:
      if (message.paused) {
        bool changed = paused_.has_value() && *paused_ != *message.paused;
        paused_ = message.paused;
        // A pause is where a listener is most likely to leave: it is kept at once.
        if (changed && position) report(*position);
      }
      break;
    case detail::MPVMessage::Kind::endFile:
      // A playlist's redirect ends one entry and plays the next: the last end is the one kept.
      reason = endReasonNamed(message.reason);
      fileError = message.fileError;
      break;
    case detail::MPVMessage::Kind::other:
      break;
  }
  return true;
}

void MPVSession::Reader::readUntilEnd(int socket) {
  detail::LineSplitter lines(kMaxLineBytes);
  std::string line;
  char buffer[16384];
  for (;;) {
    pollfd fds[2] = {{socket, POLLIN, 0}, {wakeRead_.get(), POLLIN, 0}};
    int ready = ::poll(fds, 2, ended_.load() ? kDrainMillis : -1);
    if (ready < 0) {
      if (errno == EINTR) continue;
      fail(foundation::Error::posix(errno, "cannot wait for the player's IPC"));
      return;
    }
    // The player ended a while ago and nothing more came.
    if (ready == 0) return;
    if (fds[1].revents) waitForWake(0);
    if (!fds[0].revents) continue;
    ssize_t got = ::read(socket, buffer, sizeof buffer);
    if (got < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    // The player closed its end (it quits, or it was killed).
    if (got == 0 || (got < 0 && errno == ECONNRESET)) return;
    if (got < 0) {
      fail(foundation::Error::posix(errno, "cannot read the player's IPC"));
      return;
    }
    lines.append(std::string_view(buffer, static_cast<std::size_t>(got)));
    detail::LineSplitter::Status status;
    while ((status = lines.next(line)) == detail::LineSplitter::Status::line)
      if (!handleLine(line)) return;
    if (status == detail::LineSplitter::Status::tooLong) {
      fail(ipcError(EMSGSIZE,
                    "the player sent a line longer than " + std::to_string(kMaxLineBytes / 1024) + " KiB"));
      return;
    }
  }
}

std::shared_ptr<MPVSession> MPVSession::create(PlayRequest request,
                                               std::weak_ptr<PlaybackDelegate> delegate) {
  return std::make_shared<MPVSession>(std::move(request), std::move(delegate));
}

MPVSession::MPVSession(PlayRequest request, std::weak_ptr<PlaybackDelegate> delegate)
    : request_(std::move(request)), delegate_(std::move(delegate)) {}

MPVSession::~MPVSession() = default;

std::vector<std::string> MPVSession::playerArguments(const std::string& socketPath, int lifeline) const {
  std::vector<std::string> arguments = request_.command;
  if (!socketPath.empty()) arguments.push_back("--input-ipc-server=" + socketPath);
  arguments.push_back("--input-ipc-client=fd://" + std::to_string(lifeline));
  if (request_.terminal == TerminalUse::none || !::isatty(STDIN_FILENO))
    arguments.push_back("--input-terminal=no");
  if (request_.startSeconds && std::isfinite(*request_.startSeconds) && *request_.startSeconds > 0)
    arguments.push_back("--start=" + secondsText(*request_.startSeconds));
  arguments.push_back("--");
  arguments.push_back(request_.target);
  return arguments;
}

bool MPVSession::send(const std::string& line) {
  std::lock_guard lock(socketMutex_);
  if (socket_ < 0) return false;
  std::string_view rest = line;
  while (!rest.empty()) {
    ssize_t sent = ::send(socket_, rest.data(), rest.size(), MSG_NOSIGNAL);
    if (sent < 0 && errno == EINTR) continue;
    if (sent < 0 && errno == EAGAIN) {
      pollfd fd{socket_, POLLOUT, 0};
      if (::poll(&fd, 1, kDrainMillis) <= 0) return false;
      continue;
    }
    if (sent <= 0) return false;
    rest.remove_prefix(static_cast<std::size_t>(sent));
  }
  return true;
}

bool MPVSession::quit() {
  return send(std::string(kQuit));
}

foundation::Result<PlaybackEnd> MPVSession::run() {
  if (!TIDEWELL_ASSERT(!ran_ && !request_.command.empty()))
    return ipcError(EINVAL, "a player session runs once, with a player");
  ran_ = true;
  Reader reader(*this);
  if (!reader.openWake()) return foundation::Error::posix(errno, "cannot start the player's reader");
  auto folder = detail::preparePrivateFolder();
  if (folder) {
    auto path = detail::chooseSocketPath(*folder, detail::randomSocketName);
    if (path)
      reader.socketPath = *path;
    else
      reader.error = path.error();
  } else {
    reader.error = folder.error();
  }
  // The lifeline: mpv quits when our end closes, which the kernel does when we end however we end.
  int pair[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0)
    return foundation::Error::posix(errno, "cannot make the player's lifeline");
  foundation::FileDescriptor ours(pair[0]);
  foundation::FileDescriptor childs(pair[1]);
  if (!foundation::writeAll(ours.get(), kLifelineSilence))
    return foundation::Error::posix(errno, "cannot make the player's lifeline");

  PlaybackEnd end;
  foundation::ForegroundOptions options;
  options.standardErrorTail = &end.standardErrorTail;
  options.tailBytes = kStandardErrorTailBytes;
  options.inheritedDescriptor = childs.get();
  options.started = [this, &reader](pid_t pid) {
    pid_.store(pid);
    reader.wake();
  };
  std::thread thread([&reader] { reader.run(); });
  auto status = foundation::runInForeground(playerArguments(reader.socketPath, childs.get()), options);
  pid_.store(0);
  reader.playerEnded();
  thread.join();
  if (!reader.socketPath.empty()) removeLeftSocket(reader.socketPath);
  if (!status) return status.error();
  end.reason = reader.reason;
  end.fileError = reader.fileError;
  end.position = reader.position;
  end.duration = reader.duration;
  end.exitStatus = *status;
  end.ipcError = reader.error;
  return end;
}

}  // namespace player
