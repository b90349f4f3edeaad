// The refresh of every followed podcast: the engine in this process against the local server
// (real loads, the container's real library database), and `tidewell refresh` as the real binary
// (TIDEWELL_APP_BINARY), also killed outright in the middle of a run.

#include "LibraryRefresh.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "AppTestSupport.h"
#include "CommandRun.h"
#include "Library.h"
#include "TestSupport.h"
#include "sqlite/Database.h"

// Checks a refresh from two sides: the results it hands back and what a newly opened library then
// holds. A test usually sets feeds on the server, follows their URLs without loading them,
// refreshes, changes the feeds and refreshes again. The order matters, since the index and the
// kept feed copies carry over from one refresh to the next: the first load only builds the index,
// and later ones are compared with it. The server's request log and its peaks show how a result
// was reached, so they are cleared just before the refresh they are to describe.
extern char** environ;

namespace {

using apptest::AppFixture;
using apptest::CommandRun;
using apptest::member;
using testserver::TestServer;

// A feed of `count` items, guids `<name>-1`…, one enclosure each.
std::string feedOf(const std::string& name, int count, const std::string& mediaBase) {
  // The channel's title is the bare name and comes before the items' titles. Tests rely on both: a
  // podcast without a title of its own is expected to take this name, and one test inserts a
  // channel element before the first title.
  std::string text = "<?xml version=\"1.0\"?>\n<rss version=\"2.0\"><channel><title>" + name + "</title>\n";
  for (int i = 1; i <= count; ++i) {
    // The day is 1 + i % 28, so it stays between 1 and 28 for any count: item 3 is dated 4
    // January, item 5 is dated 6 January, and item 28 wraps to 1 January. Up to 27 items the last
    // one is the latest, which the expected latest dates build on.
    char date[64];
    std::snprintf(date, sizeof date, "Mon, %02d Jan 2024 10:00:00 GMT", 1 + i % 28);
    text += "<item><title>" + name + " " + std::to_string(i) + "</title><guid>" + name + "-" +
            std::to_string(i) + "</guid><pubDate>" + date + "</pubDate><enclosure url=\"" + mediaBase + "/" +
            name + "-" + std::to_string(i) + ".mp3\" type=\"audio/mpeg\" length=\"10\"/></item>\n";
  }
  return text + "</channel></rss>\n";
}

// Wraps a body as an RSS answer. The tag is given bare and gets its quotes here, so a test that
// passes v2 must look for the quoted form in If-None-Match. An empty tag sends no ETag header.
TestServer::Fixture feedFixture(std::string body, std::string etag = "") {
  TestServer::Fixture fixture;
  fixture.body = std::move(body);
  fixture.contentType = "application/rss+xml";
  if (!etag.empty()) fixture.headers.emplace_back("ETag", "\"" + etag + "\"");
  return fixture;
}

class LibraryRefreshTest : public AppFixture {
 protected:
  // Opens the library anew at each call, so that a test reads what was recorded and not what an
  // earlier handle remembers. Gives null after a failed open, with the failure already reported;
  // callers check before they use it.
  std::shared_ptr<Library> library() {
    auto opened = Library::open();
    EXPECT_TRUE(opened) << (opened ? "" : opened.error()->localizedDescription());
    return opened ? *opened : nullptr;
  }

  // Follows feed URLs as an import does: without loading them.
  void followWithoutLoading(const std::vector<std::string>& urls) {
    std::vector<FollowRequest> requests;
    for (const auto& url : urls)
      requests.push_back(Library::requestForOutline({url, "", "", std::nullopt}));
    // A failed ASSERT returns from this helper only. The calling test goes on, and then fails on
    // its own checks.
    auto lib = library();
    ASSERT_TRUE(lib);
    ASSERT_TRUE(lib->followAll(requests));
  }

