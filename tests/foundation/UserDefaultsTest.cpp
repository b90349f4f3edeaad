/*
 * Exercises a key-value store that keeps records in memory, tells observers about changes, and
 * writes everything to one JSON file on synchronize. Most tests write through one instance and
 * read through a new one on the same path, since only that shows what reached the file. Crash
 * tests do the writing in a forked child that dies by a signal, and fault tests put a bad file or
 * a directory in the way.
 */
#include "foundation/UserDefaults.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>

#include "TestSupport.h"
#include "foundation/JSONSerialization.h"
#include "foundation/Log.h"

namespace {

using foundation::JSONSerialization;
using foundation::KeyValueObservingOptions;
using foundation::Record;
using foundation::UserDefaults;
using foundation::Value;

// The name is pasted into the JSON text without escaping, so it must not contain quotes or
// backslashes. The fixed members add a null, numbers and nesting, so round trips cover more than
// strings.
Record podcast(const std::string& name) {
  return JSONSerialization::JSONObjectWithData(
      R"({"collectionName":")" + name +
      R"(","artistName":null,"feedUrl":"https://h/f.xml","n":[1,{"x":2}]})");
}

// Records each notification and then runs onChange, which lets a test look at the store from
// inside the callback.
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

TEST(UserDefaultsTest, RecordsSurviveARestartWhole) {
  testsupport::ScopedContainer container;
  auto record = podcast("A");
  auto defaults = UserDefaults::standardUserDefaults();
  defaults->setObject(record, "KQPodcast");
  // Until a restart the store returns the very object it was given, not a copy.
  EXPECT_TRUE(foundation::isSameObject(defaults->objectForKey("KQPodcast"), record));
  ASSERT_TRUE(defaults->synchronize());

  // Drops the shared instance so that the next call has to read the file, which is why the record
  // below is equal but no longer the same object.
  UserDefaults::resetStandardUserDefaults();
  auto reread = UserDefaults::standardUserDefaults()->objectForKey("KQPodcast");
  ASSERT_TRUE(reread);
  EXPECT_FALSE(foundation::isSameObject(reread, record));
  EXPECT_TRUE(reread->isEqual(*record));
  // A stored null comes back as a null value, which differs from an absent key, for which there is
  // no object at all.
  EXPECT_TRUE(reread->objectForKey("artistName")->isNull());
  EXPECT_FALSE(UserDefaults::standardUserDefaults()->objectForKey("absent"));
}

TEST(UserDefaultsTest, SynchronizedValueSurvivesKillNine) {
  testsupport::ScopedContainer container;
  auto path = UserDefaults::standardUserDefaults()->filePath();
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    auto defaults = UserDefaults::create(path);
    defaults->setObject(podcast("killed"), "KQPodcast");
    // SIGKILL follows at once and cannot be caught, so no destructor or exit handler gets a chance
    // to save. The value has to be in the file when synchronize returns.
    defaults->synchronize();
    ::raise(SIGKILL);
    ::_exit(0);
  }
  int status = 0;
  ::waitpid(child, &status, 0);
  // Shows that the child died by the signal and did not reach _exit.
  ASSERT_TRUE(WIFSIGNALED(status));
  auto reread = UserDefaults::create(path)->objectForKey("KQPodcast");
  ASSERT_TRUE(reread);
  EXPECT_EQ(reread->stringForKey("collectionName"), "killed");
}

TEST(UserDefaultsTest, CrashBetweenTempWriteAndRenameKeepsTheOldFile) {
  testsupport::ScopedContainer container;
  auto path = UserDefaults::standardUserDefaults()->filePath();
  {
    // The scope ends this instance before the fork, so the child starts from a finished file and
    // opens its own store.
    auto defaults = UserDefaults::create(path);
    defaults->setObject(podcast("old"), "KQPodcast");
    ASSERT_TRUE(defaults->synchronize());
  }
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::setenv("TIDEWELL_TEST_CRASHPOINT", "defaults_after_tmp_write", 1);
    // The crash point is set after the fork, so it affects the child alone and the parent can read
    // the file normally.
    auto defaults = UserDefaults::create(path);
    defaults->setObject(podcast("new"), "KQPodcast");
    // Expected not to return: the process dies after the temporary file is written and before the
    // rename. If it did return, _exit(0) would make the WIFSIGNALED check fail.
    defaults->synchronize();
    ::_exit(0);
  }
  int status = 0;
  ::waitpid(child, &status, 0);
  ASSERT_TRUE(WIFSIGNALED(status));
  // The new record had reached only the temporary file, so the real path still holds the old one.
  EXPECT_EQ(UserDefaults::create(path)->objectForKey("KQPodcast")->stringForKey("collectionName"), "old");
}

