#pragma once
// Small POSIX helpers: an owned file descriptor, a umask scope, detached and foreground child
// processes, opens and bounded reads of regular files that never wait, random names, path and link helpers,
// and numbers from the environment. Thread-safe: no shared state (a UmaskScope changes the process's umask,
// so only one thread should hold one at a time).

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "foundation/Error.h"

namespace foundation {

// Owns one file descriptor and closes it when it goes; movable, not copyable.
class FileDescriptor {
 public:
  FileDescriptor() = default;
  explicit FileDescriptor(int fd) : fd_(fd) {}
  ~FileDescriptor() { reset(); }
  FileDescriptor(FileDescriptor&& other) noexcept : fd_(other.release()) {}
  FileDescriptor& operator=(FileDescriptor&& other) noexcept {
    if (this != &other) reset(other.release());
    return *this;
  }
  FileDescriptor(const FileDescriptor&) = delete;
  FileDescriptor& operator=(const FileDescriptor&) = delete;

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  explicit operator bool() const { return valid(); }
  // Gives the descriptor up without closing it.
  int release() {
    int fd = fd_;
    fd_ = -1;
    return fd;
  }
  // Closes the held descriptor (if any) and holds `fd` instead.
  void reset(int fd = -1);
  // Closes now and reports the result, for writers that must know that close succeeded.
  int close();

 private:
  int fd_ = -1;
};

// Sets the process's umask while it lives and restores the previous one.
class UmaskScope {
 public:
  explicit UmaskScope(mode_t mask);
  ~UmaskScope();
  UmaskScope(const UmaskScope&) = delete;
  UmaskScope& operator=(const UmaskScope&) = delete;

 private:
  mode_t previous_;
};

// How a detached child relates to its starter.
enum class Detachment {
  child,   // the caller gets the pid and must reap it
  orphan,  // started through an intermediate that exits at once, so nobody needs to reap it
};

// Starts argv[0] (a path, not looked up in PATH) with `argv` in a new session: no controlling
// terminal, standard streams on /dev/null, no descriptor but those three inherited, an empty
// signal mask and the default action for SIGPIPE, SIGINT and SIGTERM. Gives the child's pid (0
// for an orphan) or the error of the fork or of the exec.
Result<pid_t> spawnDetached(const std::vector<std::string>& argv, Detachment detachment);

// Runs argv[0] (a path, not looked up in PATH) with `argv` in this process's group and on its
// standard streams, so that it can use the terminal, and waits for it, ignoring SIGINT and SIGQUIT
// meanwhile as system(3) does. Gives its exit status (128 + the signal when a signal ended it),
// or the error of the fork or of the exec.
// With `standardErrorTail`, the child's standard error passes through this process on its way to
// ours, as it comes, and the last `tailBytes` bytes of it are kept there. When our standard error
// is a terminal the child's is a pseudo-terminal of the same modes and size (followed while it
// runs), so that it still writes as to a terminal; else a pipe. The child's end is not waited
// beyond: what a process it started writes later is not copied.
Result<int> runInForeground(const std::vector<std::string>& argv, std::string* standardErrorTail = nullptr,
                            std::size_t tailBytes = 4096);

// The same with what else the child gets.
struct ForegroundOptions {
  std::string* standardErrorTail = nullptr;
  std::size_t tailBytes = 4096;
  // A descriptor of ours (above 2) that the child keeps open under its number, its close-on-exec
  // cleared in the child only: one end of a socket pair, say, whose closing at our end the child
  // notices even when we are killed.
  int inheritedDescriptor = -1;
  // Called on the calling thread with the child's pid once its exec succeeded, before the wait.
  std::function<void(pid_t)> started;
};
Result<int> runInForeground(const std::vector<std::string>& argv, const ForegroundOptions& options);

// Opens a file of the container that must be a regular file. `flags` holds the access mode and
// any of O_CREAT, O_EXCL, O_TRUNC and O_APPEND; O_NOFOLLOW and O_CLOEXEC are always added. The
// open never waits: a FIFO with nobody at its other end would hold open(2) for ever, so the open
// is non-blocking, and a FIFO, socket, device, directory or symbolic link at the path fails at
// once. The descriptor given back does ordinary blocking I/O. Errors are in the POSIX domain with
// the open's errno, or EINVAL "not a regular file", or ELOOP "a symbolic link".
Result<FileDescriptor> openRegularFile(const std::string& path, int flags, mode_t mode = 0600);
// The same for `name` inside the open folder `directoryFd`.
Result<FileDescriptor> openRegularFileAt(int directoryFd, const std::string& name, int flags,
                                         mode_t mode = 0600);
// The first `maxBytes` bytes of the regular file at `path`, opened as openRegularFile opens it (a
// FIFO, device or link is refused at once, without waiting). A caller that must refuse a larger
// file asks for one byte over its limit. Errors are in the POSIX domain.
Result<std::string> readRegularFile(const std::string& path, std::size_t maxBytes);

// Writes all of `bytes` to `fd`, again after an interruption; false when a write failed (errno
// says why) or wrote nothing.
bool writeAll(int fd, std::string_view bytes);

// `bytes` random bytes from the kernel (getrandom) as lowercase hex digits, for names that
// someone who sees the folder cannot guess ahead.
std::string randomHex(std::size_t bytes);

// A temporary file that a fatal signal must not leave behind. While one of these lives, its path
// is held in a slot made before any signal (a few of them; one more is not held, and its file
// is left to the cleanup at the next start). removeSignalHeldFiles() unlinks every held path with
// async-signal-safe calls only; the first one made installs handlers of SIGINT, SIGTERM and
// SIGHUP, where nothing else handles them, that call it and then end the process by the signal
// as its default action would. A handler of the process's own that ends it (the terminal's) calls
// removeSignalHeldFiles() itself before it exits.
class SignalHeldFile {
 public:
  explicit SignalHeldFile(const std::string& path);
  ~SignalHeldFile();
  SignalHeldFile(SignalHeldFile&& other) noexcept : slot_(std::exchange(other.slot_, -1)) {}
  SignalHeldFile& operator=(SignalHeldFile&& other) noexcept;
  SignalHeldFile(const SignalHeldFile&) = delete;
  SignalHeldFile& operator=(const SignalHeldFile&) = delete;

 private:
  int slot_ = -1;
};
// Async-signal-safe.
void removeSignalHeldFiles();

// The folder part of a path: "." when there is no slash, "/" for a path right below the root.
std::string directoryOf(std::string_view path);

// Whether `path` names a regular file (after links) that this process may execute.
bool isExecutableFile(const std::string& path);

// The target of a symbolic link, or nullopt when `path` is no link or cannot be read.
std::optional<std::string> readLink(const std::string& path);

// The environment variable `name` as a whole decimal integer within [minimum, maximum]; nullopt
// when it is unset, empty, not such a number, or out of range.
std::optional<std::int64_t> environmentInteger(const char* name, std::int64_t minimum = INT64_MIN,
                                               std::int64_t maximum = INT64_MAX);

}  // namespace foundation
