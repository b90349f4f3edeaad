/*
 * Exercises a key-value store kept in a JSON file: round trips across a restart, writers killed in
 * mid-write, damaged or unreadable files, leftover temporary files, observers, and two stores on
 * one path. To see what is on disk and not merely in memory, a test opens the path again with a
 * fresh UserDefaults::create. Faults are made for real, with forked children, odd file types and
 * strace. A child that runs checks reports them through its exit status, since gtest failures
 * recorded there would not reach the parent. LogCapture counts message fragments, so rewording the
 * store's log lines can break these tests.
 */
#include "foundation/UserDefaults.h"

#include <grp.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <thread>

#include "TestSupport.h"
#include "foundation/JSONSerialization.h"
#include "foundation/Log.h"
#include "foundation/Posix.h"

namespace {

using foundation::JSONSerialization;
using foundation::KeyValueObservingOptions;
using foundation::makeObject;
using foundation::Record;
using foundation::UserDefaults;
using foundation::Value;

// The name is pasted into the JSON unescaped, so it must hold no quote, backslash or control
// character. The null member and the array with a nested object give the round trips more to lose
// than flat strings.
Record podcast(const std::string& name) {
  return JSONSerialization::JSONObjectWithData(
      R"({"collectionName":")" + name +
      R"(","artistName":null,"feedUrl":"https://h/f.xml","n":[1,{"x":2}]})");
}

// Entry i of keyPaths and entry i of changes belong to the same notification. onChange is optional
// and runs after both are recorded, still inside the notifying call.
struct Observer : foundation::KeyValueObserver {
  std::vector<std::string> keyPaths;
  std::vector<Record> changes;
  std::function<void()> onChange;
  void observeValueForKeyPath(const std::string& keyPath, const std::shared_ptr<foundation::Object>&,
                              const Record& change, void*) override {
    keyPaths.push_back(keyPath);
    changes.push_back(change);
    if (onChange) onChange();
  }
};

// Identity tells memory from disk: before the reset the store returns the very object it was
// given, while afterwards the value has to be rebuilt from the file, so it is equal but a
// different object.
TEST(UserDefaultsTest, RecordsSurviveARestartWhole) {
  testsupport::ScopedContainer container;
  auto record = podcast("A");
  auto defaults = UserDefaults::standardUserDefaults();
  defaults->setObject(record, "KQPodcast");
  EXPECT_TRUE(foundation::isSameObject(defaults->objectForKey("KQPodcast"), record));
  ASSERT_TRUE(defaults->synchronize());

  UserDefaults::resetStandardUserDefaults();
  auto reread = UserDefaults::standardUserDefaults()->objectForKey("KQPodcast");
  ASSERT_TRUE(reread);
  EXPECT_FALSE(foundation::isSameObject(reread, record));
  EXPECT_TRUE(reread->isEqual(*record));
  // A stored null and a missing key differ: the first yields an object whose isNull() is true, the
  // second yields no object at all.
  EXPECT_TRUE(reread->objectForKey("artistName")->isNull());
  EXPECT_FALSE(UserDefaults::standardUserDefaults()->objectForKey("absent"));
}

// SIGKILL cannot be caught, so no destructor or exit handler runs in the child. Only what
// synchronize had finished by the time it returned can be in the file.
TEST(UserDefaultsTest, SynchronizedValueSurvivesKillNine) {
  testsupport::ScopedContainer container;
  // Taken before the fork, so that parent and child name the same file.
  auto path = UserDefaults::standardUserDefaults()->filePath();
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    auto defaults = UserDefaults::create(path);
    defaults->setObject(podcast("killed"), "KQPodcast");
    defaults->synchronize();
    ::raise(SIGKILL);
    ::_exit(0);
  }
  int status = 0;
  ::waitpid(child, &status, 0);
  // Rules out a child that outlived the raise and left through _exit(0).
  ASSERT_TRUE(WIFSIGNALED(status));
  auto reread = UserDefaults::create(path)->objectForKey("KQPodcast");
  ASSERT_TRUE(reread);
  EXPECT_EQ(reread->stringForKey("collectionName"), "killed");
}

