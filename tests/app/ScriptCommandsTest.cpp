// The commands for scripts, run as the real binary (TIDEWELL_APP_BINARY) in the fixture's
// container against the local HTTPS server and the real transfer service; where the screen must
// agree with them, the episode list runs headless in this process on the same container.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "AppTestSupport.h"
#include "CommandRun.h"
#include "EpisodeFileName.h"
#include "KQStatusText.h"
#include "TestSupport.h"
#include "feed/FeedParser.h"
#include "foundation/JSONSerialization.h"
#include "foundation/UserDefaults.h"
#include "foundation/Value.h"

namespace {

using apptest::AppFixture;
using foundation::Record;

using apptest::CommandRun;
using apptest::member;

std::int64_t integerMember(const Record& record, const char* key) {
  auto value = record ? record->objectForKey(key) : nullptr;
  return value ? value->integerValue().value_or(-2) : -2;
}

bool isNullMember(const Record& record, const char* key) {
  auto value = record ? record->objectForKey(key) : nullptr;
  return value && value->isNull();
}

class ScriptCommandsTest : public AppFixture {
 protected:
  ScriptCommandsTest() : searchHost_("TIDEWELL_SEARCH_HOST", "127.0.0.1:" + std::to_string(server_.port())) {}

  // With `deadlineSeconds`, a command still running then is killed (status 124), so that a
  // command that waits for ever fails its test instead of hanging it.
  CommandRun tidewell(const std::vector<std::string>& args, int deadlineSeconds = 0) {
    return apptest::runTidewell(args, container_.path() + "/stderr.txt", deadlineSeconds);
  }

  // The podcast the application chose, written where the binary reads it.
  void choosePodcast(const std::string& feedPath) {
    auto defaults = foundation::UserDefaults::standardUserDefaults();
    defaults->setObject(apptest::podcastRecord("Show", feedURL(feedPath)), "KQPodcast");
    defaults->synchronize();
  }

  // The `downloads` line of `url`, or nullptr.
  Record downloadsLine(const std::string& url) {
    for (const auto& line : tidewell({"downloads"}).lines())
      if (member(line, "url") == url) return line;
    return nullptr;
  }

  testsupport::ScopedEnv searchHost_;
};

TEST_F(ScriptCommandsTest, EachCommandExplainsItselfWithHelp) {
  for (const std::string name :
       {"search", "episodes", "download", "downloads", "cancel", "pause", "resume"}) {
    SCOPED_TRACE(name);
    CommandRun run = tidewell({name, "--help"});
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.out.rfind("Usage: tidewell " + name, 0), 0u) << run.out;
    EXPECT_NE(run.out.find("Exit status"), std::string::npos);
  }
  CommandRun overall = tidewell({"--help"});
  for (const std::string usage : {"search TERM", "episodes [--refresh]", "download [--wait] URL", "downloads",
                                  "cancel|pause|resume URL"})
    EXPECT_NE(overall.out.find(usage), std::string::npos) << usage;
}

TEST_F(ScriptCommandsTest, SearchPrintsEveryResultWithItsWholeRecordAsTheScreenAsks) {
  const std::string answer =
      R"({"resultCount": 3, "results": [)"
      R"({"collectionName": "Night Owls", "artistName": "Ann", "feedUrl": "https://h/owls.xml", "trackId": 7},)"
      R"({"collectionName": "Night Shift", "artistName": 12}, "not an object"]})";
  server_.setSearchResult("night owls", answer);
  CommandRun run = tidewell({"search", "night", "owls"});
  ASSERT_EQ(run.status, 0) << run.err;
  auto lines = run.lines();
  ASSERT_EQ(lines.size(), 2u) << run.out;
  EXPECT_EQ(member(lines[0], "name"), "Night Owls");
  EXPECT_EQ(member(lines[0], "author"), "Ann");
  EXPECT_EQ(member(lines[0], "feedUrl"), "https://h/owls.xml");
  auto record = lines[0]->objectForKey("record");
  ASSERT_TRUE(record && record->isObject());
  EXPECT_EQ(integerMember(record, "trackId"), 7);
  // A member that is not a string is null, as the screen shows it as an empty label.
  EXPECT_EQ(member(lines[1], "name"), "Night Shift");
  EXPECT_TRUE(isNullMember(lines[1], "author"));
  EXPECT_TRUE(isNullMember(lines[1], "feedUrl"));

  auto requests = server_.requestsForPath("/search");
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].target, "/search?media=podcast&entity=podcast&term=night+owls");
  EXPECT_EQ(requests[0].header("Accept"), "application/json");

  // A short term is sent too: a script asks once, it is not typing.
  CommandRun shortTerm = tidewell({"search", "npr"});
  EXPECT_EQ(shortTerm.status, 0) << shortTerm.err;
  EXPECT_EQ(shortTerm.out, "");
  EXPECT_EQ(server_.requestCount("/search"), 2u);
}

