#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <filesystem>

#include "AppTestSupport.h"
#include "EpisodeFileName.h"
#include "KQEpisodeCell.h"
#include "foundation/Container.h"
#include "foundation/Log.h"
#include "ui/StatusLine.h"
#include "ui/TableView.h"

using apptest::AppFixture;
using apptest::Item;
using testserver::TestServer;

namespace {

// The transfer service's process, from its socket's peer; 0 while none answers.
pid_t transferServicePid() {
  std::string path = foundation::Container::transferPath() + "/service.sock";
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return 0;
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
  ucred credentials{};
  socklen_t length = sizeof credentials;
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
            ::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &credentials, &length) == 0;
  ::close(fd);
  return ok ? credentials.pid : 0;
}

// Whether the file holds exactly `expected`; says where it differs when not.
::testing::AssertionResult sameBytes(const std::string& path, const std::string& expected) {
  std::string actual = testsupport::readFile(path);
  if (actual == expected) return ::testing::AssertionSuccess();
  std::size_t at = 0;
  // Stops at the first unequal byte, or at the shorter length when one content is the start of the
  // other, so a truncated file reports its own size here.
  while (at < actual.size() && at < expected.size() && actual[at] == expected[at])
    ++at;
  std::error_code ec;
  return ::testing::AssertionFailure()
         << path << (std::filesystem::exists(path, ec) ? " holds " : " is missing, ") << actual.size()
         << " bytes, " << expected.size() << " expected; first difference at " << at;
}

class DownloadTest : public AppFixture {
 protected:
  // The variable is set before the test body runs, so it is in place before any transfer starts.
  DownloadTest() : retry_("TIDEWELL_TRANSFER_RETRY_MS", "100") {}

  // A media URL of the test server: `size` bytes of seed `seed`, with more parameters.
  std::string media(const std::string& name, std::size_t size, std::uint64_t seed,
                    const std::string& more = "") {
    return server_.url("/media/" + name + "?size=" + std::to_string(size) + "&seed=" + std::to_string(seed) +
                       more);
  }
  void showFeed(const std::vector<Item>& items) {
    serveFeed("/feed.xml", apptest::rssFeed(items));
    store(apptest::podcastRecord("Show", feedURL("/feed.xml")));
    launch();
    ASSERT_TRUE(controller()->episodes());
    settle();
  }
  std::optional<double> entry(const std::string& url) {
    const auto& buffer = controller()->progressBuffer();
    auto it = buffer.find(url);
    if (it == buffer.end()) return std::nullopt;
    return it->second;
  }
  void tap(std::int64_t row) {
    auto tableView = controller()->tableView();
    controller()->tableViewDidSelectRowAtIndexPath(*tableView, {row, 0});
  }
  std::string storedPath(const std::string& url) {
    return episodesPath() + "/" + episodeFileNameForURL(*foundation::URL::URLWithString(url));
  }
  bool stored(const std::string& url) { return std::filesystem::exists(storedPath(url)); }
  // A report of all bytes written already reads 1.0; the finish is over once the file is in place.
  bool finished(const std::string& url) { return stored(url) && entry(url) == 1.0; }
  std::size_t requestsFor(const std::string& name) { return server_.requestCount("/media/" + name); }
  void TearDown() override {
    if (!HasFailure()) return;
    for (const auto& request : server_.requests()) {
      std::string line = request.method + " " + request.target;
      for (const auto& [name, value] : request.headers)
        if (name == "Range" || name == "If-Range") line += " " + name + ": " + value;
      std::printf("request: %s\n", line.c_str());
    }
  }

  testsupport::ScopedEnv retry_;
};

}  // namespace

TEST_F(DownloadTest, ATapDownloadsTheEpisodeWithAGrowingBarIntoItsFile) {
  constexpr std::size_t kSize = 240000;
  std::string url = media("one.mp3", kSize, 7, "&rate=120000");
  showFeed({{"One", std::nullopt, {{url}}}, {"Two", std::nullopt, {{media("two.mp3", 1000, 8)}}}});
  // This test goes through the real key path, unlike those that use tap, so the entry appears only
  // once the main loop has handled the key.
  screen().injectKey(ui::Key::enter);
  EXPECT_TRUE(waitUntil([&] { return entry(url).has_value(); }));
  // A first report may already have replaced the initial 0.0, so only the lower bound is certain.
  EXPECT_GE(*entry(url), 0.0);
  // Some report between start and end draws a partial bar.
  int partial = 0;
  EXPECT_TRUE(waitUntil(
      [&] {
        int cells = barCells(AppFixture::titleLine(0));
        // Both ends are excluded: 0 cells is an empty row and 60 is the full width, so only a bar
        // drawn midway counts. The transfer has to last over several polls for one to be seen.
        if (cells > 0 && cells < 60) partial = cells;
        return finished(url);
      },
      std::chrono::milliseconds(20000)));
  EXPECT_GT(partial, 0);
  EXPECT_EQ(barCells(AppFixture::titleLine(0)), 60);
  EXPECT_EQ(barCells(AppFixture::titleLine(1)), 0);
  EXPECT_TRUE(sameBytes(storedPath(url), TestServer::mediaBytes(7, 0, kSize)));
  EXPECT_FALSE(entry(media("two.mp3", 1000, 8)));
}