  // Refreshes every followed podcast in this process; results by feed URL.
  std::map<std::string, RefreshResult> refresh(RefreshOptions options = {},
                                               std::size_t* progressCalls = nullptr) {
    auto lib = library();
    if (!lib) return {};
    auto podcasts = lib->podcasts();
    EXPECT_TRUE(podcasts);
    if (!podcasts) return {};
    // Plain locals that the callback changes without a lock: the count is right only if the engine
    // reports progress one call at a time, and before run returns.
    std::size_t calls = 0, lastDone = 0;
    LibraryRefresh engine(options);
    auto results = engine.run(*lib, *podcasts, [&](const RefreshProgress& progress) {
      ++calls;
      EXPECT_EQ(progress.done, lastDone + 1) << "progress counts up by one";
      EXPECT_EQ(progress.total, podcasts->size());
      lastDone = progress.done;
    });
    EXPECT_TRUE(results) << (results ? "" : results.error()->localizedDescription());
    // The number of calls is handed out so that a test can compare it with the number of podcasts,
    // failed loads included.
    if (progressCalls) *progressCalls = calls;
    // Keyed by URL, so tests don't depend on the order of the results. Looking up a URL that is
    // not there creates an empty result, which has no failure and no new episodes; a check of the
    // map's size tells that apart from a real success.
    std::map<std::string, RefreshResult> byURL;
    if (results)
      for (auto& result : *results)
        byURL[result.feedURL] = std::move(result);
    return byURL;
  }

  // Reads the podcasts through a library opened for this call, so each use in a test sees the
  // state after the latest refresh. Empty if the library can't be opened or read.
  std::map<std::string, FollowedPodcast> followedByURL() {
    std::map<std::string, FollowedPodcast> byURL;
    auto lib = library();
    if (!lib) return byURL;
    auto podcasts = lib->podcasts();
    EXPECT_TRUE(podcasts);
    if (podcasts)
      for (auto& podcast : *podcasts)
        byURL[podcast.feedURL] = std::move(podcast);
    return byURL;
  }

  CommandRun tidewell(const std::vector<std::string>& args) {
    return apptest::runTidewell(args, scratch_.path() + "/stderr.txt", 120);
  }

