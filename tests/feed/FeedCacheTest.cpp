#include "feed/detail/FeedCache.h"

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <string>
#include <vector>

#include "TestSupport.h"
#include "foundation/Container.h"
#include "foundation/Digest.h"
#include "foundation/Log.h"

namespace {

using feed::detail::FeedCache;

const char kURL[] = "https://feeds.example/show.xml";

std::string feedsFolder() {
  return foundation::Container::libraryPath() + "/Caches/Feeds";
}

std::string base() {
  return feedsFolder() + "/" + foundation::sha256Hex(kURL);
}

// The temporary files of loads in the folder: what is neither a kept copy nor its validators.
std::vector<std::string> temporaries() {
  std::vector<std::string> names;
  DIR* dir = ::opendir(feedsFolder().c_str());
  if (!dir) return names;
  while (dirent* entry = ::readdir(dir)) {
    std::string name = entry->d_name;
    if (name.find(".xml.") != std::string::npos || name.find(".json.") != std::string::npos)
      names.push_back(name);
  }
  ::closedir(dir);
  return names;
}

bool keepCopy(const std::string& bytes) {
  FeedCache cache(kURL);
  if (cache.beginWriting() < 0 || !cache.write(bytes)) return false;
  return cache.keep(std::string("\"v1\""), std::nullopt, std::nullopt);
}

TEST(FeedCacheTest, TemporariesOfKilledLoadsGoAtTheFirstUseAndALiveWritersStays) {
  testsupport::ScopedContainer container;
  ASSERT_TRUE(foundation::makeDirectories(feedsFolder()));
  const std::string hex = foundation::sha256Hex("https://other.example/feed");
  const std::string folder = feedsFolder() + "/";
  testsupport::writeFile(folder + hex + ".xml.a1B2c3", std::string(1 << 16, 'x'));
  testsupport::writeFile(folder + hex + ".json.Zz9Yy8", "{}");
  testsupport::writeFile(folder + hex + ".xml.live00", "being written");
  testsupport::writeFile(folder + "notes.xml.keep12", "not ours: no hash in front");
  ASSERT_EQ(::mkfifo((folder + hex + ".xml.fifo00").c_str(), 0600), 0);
  // Another process's load under way holds the lock on its temporary file.
  foundation::FileDescriptor live(::open((folder + hex + ".xml.live00").c_str(), O_RDONLY | O_CLOEXEC));
  ASSERT_EQ(::flock(live.get(), LOCK_EX), 0);

  foundation::LogCapture capture;
  bool kept = false;
  ASSERT_TRUE(testsupport::returnsWithoutWaitingOnFIFO(folder + hex + ".xml.fifo00",
                                                       [&] { kept = keepCopy("<rss/>"); }));
  EXPECT_TRUE(kept);
  auto copy = FeedCache(kURL).load();
  ASSERT_TRUE(copy);
  EXPECT_EQ(testsupport::readFile(copy->path), "<rss/>");
  auto left = temporaries();
  std::sort(left.begin(), left.end());
  EXPECT_EQ(left, (std::vector<std::string>{hex + ".xml.fifo00", hex + ".xml.live00", "notes.xml.keep12"}));
  EXPECT_EQ(capture.count("Removed 2 temporary files of interrupted feed loads"), 1u);
}

// Ctrl-C, a closed terminal or a TERM in the middle of a load: the temporary file goes with the
// process, which still ends by the signal.
TEST(FeedCacheTest, AFatalSignalDuringALoadRemovesItsTemporaryFile) {
  testsupport::ScopedContainer container;
  for (int signal : {SIGINT, SIGTERM, SIGHUP}) {
    SCOPED_TRACE(strsignal(signal));
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      FeedCache cache(kURL);
      if (cache.beginWriting() < 0 || !cache.write(std::string(1 << 20, 'x')) || temporaries().size() != 1)
        ::_exit(2);
      ::raise(signal);
      ::_exit(3);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFSIGNALED(status)) << "exit status " << WEXITSTATUS(status);
    EXPECT_EQ(WTERMSIG(status), signal);
    EXPECT_TRUE(temporaries().empty());
  }
}

TEST(FeedCacheTest, NothingAtTheCopysNamesHoldsItsRead) {
  for (const char* suffix : {".json", ".xml"}) {
    SCOPED_TRACE(suffix);
    testsupport::ScopedContainer container;
    ASSERT_TRUE(keepCopy("<rss/>"));
    std::string path = base() + suffix;
    ASSERT_EQ(::unlink(path.c_str()), 0);
    ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
    std::optional<feed::detail::KeptCopy> copy;
    ASSERT_TRUE(testsupport::returnsWithoutWaitingOnFIFO(path, [&] { copy = FeedCache(kURL).load(); }));
    EXPECT_FALSE(copy);
  }
}

// A folder that takes no more bytes (here: a file size limit, as a full disk would): the load's
// copy is not kept, a line says so, and the earlier copy stays whole.
TEST(FeedCacheTest, ACopyThatCannotBeWrittenIsLoggedAndTheEarlierOneStays) {
  testsupport::ScopedContainer container;
  ASSERT_TRUE(keepCopy("<rss>earlier</rss>"));
  foundation::LogCapture capture;
  {
    FeedCache cache(kURL);
    ASSERT_GE(cache.beginWriting(), 0);
    rlimit previous{};
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &previous), 0);
    auto previousHandler = ::signal(SIGXFSZ, SIG_IGN);
    rlimit small = previous;
    small.rlim_cur = 64 << 10;
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
    bool written = cache.write(std::string(128 << 10, 'x'));
    ::setrlimit(RLIMIT_FSIZE, &previous);
    ::signal(SIGXFSZ, previousHandler);
    EXPECT_FALSE(written);
    EXPECT_FALSE(cache.keep(std::nullopt, std::nullopt, std::nullopt));
  }
  EXPECT_EQ(capture.count("Unable to keep a copy of the feed in " + base() +
                          ".xml. File too large; the previous copy stays"),
            1u);
  auto copy = FeedCache(kURL).load();
  ASSERT_TRUE(copy);
  EXPECT_EQ(testsupport::readFile(copy->path), "<rss>earlier</rss>");
  EXPECT_TRUE(temporaries().empty());
}

}  // namespace