TEST_F(DownloadTest, ATapOnARowWithAnyEntryOrWithoutMediaStartsNothing) {
  std::string slow = media("slow.mp3", 400000, 1, "&rate=40000");
  std::string onDisk = media("disk.mp3", 1000, 2);
  showFeed(
      {{"Slow", std::nullopt, {{slow}}}, {"On disk", std::nullopt, {{onDisk}}}, {"Bare", std::nullopt, {}}});
  placeEpisodeFile(onDisk);
  // The file appeared after the parse: load again so that the parse finds it.
  store(apptest::podcastRecord("Show", feedURL("/feed.xml")));
  ASSERT_EQ(entry(onDisk), 1.0);

  tap(0);
  EXPECT_EQ(entry(slow), 0.0);
  EXPECT_TRUE(waitUntil([&] { return requestsFor("slow.mp3") >= 1; }));
  tap(0);
  tap(1);
  tap(2);
  EXPECT_EQ(controller()->progressBuffer().size(), 2u);
  flush(*controller()->session());
  EXPECT_EQ(requestsFor("slow.mp3"), 1u);
  EXPECT_EQ(requestsFor("disk.mp3"), 0u);
  EXPECT_EQ(controller()->tableView()->indexPathForSelectedRow(), std::nullopt);
}

TEST_F(DownloadTest, ARowOutOfViewGetsItsEntryAndShowsItWhenScrolledIn) {
  auto items = apptest::numberedItems(30, server_.url("/media"));
  std::string far = media("far.mp3", 60000, 3);
  items[25].enclosures = {{far}};
  showFeed(items);
  auto tableView = controller()->tableView();
  controller()->downloadEpisodeWithFeedItem((*controller()->episodes())[25]);
  EXPECT_FALSE(tableView->cellForRowAtIndexPath({25, 0}));
  EXPECT_TRUE(waitUntil([&] { return finished(far); }, std::chrono::milliseconds(20000)));
  tableView->scrollByRows(60);
  application().displayNow();
  auto cell = std::dynamic_pointer_cast<KQEpisodeCell>(tableView->cellForRowAtIndexPath({25, 0}));
  ASSERT_TRUE(cell);
  // There was no cell when the download began, so this value has to come from the stored entry.
  EXPECT_EQ(cell->progress(), 1.0f);
}

TEST_F(DownloadTest, EqualMediaURLsShareOneEntryAndOneDownload) {
  std::string url = media("same.mp3", 50000, 4);
  showFeed({{"First", std::nullopt, {{url}}}, {"Second", std::nullopt, {{url}}}});
  tap(1);
  EXPECT_TRUE(waitUntil([&] { return finished(url); }, std::chrono::milliseconds(20000)));
  // The finish through the second row left 1.0 under the shared URL, so this tap finds an entry
  // and starts nothing.
  tap(0);
  EXPECT_EQ(requestsFor("same.mp3"), 1u);
  // Both rows read the one entry, also when they are drawn again.
  controller()->tableView()->reloadData();
  EXPECT_EQ(barCells(AppFixture::titleLine(0)), 60);
  EXPECT_EQ(barCells(AppFixture::titleLine(1)), 60);
}

TEST_F(DownloadTest, AFinishAfterThePodcastChangedStillStoresTheFile) {
  std::string url = media("change.mp3", 120000, 5, "&rate=60000");
  showFeed({{"Old", std::nullopt, {{url}}}});
  serveFeed("/other.xml", apptest::rssFeed({{"New", std::nullopt, {}}}));
  tap(0);
  // The podcast may change only after the request has reached the server; otherwise the test would
  // not cover a transfer in progress.
  EXPECT_TRUE(waitUntil([&] { return requestsFor("change.mp3") >= 1; }));
  store(apptest::podcastRecord("Other", feedURL("/other.xml")));
  ASSERT_EQ(controller()->episodes()->size(), 1u);
  EXPECT_TRUE(waitUntil([&] { return finished(url); }, std::chrono::milliseconds(20000)));
  EXPECT_TRUE(sameBytes(storedPath(url), TestServer::mediaBytes(5, 0, 120000)));
  // The buffer still holds 1.0 for the old URL, but the new row has no enclosure and so draws no
  // bar.
  EXPECT_EQ(barCells(AppFixture::titleLine(0)), 0);
}