TEST(UserDefaultsTest, CrashBetweenTempWriteAndRenameKeepsTheOldFile) {
  testsupport::ScopedContainer container;
  auto path = UserDefaults::standardUserDefaults()->filePath();
  {
    // The inner scope ends this store before the fork, so the child does not inherit it.
    auto defaults = UserDefaults::create(path);
    defaults->setObject(podcast("old"), "KQPodcast");
    ASSERT_TRUE(defaults->synchronize());
  }
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  // The crash point is set after the fork, so it exists in the child's environment only and the
  // parent reads the file back without it.
  if (child == 0) {
    ::setenv("TIDEWELL_TEST_CRASHPOINT", "defaults_after_tmp_write", 1);
    auto defaults = UserDefaults::create(path);
    defaults->setObject(podcast("new"), "KQPodcast");
    defaults->synchronize();
    ::_exit(0);
  }
  int status = 0;
  ::waitpid(child, &status, 0);
  // Death by a signal shows that the crash point fired: a synchronize that returned would lead to
  // _exit(0) and a normal exit.
  ASSERT_TRUE(WIFSIGNALED(status));
  EXPECT_EQ(UserDefaults::create(path)->objectForKey("KQPodcast")->stringForKey("collectionName"), "old");
}

// Contents that cannot be a store must cost nothing but the start: the key is absent, one line is
// logged, the bytes survive unchanged under a corrupt- name, and the path is free for a new store.
TEST(UserDefaultsTest, UnreadableFilesAreMovedAsideAndTheStoreStartsEmpty) {
  struct Case {
    std::string name;
    std::string contents;
  };
  // The top-level array is valid JSON but not an object. The NUL case gives its length, because a
  // plain literal would end at the first NUL and repeat the empty case. The large one wraps
  // kMaxFileBytes letters in 8 bytes of JSON, so it is 8 over the limit.
  const Case kCases[] = {
      {"truncated", R"({"KQPodcast":{"collectionName":"A)"},
      {"empty", ""},
      {"top-level array", "[1,2]"},
      {"nul bytes", std::string("\0\0\0", 3)},
      {"too deep", R"({"KQPodcast":)" + std::string(200, '[') + std::string(200, ']') + "}"},
      {"too large", R"({"x":")" + std::string(UserDefaults::kMaxFileBytes, 'a') + R"("})"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    testsupport::TempDir dir;
    auto path = dir.file("defaults.json");
    testsupport::writeFile(path, c.contents);
    foundation::LogCapture capture;
    auto defaults = UserDefaults::create(path);
    EXPECT_FALSE(defaults->objectForKey("KQPodcast"));
    EXPECT_EQ(capture.count("is unreadable"), 1u);
    std::size_t aside = 0;
    for (const auto& entry : std::filesystem::directory_iterator(dir.path()))
      if (entry.path().filename().string().starts_with("defaults.json.corrupt-")) {
        ++aside;
        EXPECT_EQ(testsupport::readFile(entry.path()), c.contents);
      }
    EXPECT_EQ(aside, 1u);
    defaults->setObject(podcast("fresh"), "KQPodcast");
    EXPECT_TRUE(defaults->synchronize());
    EXPECT_EQ(UserDefaults::create(path)->objectForKey("KQPodcast")->stringForKey("collectionName"), "fresh");
  }
}

TEST(UserDefaultsTest, AFailedWriteKeepsTheOldFileAndSaysWhy) {
  // What stands where the temporary file must go makes the write fail, even for root; a FIFO
  // there would hold it in open(2) for ever.
  for (bool fifo : {false, true}) {
    // Both obstacles run through the same steps: save "old", block the temporary name, fail to
    // save "new", clear the block, save again.
    SCOPED_TRACE(fifo ? "a FIFO at the temporary name" : "a directory at the temporary name");
    testsupport::TempDir dir;
    auto path = dir.file("defaults.json");
    auto defaults = UserDefaults::create(path);
    defaults->setObject(podcast("old"), "KQPodcast");
    ASSERT_TRUE(defaults->synchronize());
    // Must match the name the store builds for its temporary file, path plus ".tmp-" plus pid.
    // With another name nothing would be in the way and the write would succeed.
    std::string temp = path + ".tmp-" + std::to_string(::getpid());
    ASSERT_EQ(fifo ? ::mkfifo(temp.c_str(), 0600) : ::mkdir(temp.c_str(), 0700), 0);
    foundation::LogCapture capture;
    defaults->setObject(podcast("new"), "KQPodcast");
    // Starts as true so that the check below passes only if synchronize really ran and returned
    // false.
    bool saved = true;
    ASSERT_TRUE(testsupport::returnsWithoutWaitingOnFIFO(temp, [&] { saved = defaults->synchronize(); }));
    EXPECT_FALSE(saved);
    EXPECT_EQ(capture.count("Unable to save user defaults"), 1u);
    EXPECT_EQ(capture.count("not a regular file; the previous file is kept"), 1u);
    EXPECT_EQ(UserDefaults::create(path)->objectForKey("KQPodcast")->stringForKey("collectionName"), "old");
    // The value stays in memory, and the next synchronize after the fault clears writes it.
    EXPECT_EQ(defaults->objectForKey("KQPodcast")->stringForKey("collectionName"), "new");
    // This remove deletes a FIFO and an empty directory alike. Its error may be ignored because an
    // obstacle still in place would fail the synchronize that follows.
    std::error_code ignored;
    std::filesystem::remove(temp, ignored);
    EXPECT_TRUE(defaults->synchronize());
    EXPECT_EQ(UserDefaults::create(path)->objectForKey("KQPodcast")->stringForKey("collectionName"), "new");
  }
}

// Writes a store of podcast "old" and Other = "kept" to `path`; gives the file's bytes.
std::string writeOldStore(const std::string& path) {
  auto defaults = UserDefaults::create(path);
  defaults->setObject(podcast("old"), "KQPodcast");
  defaults->setObject(Value::string("kept"), "Other");
  // EXPECT and not ASSERT, because a fatal gtest assertion can only be used in a function
  // returning void.
  EXPECT_TRUE(defaults->synchronize());
  return testsupport::readFile(path);
}

// Matches by prefix because the ends of these names, such as a pid, vary. Subdirectories are not
// searched.
std::size_t entriesStartingWith(const std::string& directory, const std::string& prefix) {
  std::size_t found = 0;
  for (const auto& entry : std::filesystem::directory_iterator(directory))
    if (entry.path().filename().string().starts_with(prefix)) ++found;
  return found;
}

// A file the process may not read (EACCES at the open): as root, the child drops to uid 65534,
// which may change the folder but not read the root-owned file; otherwise the file gets mode 000.
TEST(UserDefaultsTest, AFileThatCannotBeReadIsNeitherMovedNorReplaced) {
  testsupport::TempDir dir;
  auto path = dir.file("defaults.json");
  const std::string before = writeOldStore(path);
  const bool root = ::geteuid() == 0;
  if (root) {
    // Owning the folder lets the child rename and create entries in it. A store that wrongly moved
    // or replaced the file would therefore succeed at it and be caught by the checks at the end.
    ASSERT_EQ(::chown(dir.path().c_str(), 65534, 65534), 0);
    // The lock file was left by the root-run writeOldStore. Handing it over keeps the data file as
    // the one thing the child is denied.
    ASSERT_EQ(::chown((path + ".lock").c_str(), 65534, 65534), 0);
  } else {
    ASSERT_EQ(::chmod(path.c_str(), 0), 0);
  }
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // The order matters: groups first, then gid, then uid, because after setresuid the process no
    // longer has the privilege to change its groups.
    if (root && (::setgroups(0, nullptr) != 0 || ::setresgid(65534, 65534, 65534) != 0 ||
                 ::setresuid(65534, 65534, 65534) != 0))
      ::_exit(100);
    // access(2) judges by the real ids, which setresuid and setresgid changed together with the
    // effective ones.
    if (::access(path.c_str(), R_OK) == 0) ::_exit(101);  // the fault is not in place
    // One bit for each failed check: a status of 5 is 1 + 4, the key was found and synchronize
    // claimed success. All five bits add up to 31, clear of the 100 and 101 that ask for a skip.
    int failed = 0;
    foundation::LogCapture capture;
    auto defaults = UserDefaults::create(path);
    if (defaults->objectForKey("KQPodcast")) failed |= 1;
    // The two messages stand for two outcomes: "could not be read" leaves the file where it is,
    // "is unreadable" goes with moving it aside.
    if (capture.count("could not be read") != 1 || capture.count("is unreadable") != 0) failed |= 2;
    defaults->setObject(podcast("new"), "KQPodcast");
    if (defaults->synchronize()) failed |= 4;
    if (capture.count("Unable to save user defaults") != 1) failed |= 8;
    if (defaults->objectForKey("KQPodcast")->stringForKey("collectionName") != "new") failed |= 16;
    ::_exit(failed);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  // Comes before the skips and the checks, since the parent itself cannot read the file while its
  // mode is 000. Root needs no such step.
  if (!root) {
    ASSERT_EQ(::chmod(path.c_str(), 0600), 0);
  }
  if (WEXITSTATUS(status) == 100) GTEST_SKIP() << "cannot drop to uid 65534 here";
  if (WEXITSTATUS(status) == 101) GTEST_SKIP() << "the file stays readable with mode 000 here";
  EXPECT_EQ(WEXITSTATUS(status), 0) << "failed checks (bits): " << WEXITSTATUS(status);
  EXPECT_EQ(testsupport::readFile(path), before);
  EXPECT_EQ(entriesStartingWith(dir.path(), "defaults.json.corrupt-"), 0u);
  EXPECT_EQ(entriesStartingWith(dir.path(), "defaults.json.tmp-"), 0u);
  // Once the file reads again, a write merges with it: the other keys survive.
  auto later = UserDefaults::create(path);
  EXPECT_EQ(later->objectForKey("KQPodcast")->stringForKey("collectionName"), "old");
  later->setObject(podcast("newer"), "KQPodcast");
  ASSERT_TRUE(later->synchronize());
  auto reread = UserDefaults::create(path);
  EXPECT_EQ(reread->objectForKey("KQPodcast")->stringForKey("collectionName"), "newer");
  EXPECT_EQ(*reread->objectForKey("Other")->stringValue(), "kept");
}

// Reads the TracerPid line of /proc/<pid>/status, where 0 means no tracer. The label is 10
// characters long, so at + 10 lies just past the colon, and atoi skips the tab before the number.
// A status text without the label counts as not traced.
bool isTraced(pid_t pid) {
  std::string status = testsupport::readFile("/proc/" + std::to_string(pid) + "/status");
  auto at = status.find("TracerPid:");
  return at != std::string::npos && std::atoi(status.c_str() + at + 10) != 0;
}

// EIO from the read itself, injected by strace into every read of the store file: the same as a
// file that cannot be opened. Skipped where strace is missing or may not attach.
TEST(UserDefaultsTest, AReadErrorLeavesTheFileAlone) {
  const char* strace = "/usr/bin/strace";
  if (::access(strace, X_OK) != 0) GTEST_SKIP() << "no strace here";
  testsupport::TempDir dir;
  auto path = dir.file("defaults.json");
  const std::string before = writeOldStore(path);
  // The child stops itself before it creates a store, so it cannot read the file until the
  // injection is in place.
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::raise(SIGSTOP);  // until strace is attached
    int failed = 0;
    foundation::LogCapture capture;
    auto defaults = UserDefaults::create(path);
    if (defaults->objectForKey("KQPodcast")) failed |= 1;
    // The errno text pins the failure to read(2) itself and not to the open, which the previous
    // test covers.
    if (capture.count("could not be read (read: Input/output error)") != 1) failed |= 2;
    defaults->setObject(podcast("new"), "KQPodcast");
    if (defaults->synchronize()) failed |= 4;
    ::_exit(failed);
  }
  int status = 0;
  // WUNTRACED makes waitpid report a stopped child; without it the call would wait for an exit
  // that cannot come while the child is stopped.
  ASSERT_EQ(::waitpid(child, &status, WUNTRACED), child);
  ASSERT_TRUE(WIFSTOPPED(status));
  std::string pid = std::to_string(child);
  // -P limits the tracing, and with it the injected EIO, to calls on the store file, so the
  // child's other reads work normally. The tracer stays a child of this process, which lets it be
  // reaped below.
  auto tracer = foundation::spawnDetached({strace, "-qq", "-o", "/dev/null", "-p", pid, "-P", path, "-e",
                                           "trace=read", "-e", "inject=read:error=EIO"},
                                          foundation::Detachment::child);
  ASSERT_TRUE(tracer);
  // Attaching happens in another process at its own pace, so TracerPid is polled every 5 ms for up
  // to 10 seconds.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!isTraced(child) && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  bool traced = isTraced(child);
  // Without a tracer the checks would run against a healthy file and fail. SIGKILL also takes a
  // stopped process, so the waitpid below still returns.
  if (!traced) ::kill(child, SIGKILL);
  ::kill(child, SIGCONT);
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ::waitpid(*tracer, nullptr, 0);
  // Skips only after both children have been reaped, so that neither is left behind.
  if (!traced) GTEST_SKIP() << "strace may not attach here";
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "failed checks (bits): " << WEXITSTATUS(status);
  EXPECT_EQ(testsupport::readFile(path), before);
  EXPECT_EQ(entriesStartingWith(dir.path(), "defaults.json.corrupt-"), 0u);
  EXPECT_EQ(UserDefaults::create(path)->objectForKey("KQPodcast")->stringForKey("collectionName"), "old");
}

