/*
 * Exercises the POSIX helpers against the real system: descriptor ownership, the umask scope,
 * starting programs, path and environment lookups, and opening or reading regular files only. The
 * process tests run small shell scripts that report what they see through a file, a socket or
 * standard error, and compare this with the parent's own session, descriptors and terminal.
 * StandardErrorOn swaps the test's standard error around a call, and its block closes before the
 * results are checked. Tests that need a shell skip themselves where it is missing.
 */
#include "foundation/Posix.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <pty.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <set>
#include <sstream>
#include <thread>

#include "TestSupport.h"

namespace {

using foundation::FileDescriptor;

bool isOpen(int fd) {
  // F_GETFD fails on a number that is not open. The answer holds only while nothing else has been
  // opened, since the system hands out the lowest free number again.
  return ::fcntl(fd, F_GETFD) != -1;
}

// Our standard error on `fd` while it lives.
class StandardErrorOn {
 public:
  // The original has to be duplicated before dup2 replaces descriptor 2, or there would be nothing
  // to restore. The member initializer runs ahead of the body, which gives that order.
  explicit StandardErrorOn(int fd) : saved_(::dup(2)) { ::dup2(fd, 2); }
  ~StandardErrorOn() {
    ::dup2(saved_, 2);
    ::close(saved_);
  }
  // A copy would restore standard error a second time from a descriptor already closed.
  StandardErrorOn(const StandardErrorOn&) = delete;
  StandardErrorOn& operator=(const StandardErrorOn&) = delete;