TEST_F(ScriptCommandsTest, SearchPrintsAtMostTheResultsTheScreenKeeps) {
  std::string answer = R"({"resultCount": 250, "results": [)";
  for (int i = 0; i < 250; ++i)
    answer += (i ? "," : "") + std::string(R"({"collectionName": "Show )") + std::to_string(i) + R"("})";
  server_.setSearchResult("many shows", answer + "]}");
  CommandRun run = tidewell({"search", "many", "shows"});
  ASSERT_EQ(run.status, 0) << run.err;
  auto lines = run.lines();
  ASSERT_EQ(lines.size(), 200u);
  EXPECT_EQ(member(lines.back(), "name"), "Show 199");
  // Said once, on standard error with the log.
  const std::string said = "Search answer holds more than 200 results; 50 were skipped.";
  auto first = run.err.find(said);
  ASSERT_NE(first, std::string::npos) << run.err;
  EXPECT_EQ(run.err.find(said, first + 1), std::string::npos) << run.err;
}

TEST_F(ScriptCommandsTest, SearchFailuresExitWithTheirStatusAndSayWhyOnStandardError) {
  server_.setSearchResult("broken", R"({"results": []})", 500);
  server_.setSearchResult("odd", R"([1, 2])");
  int closedPort = 0;
  {
    testserver::TestServer gone;
    closedPort = gone.port();
  }
  struct Case {
    std::vector<std::string> args;
    std::optional<std::string> host;
    int status;
    std::string stderrPart;
  };
  const Case kCases[] = {
      {{"search", "broken"}, {}, 1, "HTTP 500"},
      {{"search", "odd"}, {}, 1, "holds no results"},
      {{"search", "anything"}, "127.0.0.1:" + std::to_string(closedPort), 1, "127.0.0.1"},
      {{"search"}, {}, 2, "search term"},
      {{"search", ""}, {}, 2, "search term"},
      {{"search", "--frobnicate", "x"}, {}, 2, "unknown option --frobnicate"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.args.size() > 1 ? c.args[1] : "no term");
    std::optional<testsupport::ScopedEnv> host;
    if (c.host) host.emplace("TIDEWELL_SEARCH_HOST", *c.host);
    CommandRun run = tidewell(c.args);
    EXPECT_EQ(run.status, c.status);
    EXPECT_EQ(run.out, "");
    EXPECT_NE(run.err.find(c.stderrPart), std::string::npos) << run.err;
  }
}

TEST_F(ScriptCommandsTest, EpisodesComeFromTheKeptCopyAndRefreshLoadsItFirst) {
  CommandRun nothingChosen = tidewell({"episodes"});
  EXPECT_EQ(nothingChosen.status, 1);
  EXPECT_NE(nothingChosen.err.find("no podcast chosen"), std::string::npos) << nothingChosen.err;

  serveFeed("/feed.xml", apptest::rssFeed(apptest::numberedItems(2, server_.url("/media"))));
  choosePodcast("/feed.xml");
  CommandRun noCopy = tidewell({"episodes"});
  EXPECT_EQ(noCopy.status, 1);
  EXPECT_NE(noCopy.err.find("--refresh"), std::string::npos) << noCopy.err;
  EXPECT_EQ(server_.requestCount("/feed.xml"), 0u);

  CommandRun refreshed = tidewell({"episodes", "--refresh"});
  ASSERT_EQ(refreshed.status, 0) << refreshed.err;
  auto lines = refreshed.lines();
  ASSERT_EQ(lines.size(), 2u) << refreshed.out;
  EXPECT_EQ(member(lines[0], "title"), "Episode 1");
  EXPECT_EQ(member(lines[0], "date"), "2002-05-19T15:21:36Z");
  EXPECT_EQ(member(lines[1], "url"), server_.url("/media/episode-2.mp3"));
  EXPECT_TRUE(isNullMember(lines[1], "state"));

  // Later lists read the kept copy without the network, also when the feed has changed since.
  serveFeed("/feed.xml", apptest::rssFeed(apptest::numberedItems(3, server_.url("/media"))));
  CommandRun kept = tidewell({"episodes"});
  EXPECT_EQ(kept.status, 0) << kept.err;
  EXPECT_EQ(kept.lines().size(), 2u);
  EXPECT_EQ(server_.requestCount("/feed.xml"), 1u);

  // A server error falls back on the kept copy and says so; a 404 is a failed load.
  serveFeed("/feed.xml", "down", 503);
  CommandRun offline = tidewell({"episodes", "--refresh"});
  EXPECT_EQ(offline.status, 0) << offline.err;
  EXPECT_EQ(offline.lines().size(), 2u);
  EXPECT_NE(offline.err.find("offline: showing the copy of"), std::string::npos) << offline.err;
  serveFeed("/feed.xml", "gone", 404);
  CommandRun missing = tidewell({"episodes", "--refresh"});
  EXPECT_EQ(missing.status, 1);
  EXPECT_NE(missing.err.find("could not load the feed"), std::string::npos) << missing.err;
  EXPECT_NE(missing.err.find("404"), std::string::npos) << missing.err;
  EXPECT_EQ(tidewell({"episodes", "extra"}).status, 2);
}

// --podcast lists any followed podcast the way the chosen one is listed: the same lines from its
// kept copy, --refresh loading it first; a feed not followed, or no feed URL, lists nothing.
TEST_F(ScriptCommandsTest, EpisodesOfAFollowedPodcastComeFromItsKeptCopyAsTheChosenOnes) {
  std::string media = server_.url("/media");
  serveFeed("/chosen.xml", apptest::rssFeed(apptest::numberedItems(2, media)));
  serveFeed("/other.xml",
            apptest::rssFeed({{"Other 1", "Sun, 19 May 2002 15:21:36 GMT", {{media + "/o1.mp3"}}},
                              {"Other 2", std::nullopt, {}}}));
  choosePodcast("/chosen.xml");
  ASSERT_EQ(tidewell({"episodes", "--refresh"}).status, 0);
  // The import makes the library, which follows the chosen podcast too; the other one is
  // followed without a load.
  testsupport::TempDir scratch;
  {
    std::ofstream opml(scratch.file("list.opml"));
    opml << "<opml version=\"2.0\"><body><outline text=\"Other\" xmlUrl=\"" << feedURL("/other.xml")
         << "\"/></body></opml>";
  }
  ASSERT_EQ(tidewell({"import", scratch.file("list.opml")}).status, 0);
  CommandRun chosen = tidewell({"episodes"});
  ASSERT_EQ(chosen.status, 0) << chosen.err;
  ASSERT_EQ(chosen.lines().size(), 2u) << chosen.out;
  // The chosen podcast's own lines, byte for byte, whichever equal form of its URL names it.
  for (const std::string& named : {feedURL("/chosen.xml"), "feed:" + feedURL("/chosen.xml")}) {
    SCOPED_TRACE(named);
    CommandRun same = tidewell({"episodes", "--podcast", named});
    EXPECT_EQ(same.status, 0) << same.err;
    EXPECT_EQ(same.out, chosen.out);
  }

  // Imported without a load: no copy yet, and nothing asked of the server until --refresh.
  CommandRun noCopy = tidewell({"episodes", "--podcast", feedURL("/other.xml")});
  EXPECT_EQ(noCopy.status, 1);
  EXPECT_NE(noCopy.err.find("--refresh"), std::string::npos) << noCopy.err;
  EXPECT_EQ(server_.requestCount("/other.xml"), 0u);
  CommandRun loaded = tidewell({"episodes", "--refresh", "--podcast=" + feedURL("/other.xml")});
  ASSERT_EQ(loaded.status, 0) << loaded.err;
  auto lines = loaded.lines();
  ASSERT_EQ(lines.size(), 2u) << loaded.out;
  EXPECT_EQ(member(lines[0], "title"), "Other 1");
  EXPECT_EQ(member(lines[0], "date"), "2002-05-19T15:21:36Z");
  EXPECT_EQ(member(lines[0], "url"), media + "/o1.mp3");
  EXPECT_TRUE(isNullMember(lines[0], "state"));
  EXPECT_TRUE(isNullMember(lines[1], "date"));
  EXPECT_TRUE(isNullMember(lines[1], "url"));
  // Later lists read that copy without the network, and the chosen podcast stays as it was.
  serveFeed("/other.xml", "gone", 404);
  CommandRun kept = tidewell({"episodes", "--podcast", feedURL("/other.xml")});
  EXPECT_EQ(kept.status, 0) << kept.err;
  EXPECT_EQ(kept.out, loaded.out);
  EXPECT_EQ(server_.requestCount("/other.xml"), 1u);
  EXPECT_EQ(tidewell({"episodes"}).out, chosen.out);
  // --refresh fails as the chosen podcast's does when the load fails.
  CommandRun missing = tidewell({"episodes", "--refresh", "--podcast", feedURL("/other.xml")});
  EXPECT_EQ(missing.status, 1);
  EXPECT_NE(missing.err.find("HTTP status 404"), std::string::npos) << missing.err;

  struct Case {
    std::vector<std::string> args;
    int status;
    const char* says;
  };
  const Case kCases[] = {
      {{"episodes", "--podcast", feedURL("/never.xml")}, 1, "not a followed podcast"},
      {{"episodes", "--refresh", "--podcast", feedURL("/never.xml")}, 1, "not a followed podcast"},
      {{"episodes", "--podcast", "file:///etc/passwd"}, 2, "feed URL"},
      {{"episodes", "--podcast", "not a url"}, 2, "feed URL"},
      {{"episodes", "--podcast"}, 2, "needs a value"},
      {{"episodes", "--podcast", feedURL("/other.xml"), "extra"}, 2, "no operands"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.args.back());
    server_.clearRequests();
    CommandRun run = tidewell(c.args);
    EXPECT_EQ(run.status, c.status) << run.err;
    EXPECT_TRUE(run.out.empty()) << run.out;
    EXPECT_NE(run.err.find(c.says), std::string::npos) << run.err;
    EXPECT_TRUE(server_.requests().empty()) << "nothing loaded";
  }
}

// The offline line is for the person at the terminal (standard error, not the JSON lines): it
// names the copy's date as the screen's status line does, in the local time of TZ.
TEST_F(ScriptCommandsTest, TheOfflineLineTellsTheCopysDateInLocalTimeAsTheScreenDoes) {
  serveFeed("/feed.xml", apptest::rssFeed(apptest::numberedItems(2, server_.url("/media"))));
  choosePodcast("/feed.xml");
  ASSERT_EQ(tidewell({"episodes", "--refresh"}).status, 0);
  serveFeed("/feed.xml", "down", 503);
  auto parser = feed::FeedParser::create(*foundation::URL::URLWithString(feedURL("/feed.xml")));
  ASSERT_TRUE(parser->parseKeptCopy());
  ASSERT_TRUE(parser->keptCopyDate());
  CommandRun offline;
  std::string date;
  {
    testsupport::ScopedEnv zone("TZ", "EST5");
    ::tzset();
    offline = tidewell({"episodes", "--refresh"});
    date = shortLocalDateText(*parser->keptCopyDate());
  }
  ::tzset();
  EXPECT_EQ(offline.status, 0) << offline.err;
  EXPECT_EQ(offline.lines().size(), 2u);
  EXPECT_NE(offline.err.find("tidewell episodes: offline: showing the copy of " + date + "\n"),
            std::string::npos)
      << offline.err;
}

TEST_F(ScriptCommandsTest, DownloadRefusesBadArgumentsBeforeQueueingAnything) {
  struct Case {
    std::vector<std::string> args;
    std::string stderrPart;
  };
  const Case kCases[] = {
      {{"download"}, "at least one media URL"},
      {{"download", "--wait"}, "at least one media URL"},
      {{"download", server_.url("/media/a.mp3"), "file:///etc/passwd"}, "not an http or https URL: file:"},
      {{"download", "ftp://127.0.0.1/a.mp3"}, "not an http or https URL"},
      {{"download", "not a url"}, "not an http or https URL"},
      {{"download", "--bogus", server_.url("/media/a.mp3")}, "unknown option --bogus"},
      {{"downloads", "extra"}, "no operands"},
      {{"cancel"}, "at least one media URL"},
      {{"pause", "file:///etc/passwd"}, "not an http or https URL: file:"},
      {{"resume", server_.url("/media/a.mp3"), "not a url"}, "not an http or https URL: not a url"},
      {{"cancel", "--wait", server_.url("/media/a.mp3")}, "unknown option --wait"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.stderrPart);
    CommandRun run = tidewell(c.args);
    EXPECT_EQ(run.status, 2);
    EXPECT_EQ(run.out, "");
    EXPECT_NE(run.err.find(c.stderrPart), std::string::npos) << run.err;
  }
  CommandRun listing = tidewell({"downloads"});
  EXPECT_EQ(listing.status, 0) << listing.err;
  EXPECT_EQ(listing.out, "");
  EXPECT_EQ(server_.requestCount("/media/a.mp3"), 0u);
}

TEST_F(ScriptCommandsTest, DownloadWaitStoresEachFileUnderTheAppsRuleAndReportsFailures) {
  const std::string good = server_.url("/media/talk.mp3?size=200000&seed=3");
  const std::string bad = server_.url("/media/lost.mp3?status=404");
  CommandRun run = tidewell({"download", "--wait", good, bad});
  EXPECT_EQ(run.status, 1) << run.err;
  auto lines = run.lines();
  ASSERT_EQ(lines.size(), 2u) << run.out;
  std::map<std::string, Record> byURL;
  for (const auto& line : lines)
    byURL[member(line, "url")] = line;
  ASSERT_TRUE(byURL.count(good) && byURL.count(bad)) << run.out;
  EXPECT_EQ(member(byURL[good], "state"), "stored");
  std::string expectedPath =
      episodesPath() + "/" + episodeFileNameForURL(*foundation::URL::URLWithString(good));
  EXPECT_EQ(member(byURL[good], "path"), expectedPath);
  EXPECT_EQ(testsupport::readFile(expectedPath), testserver::TestServer::mediaBytes(3, 0, 200000));
  EXPECT_TRUE(isEpisodeFileAtPath(expectedPath, *foundation::URL::URLWithString(good)));
  EXPECT_EQ(member(byURL[bad], "state"), "failed");
  EXPECT_NE(member(byURL[bad], "error").find("404"), std::string::npos) << run.out;
  EXPECT_FALSE(std::filesystem::exists(episodesPath() + "/" +
                                       episodeFileNameForURL(*foundation::URL::URLWithString(bad))));
  // Both ends were taken: the file is gone from the service; the failure stays listed, with its
  // reason, for every later command.
  CommandRun listing = tidewell({"downloads"});
  ASSERT_EQ(listing.lines().size(), 1u) << listing.out;
  EXPECT_EQ(member(listing.lines()[0], "url"), bad);
  EXPECT_EQ(member(listing.lines()[0], "state"), "failed");
  EXPECT_EQ(member(listing.lines()[0], "error"), member(byURL[bad], "error"));
}

// A failure the command took is a failure for every later process: `downloads` and `episodes`
// list it with its reason, and the screen's next start says "failed" on its row (without a status
// line: that was said when it happened). Downloading the episode again clears it.
TEST_F(ScriptCommandsTest, ATakenFailureIsFailedEverywhereUntilTheEpisodeIsDownloadedAgain) {
  // Only the first request fails: the screen's new start of it succeeds.
  const std::string bad = server_.url("/media/lost.mp3?size=5000&seed=4&status=404&times=1");
  serveFeed("/feed.xml", apptest::rssFeed({{.title = "Lost", .enclosures = {{.url = bad}}}}));
  choosePodcast("/feed.xml");
  CommandRun run = tidewell({"download", "--wait", bad}, 60);
  ASSERT_EQ(run.status, 1) << run.err;

  Record listed = downloadsLine(bad);
  EXPECT_EQ(member(listed, "state"), "failed");
  EXPECT_EQ(member(listed, "error"), "HTTP status 404");
  CommandRun episodes = tidewell({"episodes", "--refresh"});
  ASSERT_EQ(episodes.status, 0) << episodes.err;
  ASSERT_EQ(episodes.lines().size(), 1u) << episodes.out;
  EXPECT_EQ(member(episodes.lines()[0], "state"), "failed");
  EXPECT_EQ(member(episodes.lines()[0], "error"), "HTTP status 404");

  launch();
  EXPECT_TRUE(waitUntil([&] { return drawnRow(AppFixture::titleLine(0)).ends_with("failed"); }))
      << drawnRow(AppFixture::titleLine(0));
  for (const auto& row : drawnRows())
    EXPECT_EQ(row.find("Download of"), std::string::npos) << row;

  // A tap starts it again: it is stored, and the failure is no longer listed.
  controller()->tableViewDidSelectRowAtIndexPath(*controller()->tableView(), {0, 0});
  ASSERT_TRUE(waitUntil(
      [&] {
        auto it = controller()->progressBuffer().find(bad);
        return it != controller()->progressBuffer().end() && it->second == 1.0;
      },
      std::chrono::seconds(20)));
  EXPECT_TRUE(testsupport::eventually([&] { return tidewell({"downloads"}).out.empty(); },
                                      std::chrono::seconds(10), std::chrono::milliseconds(100)))
      << tidewell({"downloads"}).out;
  CommandRun after = tidewell({"episodes"});
  ASSERT_EQ(after.lines().size(), 1u) << after.out;
  EXPECT_EQ(member(after.lines()[0], "state"), "stored");
}

// Episodes cannot be written: the waiting command says that the finished file waits and ends
// instead of waiting for ever; once the folder can be written, the same command stores the file
// the service kept, without fetching it again.
TEST_F(ScriptCommandsTest, DownloadWaitReportsAFolderItCannotStoreInAndThenStoresTheKeptFile) {
  testsupport::SmallFileSystem episodes(episodesPath(), "4m");
  if (!episodes.skipReason().empty()) GTEST_SKIP() << episodes.skipReason();
  ASSERT_TRUE(episodes.remount("4m", true)) << std::strerror(errno);
  // No recheck of its own during the test: only the second command offers the file again.
  testsupport::ScopedEnv recheck("TIDEWELL_TRANSFER_PAUSE_MS", "600000");
  const std::string media = server_.url("/media/kept.mp3?size=200000&seed=12");
  const std::string path =
      episodesPath() + "/" + episodeFileNameForURL(*foundation::URL::URLWithString(media));

  CommandRun first = tidewell({"download", "--wait", media}, 60);
  EXPECT_EQ(first.status, 1) << first.err;
  auto lines = first.lines();
  ASSERT_EQ(lines.size(), 1u) << first.out;
  EXPECT_EQ(member(lines[0], "url"), media);
  EXPECT_EQ(member(lines[0], "state"), "paused");
  EXPECT_EQ(member(lines[0], "error"), "permission denied");
  // The service holds the whole file for whoever can store it.
  EXPECT_EQ(member(downloadsLine(media), "state"), "finished");
  EXPECT_FALSE(std::filesystem::exists(path));

  // Still not writable: the command takes over the task the service holds and says so again.
  CommandRun again = tidewell({"download", "--wait", media}, 60);
  EXPECT_EQ(again.status, 1) << again.err;
  lines = again.lines();
  ASSERT_EQ(lines.size(), 1u) << again.out;
  EXPECT_EQ(member(lines[0], "state"), "paused");
  EXPECT_EQ(tidewell({"downloads"}).lines().size(), 1u) << "no second task of the URL";
  EXPECT_EQ(server_.requestCount("/media/kept.mp3"), 1u);

  ASSERT_TRUE(episodes.remount("4m")) << std::strerror(errno);
  CommandRun second = tidewell({"download", "--wait", media}, 60);
  EXPECT_EQ(second.status, 0) << second.err;
  lines = second.lines();
  ASSERT_EQ(lines.size(), 1u) << second.out;
  EXPECT_EQ(member(lines[0], "state"), "stored");
  EXPECT_EQ(member(lines[0], "path"), path);
  EXPECT_EQ(testsupport::readFile(path), testserver::TestServer::mediaBytes(12, 0, 200000));
  EXPECT_EQ(server_.requestCount("/media/kept.mp3"), 1u);
  EXPECT_EQ(tidewell({"downloads"}).out, "");
}

TEST_F(ScriptCommandsTest, ADownloadHandedOverIsStoredByTheApplicationsNextStart) {
  const std::string media = server_.url("/media/episode-1.mp3?size=50000&seed=5");
  CommandRun queued = tidewell({"download", media});
  ASSERT_EQ(queued.status, 0) << queued.err;
  auto lines = queued.lines();
  ASSERT_EQ(lines.size(), 1u) << queued.out;
  EXPECT_EQ(member(lines[0], "state"), "queued");
  std::string path = member(lines[0], "path");
  EXPECT_EQ(path, episodesPath() + "/" + episodeFileNameForURL(*foundation::URL::URLWithString(media)));
  // The command returned at once; the service finishes the file and keeps it for the application.
  ASSERT_TRUE(testsupport::eventually([&] { return member(downloadsLine(media), "state") == "finished"; },
                                      std::chrono::seconds(20), std::chrono::milliseconds(200)));
  EXPECT_FALSE(std::filesystem::exists(path));

  serveFeed("/feed.xml", apptest::rssFeed({{.title = "One", .enclosures = {{.url = media}}}}));
  choosePodcast("/feed.xml");
  launch();
  ASSERT_TRUE(waitUntil([&] {
    auto it = controller()->progressBuffer().find(media);
    return it != controller()->progressBuffer().end() && it->second == 1.0;
  }));
  EXPECT_EQ(testsupport::readFile(path), testserver::TestServer::mediaBytes(5, 0, 50000));
}

TEST_F(ScriptCommandsTest, ADownloadHandedOverIsStoredByTheHeadlessRelaunch) {
  // Nobody is connected when it ends: the service starts the command's own binary headless.
  testsupport::ScopedEnv wake("TIDEWELL_TRANSFER_WAKE_DELAY_MS", "100");
  const std::string media = server_.url("/media/woken.mp3?size=40000&seed=9");
  ASSERT_EQ(tidewell({"download", media}).status, 0);
  std::string path = episodesPath() + "/" + episodeFileNameForURL(*foundation::URL::URLWithString(media));
  ASSERT_TRUE(testsupport::eventually([&] { return std::filesystem::exists(path); }, std::chrono::seconds(30),
                                      std::chrono::milliseconds(100)));
  EXPECT_TRUE(testsupport::eventually(
      [&] { return testsupport::readFile(path) == testserver::TestServer::mediaBytes(9, 0, 40000); }));
}

TEST_F(ScriptCommandsTest, DownloadsListsADownloadPausedForWantOfSpace) {
  // No file system has this much room beyond the reserve: the service pauses at once.
  testsupport::ScopedEnv reserve("TIDEWELL_DISK_RESERVE", "9000000000000000000");
  const std::string media = server_.url("/media/big.mp3?size=100000");
  ASSERT_EQ(tidewell({"download", media}).status, 0);
  EXPECT_TRUE(testsupport::eventually([&] { return member(downloadsLine(media), "state") == "paused"; },
                                      std::chrono::seconds(20), std::chrono::milliseconds(200)))
      << tidewell({"downloads"}).out;
  serveFeed("/feed.xml", apptest::rssFeed({{.title = "Big", .enclosures = {{.url = media}}}}));
  choosePodcast("/feed.xml");
  auto lines = tidewell({"episodes", "--refresh"}).lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(member(lines[0], "state"), "downloading");
  auto paused = lines[0]->objectForKey("paused");
  EXPECT_TRUE(paused && paused->boolValue() == true);
}

// One stored, one running and one failed download, and one episode never downloaded: the
// commands say what the screen shows, before the application took the failure and after.
TEST_F(ScriptCommandsTest, EpisodesAndDownloadsAgreeWithTheScreen) {
  const std::string stored = server_.url("/media/stored.mp3");
  const std::string running = server_.url("/media/running.mp3?size=50000000&rate=20000");
  const std::string failed = server_.url("/media/failed.mp3?status=404");
  const std::string untouched = server_.url("/media/untouched.mp3");
  std::vector<apptest::Item> items;
  for (const auto& url : {stored, running, failed, untouched})
    items.push_back({.title = url.substr(url.rfind('/') + 1), .enclosures = {{.url = url}}});
  serveFeed("/feed.xml", apptest::rssFeed(items));
  choosePodcast("/feed.xml");
  placeEpisodeFile(stored);

  ASSERT_EQ(tidewell({"download", running, failed}).status, 0);
  ASSERT_TRUE(testsupport::eventually(
      [&] {
        return member(downloadsLine(failed), "state") == "failed" &&
               integerMember(downloadsLine(running), "written") > 0;
      },
      std::chrono::seconds(20), std::chrono::milliseconds(200)));
  Record runningLine = downloadsLine(running);
  EXPECT_EQ(member(runningLine, "state"), "running");
  EXPECT_EQ(integerMember(runningLine, "expected"), 50000000);

  auto states = [&](const CommandRun& run) {
    std::map<std::string, Record> byURL;
    for (const auto& line : run.lines())
      byURL[member(line, "url")] = line;
    return byURL;
  };
  CommandRun before = tidewell({"episodes", "--refresh"});
  ASSERT_EQ(before.status, 0) << before.err;
  auto first = states(before);
  ASSERT_EQ(first.size(), 4u) << before.out;
  EXPECT_EQ(member(first[stored], "state"), "stored");
  EXPECT_EQ(member(first[stored], "path"),
            episodesPath() + "/" + episodeFileNameForURL(*foundation::URL::URLWithString(stored)));
  EXPECT_EQ(member(first[running], "state"), "downloading");
  EXPECT_GT(integerMember(first[running], "written"), 0);
  EXPECT_EQ(member(first[failed], "state"), "failed");
  EXPECT_TRUE(isNullMember(first[untouched], "state"));

  // The screen: the stored row full, the running one moving, the failed one taken (its entry goes,
  // its row says failed).
  launch();
  auto entry = [&](const std::string& url) -> std::optional<double> {
    auto it = controller()->progressBuffer().find(url);
    if (it == controller()->progressBuffer().end()) return std::nullopt;
    return it->second;
  };
  ASSERT_TRUE(waitUntil([&] { return entry(running).value_or(0.0) > 0.0; }, std::chrono::seconds(20)));
  // Each look runs a command; between looks the main loop runs for at least 200 ms, so that the
  // screen's session can take the failure however slowly the commands run on a busy machine.
  auto nextLook = std::chrono::steady_clock::now();
  ASSERT_TRUE(waitUntil(
      [&] {
        if (std::chrono::steady_clock::now() < nextLook) return false;
        if (!member(downloadsLine(failed), "error").empty()) return true;
        nextLook = std::chrono::steady_clock::now() + std::chrono::milliseconds(200);
        return false;
      },
      std::chrono::seconds(30)))
      << "the screen's session never took the failure";
  EXPECT_EQ(entry(stored), 1.0);
  EXPECT_LT(*entry(running), 1.0);
  EXPECT_EQ(entry(failed), std::nullopt);
  EXPECT_EQ(entry(untouched), std::nullopt);

  CommandRun after = tidewell({"episodes"});
  ASSERT_EQ(after.status, 0) << after.err;
  auto second = states(after);
  EXPECT_EQ(member(second[stored], "state"), "stored");
  EXPECT_EQ(member(second[running], "state"), "downloading");
  // Taken by the screen, the failure is still one for every command, as the row says.
  EXPECT_EQ(member(second[failed], "state"), "failed");
  EXPECT_EQ(member(second[failed], "error"), "HTTP status 404");
  EXPECT_TRUE(drawnRow(AppFixture::titleLine(2)).ends_with("failed")) << drawnRow(AppFixture::titleLine(2));
  EXPECT_TRUE(isNullMember(second[untouched], "state"));
  CommandRun listing = tidewell({"downloads"});
  auto listed = states(listing);
  ASSERT_EQ(listed.size(), 2u) << listing.out;
  EXPECT_EQ(member(listed[running], "state"), "running");
  EXPECT_EQ(member(listed[failed], "state"), "failed");
}

}  // namespace