TEST_F(DownloadTest, TheLastEndedTaskCallsTheStoredHandlerOnce) {
  std::string fast = media("fast.mp3", 20000, 6);
  std::string slow = media("slower.mp3", 200000, 7, "&rate=100000");
  showFeed({{"Fast", std::nullopt, {{fast}}}, {"Slow", std::nullopt, {{slow}}}});
  int calls = 0;
  appDelegate()->setBackgroundSessionCompletionHandler([&calls] { ++calls; });
  tap(1);
  // A check while a task runs calls nothing.
  controller()->invokeBackgroundSessionCompletionHandler();
  flush(*controller()->session());
  EXPECT_EQ(calls, 0);
  tap(0);
  EXPECT_TRUE(waitUntil([&] { return finished(fast); }, std::chrono::milliseconds(20000)));
  // Another task remains: no call yet. The fast task's end reaches the main queue, whose check
  // asks the session again: two hops.
  flush(*controller()->session());
  flush(*controller()->session());
  ASSERT_NE(entry(slow), 1.0) << "the slow transfer ended too soon to see the check wait for it";
  EXPECT_EQ(calls, 0);
  EXPECT_TRUE(waitUntil([&] { return calls == 1; }, std::chrono::milliseconds(20000)));
  EXPECT_EQ(entry(slow), 1.0);
  EXPECT_FALSE(appDelegate()->backgroundSessionCompletionHandler());
  controller()->invokeBackgroundSessionCompletionHandler();
  flush(*controller()->session());
  EXPECT_EQ(calls, 1);
}

TEST_F(DownloadTest, AFailedTransferIsLoggedForgottenAndCanBeTappedAgain) {
  std::string url = media("missing.mp3", 5000, 9, "&status=404&times=1");
  showFeed({{"Missing", std::nullopt, {{url}}}});
  int calls = 0;
  appDelegate()->setBackgroundSessionCompletionHandler([&calls] { ++calls; });
  // The capture must exist before the tap, so that it sees the failure's message.
  foundation::LogCapture log;
  tap(0);
  // The entry is there at once and is removed again on failure. That removal is what lets a later
  // tap start the download anew.
  EXPECT_EQ(entry(url), 0.0);
  // The failure ends the last task, so the handler is not left waiting.
  EXPECT_TRUE(waitUntil([&] { return !entry(url) && calls == 1; }, std::chrono::milliseconds(20000)));
  EXPECT_TRUE(log.contains("Unable to download"));
  EXPECT_FALSE(stored(url));
  EXPECT_EQ(barCells(AppFixture::titleLine(0)), 0);
  // The server answers the second request: a tap starts it again.
  tap(0);
  EXPECT_TRUE(waitUntil([&] { return finished(url); }, std::chrono::milliseconds(20000)));
  EXPECT_TRUE(sameBytes(storedPath(url), TestServer::mediaBytes(9, 0, 5000)));
}

TEST_F(DownloadTest, ADownloadOfUnknownSizeRecordsNoFractionUntilItEnds) {
  std::string url = media("chunked.mp3", 150000, 10, "&chunked=1&rate=75000");
  showFeed({{"Chunked", std::nullopt, {{url}}}});
  tap(0);
  bool sawOther = false;
  EXPECT_TRUE(waitUntil(
      [&] {
        auto value = entry(url);
        // With no total to divide by, the entry may only go from 0.0 to 1.0; any value between
        // them, seen at any poll, fails the test.
        if (value && *value != 0.0 && *value != 1.0) sawOther = true;
        return value == 1.0 && stored(url);
      },
      std::chrono::milliseconds(20000)));
  EXPECT_FALSE(sawOther);
  EXPECT_TRUE(sameBytes(storedPath(url), TestServer::mediaBytes(10, 0, 150000)));
}

TEST_F(DownloadTest, ADroppedConnectionResumesAndTheFileIsWhole) {
  constexpr std::size_t kSize = 300000;
  std::string url = media("dropped.mp3", kSize, 11, "&dropfirst=100000");
  showFeed({{"Dropped", std::nullopt, {{url}}}});
  foundation::LogCapture log;
  tap(0);
  EXPECT_TRUE(waitUntil([&] { return finished(url); }, std::chrono::milliseconds(30000)));
  // The expected bytes follow from the seed, so a resume that repeated or skipped a part would
  // show up as a difference.
  EXPECT_TRUE(sameBytes(storedPath(url), TestServer::mediaBytes(11, 0, kSize)));
  // A whole file alone could also come from a second full download; the logged callback shows that
  // the transfer resumed at an offset.
  EXPECT_TRUE(
      log.contains("-[KQViewController URLSession:downloadTask:didResumeAtOffset:expectedTotalBytes:]"));
}

TEST_F(DownloadTest, TheSessionIsOnePerProcessAndKeepsItsFirstDelegate) {
  launch();
  auto first = controller();
  auto session = first->session();
  ASSERT_TRUE(session);
  EXPECT_EQ(session->configuration()->identifier(), "org.tidewell.Tidewell.BackgroundSession");
  EXPECT_TRUE(session->configuration()->isBackground());
  auto other = KQViewController::create();
  EXPECT_EQ(other->backgroundSession(), session);
  // The cast makes both sides pointers to the same base class, so the comparison is about the
  // object and not about where a base lies within it.
  EXPECT_EQ(session->delegate().lock().get(), static_cast<net::URLSessionDelegate*>(first.get()));
}