TEST(UserDefaultsTest, WhatStandsAtThePathButIsNoFileIsMovedAside) {
  for (const char* kind : {"directory", "symbolic link", "fifo"}) {
    SCOPED_TRACE(kind);
    testsupport::TempDir dir;
    auto path = dir.file("defaults.json");
    // The link's target is a valid store holding KQPodcast, so a store that followed the link
    // would find the key and fail the check below.
    testsupport::writeFile(dir.file("target"), R"({"KQPodcast":{}})");
    std::string what = kind;
    int made = what == "directory" ? ::mkdir(path.c_str(), 0700)
               : what == "fifo"    ? ::mkfifo(path.c_str(), 0600)
                                   : ::symlink(dir.file("target").c_str(), path.c_str());
    ASSERT_EQ(made, 0);
    foundation::LogCapture capture;
    std::shared_ptr<UserDefaults> defaults;
    // A FIFO with no writer would hold the start in open(2).
    ASSERT_TRUE(
        testsupport::returnsWithoutWaitingOnFIFO(path, [&] { defaults = UserDefaults::create(path); }));
    EXPECT_FALSE(defaults->objectForKey("KQPodcast"));
    EXPECT_EQ(capture.count("is unreadable"), 1u);
    EXPECT_EQ(entriesStartingWith(dir.path(), "defaults.json.corrupt-"), 1u);
    // The link itself is what gets moved; the file it points to must stay as it was.
    EXPECT_EQ(testsupport::readFile(dir.file("target")), R"({"KQPodcast":{}})");
  }
}