namespace {

// On a terminal `download --wait` keeps one progress line, rewritten in place, and ends each file
// with a plain line instead of JSON. The terminal is script(1)'s.
TEST_F(ScriptCommandsTest, DownloadWaitShowsOneUpdatingLineOnATerminal) {
  int found = 0;
  testsupport::runShell("command -v script >/dev/null 2>&1", &found);
  if (found != 0) GTEST_SKIP() << "script(1) is missing";
  const std::string media = server_.url("/media/slow.mp3?size=300000&rate=150000");
  std::string command =
      testsupport::shellQuoted(TIDEWELL_APP_BINARY) + " download --wait " + testsupport::shellQuoted(media);
  int status = -1;
  std::string out = testsupport::runShell(
      "script -qec " + testsupport::shellQuoted(command) + " /dev/null </dev/null 2>/dev/null", &status);
  EXPECT_EQ(status, 0) << out;
  EXPECT_NE(out.find("\r\033[K0/1 done  "), std::string::npos) << out;
  EXPECT_NE(out.find(" %  "), std::string::npos) << out;
  EXPECT_NE(out.find("/0.3 MB"), std::string::npos) << out;
  EXPECT_NE(out.find("stored " + media + " -> " + episodesPath()), std::string::npos) << out;
  EXPECT_EQ(out.find("{\"url\""), std::string::npos) << out;
}

// A download waiting out its back-off after an answer worth retrying, and one waiting behind three
// transfers that hold the session's slots, are listed as such, not as running.
TEST_F(ScriptCommandsTest, DownloadsListsQueuedAndRetryingDownloads) {
  testsupport::ScopedEnv retry("TIDEWELL_TRANSFER_RETRY_MS", "600000");
  const std::string unavailable = server_.url("/status/503");
  std::vector<std::string> stalled;
  for (int i = 0; i < 3; ++i)
    stalled.push_back(server_.url("/stall?n=" + std::to_string(i)));
  const std::string behind = server_.url("/media/behind.mp3");
  ASSERT_EQ(tidewell({"download", unavailable}).status, 0);
  ASSERT_TRUE(
      testsupport::eventually([&] { return member(downloadsLine(unavailable), "state") == "retrying"; },
                              std::chrono::seconds(20), std::chrono::milliseconds(100)))
      << tidewell({"downloads"}).out;
  ASSERT_EQ(tidewell({"download", stalled[0], stalled[1], stalled[2], behind}).status, 0);
  ASSERT_TRUE(testsupport::eventually([&] { return member(downloadsLine(behind), "state") == "queued"; },
                                      std::chrono::seconds(20), std::chrono::milliseconds(100)))
      << tidewell({"downloads"}).out;
  for (const auto& url : stalled)
    EXPECT_EQ(member(downloadsLine(url), "state"), "running") << url;
  Record retrying = downloadsLine(unavailable);
  EXPECT_EQ(member(retrying, "state"), "retrying");
  // The wait left in whole seconds (the back-off is capped at five minutes) and the last
  // attempt's cause, as the row says them.
  EXPECT_GT(integerMember(retrying, "retryIn"), 200);
  EXPECT_LE(integerMember(retrying, "retryIn"), 300);
  EXPECT_EQ(member(retrying, "reason"), "HTTP status 503");
  EXPECT_FALSE(downloadsLine(behind)->objectForKey("retryIn")) << "only a retry says when";
}

}  // namespace