TEST_F(DownloadTest, AFinishThatStoresNoFileEmptiesTheRowAndIsLogged) {
  std::string url = media("nowhere.mp3", 30000, 12);
  serveFeed("/feed.xml", apptest::rssFeed({{"Nowhere", std::nullopt, {{url}}}}));
  // "Episodes" is the user's own regular file: the move cannot put anything there.
  std::filesystem::create_directories(std::filesystem::path(episodesPath()).parent_path());
  // With a regular file at this path, no directory can be created there and no file can be placed
  // below it.
  testsupport::writeFile(episodesPath(), "mine");
  store(apptest::podcastRecord("Show", feedURL("/feed.xml")));
  launch();
  settle();
  int calls = 0;
  appDelegate()->setBackgroundSessionCompletionHandler([&calls] { ++calls; });
  foundation::LogCapture log;
  tap(0);
  EXPECT_EQ(entry(url), 0.0);
  // Waits for both the log message and the removed entry, so the checks below do not depend on
  // which comes first.
  EXPECT_TRUE(waitUntil([&] { return log.contains("Unable to store the episode of") && !entry(url); },
                        std::chrono::milliseconds(20000)));
  EXPECT_TRUE(log.contains("Unable to move temporary file to destination."));
  EXPECT_EQ(barCells(AppFixture::titleLine(0)), 0);
  EXPECT_EQ(testsupport::readFile(episodesPath()), "mine");
  // A download that could not be stored still ends the last task, so the waiting handler is called
  // here too.
  EXPECT_TRUE(waitUntil([&] { return calls == 1; }));
}

TEST_F(DownloadTest, OnlyAProgressReportOfAKnownSizeRecordsAFraction) {
  std::string url = media("reported.mp3", 1000, 13);
  showFeed({{"Reported", std::nullopt, {{url}}}});
  auto task = apptest::downloadTaskFor(url, 77);
  auto session = controller()->session();
  struct Report {
    std::int64_t written;
    std::int64_t expected;
    std::optional<double> entry;
    int cells;
  };
  const Report kReports[] = {{100, -1, std::nullopt, 0},
                             {100, 0, std::nullopt, 0},
                             {250, 1000, 0.25, 15},
                             {500, 0, 0.25, 15},
                             {1000, 1000, 1.0, 60}};
  for (const auto& report : kReports) {
    SCOPED_TRACE(std::to_string(report.written) + "/" + std::to_string(report.expected));
    controller()->URLSessionDownloadTaskDidWriteData(session, task, 1, report.written, report.expected);
    foundation::MainQueue::shared().drain();
    EXPECT_EQ(entry(url), report.entry);
    EXPECT_EQ(barCells(AppFixture::titleLine(0)), report.cells);
  }
}

// Every visible row of the task's URL follows the download, not only the first one; a row whose
// URL is equal but written otherwise (the scheme in capitals) as well.
TEST_F(DownloadTest, EveryVisibleRowOfTheTasksURLShowsItsProgressAndItsFinish) {
  std::string url = media("shared.mp3", 1000, 14);
  std::string spelled = "HTTPS" + url.substr(url.find(":"));
  ASSERT_NE(spelled, url);
  ASSERT_TRUE(foundation::URL::URLWithString(url)->isEqual(*foundation::URL::URLWithString(spelled)));
  std::string other = media("other.mp3", 1000, 15);
  showFeed({{"First", std::nullopt, {{url}}},
            {"Other", std::nullopt, {{other}}},
            {"Spelled otherwise", std::nullopt, {{spelled}}},
            {"Again", std::nullopt, {{url}}}});
  auto task = apptest::downloadTaskFor(url, 78);
  auto session = controller()->session();
  auto expectBars = [&](int cells) {
    for (int row : {0, 2, 3}) {
      SCOPED_TRACE(row);
      EXPECT_EQ(barCells(AppFixture::titleLine(row)), cells);
    }
    EXPECT_EQ(barCells(AppFixture::titleLine(1)), 0);
  };

  controller()->URLSessionDownloadTaskDidWriteData(session, task, 250, 250, 1000);
  foundation::MainQueue::shared().drain();
  expectBars(15);
  EXPECT_EQ(entry(url), 0.25);
  EXPECT_EQ(entry(spelled), 0.25);
  EXPECT_FALSE(entry(other));

  // A finish without a report of all bytes (a size that was never known) fills the bars as well.
  testsupport::TempDir scratch;
  testsupport::writeFile(scratch.file("download"), "body");
  controller()->URLSessionDownloadTaskDidFinishDownloadingToURL(
      session, task, *foundation::URL::fileURLWithPath(scratch.file("download")));
  foundation::MainQueue::shared().drain();
  expectBars(60);
  EXPECT_EQ(entry(url), 1.0);
  EXPECT_EQ(entry(spelled), 1.0);
  EXPECT_EQ(testsupport::readFile(storedPath(url)), "body");
}