  testsupport::TempDir scratch_;
};

TEST_F(LibraryRefreshTest, NewEpisodesAreCountedOnceAndANotModifiedAnswerIsASuccess) {
  std::string media = server_.url("/media");
  server_.setFixture("/show.xml", feedFixture(feedOf("show", 3, media), "v1"));
  followWithoutLoading({feedURL("/show.xml")});

  // The first load of a podcast never loaded makes its index: nothing in it is new yet.
  auto first = refresh();
  // The size comes first: without it, a refresh that returned nothing would pass the next two
  // checks on an empty result made by the lookup.
  ASSERT_EQ(first.size(), 1u);
  EXPECT_FALSE(first[feedURL("/show.xml")].failure);
  EXPECT_TRUE(first[feedURL("/show.xml")].newEpisodes.empty());
  EXPECT_EQ(followedByURL()[feedURL("/show.xml")].newCount, 0);

  // Two episodes appear (one of them listed twice): each is new once.
  std::string grown = feedOf("show", 5, media);
  // The second item with guid show-5 goes last in the channel and has another title and media URL.
  // The later check for show-5.mp3 therefore also proves that the first listing of a guid is the
  // one kept.
  grown.insert(grown.find("</channel>"), "<item><title>again</title><guid>show-5</guid><enclosure url=\"" +
                                             media + "/x.mp3\"/></item>\n");
  server_.setFixture("/show.xml", feedFixture(grown, "v2"));
  auto second = refresh();
  const RefreshResult& found = second[feedURL("/show.xml")];
  EXPECT_FALSE(found.failure);
  ASSERT_EQ(found.newEpisodes.size(), 2u);
  EXPECT_EQ(found.newEpisodes[0].guid, "show-4");
  EXPECT_EQ(found.newEpisodes[1].mediaURL, media + "/show-5.mp3");
  FollowedPodcast after = followedByURL()[feedURL("/show.xml")];
  EXPECT_EQ(after.newCount, 2);
  ASSERT_TRUE(after.latestEpisodeDate);
  // The date of item 5: 1 + 5 % 28 = 6. The repeated item has no date and must not disturb this.
  EXPECT_EQ(after.latestEpisodeDate->iso8601(), "2024-01-06T10:00:00Z");

  // Unchanged: the server answers 304 to the kept copy's validator, and nothing is new again.
  server_.clearRequests();
  auto third = refresh();
  EXPECT_FALSE(third[feedURL("/show.xml")].failure);
  EXPECT_TRUE(third[feedURL("/show.xml")].newEpisodes.empty());
  auto asked = server_.requestsForPath("/show.xml");
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_EQ(asked[0].header("If-None-Match"), "\"v2\"");
  FollowedPodcast confirmed = followedByURL()[feedURL("/show.xml")];
  EXPECT_EQ(confirmed.newCount, 2);
  ASSERT_TRUE(confirmed.lastSuccessAt);
  // Written as "not earlier", since two refreshes can fall within the same millisecond and then
  // record equal times.
  EXPECT_FALSE(*confirmed.lastSuccessAt < *after.lastSuccessAt);

  // A guid that changes while its media URL stays is the same episode.
  std::string renamed = grown;
  // 19 is the length of the replaced element: 6 for the opening tag, 6 for show-1, 7 for the
  // closing tag. The enclosure still ends in show-1.mp3, and that is what ties the item to the
  // episode indexed before.
  renamed.replace(renamed.find("<guid>show-1</guid>"), 19, "<guid>other-1</guid>");
  server_.setFixture("/show.xml", feedFixture(renamed, "v3"));
  EXPECT_TRUE(refresh()[feedURL("/show.xml")].newEpisodes.empty());
}

// A 304 for a copy the index holds already is not read again; what that must not lose: the new
// episodes of a copy another load (the episode list's) kept since the last refresh, also when the
// clock was set back in between, and the title of a podcast that only its feed names.
TEST_F(LibraryRefreshTest, ANotModifiedAnswerStillFindsWhatACopyKeptSinceHolds) {
  std::string media = server_.url("/media");
  struct Row {
    const char* name;
    bool titled;        // the podcast has a title of its own
    bool clockSetBack;  // the last success lies a day ahead of the clock
  };
  const Row rows[] = {{"plain", true, false}, {"clock", true, true}, {"untitled", false, false}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // Each row starts with no podcast followed. The feed's path carries the row's name as well, so
    // no row meets a feed copy kept for another.
    std::filesystem::remove_all(Library::folderPath());
    std::string path = std::string("/") + row.name + ".xml";
    std::string url = feedURL(path);
    server_.setFixture(path, feedFixture(feedOf(row.name, 2, media), "v1"));
    {
      auto lib = library();
      ASSERT_TRUE(lib);
      feed::OPMLOutline outline{url, row.titled ? "Own title" : "", "", std::nullopt};
      ASSERT_TRUE(lib->follow(Library::requestForOutline(outline)));
    }
    // Without a title from the outline, the channel title is expected, which feedOf sets to the
    // row's name.
    const std::string title = row.titled ? "Own title" : row.name;
    // Indexes the first two episodes and leaves a kept copy with the tag v1, the state the rest of
    // the row starts from.
    ASSERT_FALSE(refresh()[url].failure);
    if (row.clockSetBack) {
      // Moves the recorded success 24 * 3600 * 1000 = 86,400,000 ms ahead. The copy kept next then
      // looks older than the last success, so a refresh that went by the times alone would take
      // its third episode as already indexed. The update needs no WHERE, as the library holds one
      // podcast.
      auto database = sqlite::Database::open(Library::databasePath());
      ASSERT_TRUE(database);
      auto later = database->prepare("UPDATE podcasts SET last_success_at = ?1");
      ASSERT_TRUE(later);
      later->bind(1, foundation::Date::now().millisecondsSince1970() + 24 * 3600 * 1000);
      ASSERT_FALSE(later->run());
    }

    // The feed grows, and another load keeps its new copy without telling the library.
    server_.setFixture(path, feedFixture(feedOf(row.name, 3, media), "v2"));
    auto other = feed::FeedParser::create(*foundation::URL::URLWithString(url));
    ASSERT_TRUE(other->parse());
    // The setup holds only if this parse really fetched the feed: then the kept copy is v2 while
    // the index still ends at episode 2.
    ASSERT_EQ(other->sourceOfLastParse(), feed::FeedSource::network);
    server_.clearRequests();
    auto found = refresh()[url];
    auto asked = server_.requestsForPath(path);
    ASSERT_EQ(asked.size(), 1u);
    // The validator is that of the copy the other load kept, and it matches what the server now
    // holds. The third episode must therefore come from the kept copy, as a 304 has no body to
    // read it from.
    EXPECT_EQ(asked[0].header("If-None-Match"), "\"v2\"") << "answered 304";
    EXPECT_FALSE(found.failure);
    EXPECT_EQ(found.title, title);
    ASSERT_EQ(found.newEpisodes.size(), 1u);
    EXPECT_EQ(found.newEpisodes[0].guid, std::string(row.name) + "-3");
    EXPECT_EQ(followedByURL()[url].newCount, 1);

    // Unchanged since: nothing new, the success recorded, the title as before.
    auto lastSuccess = followedByURL()[url].lastSuccessAt;
    auto unchanged = refresh()[url];
    EXPECT_FALSE(unchanged.failure);
    EXPECT_EQ(unchanged.title, title);
    EXPECT_TRUE(unchanged.newEpisodes.empty());
    FollowedPodcast after = followedByURL()[url];
    EXPECT_EQ(after.newCount, 1);
    ASSERT_TRUE(after.lastSuccessAt && lastSuccess);
    // The order of the two times is checked only where the stored time was not moved ahead by
    // hand; for the clock row it is enough that both exist.
    if (!row.clockSetBack) {
      EXPECT_FALSE(*after.lastSuccessAt < *lastSuccess);
    }
    ASSERT_TRUE(after.latestEpisodeDate);
    EXPECT_EQ(after.latestEpisodeDate->iso8601(), "2024-01-04T10:00:00Z");
  }
}

// A podcast followed from an outline gets the names its record lacks from its feed at its first
// load, and the OPML copy names it so; a name the record has is never replaced.
TEST_F(LibraryRefreshTest, ALoadFillsInTheNamesAnOutlinesRecordLacksAndKeepsTheOthers) {
  std::string media = server_.url("/media");
  // Builds a feed that names an author. The element goes before the first title, which is the
  // channel's, so it describes the podcast and not an item. The 19 characters replaced are the
  // plain rss tag; the new one declares the itunes prefix, without which the element's name would
  // be unbound.
  auto authored = [&](const std::string& name) {
    std::string body = feedOf(name, 1, media);
    body.insert(body.find("<title>"), "<itunes:author>Crew of " + name + "</itunes:author>");
    body.replace(body.find("<rss version=\"2.0\">"), 19,
                 "<rss version=\"2.0\" xmlns:itunes=\"http://www.itunes.com/dtds/podcast-1.0.dtd\">");
    return body;
  };
  struct Row {
    const char* path;
    std::string outlineTitle;  // empty: the outline names no title
    bool chosen;               // a record chosen in the search, with names of its own
    const char* title;
    const char* author;
  };
  const Row rows[] = {
      {"/bare.xml", "", false, "bare", "Crew of bare"},
      {"/titled.xml", "My own name", false, "My own name", "Crew of titled"},
      {"/chosen.xml", "", true, "Directory title", "Directory author"},
  };
  {
    auto lib = library();
    ASSERT_TRUE(lib);
    for (const auto& row : rows) {
      // Cuts the slash and the ending, 1 + 4 = 5 characters: "/bare.xml" has 9, so 4 are taken
      // from position 1, giving "bare".
      std::string name = std::string(row.path).substr(1, std::string(row.path).size() - 5);
      server_.setFixture(row.path, feedFixture(authored(name)));
      // This record has both names already, while its feed says "chosen" and "Crew of chosen".
      // Either of these showing up after the load would mean a name was replaced.
      if (row.chosen) {
        auto record =
            foundation::Value::object({{"collectionName", foundation::Value::string("Directory title")},
                                       {"artistName", foundation::Value::string("Directory author")},
                                       {"feedUrl", foundation::Value::string(feedURL(row.path))}});
        ASSERT_TRUE(lib->follow(FollowRequest::fromDirectory(record)));
      } else {
        ASSERT_TRUE(
            lib->follow(Library::requestForOutline({feedURL(row.path), row.outlineTitle, "", std::nullopt})));
      }
    }
  }
  refresh();
  auto followed = followedByURL();
  // Read after the refresh, so it shows whether the OPML copy was written again once the load had
  // filled in the titles.
  std::string copy = testsupport::readFile(Library::opmlPath());
  for (const auto& row : rows) {
    SCOPED_TRACE(row.path);
    const FollowedPodcast& podcast = followed[feedURL(row.path)];
    EXPECT_EQ(podcast.title(), row.title);
    EXPECT_EQ(podcast.author(), row.author);
    EXPECT_EQ(podcast.record->stringForKey("feedUrl"), feedURL(row.path));
    EXPECT_NE(copy.find("title=\"" + std::string(row.title) + "\""), std::string::npos) << copy;
  }
}

TEST_F(LibraryRefreshTest, EachFailureIsRecordedInPlainWordsWhileTheOthersRefresh) {
  std::string media = server_.url("/media");
  server_.setFixture("/good.xml", feedFixture(feedOf("good", 2, media)));
  server_.setFixture("/garbage.xml", feedFixture(std::string(100000, '\x07') + "not a feed"));
  serveFeed("/gone.xml", "gone", 404);
  struct Row {
    std::string path;
    std::string failure;
  };
  // The paths for the stall and the redirect loop get no fixture in this test; their behaviour
  // comes from the test server's side.
  const Row rows[] = {
      {"/gone.xml", "HTTP status 404"},
      {"/stall", "timed out"},
      {"/redirect-loop", "too many redirects"},
      {"/garbage.xml", "not XML: not well-formed (invalid token) at line 1"},
  };
  std::vector<std::string> urls{feedURL("/good.xml")};
  for (const auto& row : rows)
    urls.push_back(feedURL(row.path));
  followWithoutLoading(urls);
  // Short limits keep the stalled load from holding up the test: it may go one second without
  // progress, and no load may take more than ten in all.
  RefreshOptions options;
  options.limits.lowSpeedTime = std::chrono::seconds(1);
  options.limits.totalTime = std::chrono::seconds(10);
  std::size_t calls = 0;
  auto results = refresh(options, &calls);
  // Five podcasts, five calls: a load that fails counts as done just like one that succeeds.
  EXPECT_EQ(calls, urls.size());
  ASSERT_EQ(results.size(), urls.size());
  EXPECT_FALSE(results[feedURL("/good.xml")].failure);
  auto podcasts = followedByURL();
  EXPECT_TRUE(podcasts[feedURL("/good.xml")].lastSuccessAt);
  EXPECT_FALSE(podcasts[feedURL("/good.xml")].lastFailure);
  for (const auto& row : rows) {
    SCOPED_TRACE(row.path);
    const RefreshResult& result = results[feedURL(row.path)];
    ASSERT_TRUE(result.failure);
    EXPECT_EQ(*result.failure, row.failure);
    EXPECT_EQ(podcasts[feedURL(row.path)].lastFailure, result.failure) << "recorded as reported";
    EXPECT_FALSE(podcasts[feedURL(row.path)].lastSuccessAt);
  }

  // A success after a failure clears it.
  server_.setFixture("/gone.xml", feedFixture(feedOf("back", 1, media)));
  // The same limits again, since the stalled feed is still followed and is loaded once more here.
  refresh(options);
  EXPECT_FALSE(followedByURL()[feedURL("/gone.xml")].lastFailure);
}

TEST_F(LibraryRefreshTest, LoadsStayWithinTheLimitsAtOnceInAllAndPerHost) {
  std::string media = server_.url("/media");
  std::vector<std::string> urls;
  for (int i = 0; i < 24; ++i) {
    std::string path = "/slow-" + std::to_string(i) + ".xml";
    auto fixture = feedFixture(feedOf("slow" + std::to_string(i), 2, media));
    // The delay keeps each request open long enough for others to join it; with instant answers
    // the peaks could stay at one and the limits would go untested.
    fixture.delay = std::chrono::milliseconds(300);
    server_.setFixture(path, fixture);
    // Odd feeds use one host name and even ones the other, 12 each, so both names have more feeds
    // waiting than the smaller limits let through.
    urls.push_back(i % 2 ? server_.url(path) : server_.localhostURL(path));
  }
  followWithoutLoading(urls);
  struct Row {
    const char* name;
    std::size_t maxLoads, maxPerHost;
  };
  // Each row makes a different limit the tight one. With 8 and 2, two hosts reach at most 4 loads,
  // so the host limit decides. With 8 and 100 the total does. With 3 and 2 the hosts would allow
  // 4, but the total stops at 3.
  const Row rows[] = {{"the defaults", 8, 2}, {"one host would take more", 8, 100}, {"fewer in all", 3, 2}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // Each row needs peaks of its own: a peak of up to 8 left from the second row would break the
    // third row's limit of 3.
    server_.clearRequests();
    RefreshOptions options;
    options.maxLoads = row.maxLoads;
    options.maxLoadsPerHost = row.maxPerHost;
    auto results = refresh(options);
    ASSERT_EQ(results.size(), urls.size());
    // The message may read the failure's text because gtest evaluates what is streamed only when
    // the check fails, and then there is a failure to read.
    for (const auto& [url, result] : results)
      EXPECT_FALSE(result.failure) << url << ": " << *result.failure;
    // One host can never have more loads than there are in all: the second row gives min(100, 8) =
    // 8.
    std::size_t perHost = std::min(row.maxPerHost, row.maxLoads);
    for (const char* host : {"127.0.0.1", "localhost"}) {
      SCOPED_TRACE(host);
      EXPECT_LE(server_.peakConcurrentFixtureRequests(host), perHost);
      EXPECT_GE(server_.peakConcurrentFixtureRequests(host), 1u);
    }
    EXPECT_LE(server_.peakConcurrentFixtureRequests(), row.maxLoads);
    EXPECT_GE(server_.peakConcurrentFixtureRequests(), 2u) << "the loads overlap";
  }
}

TEST_F(LibraryRefreshTest, TheCommandPrintsEachPodcastAndFailsWhenALoadFailed) {
  std::string media = server_.url("/media");
  server_.setFixture("/one.xml", feedFixture(feedOf("one", 2, media), "a"));
  serveFeed("/gone.xml", "gone", 404);
  followWithoutLoading({feedURL("/one.xml"), feedURL("/gone.xml")});
  CommandRun run = tidewell({"refresh"});
  // One failed load is enough for status 1, though the other podcast was refreshed. Further down,
  // 0 means that every load succeeded and 2 answers arguments the command does not take.
  EXPECT_EQ(run.status, 1) << run.err;
  EXPECT_EQ(run.err.find("Refreshing"), std::string::npos) << "no progress off a terminal: " << run.err;
  auto lines = run.lines();
  ASSERT_EQ(lines.size(), 2u) << run.out;
  std::map<std::string, foundation::Record> byURL;
  for (const auto& line : lines)
    byURL[member(line, "feedUrl")] = line;
  EXPECT_EQ(member(byURL[feedURL("/one.xml")], "title"), "one");
  // The member is there with a null value after a success, so a reader of the lines can rely on
  // finding it.
  EXPECT_TRUE(byURL[feedURL("/one.xml")]->objectForKey("failure")->isNull());
  EXPECT_EQ(member(byURL[feedURL("/gone.xml")], "failure"), "HTTP status 404");

  server_.removeFixture("/gone.xml");
  CommandRun unfollowed = tidewell({"unfollow", feedURL("/gone.xml")});
  ASSERT_EQ(unfollowed.status, 0) << unfollowed.err;
  server_.setFixture("/one.xml", feedFixture(feedOf("one", 3, media), "b"));
  CommandRun again = tidewell({"refresh"});
  EXPECT_EQ(again.status, 0) << again.err;
  ASSERT_EQ(again.lines().size(), 1u) << again.out;
  // The first run indexed two episodes, in a process of its own; the feed now lists three, so one
  // is new.
  EXPECT_EQ(again.lines()[0]->objectForKey("new")->integerValue(), 1);
  EXPECT_EQ(tidewell({"refresh", "extra"}).status, 2);
  EXPECT_EQ(tidewell({"refresh", "--bogus"}).status, 2);
}

// Kills `tidewell refresh` at a random moment of its run, several times: the library opens, and
// each podcast holds either its old state (never loaded, nothing indexed) or its new one (loaded,
// every episode indexed).
TEST_F(LibraryRefreshTest, AKillInTheMiddleLeavesEachPodcastOldOrNew) {
  std::string media = server_.url("/media");
  std::vector<std::string> urls;
  constexpr int kItems = 40;
  for (int i = 0; i < 40; ++i) {
    std::string path = "/k-" + std::to_string(i) + ".xml";
    auto fixture = feedFixture(feedOf("k" + std::to_string(i), kItems, media));
    // Delays of 0, 20, 40, 60 and 80 ms spread the answers out, so that a kill can find some
    // podcasts recorded, some loading and some not yet asked for.
    fixture.delay = std::chrono::milliseconds(20 * (i % 5));
    server_.setFixture(path, fixture);
    urls.push_back(i % 2 ? server_.url(path) : server_.localhostURL(path));
  }
  // The fixed seed gives the same request counts in every run of the test; where exactly the kill
  // lands still varies with timing.
  std::mt19937 random(12345);
  for (int round = 0; round < 5; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    // Back to podcasts never loaded, so that "old" means the same in each round: no success and no
    // episodes.
    std::filesystem::remove_all(Library::folderPath());
    followWithoutLoading(urls);
    // The wait below counts requests from zero; those of the round before would end it at once.
    server_.clearRequests();
    const char* argv[] = {TIDEWELL_APP_BINARY, "refresh", nullptr};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    pid_t pid = 0;
    // The child gets this process's environment, so settings made there for the test reach it too.
    // Its output goes to /dev/null, so it can't block on a pipe nobody reads.
    ASSERT_EQ(posix_spawn(&pid, TIDEWELL_APP_BINARY, &actions, nullptr, const_cast<char**>(argv), environ),
              0);
    posix_spawn_file_actions_destroy(&actions);
    // Killed once some loads have been asked for: after 1 to 30 of the 40.
    std::size_t asked = 1 + random() % 30;
    // The outcome is kept and asserted only after the kill and the wait for the process; asserting
    // here would leave the child running, still writing to the library, whenever the wait timed
    // out.
    bool reached = waitUntil([&] { return server_.requests().size() >= asked; }, std::chrono::seconds(30));
    ::kill(pid, SIGKILL);
    int status = 0;
    ::waitpid(pid, &status, 0);
    ASSERT_TRUE(reached);

    auto lib = library();
    ASSERT_TRUE(lib) << "the library opens after the kill";
    auto podcasts = lib->podcasts();
    ASSERT_TRUE(podcasts);
    ASSERT_EQ(podcasts->size(), urls.size()) << "nothing followed is lost";
    // Lets go of the library before its database is opened directly. The podcasts were read into a
    // list of their own and remain usable.
    lib.reset();
    // Read-only, so that counting the rows can't change the state the kill left.
    sqlite::OpenOptions readOnly;
    readOnly.mode = sqlite::OpenMode::readOnly;
    auto database = sqlite::Database::open(Library::databasePath(), readOnly);
    ASSERT_TRUE(database);
    for (const auto& podcast : *podcasts) {
      SCOPED_TRACE(podcast.feedURL);
      auto count = database->prepare("SELECT count(*) FROM episodes WHERE podcast_id = ?1");
      ASSERT_TRUE(count);
      count->bind(1, podcast.identifier);
      ASSERT_EQ(count->step(), sqlite::Statement::Step::row);
      std::int64_t indexed = count->columnInt64(0);
      // The recorded success tells which state to expect, and the episodes must agree with it: 40
      // with a success, 0 without. Any count between, or 40 without a success, would mean that a
      // load's episodes and its success were not written as one.
      if (podcast.lastSuccessAt) {
        EXPECT_EQ(indexed, kItems);
        EXPECT_TRUE(podcast.latestEpisodeDate);
      } else {
        EXPECT_EQ(indexed, 0);
        EXPECT_FALSE(podcast.latestEpisodeDate);
      }
    }
  }
}

}  // namespace