TEST(UserDefaultsTest, TemporaryFilesOfKilledWritersAreRemovedAtStart) {
  testsupport::TempDir dir;
  auto path = dir.file("defaults.json");
  pid_t gone = ::fork();
  ASSERT_GE(gone, 0);
  if (gone == 0) ::_exit(0);
  // An ended child keeps its pid until it is waited for. Reaping it first makes this the pid of no
  // process.
  ASSERT_EQ(::waitpid(gone, nullptr, 0), gone);
  auto temporary = [&](const std::string& suffix) { return path + ".tmp-" + suffix; };
  const std::string live = std::to_string(::getpid());
  const std::string parent = std::to_string(::getppid());
  testsupport::writeFile(temporary(std::to_string(gone)), "{");  // its writer is gone
  testsupport::writeFile(temporary(live), "{");                  // a writer of this process
  testsupport::writeFile(temporary(parent), "{");                // a live pid, but long ago
  // Sets access and modification time one hour back. The parent's pid is alive, so only its age
  // can mark this file as a leftover.
  timeval old[2] = {{std::time(nullptr) - 3600, 0}, {std::time(nullptr) - 3600, 0}};
  ASSERT_EQ(::utimes(temporary(parent).c_str(), old), 0);
  testsupport::writeFile(temporary("x1"), "{");               // not a name of ours
  testsupport::writeFile(dir.file("other.json.tmp-1"), "{");  // another store's

  foundation::LogCapture capture;
  // The returned store is not needed: the cleaning is expected to happen within create itself.
  UserDefaults::create(path);
  EXPECT_FALSE(std::filesystem::exists(temporary(std::to_string(gone))));
  EXPECT_FALSE(std::filesystem::exists(temporary(parent)));
  EXPECT_TRUE(std::filesystem::exists(temporary(live)));
  EXPECT_TRUE(std::filesystem::exists(temporary("x1")));
  EXPECT_TRUE(std::filesystem::exists(dir.file("other.json.tmp-1")));
  // One message for each file removed, the dead writer's and the hour-old one.
  EXPECT_EQ(capture.count("left behind by an interrupted write"), 2u);
}