TEST_F(DownloadTest, TwoRowsOfOneURLBothShowTheRunningDownload) {
  std::string url = media("twice.mp3", 240000, 16, "&rate=120000");
  showFeed({{"First", std::nullopt, {{url}}}, {"Second", std::nullopt, {{url}}}});
  tap(1);
  bool bothPartial = false;
  EXPECT_TRUE(waitUntil(
      [&] {
        int first = barCells(AppFixture::titleLine(0));
        int second = barCells(AppFixture::titleLine(1));
        if (first > 0 && first < 60 && second == first) bothPartial = true;
        return finished(url);
      },
      std::chrono::milliseconds(20000)));
  EXPECT_TRUE(bothPartial);
  EXPECT_EQ(barCells(AppFixture::titleLine(0)), 60);
  EXPECT_EQ(barCells(AppFixture::titleLine(1)), 60);
  EXPECT_EQ(requestsFor("twice.mp3"), 1u);
}

// The service ends a finished transfer without a file when its temporary file is gone by the time
// a process of the session is there to take it. Unless the episode is stored already (an earlier
// process moved it and ended before saying so), that is logged and the row can be tapped again.
TEST_F(DownloadTest, AnEndWithoutItsFileIsLoggedAndTheRowCanBeTappedAgain) {
  std::string gone = media("gone.mp3", 20000, 17);
  std::string moved = media("moved.mp3", 20000, 18);
  showFeed({{"Gone", std::nullopt, {{gone}}}, {"Moved", std::nullopt, {{moved}}}});
  placeEpisodeFile(moved);
  auto session = controller()->session();
  auto goneTask = apptest::downloadTaskFor(gone, 80);
  auto movedTask = apptest::downloadTaskFor(moved, 81);
  // Reports of this run before the application went away.
  controller()->URLSessionDownloadTaskDidWriteData(session, goneTask, 5000, 5000, 20000);
  controller()->URLSessionDownloadTaskDidWriteData(session, movedTask, 5000, 5000, 20000);
  foundation::MainQueue::shared().drain();
  ASSERT_EQ(entry(gone), 0.25);

  foundation::LogCapture log;
  controller()->URLSessionTaskDidCompleteWithError(session, goneTask, nullptr);
  controller()->URLSessionTaskDidCompleteWithError(session, movedTask, nullptr);
  foundation::MainQueue::shared().drain();
  EXPECT_TRUE(log.contains("Unable to store the episode of " + loggableURL(*goneTask->originalRequest().URL) +
                           ": no file in the episodes directory"));
  EXPECT_FALSE(log.contains(loggableURL(*movedTask->originalRequest().URL)));
  EXPECT_FALSE(entry(gone));
  EXPECT_EQ(barCells(AppFixture::titleLine(0)), 0);
  EXPECT_EQ(entry(moved), 1.0);
  EXPECT_EQ(barCells(AppFixture::titleLine(1)), 60);

  tap(0);
  EXPECT_TRUE(waitUntil([&] { return finished(gone); }, std::chrono::milliseconds(20000)));
  EXPECT_TRUE(sameBytes(storedPath(gone), TestServer::mediaBytes(17, 0, 20000)));
  // An end after a delivered finish is not taken for one without: the finish said it all.
  std::size_t unstored = 0;
  for (const auto& line : log.lines())
    if (line.find("Unable to store the episode of") != std::string::npos) ++unstored;
  EXPECT_EQ(unstored, 1u);
}

// A finished download that cannot be stored in Episodes (its file system full, or read-only) is
// not given up: the row keeps its entry and says why, the file stays with the transfer service,
// and the episode is stored once the folder takes it again, by itself after the recheck interval
// or at a tap on the row. The body is fetched once.
struct StoreFault {
  bool readOnly;
  const char* reason;
  bool tap;  // a tap stores it; else the recheck does
};

class StoreFaultTest : public DownloadTest {
 protected:
  void run(const StoreFault& c) {
    testsupport::SmallFileSystem episodes(episodesPath(), c.readOnly ? "4m" : "64k");
    if (!episodes.skipReason().empty()) GTEST_SKIP() << episodes.skipReason();
    if (c.readOnly) {
      ASSERT_TRUE(episodes.remount("4m", true)) << std::strerror(errno);
    }
    testsupport::ScopedEnv recheck("TIDEWELL_TRANSFER_PAUSE_MS", c.tap ? "600000" : "300");
    std::string url = media("store.mp3", 200000, 21);
    showFeed({{"Episode", std::nullopt, {{url}}}});
    foundation::LogCapture log;
    tap(0);
    auto mediaURL = foundation::URL::URLWithString(url);
    ASSERT_TRUE(waitUntil([&] { return controller()->pauseReasonForURL(*mediaURL).has_value(); },
                          std::chrono::milliseconds(20000)));
    EXPECT_EQ(controller()->pauseReasonForURL(*mediaURL), c.reason);
    EXPECT_TRUE(entry(url).has_value()) << "the row keeps its entry";
    EXPECT_FALSE(stored(url));
    EXPECT_TRUE(log.contains("Unable to move temporary file to destination."));
    if (c.tap) {
      // Still not writable: a tap tries again and the row keeps waiting.
      tap(0);
      EXPECT_TRUE(waitUntil([&] { return log.count("Unable to move temporary file to destination.") >= 2; }));
      EXPECT_EQ(controller()->pauseReasonForURL(*mediaURL), c.reason);
    }
    ASSERT_TRUE(episodes.remount("4m")) << std::strerror(errno);
    if (c.tap) tap(0);
    // The entry read 1.0 since the last progress report; the stored finish clears the reason.
    EXPECT_TRUE(waitUntil([&] { return finished(url) && !controller()->pauseReasonForURL(*mediaURL); },
                          std::chrono::milliseconds(20000)));
    EXPECT_TRUE(sameBytes(storedPath(url), TestServer::mediaBytes(21, 0, 200000)));
    EXPECT_EQ(requestsFor("store.mp3"), 1u);
    flush(*controller()->session());
  }
};