 private:
  int saved_;
};

// What is there to read on `fd` now.
std::string readAvailable(int fd) {
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
  std::string text;
  char buffer[4096];
  ssize_t n;
  // With O_NONBLOCK set, an empty descriptor makes read return -1 instead of waiting, which ends
  // the loop. The flag stays set afterwards.
  while ((n = ::read(fd, buffer, sizeof buffer)) > 0)
    text.append(buffer, static_cast<std::size_t>(n));
  return text;
}

TEST(PosixTest, AFileDescriptorIsClosedOnceByItsLastOwner) {
  FileDescriptor moved;
  int raw = -1;
  {
    FileDescriptor first(::open("/dev/null", O_RDONLY | O_CLOEXEC));
    raw = first.get();
    ASSERT_TRUE(first);
    moved = std::move(first);
    EXPECT_FALSE(first);  // NOLINT(bugprone-use-after-move): the moved-from state is the point
  }
  EXPECT_TRUE(isOpen(raw));
  EXPECT_EQ(moved.get(), raw);
  moved.reset(::open("/dev/null", O_RDONLY | O_CLOEXEC));
  EXPECT_NE(moved.get(), raw);  // opened before the old one was closed
  EXPECT_FALSE(isOpen(raw));
  // release gives up ownership without closing, so the number would leak unless a new owner takes
  // it, as the next FileDescriptor does.
  int released = moved.release();
  EXPECT_FALSE(moved);
  EXPECT_TRUE(isOpen(released));
  FileDescriptor again(released);
  EXPECT_EQ(again.close(), 0);
  EXPECT_FALSE(isOpen(released));
  EXPECT_EQ(again.close(), 0);  // nothing left to close
}

TEST(PosixTest, AUmaskScopeAppliesWhileItLives) {
  testsupport::TempDir dir;
  // A fixed outer mask makes the expected modes independent of how the tests were started: 0666
  // without the bits of 077 is 0600, and without those of 022 it is 0644.
  mode_t outside = ::umask(022);
  {
    foundation::UmaskScope scope(077);
    FileDescriptor fd(::open(dir.file("inside").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0666));
    ASSERT_TRUE(fd);
  }
  FileDescriptor fd(::open(dir.file("after").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0666));
  ASSERT_TRUE(fd);
  struct stat inside {
  }, after{};
  ASSERT_EQ(::stat(dir.file("inside").c_str(), &inside), 0);
  ASSERT_EQ(::stat(dir.file("after").c_str(), &after), 0);
  EXPECT_EQ(inside.st_mode & 0777, 0600u);
  EXPECT_EQ(after.st_mode & 0777, 0644u);
  ::umask(outside);
}

// What the started shell saw: its standard input, its open descriptors, its session.
constexpr const char* kDetachedReport =
    "exec > \"$1\"; readlink /proc/$$/fd/0; ls /proc/$$/fd | tr '\\n' ' '; echo; "
    "set -- $(cat /proc/$$/stat); echo \"$6\"; echo done";

// In the script, "sh" becomes $0 and the report path $1. After the input and descriptor lines, the
// words of /proc/$$/stat replace the arguments, and the sixth is the session id. The word "done"
// comes last, so its presence means the report is complete. A direct child leads its new session,
// so there the id must equal its pid.
TEST(PosixTest, ADetachedChildHasItsOwnSessionAndNothingOfOurs) {
  if (::access("/bin/sh", X_OK) != 0) GTEST_SKIP() << "no /bin/sh here";
  // A descriptor without close-on-exec must not reach the child.
  FileDescriptor leaked(::open("/dev/null", O_RDONLY));
  ASSERT_TRUE(leaked);
  for (auto detachment : {foundation::Detachment::child, foundation::Detachment::orphan}) {
    bool orphan = detachment == foundation::Detachment::orphan;
    SCOPED_TRACE(orphan ? "orphan" : "child");
    testsupport::TempDir dir;
    auto out = dir.file("report");
    auto started = foundation::spawnDetached({"/bin/sh", "-c", kDetachedReport, "sh", out}, detachment);
    ASSERT_TRUE(started) << started.error()->description();
    // Only the direct child returns a pid, and the caller has to reap it. For an orphan the value
    // is 0 and there is nothing to wait for.
    if (orphan) {
      EXPECT_EQ(*started, 0);
    } else {
      int status = 0;
      ASSERT_EQ(::waitpid(*started, &status, 0), *started);
      EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
    // An orphan's end cannot be awaited with waitpid, so the report is polled until its last line
    // is there. If ten seconds pass first, the checks below run on whatever was written and fail.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    std::string report;
    while (std::chrono::steady_clock::now() < deadline) {
      report = std::filesystem::exists(out) ? testsupport::readFile(out) : "";
      if (report.ends_with("done\n")) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    std::istringstream lines(report);
    std::string input, descriptors, session;
    std::getline(lines, input);
    std::getline(lines, descriptors);
    std::getline(lines, session);
    EXPECT_EQ(input, "/dev/null");
    // ls itself opens one more descriptor while it lists; ours (above 2) must not be there.
    EXPECT_EQ(descriptors.find(" " + std::to_string(leaked.get()) + " "), std::string::npos) << descriptors;
    EXPECT_TRUE(descriptors.starts_with("0 1 2 ")) << descriptors;
    // A new session: led by the child itself, or by the intermediate that started the orphan.
    EXPECT_NE(session, std::to_string(::getsid(0)));
    if (!orphan) {
      EXPECT_EQ(session, std::to_string(*started));
    }
  }
}

TEST(PosixTest, AProgramThatCannotStartIsAnError) {
  auto started = foundation::spawnDetached({"/nonexistent/program"}, foundation::Detachment::child);
  ASSERT_FALSE(started);
  // The failure to execute comes back as the errno of the start itself, not as an exit status of a
  // child.
  EXPECT_EQ(started.error()->code(), ENOENT);
  EXPECT_FALSE(foundation::spawnDetached({}, foundation::Detachment::orphan));
}

// The script keeps the report path as $1 in front of the words of /proc/$$/stat, which moves the
// session id from the sixth place to $7. It must match our own session, unlike that of a detached
// child.
TEST(PosixTest, AForegroundChildSharesOurSessionAndGivesItsStatusWhenItEnds) {
  if (::access("/bin/sh", X_OK) != 0) GTEST_SKIP() << "no /bin/sh here";
  testsupport::TempDir dir;
  auto out = dir.file("report");
  // It has ended when the call returns: its report is complete, and its status is the answer.
  auto status = foundation::runInForeground(
      {"/bin/sh", "-c", "set -- \"$1\" $(cat /proc/$$/stat); echo \"$7\" > \"$1\"; exit 3", "sh", out});
  ASSERT_TRUE(status) << status.error()->description();
  EXPECT_EQ(*status, 3);
  EXPECT_EQ(testsupport::readFile(out), std::to_string(::getsid(0)) + "\n");
  auto killed = foundation::runInForeground({"/bin/sh", "-c", "kill -TERM $$"});
  ASSERT_TRUE(killed);
  // Death by a signal is given as the shell does it, 128 plus the signal number, so SIGTERM (15)
  // yields 143. A program that cannot be started is an error instead.
  EXPECT_EQ(*killed, 128 + SIGTERM);
  auto missing = foundation::runInForeground({"/nonexistent/program"});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error()->code(), ENOENT);
}

TEST(PosixTest, AForegroundChildKeepsTheDescriptorItIsGivenAndItsPidIsKnownWhileItRuns) {
  if (::access("/bin/sh", X_OK) != 0) GTEST_SKIP() << "no /bin/sh here";
  int ends[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends), 0);
  // At numbers the shell does not take for its own pipes.
  FileDescriptor ours(::fcntl(ends[0], F_DUPFD_CLOEXEC, 50));
  ::close(ends[0]);
  FileDescriptor childs(ends[1]);
  // Neither this one, without close-on-exec, nor our end may reach the child.
  FileDescriptor null(::open("/dev/null", O_RDONLY | O_CLOEXEC));
  FileDescriptor leaked(::fcntl(null.get(), F_DUPFD, 60));
  ASSERT_TRUE(ours);
  ASSERT_TRUE(leaked);
  // The script names the descriptor by the number it has here, so the child must receive it under
  // the same number.
  std::string n = std::to_string(childs.get());
  // The child waits for a line that only the started callback sends.
  std::string script = "read go <&" + n + "; echo \"$$ $go $(ls /proc/$$/fd | tr '\\n' ' ')\" >&" + n;
  foundation::ForegroundOptions options;
  // The socket was created close-on-exec like our end, so it reaches the child only because it is
  // named here.
  options.inheritedDescriptor = childs.get();
  pid_t started = 0;
  // The callback has to run while the child is alive. The child blocks in read until "go" arrives,
  // so a callback made only after its end would leave both sides waiting for ever.
  options.started = [&](pid_t pid) {
    started = pid;
    EXPECT_TRUE(foundation::writeAll(ours.get(), "go\n"));
  };
  auto status = foundation::runInForeground({"/bin/sh", "-c", script}, options);
  ASSERT_TRUE(status) << status.error()->description();
  EXPECT_EQ(*status, 0);
  // Our copy of the child's end must go before the loop below, or read would never see the end of
  // the stream.
  childs.reset();
  std::string report;
  char buffer[512];
  ssize_t got;
  while ((got = ::read(ours.get(), buffer, sizeof buffer)) > 0)
    report.append(buffer, static_cast<std::size_t>(got));
  std::istringstream words(report);
  std::string pid, go;
  words >> pid >> go;
  EXPECT_EQ(pid, std::to_string(started));
  EXPECT_EQ(go, "go");
  // Whole numbers are compared here, so that 6 is not found inside 60.
  std::set<std::string> descriptors;
  for (std::string fd; words >> fd;)
    descriptors.insert(fd);
  EXPECT_TRUE(descriptors.count(n)) << report;
  EXPECT_FALSE(descriptors.count(std::to_string(leaked.get()))) << report;
  EXPECT_FALSE(descriptors.count(std::to_string(ours.get()))) << report;
}

TEST(PosixTest, AForegroundChildsStandardErrorReachesOursWhileItsEndIsKept) {
  if (::access("/bin/sh", X_OK) != 0) GTEST_SKIP() << "no /bin/sh here";
  testsupport::TempDir dir;
  std::string longLine(10000, 'x');
  struct Case {
    const char* name;
    std::string script;
    std::size_t tailBytes;
    int status;
    std::string written;  // what reaches our standard error
    std::string tail;
  };
  // The long stream is 10000 letters, a line feed and "last". Of its final 100 bytes, 5 are the
  // line feed and the word, which leaves 95 letters in the tail, while our standard error still
  // gets the whole stream. Our side is a plain file in these cases, so the child must not see a
  // terminal.
  const Case kCases[] = {
      {"lines", "printf 'first\\nsecond line\\n' >&2; echo out > /dev/null; exit 2", 4096, 2,
       "first\nsecond line\n", "first\nsecond line\n"},
      {"not a terminal", "[ -t 2 ] && echo terminal >&2 || echo pipe >&2", 4096, 0, "pipe\n", "pipe\n"},
      {"the end of a long stream", "printf '%s\\nlast' " + longLine + " >&2; exit 1", 100, 1,
       longLine + "\nlast", std::string(95, 'x') + "\nlast"},
      {"nothing", "exit 0", 4096, 0, "", ""},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    std::string path = dir.file(std::string(c.name) + ".err");
    FileDescriptor file(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
    ASSERT_TRUE(file);
    // Old content must be replaced, even by a child that writes nothing.
    std::string tail = "stale";
    foundation::Result<int> status = 0;
    {
      StandardErrorOn redirected(file.get());
      status = foundation::runInForeground({"/bin/sh", "-c", c.script}, &tail, c.tailBytes);
    }
    ASSERT_TRUE(status) << status.error()->description();
    EXPECT_EQ(*status, c.status);
    EXPECT_EQ(testsupport::readFile(path), c.written);
    EXPECT_EQ(tail, c.tail);
  }
}

// stty reports the size of the terminal on its standard input, hence the <&2 in the script, and
// prints rows before columns: "33 101". The tail must hold a bare line feed. If the child's
// terminal also added a return, the tail would show it and ours would receive two.
TEST(PosixTest, AForegroundChildOfATerminalWritesItsStandardErrorToATerminalOfTheSameSize) {
  if (::access("/bin/sh", X_OK) != 0 || ::access("/bin/stty", X_OK) != 0) GTEST_SKIP() << "no sh or stty";
  int master = -1;
  int slave = -1;
  winsize size{};
  size.ws_row = 33;
  size.ws_col = 101;
  ASSERT_EQ(::openpty(&master, &slave, nullptr, nullptr, &size), 0);
  FileDescriptor ourTerminal(master);
  FileDescriptor ourSide(slave);
  std::string tail;
  foundation::Result<int> status = 0;
  {
    StandardErrorOn redirected(ourSide.get());
    status = foundation::runInForeground(
        {"/bin/sh", "-c", "[ -t 2 ] && printf 'terminal %s\\n' \"$(/bin/stty size <&2)\" >&2; exit 5"},
        &tail);
  }
  ASSERT_TRUE(status) << status.error()->description();
  EXPECT_EQ(*status, 5);
  EXPECT_EQ(tail, "terminal 33 101\n");
  // Our terminal turns the line's end into its own (a return and a line feed), once.
  EXPECT_EQ(readAvailable(ourTerminal.get()), "terminal 33 101\r\n");
}

// A reader that waited for the end of the standard error stream would sit there for the sleeper's
// 20 seconds. The call has to follow the child's own end and still deliver the "bye" written
// before it.
TEST(PosixTest, AForegroundChildsEndIsNotHeldUpByWhatItLeftRunning) {
  if (::access("/bin/sh", X_OK) != 0 || ::access("/bin/sleep", X_OK) != 0) GTEST_SKIP() << "no sh or sleep";
  testsupport::TempDir dir;
  std::string pidFile = dir.file("pid");
  FileDescriptor sink(::open("/dev/null", O_WRONLY | O_CLOEXEC));
  std::string tail;
  foundation::Result<int> status = 0;
  {
    StandardErrorOn redirected(sink.get());
    // The sleeper keeps the child's standard error open long after the child ended.
    status = foundation::runInForeground(
        {"/bin/sh", "-c", "/bin/sleep 20 >&2 & echo $! > \"$1\"; echo bye >&2; exit 4", "sh", pidFile},
        &tail);
  }
  ASSERT_TRUE(status);
  EXPECT_EQ(*status, 4);
  EXPECT_EQ(tail, "bye\n");
  // The signal also serves as the check: kill fails with ESRCH if the sleeper is already gone.
  pid_t sleeper = static_cast<pid_t>(std::stol(testsupport::readFile(pidFile)));
  // Returned while the sleeper still runs.
  EXPECT_EQ(::kill(sleeper, SIGKILL), 0);
}

TEST(PosixTest, DirectoryOf) {
  // The result is the text before the last slash, so "a/" gives "a" and not ".". The two special
  // cases are a slash at the very front, which gives the root, and no slash at all, which gives
  // ".".
  const std::pair<const char*, const char*> kCases[] = {
      {"a/b/c.json", "a/b"}, {"/a/b", "/a"}, {"/a", "/"}, {"name", "."}, {"a/", "a"},
  };
  for (const auto& [path, directory] : kCases)
    EXPECT_EQ(foundation::directoryOf(path), directory) << path;
}

TEST(PosixTest, ReadLinkGivesTheWholeTarget) {
  testsupport::TempDir dir;
  // The target is 602 bytes long, so a result cut at a small fixed buffer would show. A link's
  // target need not exist.
  std::string longTarget = "/" + std::string(300, 'x') + "/" + std::string(300, 'y');
  ASSERT_EQ(::symlink(longTarget.c_str(), dir.file("long").c_str()), 0);
  ASSERT_EQ(::symlink("t", dir.file("short").c_str()), 0);
  testsupport::writeFile(dir.file("plain"), "x");
  EXPECT_EQ(foundation::readLink(dir.file("long")), longTarget);
  EXPECT_EQ(foundation::readLink(dir.file("short")), "t");
  EXPECT_EQ(foundation::readLink(dir.file("plain")), std::nullopt);
  EXPECT_EQ(foundation::readLink(dir.file("absent")), std::nullopt);
}

TEST(PosixTest, EnvironmentIntegerTakesOnlyAWholeNumberInRange) {
  const char* kName = "TIDEWELL_TEST_POSIX_NUMBER";
  const std::pair<std::optional<std::string>, std::optional<std::int64_t>> kCases[] = {
      {std::nullopt, std::nullopt},
      {"", std::nullopt},
      {"42", 42},
      {"-3", std::nullopt},    // below the minimum of 0
      {"1001", std::nullopt},  // above the maximum of 1000
      {"12ms", std::nullopt},
      {"x", std::nullopt},
      {"99999999999999999999", std::nullopt},
      {"0", 0},
  };
  for (const auto& [text, expected] : kCases) {
    testsupport::ScopedEnv env(kName, text);
    EXPECT_EQ(foundation::environmentInteger(kName, 0, 1000), expected) << text.value_or("(unset)");
  }
  // Without bounds the whole 64-bit range is accepted, down to its lowest value, whose magnitude
  // has no positive counterpart in the type.
  testsupport::ScopedEnv env(kName, "-9223372036854775808");
  EXPECT_EQ(foundation::environmentInteger(kName), INT64_MIN);
}

// Whatever stands at a container file's name, opening it neither waits nor follows a link, and
// only a regular file comes back (with a descriptor that blocks again, for ordinary I/O).
TEST(PosixTest, OnlyARegularFileOpensAndNothingAtTheNameMakesTheOpenWait) {
  testsupport::TempDir dir;
  testsupport::writeFile(dir.file("regular"), "bytes");
  ASSERT_EQ(::mkfifo(dir.file("fifo").c_str(), 0600), 0);
  ASSERT_EQ(::symlink(dir.file("regular").c_str(), dir.file("link").c_str()), 0);
  ASSERT_EQ(::mkdir(dir.file("folder").c_str(), 0700), 0);
  int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(listener, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // sun_path is a small fixed array, and snprintf cuts a longer path to fit. The temporary
  // directory's path has to be short enough, or the socket would stand at another name than the
  // one the table opens.
  std::snprintf(address.sun_path, sizeof address.sun_path, "%s", dir.file("socket").c_str());
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  FileDescriptor socketOwner(listener);

  struct Case {
    std::string path;
    int flags;
    long code;  // 0: opens
    std::string reason;
  };
  // A blocking open of a FIFO for reading waits for a writer, and one for writing waits for a
  // reader. Where the system has its own answer, such as EISDIR for writing to a folder or ENXIO
  // for a socket, the expected code is still EINVAL, so the kind of file decides and not the errno
  // of open. /dev/null would open without trouble and is refused by its kind alone.
  const std::vector<Case> cases = {
      {dir.file("regular"), O_RDONLY, 0, ""},
      {dir.file("regular"), O_RDWR, 0, ""},
      {dir.file("new"), O_WRONLY | O_CREAT | O_EXCL, 0, ""},
      {dir.file("fifo"), O_RDONLY, EINVAL, "not a regular file"},
      {dir.file("fifo"), O_WRONLY, EINVAL, "not a regular file"},
      {dir.file("fifo"), O_RDWR | O_CREAT, EINVAL, "not a regular file"},
      {dir.file("link"), O_RDONLY, ELOOP, "a symbolic link"},
      {dir.file("folder"), O_RDONLY, EINVAL, "not a regular file"},
      {dir.file("folder"), O_WRONLY, EINVAL, "not a regular file"},
      {dir.file("socket"), O_RDONLY, EINVAL, "not a regular file"},
      {"/dev/null", O_WRONLY, EINVAL, "not a regular file"},
      {dir.file("missing"), O_RDONLY, ENOENT, "No such file"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path + " flags " + std::to_string(c.flags));
    std::optional<foundation::Result<FileDescriptor>> opened;
    ASSERT_TRUE(testsupport::returnsWithoutWaitingOnFIFO(
        dir.file("fifo"), [&] { opened.emplace(foundation::openRegularFile(c.path, c.flags)); }));
    if (c.code == 0) {
      ASSERT_TRUE(*opened) << (*opened).error()->description();
      int fd = (*opened)->get();
      // O_NONBLOCK must be gone again on success, and close-on-exec must be set although none of
      // the flags passed in ask for it.
      EXPECT_EQ(::fcntl(fd, F_GETFL) & O_NONBLOCK, 0);
      EXPECT_NE(::fcntl(fd, F_GETFD) & FD_CLOEXEC, 0);
      continue;
    }
    ASSERT_FALSE(*opened);
    EXPECT_EQ((*opened).error()->code(), c.code);
    EXPECT_NE((*opened).error()->localizedDescription().find(c.reason), std::string::npos)
        << (*opened).error()->localizedDescription();
  }
  struct stat st {};
  ASSERT_EQ(::stat(dir.file("new").c_str(), &st), 0);
  // The helper takes no mode from the caller, so a file it creates must come out readable and
  // writable by its owner only.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(testsupport::readFile(dir.file("regular")), "bytes");
}

TEST(PosixTest, ARegularFileIsReadUpToItsBoundAndAFIFOIsRefusedWithoutWaiting) {
  testsupport::TempDir dir;
  std::string large(200 * 1024, 'x');
  large[0] = 'a';
  large[large.size() - 1] = 'z';
  testsupport::writeFile(dir.file("large"), large);
  testsupport::writeFile(dir.file("empty"), "");
  ASSERT_EQ(::mkfifo(dir.file("fifo").c_str(), 0600), 0);
  struct Case {
    std::string path;
    std::size_t maxBytes;
    std::optional<std::string> bytes;  // nullopt: refused
  };
  // A file longer than the bound is cut, not refused: of 204800 bytes, a bound of 70000 returns
  // the first 70000. A bound of zero gives an empty string, which differs from the nullopt of a
  // refusal.
  const std::vector<Case> cases = {
      {dir.file("large"), large.size() + 1, large},
      {dir.file("large"), large.size(), large},
      {dir.file("large"), 70000, large.substr(0, 70000)},
      {dir.file("large"), 0, std::string()},
      {dir.file("empty"), 10, std::string()},
      {dir.file("fifo"), 10, std::nullopt},
      {dir.file("missing"), 10, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path + " up to " + std::to_string(c.maxBytes));
    std::optional<foundation::Result<std::string>> read;
    ASSERT_TRUE(testsupport::returnsWithoutWaitingOnFIFO(
        dir.file("fifo"), [&] { read.emplace(foundation::readRegularFile(c.path, c.maxBytes)); }));
    ASSERT_EQ(bool(*read), c.bytes.has_value());
    if (c.bytes) {
      EXPECT_EQ(**read, *c.bytes);
    }
  }
}

TEST(PosixTest, RandomHexIsHexOfTheLengthAskedAndDiffersBetweenCalls) {
  std::set<std::string> seen;
  for (int i = 0; i < 16; ++i) {
    std::string hex = foundation::randomHex(8);
    EXPECT_EQ(hex.size(), 16u);
    EXPECT_EQ(hex.find_first_not_of("0123456789abcdef"), std::string::npos) << hex;
    seen.insert(hex);
  }
  // Eight random bytes make 16 digits. Among 16 draws of 64 bits a chance repeat is practically
  // impossible, so a smaller set means that values are being reused.
  EXPECT_EQ(seen.size(), 16u);
}

}  // namespace
