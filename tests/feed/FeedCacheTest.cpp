#include "feed/detail/FeedCache.h"

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>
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

namespace {

constexpr std::int64_t kDayMs = 24LL * 60 * 60 * 1000;

// A kept copy of `url` as a load leaves it, dated `daysAgo` days back; without a stored date
// (`storedDate` false) its files themselves are that old.
void placeCopy(const std::string& url, int daysAgo, bool storedDate = true) {
  const std::string base = feedsFolder() + "/" + foundation::sha256Hex(url);
  std::int64_t ms = foundation::Date::now().millisecondsSince1970() - daysAgo * kDayMs;
  testsupport::writeFile(base + ".xml", "<rss/>");
  testsupport::writeFile(base + ".json", storedDate ? R"({"etag":"\"v1\"","date":)" + std::to_string(ms) + "}"
                                                    : std::string(R"({"etag":"\"v1\""})"));
  timeval times[2] = {{static_cast<time_t>(ms / 1000), 0}, {static_cast<time_t>(ms / 1000), 0}};
  for (const char* ending : {".xml", ".json"})
    ASSERT_EQ(::utimes((base + ending).c_str(), times), 0);
}

bool copyExists(const std::string& url) {
  const std::string base = feedsFolder() + "/" + foundation::sha256Hex(url);
  struct stat info {};
  bool xml = ::stat((base + ".xml").c_str(), &info) == 0;
  bool json = ::stat((base + ".json").c_str(), &info) == 0;
  EXPECT_EQ(xml, json) << url;
  return xml;
}

}  // namespace

// Copies not loaded or confirmed for longer than the cutoff go, bytes and validators together,
// unless their feed is wanted; recent ones, wanted ones and files that are no copies stay.
TEST(FeedCacheTest, CopiesUsedBeforeTheCutoffGoUnlessWanted) {
  testsupport::ScopedContainer container;
  ASSERT_TRUE(foundation::makeDirectories(feedsFolder()));
  struct Case {
    std::string url;
    int daysAgo;
    bool storedDate;
    bool wanted;
    bool stays;
  };
  const Case kCases[] = {
      {"https://a.example/old.xml", 31, true, false, false},
      {"https://a.example/old-wanted.xml", 400, true, true, true},
      {"https://a.example/recent.xml", 29, true, false, true},
      {"https://a.example/undated-old.xml", 45, false, false, false},
      {"https://a.example/undated-recent.xml", 2, false, false, true},
  };
  std::vector<std::string> wanted;
  for (const auto& c : kCases) {
    placeCopy(c.url, c.daysAgo, c.storedDate);
    if (c.wanted) wanted.push_back(c.url);
  }
  const std::string hex = foundation::sha256Hex("https://a.example/other");
  testsupport::writeFile(feedsFolder() + "/notes.txt", "mine");
  testsupport::writeFile(feedsFolder() + "/" + hex + ".xml.a1B2c3", "a load under way");
  timeval old[2] = {{0, 0}, {0, 0}};
  ASSERT_EQ(::utimes((feedsFolder() + "/notes.txt").c_str(), old), 0);

  auto cutoff = foundation::Date::fromMillisecondsSince1970(foundation::Date::now().millisecondsSince1970() -
                                                            30 * kDayMs);
  foundation::LogCapture log;
  EXPECT_EQ(FeedCache::removeCopiesUsedBefore(feedsFolder(), cutoff, wanted), 2u);
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.url);
    EXPECT_EQ(copyExists(c.url), c.stays);
  }
  EXPECT_TRUE(std::filesystem::exists(feedsFolder() + "/notes.txt"));
  EXPECT_TRUE(std::filesystem::exists(feedsFolder() + "/" + hex + ".xml.a1B2c3"));
  EXPECT_EQ(log.count("Removed 2 kept copies"), 1u);
  // A second pass finds nothing more; a folder that is not there is no error.
  EXPECT_EQ(FeedCache::removeCopiesUsedBefore(feedsFolder(), cutoff, wanted), 0u);
  EXPECT_EQ(FeedCache::removeCopiesUsedBefore(feedsFolder() + "/absent", cutoff, wanted), 0u);
}