TEST_F(StoreFaultTest, AFullEpisodesFolderPausesTheStoreUntilThereIsRoom) {
  run({false, "paused: no space", false});
}

TEST_F(StoreFaultTest, AnUnwritableEpisodesFolderPausesTheStoreUntilATapFindsItWritable) {
  run({true, "cannot store: permission denied", true});
}

// A kill during a move across file systems leaves a hidden copy in Episodes; its file is still
// with the transfer service. The next start removes the copy and leaves the episodes.
TEST_F(DownloadTest, ACopyThatAKilledMoveLeftInEpisodesIsRemovedAtStart) {
  std::string url = media("kept.mp3", 1000, 5);
  std::filesystem::create_directories(episodesPath());
  std::string leftover = episodesPath() + "/.tidewell-move-Q1w2E3";
  testsupport::writeFile(leftover, std::string(4000, 'c'));
  placeEpisodeFile(url);
  showFeed({{"Kept", std::nullopt, {{url}}}});
  EXPECT_FALSE(std::filesystem::exists(leftover));
  EXPECT_TRUE(stored(url));
  EXPECT_EQ(entry(url), 1.0);
}

namespace {

bool contains(const std::string& text, const std::string& needle) {
  return text.find(needle) != std::string::npos;
}

// The screen's last row: the status line.
constexpr int kStatusRow = 15;

}  // namespace

TEST_F(DownloadTest, ARowSaysItsProgressInTextAndItsFinishAtOnceWhateverTheSize) {
  std::string known = media("known.mp3", 240000, 13, "&rate=80000");
  std::string unknown = media("unknown.mp3", 240000, 14, "&chunked=1&rate=80000");
  showFeed({{"Known", std::nullopt, {{known}}}, {"Unknown", std::nullopt, {{unknown}}}});
  tap(0);
  tap(1);
  // While they run: a share and both sizes where the size is known, the bytes so far where not
  // (and no bar there).
  bool sawKnown = false, sawUnknown = false;
  EXPECT_TRUE(waitUntil(
      [&] {
        std::string first = drawnRow(AppFixture::titleLine(0));
        std::string second = drawnRow(AppFixture::titleLine(1));
        if (!finished(known) && contains(first, " %  ") && contains(first, "/240 kB")) sawKnown = true;
        if (!finished(unknown) && contains(second, " kB") && !contains(second, "%") &&
            !contains(second, "0 B") && barCells(AppFixture::titleLine(1)) == 0)
          sawUnknown = true;
        return sawKnown && sawUnknown;
      },
      std::chrono::milliseconds(20000)))
      << drawnRow(AppFixture::titleLine(0)) << "\n"
      << drawnRow(AppFixture::titleLine(1));
  // Once each finish lands, its row reads full and says the stored size, with no reload.
  for (const auto& [url, index] : {std::pair{known, 0}, std::pair{unknown, 1}}) {
    SCOPED_TRACE(url);
    EXPECT_TRUE(waitUntil(
        [&, index = index, url = url] {
          return finished(url) && barCells(AppFixture::titleLine(index)) == 60 &&
                 drawnRow(AppFixture::titleLine(index)).ends_with("\u2713 240 kB");
        },
        std::chrono::milliseconds(20000)))
        << drawnRow(AppFixture::titleLine(index));
  }
  // A start later reads the stored size from the file.
  store(apptest::podcastRecord("Show", feedURL("/feed.xml")));
  EXPECT_TRUE(drawnRow(AppFixture::titleLine(1)).ends_with("\u2713 240 kB"))
      << drawnRow(AppFixture::titleLine(1));
}

TEST_F(DownloadTest, AFailedTransferSaysFailedUntilTappedAgainAndTellsTheStatusLine) {
  std::string url = media("gone.mp3", 5000, 15, "&status=404&times=1");
  showFeed({{"E12", std::nullopt, {{url}}}});
  tap(0);
  EXPECT_TRUE(waitUntil([&] { return !entry(url) && drawnRow(AppFixture::titleLine(0)).ends_with("failed"); },
                        std::chrono::milliseconds(20000)))
      << drawnRow(AppFixture::titleLine(0));
  EXPECT_EQ(barCells(AppFixture::titleLine(0)), 0);
  EXPECT_EQ(rowLabel(kStatusRow), "Download of 'E12' failed: HTTP status 404 \u2014 Enter retries");
  // The next tap starts it again: the row no longer says failed, and the download is stored.
  tap(0);
  EXPECT_FALSE(drawnRow(AppFixture::titleLine(0)).ends_with("failed"));
  EXPECT_TRUE(waitUntil(
      [&] { return finished(url) && drawnRow(AppFixture::titleLine(0)).ends_with("\u2713 5.0 kB"); },
      std::chrono::milliseconds(20000)))
      << drawnRow(AppFixture::titleLine(0));
}