TEST(UserDefaultsTest, UnreadableFilesAreMovedAsideAndTheStoreStartsEmpty) {
  struct Case {
    std::string name;
    std::string contents;
  };
  // Some of these are well-formed JSON and are refused for other reasons: the array has no keys,
  // 200 nested arrays go too deep, and the last case is 8 bytes over kMaxFileBytes, 6 before the
  // letters and 2 after.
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
    // Opened before the store so that a message logged while the file is loaded is not missed.
    foundation::LogCapture capture;
    auto defaults = UserDefaults::create(path);
    EXPECT_FALSE(defaults->objectForKey("KQPodcast"));
    EXPECT_EQ(capture.count("is unreadable"), 1u);
    std::size_t aside = 0;
    // The bad file has to survive byte for byte under a new name, and exactly once, so its
    // contents can still be recovered.
    for (const auto& entry : std::filesystem::directory_iterator(dir.path()))
      if (entry.path().filename().string().starts_with("defaults.json.corrupt-")) {
        ++aside;
        EXPECT_EQ(testsupport::readFile(entry.path()), c.contents);
      }
    EXPECT_EQ(aside, 1u);
    // With the bad file out of the way, the same instance must be able to save at the original
    // path.
    defaults->setObject(podcast("fresh"), "KQPodcast");
    EXPECT_TRUE(defaults->synchronize());
    EXPECT_EQ(UserDefaults::create(path)->objectForKey("KQPodcast")->stringForKey("collectionName"), "fresh");
  }
}

TEST(UserDefaultsTest, AFailedWriteKeepsTheOldFileAndSaysWhy) {
  testsupport::TempDir dir;
  auto path = dir.file("defaults.json");
  auto defaults = UserDefaults::create(path);
  defaults->setObject(podcast("old"), "KQPodcast");
  ASSERT_TRUE(defaults->synchronize());
  // A directory where the temporary file must go makes the write fail, even for root.
  ASSERT_EQ(::mkdir((path + ".tmp-" + std::to_string(::getpid())).c_str(), 0700), 0);
  foundation::LogCapture capture;
  defaults->setObject(podcast("new"), "KQPodcast");
  EXPECT_FALSE(defaults->synchronize());
  EXPECT_EQ(capture.count("Unable to save user defaults"), 1u);
  // A new instance sees only the file, which still holds the old record, while the instance that
  // failed to save keeps the new one.
  EXPECT_EQ(UserDefaults::create(path)->objectForKey("KQPodcast")->stringForKey("collectionName"), "old");
  // The value stays in memory, and the next synchronize after the fault clears writes it.
  EXPECT_EQ(defaults->objectForKey("KQPodcast")->stringForKey("collectionName"), "new");
  ::rmdir((path + ".tmp-" + std::to_string(::getpid())).c_str());
  EXPECT_TRUE(defaults->synchronize());
  EXPECT_EQ(UserDefaults::create(path)->objectForKey("KQPodcast")->stringForKey("collectionName"), "new");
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
  // The callback reads the key back, so setObject has to store the value before it notifies and
  // must not hold a lock that objectForKey needs.
  podcastObserver->onChange = [&] { seenInside = defaults->objectForKey("KQPodcast"); };
  defaults->setObject(record, "KQPodcast");
  ASSERT_EQ(podcastObserver->keyPaths.size(), 1u);  // before setObject returned
  EXPECT_TRUE(foundation::isSameObject(seenInside, record));
  EXPECT_TRUE(foundation::isSameObject(podcastObserver->changes[0]->objectForKey("new"), record));
  EXPECT_TRUE(otherObserver->keyPaths.empty());

  // The observer is identified by its address and the key; after this its count has to stay at 1.
  defaults->removeObserver(podcastObserver.get(), "KQPodcast");
  defaults->setObject(podcast("B"), "KQPodcast");
  EXPECT_EQ(podcastObserver->keyPaths.size(), 1u);
  defaults->setObject(Value::string("x"), "Other");
  EXPECT_EQ(otherObserver->keyPaths.size(), 1u);
  // This observer registered with none, so it hears of the change but the record carries no "new"
  // entry.
  EXPECT_FALSE(otherObserver->changes[0]->objectForKey("new"));
}

TEST(UserDefaultsTest, TwoProcessesKeepEachOthersKeys) {
  testsupport::TempDir dir;
  auto path = dir.file("defaults.json");
  auto first = UserDefaults::create(path);
  // Two instances stand in for two processes. Both open before either saves, so neither has seen
  // the other's key, and the second synchronize has to merge with the file instead of replacing
  // it.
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