// Wraps the integer 1 in `depth` arrays: 2 gives [[1]], and 0 gives the bare integer.
Record nestedArrays(int depth) {
  Record value = Value::integer(1);
  for (int i = 0; i < depth; ++i)
    value = Value::array({value});
  return value;
}

TEST(UserDefaultsTest, AStoreTheReaderWouldRefuseIsNeverWritten) {
  struct Case {
    std::string name;
    Record value;
  };
  // The store's own top-level object counts as a level, so kMaxDepth arrays under a key make
  // kMaxDepth + 1 levels in the file. The bytes ff and fe cannot occur in UTF-8.
  const Case kCases[] = {
      {"a 10 MB feed URL",
       makeObject({{"collectionName", Value::string("big")},
                   {"feedUrl", Value::string("https://h/" + std::string(10u << 20, 'a'))}})},
      {"one level deeper than the reader takes", nestedArrays(JSONSerialization::kMaxDepth)},
      {"invalid UTF-8", Value::string("\xff\xfe")},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    testsupport::TempDir dir;
    auto path = dir.file("defaults.json");
    const std::string before = writeOldStore(path);
    auto defaults = UserDefaults::create(path);

    foundation::LogCapture capture;
    defaults->setObject(c.value, "KQPodcast");
    EXPECT_FALSE(defaults->synchronize());
    EXPECT_EQ(capture.count("never read back"), 1u);
    EXPECT_EQ(testsupport::readFile(path), before);
    EXPECT_EQ(entriesStartingWith(dir.path(), "defaults.json.tmp-"), 0u);
    // A refused value stays in memory as the same object; replacing it is enough to make the store
    // writable again.
    EXPECT_TRUE(foundation::isSameObject(defaults->objectForKey("KQPodcast"), c.value));
    // A value the reader takes is written again.
    defaults->setObject(podcast("next"), "KQPodcast");
    EXPECT_TRUE(defaults->synchronize());
    EXPECT_EQ(UserDefaults::create(path)->objectForKey("KQPodcast")->stringForKey("collectionName"), "next");
  }
  // The deepest value the reader takes is written and read back.
  testsupport::TempDir dir;
  auto defaults = UserDefaults::create(dir.file("defaults.json"));
  // kMaxDepth - 1 arrays plus the store's top-level object come to exactly kMaxDepth.
  auto deepest = nestedArrays(JSONSerialization::kMaxDepth - 1);
  defaults->setObject(deepest, "Deep");
  ASSERT_TRUE(defaults->synchronize());
  auto reread = UserDefaults::create(dir.file("defaults.json"))->objectForKey("Deep");
  ASSERT_TRUE(reread);
  EXPECT_TRUE(reread->isEqual(*deepest));
}