TEST_F(DownloadTest, ARefusedRedirectOrAHugeHeaderSaysWhyInPlainWords) {
  struct Case {
    std::string path;
    std::string reason;
  };
  const Case kCases[] = {
      {"/loop", "too many redirects"},
      {"/to?u=file:///etc/passwd", "unsupported address"},
      {"/bigheader?size=200K", "header too large"},
  };
  std::vector<Item> items;
  for (const auto& c : kCases)
    items.push_back({"E" + std::to_string(items.size()), std::nullopt, {{server_.url(c.path)}}});
  showFeed(items);
  auto message = [] {
    auto line = ui::StatusLine::current();
    return line && line->message() ? *line->message() : std::string();
  };
  for (std::size_t row = 0; row < std::size(kCases); ++row) {
    SCOPED_TRACE(kCases[row].path);
    tap(static_cast<std::int64_t>(row));
    std::string expected =
        "Download of 'E" + std::to_string(row) + "' failed: " + kCases[row].reason + " \u2014 Enter retries";
    EXPECT_TRUE(waitUntil([&] { return message() == expected; }, std::chrono::milliseconds(20000)))
        << message();
  }
}

TEST_F(DownloadTest, AnEnclosureURLWithSpacesIsDownloadedUnderItsEncodedURL) {
  std::string raw = server_.url("/media/My Show/Episode 1.mp3?size=5000&seed=21");
  std::string encoded = server_.url("/media/My%20Show/Episode%201.mp3?size=5000&seed=21");
  showFeed({{"Spaced", std::nullopt, {{raw}}}});
  tap(0);
  EXPECT_TRUE(waitUntil([&] { return finished(encoded); }, std::chrono::milliseconds(20000)))
      << drawnRow(AppFixture::titleLine(0));
  EXPECT_TRUE(sameBytes(storedPath(encoded), TestServer::mediaBytes(21, 0, 5000)));
  EXPECT_EQ(server_.requestCount("/media/My Show/Episode 1.mp3"), 1u);
}

TEST_F(DownloadTest, AReportOfEveryByteReadsAsRunningUntilTheFileIsInPlace) {
  std::string url = media("whole.mp3", 240000, 16);
  showFeed({{"Whole", std::nullopt, {{url}}}});
  auto task = apptest::downloadTaskFor(url);
  controller()->URLSessionDownloadTaskDidWriteData(controller()->session(), task, 240000, 240000, 240000);
  drainMainQueue();
  // The bar is full, but nothing is stored yet: no size of a stored file, no tick.
  EXPECT_EQ(barCells(AppFixture::titleLine(0)), 60);
  EXPECT_TRUE(drawnRow(AppFixture::titleLine(0)).ends_with("100 %  240/240 kB"))
      << drawnRow(AppFixture::titleLine(0));
}

// A download waiting for one of the session's three slots says so, and one whose server refuses
// it counts its back-off down, with the cause on the status line while its row is highlighted.
TEST_F(DownloadTest, ARowSaysQueuedBehindTheSlotsAndCountsARetryDown) {
  testsupport::ScopedEnv retry("TIDEWELL_TRANSFER_RETRY_MS", "600000");
  std::string refused = "http://127.0.0.1:" + std::to_string(testsupport::closedLocalPort()) + "/gone.mp3";
  std::vector<Item> items{{"Refused", std::nullopt, {{refused}}}};
  for (int i = 0; i < 3; ++i)
    items.push_back(
        {"Stalled " + std::to_string(i), std::nullopt, {{server_.url("/stall?n=" + std::to_string(i))}}});
  std::string behind = media("behind.mp3", 1000, 21);
  items.push_back({"Behind", std::nullopt, {{behind}}});
  showFeed(items);

  tap(0);
  std::string first;
  ASSERT_TRUE(waitUntil(
      [&] {
        first = drawnRow(AppFixture::titleLine(0));
        return contains(first, "retrying in ") && first.ends_with(" s");
      },
      std::chrono::milliseconds(20000)))
      << drawnRow(AppFixture::titleLine(0));
  EXPECT_EQ(barCells(AppFixture::titleLine(0)), 0);
  // Row 0 is highlighted: the status line says why the last attempt failed.
  EXPECT_TRUE(waitUntil([&] { return contains(rowLabel(kStatusRow), "could not connect"); }))
      << rowLabel(kStatusRow);
  EXPECT_TRUE(contains(rowLabel(kStatusRow), "Refused")) << rowLabel(kStatusRow);
  // Drawn again as time passes, the wait counts down.
  EXPECT_TRUE(waitUntil(
      [&] {
        std::string now = drawnRow(AppFixture::titleLine(0));
        return contains(now, "retrying in ") && now != first;
      },
      std::chrono::milliseconds(5000)))
      << first << "\n"
      << drawnRow(AppFixture::titleLine(0));

  for (std::int64_t row = 1; row <= 4; ++row)
    tap(row);
  EXPECT_TRUE(waitUntil([&] { return drawnRow(AppFixture::titleLine(4)).ends_with("queued"); },
                        std::chrono::milliseconds(20000)))
      << drawnRow(AppFixture::titleLine(4));
  for (int row = 1; row <= 3; ++row)
    EXPECT_FALSE(drawnRow(AppFixture::titleLine(row)).ends_with("queued"))
        << drawnRow(AppFixture::titleLine(row));
  // Another row highlighted: the retry's cause leaves the status line.
  screen().injectKey(ui::Key::down);
  EXPECT_TRUE(waitUntil([&] { return !contains(rowLabel(kStatusRow), "could not connect"); }))
      << rowLabel(kStatusRow);
}