// A download handed over by `download` is paused with its bytes kept, resumed with a Range
// request from them, and cancelled with its partial file, from the command line alone; a URL
// without a download says so.
TEST_F(ScriptCommandsTest, CancelPauseAndResumeActOnTheServicesDownloads) {
  const std::string slow = server_.url("/media/slow.mp3?size=2000000&seed=5&rate=100000");
  const std::string none = server_.url("/media/none.mp3");
  ASSERT_EQ(tidewell({"download", slow}).status, 0);
  ASSERT_TRUE(testsupport::eventually([&] { return integerMember(downloadsLine(slow), "written") >= 200000; },
                                      std::chrono::seconds(20), std::chrono::milliseconds(100)))
      << tidewell({"downloads"}).out;

  struct Step {
    const char* command;
    const char* printed;  // the state its line says
    const char* listed;   // what `downloads` says after
  };
  const Step kSteps[] = {{"pause", "paused", "paused"}, {"resume", "resumed", "running"}};
  for (const auto& step : kSteps) {
    SCOPED_TRACE(step.command);
    std::size_t requests = server_.requestCount("/media/slow.mp3");
    CommandRun run = tidewell({step.command, slow, none});
    EXPECT_EQ(run.status, 1) << run.err;
    auto lines = run.lines();
    ASSERT_EQ(lines.size(), 2u) << run.out;
    EXPECT_EQ(member(lines[0], "url"), slow);
    EXPECT_EQ(member(lines[0], "state"), step.printed);
    EXPECT_EQ(member(lines[1], "url"), none);
    EXPECT_EQ(member(lines[1], "error"), "no download of this URL");
    EXPECT_TRUE(testsupport::eventually([&] { return member(downloadsLine(slow), "state") == step.listed; },
                                        std::chrono::seconds(20), std::chrono::milliseconds(100)))
        << tidewell({"downloads"}).out;
    if (std::string(step.command) == "resume") {
      EXPECT_TRUE(
          testsupport::eventually([&] { return server_.requestCount("/media/slow.mp3") > requests; }));
      auto last = server_.requestsForPath("/media/slow.mp3").back();
      std::string range = last.header("Range").value_or("");
      EXPECT_TRUE(range.starts_with("bytes=") && range != "bytes=0-") << range;
    }
  }
  CommandRun cancelled = tidewell({"cancel", slow});
  EXPECT_EQ(cancelled.status, 0) << cancelled.err;
  EXPECT_EQ(member(cancelled.lines().at(0), "state"), "cancelled");
  EXPECT_TRUE(testsupport::eventually([&] { return !downloadsLine(slow); }, std::chrono::seconds(20),
                                      std::chrono::milliseconds(100)))
      << tidewell({"downloads"}).out;
}

