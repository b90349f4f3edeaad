#include "foundation/Posix.h"

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <sys/ioctl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <optional>

namespace foundation {

void FileDescriptor::reset(int fd) {
  if (fd_ >= 0 && fd_ != fd) ::close(fd_);
  fd_ = fd;
}

int FileDescriptor::close() {
  if (fd_ < 0) return 0;
  int rc = ::close(release());
  return rc;
}

UmaskScope::UmaskScope(mode_t mask) : previous_(::umask(mask)) {}

UmaskScope::~UmaskScope() {
  ::umask(previous_);
}

namespace {

enum class ChildMode { detached, orphan, foreground };

// Runs in the forked child: only async-signal-safe calls from here on. A detached child gets a
// session of its own and /dev/null for its standard streams; a foreground child keeps the
// caller's terminal and process group, so that it can read keys and draw on the terminal;
// `standardError`, when not -1, becomes its standard error; `keptFd`, when not -1, stays open
// under its number.
[[noreturn]] void execChild(char* const* argv, int reportFd, ChildMode mode, int standardError, int keptFd) {
  if (mode != ChildMode::foreground) ::setsid();
  if (mode == ChildMode::orphan) {
    pid_t grandchild = ::fork();
    if (grandchild < 0) {
      int e = errno;
      (void)!::write(reportFd, &e, sizeof e);
      ::_exit(127);
    }
    if (grandchild != 0) ::_exit(0);
  }
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  for (int signal : {SIGPIPE, SIGINT, SIGTERM, SIGQUIT})
    ::signal(signal, SIG_DFL);
  if (mode != ChildMode::foreground) {
    int null = ::open("/dev/null", O_RDWR);
    if (null >= 0) {
      ::dup2(null, 0);
      ::dup2(null, 1);
      ::dup2(null, 2);
      if (null > 2) ::close(null);
    }
  }
  if (standardError >= 0) ::dup2(standardError, 2);
  // Everything but the standard streams, the kept descriptor and the report pipe (closed by the
  // exec) goes.
  int kept[2] = {reportFd, keptFd > 2 ? keptFd : reportFd};
  if (kept[1] < kept[0]) std::swap(kept[0], kept[1]);
  if (keptFd > 2) ::fcntl(keptFd, F_SETFD, 0);
  unsigned from = 3;
  for (int fd : kept) {
    if (static_cast<unsigned>(fd) > from) ::syscall(SYS_close_range, from, static_cast<unsigned>(fd - 1), 0U);
    from = static_cast<unsigned>(fd) + 1;
  }
  ::syscall(SYS_close_range, from, ~0U, 0U);
  ::execv(argv[0], argv);
  int e = errno;
  (void)!::write(reportFd, &e, sizeof e);
  ::_exit(127);
}

void waitFor(pid_t child, int* status) {
  while (::waitpid(child, status, 0) < 0 && errno == EINTR) {
  }
}

// Forks and execs argv; gives the child's pid once the exec succeeded, or the error of the fork
// or of the exec (the child reaped then).
Result<pid_t> startChild(const std::vector<std::string>& argv, ChildMode mode, int standardError = -1,
                         int keptFd = -1) {
  if (argv.empty()) return Error::posix(EINVAL, "nothing to start");
  std::vector<std::string> copies = argv;
  std::vector<char*> pointers;
  for (auto& text : copies)
    pointers.push_back(text.data());
  pointers.push_back(nullptr);
  int report[2];
  if (::pipe2(report, O_CLOEXEC) != 0) return Error::posix(errno, "cannot start " + argv[0]);
  FileDescriptor readEnd(report[0]);
  FileDescriptor writeEnd(report[1]);
  pid_t child = ::fork();
  if (child < 0) return Error::posix(errno, "cannot start " + argv[0]);
  if (child == 0) execChild(pointers.data(), writeEnd.get(), mode, standardError, keptFd);
  writeEnd.reset();
  // The pipe closes at the exec (or at the exit), and carries an errno only when that failed.
  int childError = 0;
  ssize_t n;
  while ((n = ::read(readEnd.get(), &childError, sizeof childError)) < 0 && errno == EINTR) {
  }
  int status = 0;
  if (mode == ChildMode::orphan) waitFor(child, &status);
  if (n == static_cast<ssize_t>(sizeof childError)) {
    if (mode != ChildMode::orphan) waitFor(child, &status);
    return Error::posix(childError, "cannot start " + argv[0]);
  }
  return child;
}

// What the child's standard error goes through on its way to ours: a pseudo-terminal with our
// terminal's modes and size when ours is a terminal, so that the child still sees one (and keeps
// its colours and status line), else a pipe. The output processing is left to our terminal.
struct StandardErrorCopy {
  FileDescriptor ours;
  FileDescriptor childs;
  bool terminal = false;
};

Result<StandardErrorCopy> openStandardErrorCopy() {
  StandardErrorCopy copy;
  termios modes{};
  winsize size{};
  if (::isatty(2) && ::tcgetattr(2, &modes) == 0) {
    modes.c_oflag &= ~static_cast<tcflag_t>(OPOST);
    bool haveSize = ::ioctl(2, TIOCGWINSZ, &size) == 0;
    int master = -1;
    int slave = -1;
    if (::openpty(&master, &slave, nullptr, &modes, haveSize ? &size : nullptr) == 0) {
      copy.ours.reset(master);
      copy.childs.reset(slave);
      ::fcntl(master, F_SETFD, FD_CLOEXEC);
      ::fcntl(slave, F_SETFD, FD_CLOEXEC);
      copy.terminal = true;
      return copy;
    }
  }
  int ends[2];
  if (::pipe2(ends, O_CLOEXEC) != 0) return Error::posix(errno, "cannot make a pipe for the standard error");
  copy.ours.reset(ends[0]);
  copy.childs.reset(ends[1]);
  return copy;
}

enum class Copied { some, none, end };

// Copies what is readable now (a pseudo-terminal whose other side every process closed reads as
// EIO: the end, as for a pipe).
Copied copyAvailable(const StandardErrorCopy& copy, std::string& tail, std::size_t tailBytes) {
  char buffer[4096];
  ssize_t n = ::read(copy.ours.get(), buffer, sizeof buffer);
  if (n < 0) return errno == EINTR || errno == EAGAIN ? Copied::none : Copied::end;
  if (n == 0) return Copied::end;
  // When our standard error is gone the child's text is still kept.
  (void)writeAll(2, std::string_view(buffer, static_cast<std::size_t>(n)));
  tail.append(buffer, static_cast<std::size_t>(n));
  if (tail.size() > tailBytes) tail.erase(0, tail.size() - tailBytes);
  return Copied::some;
}

// Our terminal's size, given to the child's pseudo-terminal when it changed.
void followTerminalSize(const StandardErrorCopy& copy, winsize& last) {
  winsize now{};
  if (!copy.terminal || ::ioctl(2, TIOCGWINSZ, &now) != 0) return;
  if (now.ws_row == last.ws_row && now.ws_col == last.ws_col) return;
  ::ioctl(copy.ours.get(), TIOCSWINSZ, &now);
  last = now;
}

// Copies the child's standard error until the child ends, then what it left in the stream. A
// process the child started may keep the stream open and go on writing: it is not waited for, and
// only as much as a stream holds is read after the end.
void copyUntilEnd(pid_t child, const StandardErrorCopy& copy, std::string& tail, std::size_t tailBytes,
                  int* status) {
  // A pidfd is close-on-exec from the start.
  FileDescriptor ended(static_cast<int>(::syscall(SYS_pidfd_open, child, 0)));
  winsize size{};
  if (copy.terminal) ::ioctl(copy.ours.get(), TIOCGWINSZ, &size);
  bool open = true;
  for (;;) {
    pollfd fds[2] = {{open ? copy.ours.get() : -1, POLLIN, 0}, {ended.get(), POLLIN, 0}};
    // Without a pidfd (an older kernel) the child's end is looked for between waits; a resize of
    // our terminal is followed between waits as well.
    int timeout = (!ended || copy.terminal) ? 200 : -1;
    int ready = ::poll(fds, 2, timeout);
    if (ready < 0 && errno != EINTR) break;
    if (ready > 0 && (fds[0].revents & (POLLIN | POLLHUP | POLLERR)))
      open = copyAvailable(copy, tail, tailBytes) != Copied::end;
    followTerminalSize(copy, size);
    if (::waitpid(child, status, WNOHANG) != child) continue;
    if (open) {
      ::fcntl(copy.ours.get(), F_SETFL, ::fcntl(copy.ours.get(), F_GETFL) | O_NONBLOCK);
      for (std::size_t chunk = 0; chunk < 64 && copyAvailable(copy, tail, tailBytes) == Copied::some;
           ++chunk) {
      }
    }
    return;
  }
  waitFor(child, status);
}

}  // namespace

Result<pid_t> spawnDetached(const std::vector<std::string>& argv, Detachment detachment) {
  auto child = startChild(argv, detachment == Detachment::orphan ? ChildMode::orphan : ChildMode::detached);
  if (!child) return child.error();
  return detachment == Detachment::orphan ? pid_t{0} : child.value();
}

Result<int> runInForeground(const std::vector<std::string>& argv, std::string* standardErrorTail,
                            std::size_t tailBytes) {
  ForegroundOptions options;
  options.standardErrorTail = standardErrorTail;
  options.tailBytes = tailBytes;
  return runInForeground(argv, options);
}

Result<int> runInForeground(const std::vector<std::string>& argv, const ForegroundOptions& options) {
  std::optional<StandardErrorCopy> copy;
  if (options.standardErrorTail) {
    options.standardErrorTail->clear();
    auto opened = openStandardErrorCopy();
    if (!opened) return opened.error();
    copy = std::move(opened.value());
  }
  // As system(3) does: the keys that interrupt or quit the child reach this process too (one
  // process group), and must not end it.
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  sigemptyset(&ignore.sa_mask);
  struct sigaction previousInt {};
  struct sigaction previousQuit {};
  ::sigaction(SIGINT, &ignore, &previousInt);
  ::sigaction(SIGQUIT, &ignore, &previousQuit);
  auto child =
      startChild(argv, ChildMode::foreground, copy ? copy->childs.get() : -1, options.inheritedDescriptor);
  int status = 0;
  if (child) {
    if (options.started) options.started(child.value());
    if (copy) {
      copy->childs.reset();
      copyUntilEnd(child.value(), *copy, *options.standardErrorTail, options.tailBytes, &status);
    } else {
      waitFor(child.value(), &status);
    }
  }
  ::sigaction(SIGINT, &previousInt, nullptr);
  ::sigaction(SIGQUIT, &previousQuit, nullptr);
  if (!child) return child.error();
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 1;
}

Result<FileDescriptor> openRegularFileAt(int directoryFd, const std::string& name, int flags, mode_t mode) {
  const std::string what = "cannot open " + name;
  FileDescriptor fd(::openat(directoryFd, name.c_str(), flags | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC, mode));
  if (!fd) {
    int e = errno;
    if (e == ELOOP) return Error::make(Error::kPOSIXDomain, ELOOP, what + ": a symbolic link");
    // ENXIO: a FIFO with no reader opened for writing, or a socket; EISDIR: a folder to write.
    if (e == ENXIO || e == EISDIR || e == EWOULDBLOCK)
      return Error::make(Error::kPOSIXDomain, EINVAL, what + ": not a regular file");
    return Error::posix(e, what);
  }
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return Error::posix(errno, what);
  if (!S_ISREG(st.st_mode)) return Error::make(Error::kPOSIXDomain, EINVAL, what + ": not a regular file");
  int status = ::fcntl(fd.get(), F_GETFL);
  if (status < 0 || ::fcntl(fd.get(), F_SETFL, status & ~O_NONBLOCK) != 0) return Error::posix(errno, what);
  return fd;
}

Result<FileDescriptor> openRegularFile(const std::string& path, int flags, mode_t mode) {
  return openRegularFileAt(AT_FDCWD, path, flags, mode);
}

Result<std::string> readRegularFile(const std::string& path, std::size_t maxBytes) {
  auto opened = openRegularFile(path, O_RDONLY);
  if (!opened) return opened.error();
  std::string bytes;
  char buffer[65536];
  while (bytes.size() < maxBytes) {
    ssize_t got = ::read(opened->get(), buffer, std::min(sizeof buffer, maxBytes - bytes.size()));
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return Error::posix(errno, "cannot read " + path);
    if (got == 0) break;
    bytes.append(buffer, static_cast<std::size_t>(got));
  }
  return bytes;
}

bool writeAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

std::string randomHex(std::size_t bytes) {
  std::string raw(bytes, '\0');
  std::size_t done = 0;
  while (done < bytes) {
    ssize_t n = ::getrandom(raw.data() + done, bytes - done, 0);
    if (n < 0 && errno == EINTR) continue;
    // Without getrandom (a kernel before 3.17) the same pool through its device.
    if (n < 0) {
      FileDescriptor urandom(::open("/dev/urandom", O_RDONLY | O_CLOEXEC));
      while (urandom && done < bytes) {
        ssize_t m = ::read(urandom.get(), raw.data() + done, bytes - done);
        if (m < 0 && errno == EINTR) continue;
        if (m <= 0) break;
        done += static_cast<std::size_t>(m);
      }
      break;
    }
    done += static_cast<std::size_t>(n);
  }
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string hex;
  hex.reserve(bytes * 2);
  for (unsigned char c : raw) {
    hex.push_back(kDigits[c >> 4]);
    hex.push_back(kDigits[c & 15]);
  }
  return hex;
}

namespace {

// The slots of the files a fatal signal removes: a path is written while its slot is `filling`
// and read by a handler only while it is `held`.
enum SlotState : int { kFree = 0, kFilling = 1, kHeld = 2 };
constexpr int kHeldFileSlots = 8;
struct HeldFileSlot {
  std::atomic<int> state{kFree};
  char path[PATH_MAX] = {};
};
static_assert(std::atomic<int>::is_always_lock_free);
HeldFileSlot gHeldFiles[kHeldFileSlots];
constexpr int kFatalSignals[] = {SIGINT, SIGTERM, SIGHUP};

void removeHeldFilesAndDie(int signal) {
  removeSignalHeldFiles();
  // SA_RESETHAND put the default action back; the signal is blocked until this returns, and then
  // ends the process as it would have without this handler.
  ::raise(signal);
}

void installFatalSignalHandlers() {
  static std::once_flag once;
  std::call_once(once, [] {
    for (int signal : kFatalSignals) {
      struct sigaction current {};
      if (::sigaction(signal, nullptr, &current) != 0 || current.sa_handler != SIG_DFL ||
          (current.sa_flags & SA_SIGINFO))
        continue;
      struct sigaction action {};
      action.sa_handler = removeHeldFilesAndDie;
      sigemptyset(&action.sa_mask);
      action.sa_flags = SA_RESETHAND;
      ::sigaction(signal, &action, nullptr);
    }
  });
}

}  // namespace

SignalHeldFile::SignalHeldFile(const std::string& path) {
  if (path.size() >= PATH_MAX) return;
  installFatalSignalHandlers();
  for (int i = 0; i < kHeldFileSlots; ++i) {
    int expected = kFree;
    if (!gHeldFiles[i].state.compare_exchange_strong(expected, kFilling)) continue;
    std::memcpy(gHeldFiles[i].path, path.c_str(), path.size() + 1);
    gHeldFiles[i].state.store(kHeld);
    slot_ = i;
    return;
  }
}

SignalHeldFile::~SignalHeldFile() {
  if (slot_ >= 0) gHeldFiles[slot_].state.store(kFree);
}

SignalHeldFile& SignalHeldFile::operator=(SignalHeldFile&& other) noexcept {
  if (this != &other) {
    if (slot_ >= 0) gHeldFiles[slot_].state.store(kFree);
    slot_ = std::exchange(other.slot_, -1);
  }
  return *this;
}

void removeSignalHeldFiles() {
  int saved = errno;
  for (auto& slot : gHeldFiles)
    if (slot.state.load() == kHeld) ::unlink(slot.path);
  errno = saved;
}

std::string directoryOf(std::string_view path) {
  std::size_t slash = path.find_last_of('/');
  if (slash == std::string_view::npos) return ".";
  if (slash == 0) return "/";
  return std::string(path.substr(0, slash));
}

bool isExecutableFile(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

std::optional<std::string> readLink(const std::string& path) {
  std::string buffer(256, '\0');
  for (;;) {
    ssize_t n = ::readlink(path.c_str(), buffer.data(), buffer.size());
    if (n < 0) return std::nullopt;
    if (static_cast<std::size_t>(n) < buffer.size()) {
      buffer.resize(static_cast<std::size_t>(n));
      return buffer;
    }
    if (buffer.size() >= (1u << 20)) return std::nullopt;
    buffer.resize(buffer.size() * 4);
  }
}

std::optional<std::int64_t> environmentInteger(const char* name, std::int64_t minimum, std::int64_t maximum) {
  const char* text = std::getenv(name);
  if (!text || !*text) return std::nullopt;
  char* end = nullptr;
  errno = 0;
  long long value = std::strtoll(text, &end, 10);
  if (errno == ERANGE || end == text || *end != '\0') return std::nullopt;
  if (value < minimum || value > maximum) return std::nullopt;
  return static_cast<std::int64_t>(value);
}

}  // namespace foundation