TEST(UserDefaultsTest, ObserversHearTheirKeySynchronouslyAndOnlyIt) {
  testsupport::TempDir dir;
  auto defaults = UserDefaults::create(dir.file("defaults.json"));
  auto podcastObserver = std::make_shared<Observer>();
  auto otherObserver = std::make_shared<Observer>();
  defaults->addObserver(podcastObserver, "KQPodcast", KeyValueObservingOptions::newValue, nullptr);
  defaults->addObserver(otherObserver, "Other", KeyValueObservingOptions::none, nullptr);

  auto record = podcast("A");
  Record seenInside;
  // Reads the store from inside the notification. The new value must already be in place when
  // observers run, and objectForKey must be callable while setObject is still under way.
  podcastObserver->onChange = [&] { seenInside = defaults->objectForKey("KQPodcast"); };
  defaults->setObject(record, "KQPodcast");
  ASSERT_EQ(podcastObserver->keyPaths.size(), 1u);  // before setObject returned
  EXPECT_TRUE(foundation::isSameObject(seenInside, record));
  EXPECT_TRUE(foundation::isSameObject(podcastObserver->changes[0]->objectForKey("new"), record));
  EXPECT_TRUE(otherObserver->keyPaths.empty());

  defaults->removeObserver(podcastObserver.get(), "KQPodcast");
  defaults->setObject(podcast("B"), "KQPodcast");
  EXPECT_EQ(podcastObserver->keyPaths.size(), 1u);
  defaults->setObject(Value::string("x"), "Other");
  EXPECT_EQ(otherObserver->keyPaths.size(), 1u);
  // With the option none the notification still arrives, but its change record carries no "new"
  // entry.
  EXPECT_FALSE(otherObserver->changes[0]->objectForKey("new"));
}

// Two store objects on one path stand in for the processes. Both open before the file exists, so
// the second has never seen A. Its synchronize must merge B into the {A} found on disk; writing
// out just its own keys would lose A.
TEST(UserDefaultsTest, TwoProcessesKeepEachOthersKeys) {
  testsupport::TempDir dir;
  auto path = dir.file("defaults.json");
  auto first = UserDefaults::create(path);
  auto second = UserDefaults::create(path);
  first->setObject(Value::string("one"), "A");
  second->setObject(Value::string("two"), "B");
  ASSERT_TRUE(first->synchronize());
  ASSERT_TRUE(second->synchronize());
  auto reread = UserDefaults::create(path);
  EXPECT_EQ(*reread->objectForKey("A")->stringValue(), "one");
  EXPECT_EQ(*reread->objectForKey("B")->stringValue(), "two");
}

}  // namespace