namespace {

// Every path under `root` with its kind, size and modification time; the log file by its name
// only, since a read may log.
std::map<std::string, std::string> treeOf(const std::string& root) {
  std::map<std::string, std::string> tree;
  std::error_code error;
  for (auto it = std::filesystem::recursive_directory_iterator(root, error);
       !error && it != std::filesystem::recursive_directory_iterator(); it.increment(error)) {
    std::string relative = std::filesystem::relative(it->path(), root).string();
    struct stat st {};
    if (::lstat(it->path().c_str(), &st) != 0) continue;
    tree[relative] = relative.ends_with("tidewell.log")
                         ? std::string("log")
                         : std::to_string(st.st_mode) + " " + std::to_string(st.st_size) + " " +
                               std::to_string(st.st_mtim.tv_sec) + "." + std::to_string(st.st_mtim.tv_nsec);
  }
  return tree;
}

}  // namespace

// A command that only reads leaves the container as it found it: an empty one stays empty (no
// transfer service is started to be asked), and one in use gains nothing.
TEST_F(ScriptCommandsTest, CommandsThatOnlyReadNeverWriteTheContainer) {
  serveFeed("/feed.xml", apptest::rssFeed(apptest::numberedItems(2, server_.url("/media"))));
  server_.setSearchResult("owls", R"({"results": [{"collectionName": "Night Owls"}]})");
  testsupport::TempDir elsewhere;
  const std::string feedFile = elsewhere.file("feed.xml");
  {
    std::ofstream out(feedFile);
    out << apptest::rssFeed(apptest::numberedItems(1, server_.url("/media")));
  }
  // The fixture's container in use: a podcast chosen and its copy kept.
  choosePodcast("/feed.xml");
  ASSERT_EQ(tidewell({"episodes", "--refresh"}).status, 0);

  struct Case {
    std::vector<std::string> args;
    bool emptyContainer;
    int status;
    std::size_t lines;
  };
  const Case kCases[] = {
      {{"downloads"}, true, 0, 0},       {{"episodes"}, true, 1, 0},
      {{"search", "owls"}, true, 0, 1},  {{"parse-feed", feedFile}, true, 0, 1},
      {{"episodes"}, false, 0, 2},       {{"downloads"}, false, 0, 0},
      {{"search", "owls"}, false, 0, 1}, {{"episodes", "--podcast", feedURL("/feed.xml")}, true, 1, 0},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.args[0] + (c.emptyContainer ? " in an empty container" : " in a container in use"));
    testsupport::TempDir empty;
    std::optional<testsupport::ScopedEnv> home;
    if (c.emptyContainer) home.emplace("TIDEWELL_HOME", empty.path());
    const std::string root = c.emptyContainer ? empty.path() : container_.path();
    auto before = treeOf(root);
    before.erase("stderr.txt");
    CommandRun run = tidewell(c.args, 60);
    EXPECT_EQ(run.status, c.status) << run.err;
    EXPECT_EQ(run.lines().size(), c.lines) << run.out;
    auto after = treeOf(root);
    after.erase("stderr.txt");
    EXPECT_EQ(after, before);
    if (c.emptyContainer) {
      EXPECT_TRUE(after.empty());
    }
  }
}

// A failed download's cause is said in the screen's words, and standard error holds no log line.
TEST_F(ScriptCommandsTest, DownloadWaitSaysAFailureInTheScreensWordsWithoutLogLines) {
  const std::string bad = server_.url("/media/lost.mp3?status=404");
  CommandRun run = tidewell({"download", "--wait", bad}, 60);
  EXPECT_EQ(run.status, 1) << run.err;
  auto lines = run.lines();
  ASSERT_EQ(lines.size(), 1u) << run.out;
  EXPECT_EQ(member(lines[0], "state"), "failed");
  EXPECT_EQ(member(lines[0], "error"), "HTTP status 404");
  EXPECT_EQ(run.err.find("Error Domain"), std::string::npos) << run.err;
  EXPECT_EQ(run.err.find("tidewell["), std::string::npos) << run.err;
}