// P pauses a download keeping its partial file and validators; P again or Enter resumes it with
// a Range request from those bytes; the pause outlives a restart of the transfer service.
TEST_F(DownloadTest, PPausesKeepingTheBytesAndResumesWithARangeAlsoAfterAServiceRestart) {
  constexpr std::size_t kSize = 600000;
  std::string slow = media("slow.mp3", kSize, 31, "&rate=100000");
  std::string other = media("other.mp3", 1000, 32);
  showFeed({{"Slow", std::nullopt, {{slow}}}, {"Other", std::nullopt, {{other}}}});
  auto press = [&](const std::string& key) { screen().injectKey(ui::KeyEvent::character(key)); };
  auto row = [&] { return drawnRow(AppFixture::titleLine(0)); };
  auto lastRange = [&] {
    auto requests = server_.requestsForPath("/media/slow.mp3");
    return requests.empty() ? std::string() : requests.back().header("Range").value_or("");
  };
  auto partialBytes = [&] {
    std::error_code ec;
    for (auto it = std::filesystem::recursive_directory_iterator(container_.path(), ec);
         !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec))
      if (it->path().extension() == ".download") return static_cast<std::int64_t>(it->file_size());
    return std::int64_t{-1};
  };
  press("P");
  EXPECT_TRUE(waitUntil([&] { return contains(rowLabel(kStatusRow), "No download of 'Slow' to pause"); }))
      << rowLabel(kStatusRow);

  screen().injectKey(ui::Key::enter);
  // Past the journal's checkpoints (every half second), so that the pause keeps bytes to continue.
  ASSERT_TRUE(waitUntil([&] { return entry(slow).value_or(0) >= 0.2; }, std::chrono::milliseconds(20000)));
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    press("P");
    ASSERT_TRUE(waitUntil([&] { return row().find("paused  ") != std::string::npos; })) << row();
    EXPECT_TRUE(contains(rowLabel(kStatusRow), "Paused 'Slow'")) << rowLabel(kStatusRow);
    EXPECT_TRUE(contains(row(), "/600 kB")) << row();
    EXPECT_GT(partialBytes(), 0);
    if (round == 1) break;
    // P again resumes, from the bytes kept.
    std::size_t before = requestsFor("slow.mp3");
    press("P");
    ASSERT_TRUE(waitUntil([&] {
      return requestsFor("slow.mp3") > before && row().find("paused") == std::string::npos;
    })) << row();
    EXPECT_TRUE(lastRange().starts_with("bytes=")) << lastRange();
    EXPECT_NE(lastRange(), "bytes=0-");
    ASSERT_TRUE(waitUntil([&] { return entry(slow).value_or(0) >= 0.4; }, std::chrono::milliseconds(20000)));
  }

  // The service goes; its successor keeps the task paused. The other row's download, handed to
  // the successor after its welcome, proves that the welcome came and went.
  const std::size_t requestsBefore = requestsFor("slow.mp3");
  pid_t first = transferServicePid();
  ASSERT_GT(first, 0);
  ::kill(first, SIGKILL);
  ASSERT_TRUE(waitUntil([&] {
    pid_t now = transferServicePid();
    return now != 0 && now != first;
  }));
  tap(1);
  ASSERT_TRUE(waitUntil([&] { return finished(other); }, std::chrono::milliseconds(20000)));
  EXPECT_EQ(requestsFor("slow.mp3"), requestsBefore) << "a paused download started again";
  EXPECT_NE(row().find("paused  "), std::string::npos) << row();
  EXPECT_GT(partialBytes(), 0);

  // Enter on the paused row resumes it with a Range request; the file is whole.
  screen().injectKey(ui::Key::enter);
  ASSERT_TRUE(waitUntil([&] { return finished(slow); }, std::chrono::milliseconds(30000))) << row();
  EXPECT_GT(requestsFor("slow.mp3"), requestsBefore);
  EXPECT_TRUE(lastRange().starts_with("bytes=")) << lastRange();
  EXPECT_NE(lastRange(), "bytes=0-");
  EXPECT_TRUE(sameBytes(storedPath(slow), TestServer::mediaBytes(31, 0, kSize)));
}
