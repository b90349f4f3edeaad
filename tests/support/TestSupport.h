#pragma once
// Helpers every test executable shares: environment and temporary-directory guards, and waits
// with a deadline instead of sleeps.

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace testsupport {

// Sets (or unsets, with nullopt) an environment variable for the guard's lifetime.
class ScopedEnv {
 public:
  ScopedEnv(std::string name, std::optional<std::string> value);
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::string name_;
  std::optional<std::string> previous_;
};

// A fresh directory under $TMPDIR, removed with everything in it when the guard goes.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }
  std::string file(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

// A small tmpfs mounted on `path` (made when missing) while the guard lives, for the faults of a
// full or read-only disk. Mounting needs root (or a mount namespace of one's own): where it fails,
// skipReason() says why and the test reports itself skipped.
class SmallFileSystem {
 public:
  SmallFileSystem(std::string path, const std::string& size);
  ~SmallFileSystem();
  SmallFileSystem(const SmallFileSystem&) = delete;
  SmallFileSystem& operator=(const SmallFileSystem&) = delete;
  const std::string& skipReason() const { return skipReason_; }
  // Mounts it again with a new size, read-only or writable; false (errno set) when that fails.
  bool remount(const std::string& size, bool readOnly = false);
  // Bytes available on it.
  std::int64_t freeBytes() const;

 private:
  std::string path_;
  std::string skipReason_;
  bool mounted_ = false;
};

// A temporary container: TIDEWELL_HOME points at a fresh directory and the shared user defaults
// are forgotten, before and after.
class ScopedContainer {
 public:
  ScopedContainer();
  ~ScopedContainer();
  const std::string& path() const { return dir_.path(); }

 private:
  TempDir dir_;
  ScopedEnv env_;
};

// Drains the main queue until `done` holds or the deadline passes. The wait of tests whose
// condition depends on blocks posted to the main queue.
bool runMainLoopUntil(const std::function<bool()>& done,
                      std::chrono::milliseconds timeout = std::chrono::milliseconds(5000));

// Asks `predicate` every `interval` until it holds or `timeout` has passed; true when it held
// (it is asked once more at the deadline). The wait for what another thread or process changes
// (a file, a log line, a server's request count) in a test that does not run the main loop.
bool eventually(const std::function<bool()>& predicate,
                std::chrono::milliseconds timeout = std::chrono::milliseconds(5000),
                std::chrono::milliseconds interval = std::chrono::milliseconds(10));

// A TCP port of 127.0.0.1 that nothing listens on (bound once, then closed): a connection to it
// is refused.
int closedLocalPort();

// Runs `call` on a thread of its own and gives whether it returned within `limit`. When it has not
// (it is held in an open of the FIFO at `fifo`), the FIFO's other end is opened and closed, so
// that the call goes on and the test can end; SIGPIPE is ignored from then on.
bool returnsWithoutWaitingOnFIFO(const std::string& fifo, const std::function<void()>& call,
                                 std::chrono::milliseconds limit = std::chrono::milliseconds(5000));

std::string readFile(const std::string& path);
void writeFile(const std::string& path, const std::string& contents);
// tests/data/corpus: real feeds from public test suites (SOURCES.md), or empty when missing.
std::string corpusDirectory();

// `text` quoted for /bin/sh.
std::string shellQuoted(std::string_view text);
// Runs `command` with /bin/sh and gives what it wrote to standard output; *exitStatus receives its
// exit status, or -1 when it did not exit normally.
std::string runShell(const std::string& command, int* exitStatus = nullptr);

}  // namespace testsupport
