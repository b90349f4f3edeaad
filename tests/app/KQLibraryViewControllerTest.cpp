// The library screen on the real interface, headless, against the local HTTPS server: up from the
// episode list and back, the rows (sorted, marked, with their new counts, dates and states), each
// key (Enter, Right and l choose; D unfollows after its question; r and R refresh; a follows a
// typed URL), the refresh at start with its words on the status line, and the episode list's own
// load of the current podcast recorded in the library as a refresh of it would be.

#include "KQLibraryViewController.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "AppTestSupport.h"
#include "CommandRun.h"
#include "EpisodeFileName.h"
#include "KQHelpViewController.h"
#include "KQStatusText.h"
#include "Library.h"
#include "LibraryModel.h"
#include "feed/FeedDate.h"
#include "foundation/UserDefaults.h"
#include "sqlite/Database.h"
#include "sqlite/Transaction.h"
#include "ui/Glyph.h"
#include "ui/NavigationController.h"
#include "ui/StatusLine.h"

using apptest::AppFixture;

namespace {

struct Episode {
  std::string title;
  std::optional<std::string> pubDate;  // RFC 822, as feeds write it
};

// A feed whose channel has `title` and an author; one enclosure per item under `mediaBase`.
std::string podcastFeed(const std::string& title, const std::string& mediaBase,
                        const std::vector<Episode>& episodes) {
  std::string xml =
      "<?xml version=\"1.0\"?>\n<rss version=\"2.0\" "
      "xmlns:itunes=\"http://www.itunes.com/dtds/podcast-1.0.dtd\"><channel><title>" +
      testserver::xmlEscaped(title) + "</title><itunes:author>Crew of " + testserver::xmlEscaped(title) +
      "</itunes:author>\n";
  for (const auto& episode : episodes) {
    xml += "<item><title>" + testserver::xmlEscaped(episode.title) + "</title>";
    if (episode.pubDate) xml += "<pubDate>" + *episode.pubDate + "</pubDate>";
    xml += "<enclosure url=\"" + testserver::xmlEscaped(mediaBase + "/" + episode.title + ".mp3") +
           "\" type=\"audio/mpeg\" length=\"10\"/></item>\n";
  }
  return xml + "</channel></rss>\n";
}

class LibraryScreenTest : public AppFixture {
 protected:
  std::shared_ptr<LibraryModel> model() { return controller()->libraryModel(); }

  // The library screen while it is in front, else null.
  std::shared_ptr<KQLibraryViewController> libraryScreen() {
    auto window = application().keyWindow();
    auto* navigation =
        window ? dynamic_cast<ui::NavigationController*>(window->frontViewController()) : nullptr;
    return navigation ? std::dynamic_pointer_cast<KQLibraryViewController>(navigation->topViewController())
                      : nullptr;
  }

  // The status line as drawn, trimmed.
  std::string statusRow() {
    std::string row = drawnRows().back();
    auto first = row.find_first_not_of(' ');
    auto last = row.find_last_not_of(' ');
    return first == std::string::npos ? std::string() : row.substr(first, last - first + 1);
  }
  std::string statusMessage() {
    auto line = ui::StatusLine::current();
    return line && line->message() ? *line->message() : "";
  }

  // Serves the feed of a podcast named `title` at /<path>.
  std::string servePodcast(const std::string& path, const std::string& title,
                           const std::vector<Episode>& episodes) {
    serveFeed("/" + path, podcastFeed(title, server_.url("/media/" + path), episodes));
    return feedURL("/" + path);
  }

  // Follows the podcast of `url` as a load of `episodes` left it (their media as podcastFeed
  // names them), before the application starts.
  void follow(const std::string& title, const std::string& url, const std::vector<Episode>& episodes) {
    auto library = Library::open();
    ASSERT_TRUE(library) << library.error()->localizedDescription();
    FollowRequest request;
    request.record = apptest::podcastRecord(title, url);
    request.origin = FollowRequest::Origin::feed;
    request.loaded = !episodes.empty();
    std::string path = url.substr(url.rfind('/') + 1);
    for (const auto& episode : episodes) {
      IndexedEpisode indexed;
      indexed.title = episode.title;
      indexed.mediaURL = server_.url("/media/" + path + "/" + episode.title + ".mp3");
      if (episode.pubDate) indexed.date = feed::dateFromRFC822String(*episode.pubDate);
      request.episodes.push_back(indexed);
    }
    ASSERT_TRUE((*library)->follow(request));
  }

  // Launches with the podcast of `url` current and waits until the library is read and the start's
  // refresh has ended.
  void launchWithCurrent(const std::string& title, const std::string& url) {
    store(apptest::podcastRecord(title, url));
    launch();
    ASSERT_TRUE(waitUntil([&] {
      return model()->isLoaded() && !model()->refreshState().running && model()->refreshState().ended;
    })) << "the library was not read, or the refresh at start did not end";
    settle();
  }

  void openLibrary() {
    press(ui::Key::left);
    ASSERT_TRUE(libraryScreen()) << "Left did not show the library";
  }

  // The drawn rows' first lines (titles) and second lines, without the marker column.
  std::vector<std::string> titleLines() {
    std::vector<std::string> lines;
    for (std::size_t i = 0; libraryScreen() && i < libraryScreen()->rows().size(); ++i)
      lines.push_back(rowLabel(titleLine(static_cast<int>(i))));
    return lines;
  }

  void highlight(const std::string& title) {
    auto screen = libraryScreen();
    ASSERT_TRUE(screen);
    for (std::size_t row = 0; row < screen->rows().size(); ++row)
      if (screen->rows()[row].title() == title) {
        screen->tableView()->setHighlightedIndexPath(ui::IndexPath{static_cast<std::int64_t>(row), 0});
        screen->scrollViewDidScroll(*screen->tableView());
        return;
      }
    FAIL() << "no row for " << title;
  }

  std::vector<std::string> followedTitles() {
    std::vector<std::string> titles;
    for (const auto& podcast : model()->podcasts())
      titles.push_back(podcast.title());
    return titles;
  }
};

const std::vector<Episode> kAEpisodes = {{"a1", "Tue, 01 Dec 2026 10:00:00 GMT"}};
const std::vector<Episode> kBEpisodes = {{"b1", "Mon, 01 Jun 2026 10:00:00 GMT"}};

// Four podcasts followed in another order than their latest episodes: A (current, December),
// B (June, two new episodes in its feed, of July), C (an older episode, its feed now gone) and D
// (never loaded; its feed has no dates).
class FourPodcastsTest : public LibraryScreenTest {
 protected:
  void SetUp() override {
    a_ = servePodcast("a.xml", "Show A", kAEpisodes);
    b_ = servePodcast("b.xml", "Show B",
                      {{"b1", "Mon, 01 Jun 2026 10:00:00 GMT"},
                       {"b2", "Wed, 01 Jul 2026 10:00:00 GMT"},
                       {"b3", "Thu, 02 Jul 2026 10:00:00 GMT"}});
    c_ = feedURL("/c.xml");
    serveFeed("/c.xml", "gone", 404);
    d_ = servePodcast("d.xml", "Show D", {{"d1", std::nullopt}});
    follow("Show D", d_, {});
    follow("Show C", c_, {{"c1", "Wed, 01 Jan 2025 10:00:00 GMT"}});
    follow("Show A", a_, kAEpisodes);
    follow("Show B", b_, kBEpisodes);
    launchWithCurrent("Show A", a_);
  }
  std::string a_, b_, c_, d_;
};

TEST_F(FourPodcastsTest, RowsAreSortedByLatestEpisodeWithNewCountsStatesAndTheCurrentMarked) {
  // The start refreshed every podcast but the current one, which the list had just loaded.
  EXPECT_EQ(server_.requestCount("/a.xml"), 1u);
  EXPECT_EQ(server_.requestCount("/b.xml"), 1u);
  EXPECT_EQ(server_.requestCount("/c.xml"), 1u);
  EXPECT_EQ(server_.requestCount("/d.xml"), 1u);
  EXPECT_EQ(statusMessage(), "Refreshed 3 podcasts, 1 failed");

  openLibrary();
  EXPECT_EQ(barTitle(), "Library");
  auto screen = libraryScreen();
  std::vector<std::string> order;
  for (const auto& podcast : screen->rows())
    order.push_back(podcast.title());
  EXPECT_EQ(order, (std::vector<std::string>{"Show A", "Show B", "Show C", "Show D"}));

  // The current podcast's row is marked and highlighted; B's new episodes show on its title line;
  // the second line has the author and the latest episode's day, and C's state.
  const std::string mark = ui::screenTakesUTF8() ? "\xE2\x97\x8F " : "* ";
  auto lines = titleLines();
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(lines[0], mark + "Show A");
  EXPECT_EQ(lines[1].rfind("Show B", 0), 0u) << lines[1];
  EXPECT_EQ(lines[1].substr(lines[1].size() - 5), "2 new") << lines[1];
  EXPECT_EQ(lines[2], "Show C");
  EXPECT_EQ(lines[3], "Show D");
  auto day = [](const char* rfc822) { return shortLocalDayText(*feed::dateFromRFC822String(rfc822)); };
  EXPECT_EQ(rowLabel(titleLine(0) + 1), "Someone  " + day("Tue, 01 Dec 2026 10:00:00 GMT"));
  EXPECT_EQ(rowLabel(titleLine(1) + 1), "Someone  " + day("Thu, 02 Jul 2026 10:00:00 GMT"));
  std::string cDetail = rowLabel(titleLine(2) + 1);
  EXPECT_EQ(cDetail.rfind("Someone  " + day("Wed, 01 Jan 2025 10:00:00 GMT"), 0), 0u) << cDetail;
  EXPECT_EQ(cDetail.substr(cDetail.size() - 6), "failed") << cDetail;
  EXPECT_EQ(rowLabel(titleLine(3) + 1), "Someone");
  EXPECT_EQ(screen->tableView()->highlightedIndexPath()->row, 0);

  // The failed row's reason takes the status line's keys while it is highlighted (the refresh's
  // last words stay over both for a while).
  highlight("Show C");
  EXPECT_EQ(screen->navigationItem().prompt(), "Refresh of 'Show C' failed: HTTP status 404");
  highlight("Show B");
  EXPECT_EQ(screen->navigationItem().prompt(), std::nullopt);
}

TEST_F(FourPodcastsTest, EscGoesBackWithNoChangeAndHAlsoGoesUp) {
  auto parser = controller()->feedParser();
  for (auto up : {std::string("Left"), std::string("h")}) {
    SCOPED_TRACE(up);
    if (up == "h")
      press("h");
    else
      press(ui::Key::left);
    ASSERT_TRUE(libraryScreen());
    highlight("Show B");
    press(ui::Key::escape);
    EXPECT_FALSE(libraryScreen());
    EXPECT_EQ(barTitle(), "Show A");
    EXPECT_EQ(controller()->feedParser(), parser) << "the list was loaded again";
    EXPECT_EQ(rowLabel(titleLine(0)), "a1");
  }
  EXPECT_EQ(server_.requestCount("/a.xml"), 1u);
  auto stored = foundation::UserDefaults::standardUserDefaults()->objectForKey("KQPodcast");
  EXPECT_EQ(stored->stringForKey("feedUrl"), a_);
}

TEST_F(FourPodcastsTest, EnterRightAndLMakeTheHighlightedPodcastCurrentAndShowItsEpisodes) {
  struct Case {
    const char* key;
    std::string title;
    std::string firstEpisode;
  };
  const Case kCases[] = {{"Enter", "Show B", "b1"}, {"Right", "Show D", "d1"}, {"l", "Show A", "a1"}};
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.key);
    openLibrary();
    highlight(c.title);
    std::string key = c.key;
    if (key == "Enter")
      press(ui::Key::enter);
    else if (key == "Right")
      press(ui::Key::right);
    else
      press(key);
    EXPECT_FALSE(libraryScreen());
    // The store holds the library's record, and the list shows its episodes.
    auto stored = foundation::UserDefaults::standardUserDefaults()->objectForKey("KQPodcast");
    ASSERT_TRUE(stored);
    EXPECT_EQ(stored->stringForKey("collectionName"), c.title);
    EXPECT_EQ(barTitle(), c.title);
    EXPECT_EQ(rowLabel(titleLine(0)), c.firstEpisode);
    // The screen opens again on the row of the podcast now current, marked.
    openLibrary();
    const FollowedPodcast* highlighted = libraryScreen()->highlightedPodcast();
    ASSERT_TRUE(highlighted);
    EXPECT_EQ(highlighted->title(), c.title);
    press(ui::Key::escape);
  }
}

TEST_F(FourPodcastsTest, DAsksWhetherToUnfollowSayingDownloadsAreKeptAndYUnfollows) {
  std::string media = server_.url("/media/b.xml/b1.mp3");
  placeEpisodeFile(media);
  openLibrary();
  highlight("Show B");
  press("D");
  EXPECT_EQ(statusRow(), "Unfollow 'Show B'? Downloaded episodes are kept. (y/n)");
  press("n");
  EXPECT_EQ(followedTitles().size(), 4u);
  press("D");
  press("y");
  ASSERT_TRUE(waitUntil([&] { return followedTitles().size() == 3; }));
  EXPECT_EQ(followedTitles(), (std::vector<std::string>{"Show D", "Show C", "Show A"}));
  EXPECT_EQ(libraryScreen()->rows().size(), 3u);
  EXPECT_EQ(statusMessage(), "Unfollowed 'Show B'");
  auto followed = Library::readFollowed();
  ASSERT_TRUE(followed);
  EXPECT_EQ(followed->size(), 3u);
  EXPECT_TRUE(std::filesystem::exists(episodesPath() + "/" +
                                      episodeFileNameForURL(*foundation::URL::URLWithString(media))));
}

TEST_F(FourPodcastsTest, RRefreshesTheHighlightedPodcastAndShiftRRefreshesAllWithoutReloadingTheList) {
  auto parser = controller()->feedParser();
  openLibrary();
  highlight("Show B");
  press("r");
  EXPECT_TRUE(model()->isRefreshing(libraryScreen()->highlightedPodcast()->identifier));
  ASSERT_TRUE(waitUntil([&] { return !model()->refreshState().running; }));
  EXPECT_EQ(server_.requestCount("/b.xml"), 2u);
  EXPECT_EQ(server_.requestCount("/c.xml"), 1u);
  EXPECT_EQ(statusMessage(), "Refreshed 1 podcast");

  // R takes the current podcast too; the list it shows is not loaded again.
  press("R");
  ASSERT_TRUE(waitUntil([&] { return !model()->refreshState().running; }));
  const std::pair<const char*, std::size_t> kLoads[] = {
      {"/a.xml", 2}, {"/b.xml", 3}, {"/c.xml", 2}, {"/d.xml", 2}};
  for (const auto& [path, loads] : kLoads)
    EXPECT_EQ(server_.requestCount(path), loads) << path;
  EXPECT_EQ(statusMessage(), "Refreshed 4 podcasts, 1 failed");
  press(ui::Key::escape);
  EXPECT_EQ(controller()->feedParser(), parser);
  EXPECT_EQ(rowLabel(titleLine(0)), "a1");
}

TEST_F(LibraryScreenTest, ShiftRBeforeTheLibraryIsReadRefreshesEveryPodcastOnceItIs) {
  // Another program holds the library's write lock (a cron refresh), so the first read waits: the
  // screen is up with no rows yet, which is no empty library.
  std::string a = servePodcast("a.xml", "Show A", kAEpisodes);
  std::string b = servePodcast("b.xml", "Show B", kBEpisodes);
  follow("Show A", a, kAEpisodes);
  follow("Show B", b, kBEpisodes);
  auto database = sqlite::Database::open(Library::databasePath());
  ASSERT_TRUE(database);
  auto held =
      std::make_unique<foundation::Result<sqlite::Transaction>>(sqlite::Transaction::begin(*database));
  ASSERT_TRUE(*held);
  store(apptest::podcastRecord("Show A", a));
  launch();
  openLibrary();
  ASSERT_FALSE(model()->isLoaded());
  press("R");
  EXPECT_EQ(statusMessage().find("No podcasts to refresh"), std::string::npos) << statusMessage();
  held.reset();
  ASSERT_TRUE(waitUntil([&] {
    return model()->isLoaded() && !model()->refreshState().running && model()->refreshState().ended;
  }));
  // R takes the current podcast too, which the start's own refresh leaves out.
  EXPECT_EQ(server_.requestCount("/a.xml"), 2u);
  EXPECT_EQ(server_.requestCount("/b.xml"), 1u);
}

TEST_F(LibraryScreenTest, WhileARefreshRunsItsRowSaysRefreshingAndTheStatusLineCounts) {
  std::string slow = feedURL("/slow.xml");
  testserver::TestServer::Fixture fixture;
  fixture.body = podcastFeed("Slow", server_.url("/media/slow"), {{"s1", std::nullopt}});
  // Held until the server stops: the refresh is under way for as long as the test looks.
  fixture.delay = std::chrono::minutes(5);
  server_.setFixture("/slow.xml", fixture);
  std::string quick = servePodcast("quick.xml", "Quick", {{"q1", "Tue, 01 Dec 2026 10:00:00 GMT"}});
  follow("Slow", slow, {});
  follow("Quick", quick, kAEpisodes);
  store(apptest::podcastRecord("Quick", quick));
  launch();
  // The start's refresh of the slow one holds; the keys answer meanwhile.
  ASSERT_TRUE(
      waitUntil([&] { return model()->refreshState().running && server_.requestCount("/slow.xml") == 1; }));
  EXPECT_EQ(statusMessage(), "Refreshing 0/1");
  openLibrary();
  ASSERT_EQ(libraryScreen()->rows().size(), 2u);
  EXPECT_EQ(libraryScreen()->rows()[1].title(), "Slow");
  std::string detail = rowLabel(titleLine(1) + 1);
  EXPECT_EQ(detail.substr(detail.size() - 10), "refreshing") << detail;
  // r on a podcast already being refreshed asks nothing more.
  highlight("Slow");
  press("r");
  EXPECT_EQ(model()->refreshState().total, 1u);
  press(ui::Key::escape);
  EXPECT_EQ(rowLabel(titleLine(0)), "q1");
  // The harness's end (the application's) stops the refresh that still waits.
}

TEST_F(FourPodcastsTest, AFollowsATypedFeedURLAndSaysWhyOneCannotBeFollowed) {
  std::string newURL = servePodcast("new.xml", "Brand New", {{"n1", "Fri, 01 Jan 2027 10:00:00 GMT"}});
  serveFeed("/missing.xml", "no", 404);
  struct Case {
    std::string typed;
    std::string said;
  };
  const Case kCases[] = {
      {"ftp://127.0.0.1/feed.xml", "Not a feed URL (http, https or feed:): ftp://127.0.0.1/feed.xml"},
      {feedURL("/missing.xml"), "Could not follow " + feedURL("/missing.xml") + ": HTTP status 404"},
      {b_, "Already following 'Show B'"},
      {"  " + newURL + " ", "Following 'Brand New'"},
  };
  openLibrary();
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.typed);
    press("a");
    EXPECT_EQ(statusRow(), "Feed URL:");
    screen().injectPaste(c.typed);
    drainMainQueue();
    // Letters typed go to the answer, not to the screen's keys.
    press("D");
    press(ui::Key::backspace);
    press(ui::Key::enter);
    ASSERT_TRUE(waitUntil([&] { return statusMessage() == c.said; })) << statusMessage();
  }
  ASSERT_EQ(libraryScreen()->rows().size(), 5u);
  // The podcast just followed is highlighted, with its record made from the feed.
  const FollowedPodcast* followed = libraryScreen()->highlightedPodcast();
  ASSERT_TRUE(followed);
  EXPECT_EQ(followed->title(), "Brand New");
  EXPECT_EQ(followed->author(), "Crew of Brand New");
  EXPECT_EQ(followed->record->stringForKey("feedUrl"), newURL);
  EXPECT_EQ(libraryScreen()->rows().front().title(), "Brand New") << "its January episode is the newest";
  EXPECT_EQ(server_.requestCount("/new.xml"), 1u);

  // Esc leaves the question with nothing followed.
  press("a");
  screen().injectPaste(feedURL("/other.xml"));
  press(ui::Key::escape);
  EXPECT_TRUE(libraryScreen());
  EXPECT_EQ(server_.requestCount("/other.xml"), 0u);
}

TEST_F(LibraryScreenTest, AnEmptyLibrarySaysHowToFollowAndSlashSearches) {
  launch();
  ASSERT_TRUE(waitUntil([&] { return model()->isLoaded(); }));
  openLibrary();
  auto rows = drawnRows();
  int found = 0;
  for (const auto& row : rows) {
    if (row.find("No podcasts followed yet") != std::string::npos) ++found;
    if (row.find("/ searches, a follows by URL") != std::string::npos) ++found;
  }
  EXPECT_EQ(found, 2);
  press("R");
  EXPECT_EQ(statusMessage(), "No podcasts to refresh: / searches, a follows by URL");
  press("/");
  drainMainQueue();
  EXPECT_FALSE(libraryScreen());
  EXPECT_TRUE(searchController()) << "the search screen is not in front";
}

// A database that cannot be read is moved aside, and the status line says so once the window is
// up; the podcasts of its OPML copy are followed again.
TEST_F(LibraryScreenTest, AnUnreadableLibraryMovedAsideIsSaidOnTheStatusLine) {
  std::string quick = servePodcast("quick.xml", "Quick", {{"q1", "Tue, 01 Dec 2026 10:00:00 GMT"}});
  follow("Quick", quick, kAEpisodes);
  std::string database = Library::databasePath();
  for (const char* side : {"-wal", "-shm"})
    std::filesystem::remove(database + side);
  testsupport::writeFile(database, std::string(8192, 'x'));
  launch();
  ASSERT_TRUE(waitUntil([&] { return model()->isLoaded(); }));
  ASSERT_TRUE(waitUntil([&] { return statusMessage().find("moved aside") != std::string::npos; }))
      << statusMessage();
  EXPECT_EQ(statusMessage().rfind(
                "The library could not be read (not a database or corrupt): it was moved aside as "
                "Library.sqlite3.unreadable-",
                0),
            0u)
      << statusMessage();
  ASSERT_EQ(model()->podcasts().size(), 1u);
  EXPECT_EQ(model()->podcasts().front().title(), "Quick");
}

// The model alone, without a screen: its follows by URL and the library's key.
TEST_F(LibraryScreenTest, AFollowByURLLoadsTheFeedOnceAndAnEqualURLIsTheSamePodcast) {
  std::string url = servePodcast("one.xml", "One Show", {{"e1", "Tue, 01 Dec 2026 10:00:00 GMT"}});
  auto library = LibraryModel::create();
  library->open();
  ASSERT_TRUE(waitUntil([&] { return library->isLoaded(); }));
  struct Case {
    std::string url;
    bool isNew;
  };
  // The same feed spelt otherwise (the feed: scheme, the scheme's case) is one podcast.
  const Case kCases[] = {{url, true}, {"feed:" + url, false}, {"HTTPS" + url.substr(5), false}, {url, false}};
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.url);
    std::optional<foundation::Result<LibraryFollowOutcome>> outcome;
    library->followURL(*foundation::URL::URLWithString(c.url),
                       [&](const foundation::Result<LibraryFollowOutcome>& result) { outcome = result; });
    ASSERT_TRUE(waitUntil([&] { return outcome.has_value(); }));
    ASSERT_TRUE(*outcome) << outcome->error()->localizedDescription();
    EXPECT_EQ((*outcome)->isNew, c.isNew);
    EXPECT_EQ((*outcome)->podcast.title(), "One Show");
    EXPECT_EQ((*outcome)->podcast.author(), "Crew of One Show");
  }
  EXPECT_EQ(server_.requestCount("/one.xml"), 1u);
  ASSERT_EQ(library->podcasts().size(), 1u);
  EXPECT_TRUE(library->podcasts()[0].latestEpisodeDate.has_value());
  // What the commands read is what the model wrote.
  auto followed = Library::readFollowed();
  ASSERT_TRUE(followed);
  ASSERT_EQ(followed->size(), 1u);
  EXPECT_EQ((*followed)[0].feedURL, url);
}

// A choice in the search is followed behind the screen: while another process holds the library's
// write lock, the chosen podcast's list shows at once, and it is followed once the lock goes.
TEST_F(LibraryScreenTest, AChoiceIsFollowedWithoutHoldingTheScreenWhileTheLibraryIsBusy) {
  std::string a = servePodcast("a.xml", "Show A", kAEpisodes);
  std::string b = servePodcast("b.xml", "Show B", kBEpisodes);
  follow("Show A", a, kAEpisodes);
  launchWithCurrent("Show A", a);
  auto database = sqlite::Database::open(Library::databasePath());
  ASSERT_TRUE(database);
  auto held =
      std::make_unique<foundation::Result<sqlite::Transaction>>(sqlite::Transaction::begin(*database));
  ASSERT_TRUE(*held);

  store(apptest::podcastRecord("Show B", b));
  // The store write returned and the list shows the chosen podcast while the lock is still held.
  EXPECT_EQ(barTitle(), "Show B");
  EXPECT_EQ(rowLabel(titleLine(0)), "b1");
  EXPECT_EQ(followedTitles(), std::vector<std::string>{"Show A"});
  held.reset();
  ASSERT_TRUE(waitUntil([&] { return followedTitles().size() == 2; }));
  EXPECT_EQ(followedTitles(), (std::vector<std::string>{"Show A", "Show B"}));
}

// The help screen (over the library screen too) and --help name the library's keys.
TEST_F(LibraryScreenTest, TheHelpAndTheUsageNameTheLibrarysKeys) {
  launch();
  openLibrary();
  press("?");
  auto window = application().keyWindow();
  auto* front = dynamic_cast<ui::NavigationController*>(window->frontViewController());
  auto help = front ? std::dynamic_pointer_cast<KQHelpViewController>(front->topViewController()) : nullptr;
  ASSERT_TRUE(help) << "? on the library screen showed no help";
  std::string all;
  for (const auto& line : help->textView()->lines())
    all += line.text + "\n";
  for (const char* needle : {"Left or h", "  Library\n", "Enter, Right or l", "follow a feed URL",
                             "unfollow it (asks y/n; downloads are kept)", "refresh every followed podcast",
                             "back to the episode list, nothing changed"})
    EXPECT_NE(all.find(needle), std::string::npos) << needle;
  press(ui::Key::escape);
  EXPECT_TRUE(libraryScreen());

  testsupport::TempDir scratch;
  auto usage = apptest::runTidewell({"--help"}, scratch.path() + "/err", 60);
  EXPECT_EQ(usage.status, 0);
  EXPECT_NE(usage.out.find("Left or h shows the library"), std::string::npos) << usage.out;
  EXPECT_NE(usage.out.find("a follows a feed URL, D unfollows, r and R refresh one and all"),
            std::string::npos)
      << usage.out;
}

// The quit during a refresh records nothing of the loads it stopped: a podcast imported and never
// loaded is not taken as loaded, so that its next refresh calls none of its episodes new.
TEST_F(LibraryScreenTest, TheModelsEndDuringARefreshRecordsNoStoppedLoad) {
  std::string url = feedURL("/imported.xml");
  testserver::TestServer::Fixture fixture;
  fixture.body =
      podcastFeed("Imported", server_.url("/media/imported"),
                  {{"i1", "Tue, 01 Dec 2026 10:00:00 GMT"}, {"i2", "Wed, 02 Dec 2026 10:00:00 GMT"}});
  fixture.contentType = "application/rss+xml";
  fixture.delay = std::chrono::minutes(5);
  server_.setFixture("/imported.xml", fixture);
  follow("Imported", url, {});
  {
    auto library = LibraryModel::create();
    library->open();
    library->refreshAll();
    ASSERT_TRUE(waitUntil([&] { return server_.requestCount("/imported.xml") == 1; }));
  }
  auto podcasts = Library::readFollowed();
  ASSERT_TRUE(podcasts);
  ASSERT_EQ(podcasts->size(), 1u);
  EXPECT_FALSE((*podcasts)[0].lastSuccessAt.has_value()) << "a stopped load was recorded as a success";

  fixture.delay = {};
  server_.setFixture("/imported.xml", fixture);
  auto library = LibraryModel::create();
  library->open();
  library->refreshAll();
  ASSERT_TRUE(waitUntil([&] { return library->refreshState().ended && !library->refreshState().running; }));
  ASSERT_EQ(library->podcasts().size(), 1u);
  EXPECT_EQ(library->podcasts()[0].newCount, 0);
  EXPECT_TRUE(library->podcasts()[0].lastSuccessAt.has_value());
}

// The list's own load of the current podcast is what the library knows of it: the start's refresh
// leaves that podcast out, and a podcast chosen in the search is loaded by the list alone.
class ListLoadTest : public LibraryScreenTest {
 protected:
  const FollowedPodcast* followed(const std::string& url) {
    return model()->podcastForFeedURL(*foundation::URL::URLWithString(url));
  }
  // Waits until everything asked of the library so far is done and its answers are in.
  void waitForLibrary() {
    bool done = false;
    model()->performWithLibrary({}, [&] { done = true; });
    ASSERT_TRUE(waitUntil([&] { return done; }));
    drainMainQueue();
  }
  std::vector<std::string> newEpisodeTitles() {
    std::vector<std::string> titles;
    bool last = false;
    model()->readNewEpisodes([&](foundation::Result<std::vector<NewEpisode>> episodes, bool isLast) {
      if (episodes)
        for (const auto& episode : *episodes)
          titles.push_back(episode.episode.title.value_or(""));
      last = isLast;
    });
    EXPECT_TRUE(waitUntil([&] { return last; }));
    return titles;
  }
  static foundation::Date date(const char* rfc822) { return *feed::dateFromRFC822String(rfc822); }
};

TEST_F(ListLoadTest, AChosenPodcastIsIndexedByTheListsLoadAndSortsByItsDateWithoutARefresh) {
  std::string a = servePodcast("a.xml", "Show A", kAEpisodes);
  std::string b = servePodcast("b.xml", "Show B", kBEpisodes);
  follow("Show A", a, kAEpisodes);
  follow("Show B", b, kBEpisodes);
  launchWithCurrent("Show A", a);
  std::string c = servePodcast(
      "c.xml", "Show C", {{"c1", "Sat, 02 Jan 2027 10:00:00 GMT"}, {"c2", "Fri, 01 Jan 2027 10:00:00 GMT"}});

  store(apptest::podcastRecord("Show C", c));
  EXPECT_EQ(barTitle(), "Show C");
  ASSERT_TRUE(waitUntil([&] { return followed(c) && followed(c)->latestEpisodeDate; }))
      << "the chosen podcast's row has no date";
  EXPECT_EQ(*followed(c)->latestEpisodeDate, date("Sat, 02 Jan 2027 10:00:00 GMT"));
  EXPECT_TRUE(followed(c)->lastSuccessAt.has_value());
  EXPECT_EQ(followed(c)->newCount, 0);
  EXPECT_EQ(server_.requestCount("/c.xml"), 1u) << "the list's load is the only one";
  EXPECT_EQ(model()->refreshState().total, 1u) << "a refresh other than the start's (of Show B) ran";

  openLibrary();
  std::vector<std::string> order;
  for (const auto& podcast : libraryScreen()->rows())
    order.push_back(podcast.title());
  EXPECT_EQ(order, (std::vector<std::string>{"Show C", "Show A", "Show B"}));
  EXPECT_EQ(rowLabel(titleLine(0) + 1),
            "Someone  " + shortLocalDayText(date("Sat, 02 Jan 2027 10:00:00 GMT")));

  // Its episodes are in the index: a refresh that finds one more calls that one alone new.
  servePodcast("c.xml", "Show C",
               {{"c0", "Sun, 03 Jan 2027 10:00:00 GMT"},
                {"c1", "Sat, 02 Jan 2027 10:00:00 GMT"},
                {"c2", "Fri, 01 Jan 2027 10:00:00 GMT"}});
  highlight("Show C");
  press("r");
  ASSERT_TRUE(waitUntil([&] { return !model()->refreshState().running; }));
  EXPECT_EQ(server_.requestCount("/c.xml"), 2u);
  EXPECT_EQ(followed(c)->newCount, 1);
  EXPECT_EQ(newEpisodeTitles(), std::vector<std::string>{"c0"});
}

// At start and on r: the episodes a load of the list finds are indexed and then seen, never new.
TEST_F(ListLoadTest, WhatTheListsLoadShowsIsNeverCountedNew) {
  std::string a = servePodcast("a.xml", "Show A",
                               {{"a3", "Thu, 03 Dec 2026 10:00:00 GMT"},
                                {"a2", "Wed, 02 Dec 2026 10:00:00 GMT"},
                                {"a1", "Tue, 01 Dec 2026 10:00:00 GMT"}});
  follow("Show A", a, kAEpisodes);
  launchWithCurrent("Show A", a);
  ASSERT_TRUE(waitUntil([&] {
    return followed(a) && followed(a)->latestEpisodeDate == date("Thu, 03 Dec 2026 10:00:00 GMT");
  })) << "the start's load was not recorded";
  waitForLibrary();
  EXPECT_EQ(followed(a)->newCount, 0);
  EXPECT_EQ(newEpisodeTitles(), std::vector<std::string>{});
  EXPECT_EQ(server_.requestCount("/a.xml"), 1u);

  servePodcast("a.xml", "Show A",
               {{"a4", "Fri, 04 Dec 2026 10:00:00 GMT"},
                {"a3", "Thu, 03 Dec 2026 10:00:00 GMT"},
                {"a2", "Wed, 02 Dec 2026 10:00:00 GMT"},
                {"a1", "Tue, 01 Dec 2026 10:00:00 GMT"}});
  press("r");
  EXPECT_EQ(rowLabel(titleLine(0)), "a4");
  ASSERT_TRUE(waitUntil([&] {
    return followed(a) && followed(a)->latestEpisodeDate == date("Fri, 04 Dec 2026 10:00:00 GMT");
  })) << "the reload was not recorded";
  waitForLibrary();
  EXPECT_EQ(followed(a)->newCount, 0);
  EXPECT_EQ(newEpisodeTitles(), std::vector<std::string>{});
}

// A list's load that failed, or that showed the kept copy because the server could not give the
// feed, is a failure as the refresh records it; one that succeeds clears it. A podcast unfollowed
// while it is current records nothing of its loads.
TEST_F(ListLoadTest, AFailedListLoadIsRecordedAsTheRefreshRecordsIt) {
  std::string a = servePodcast("a.xml", "Show A", kAEpisodes);
  follow("Show A", a, kAEpisodes);
  launchWithCurrent("Show A", a);
  ASSERT_TRUE(waitUntil([&] { return followed(a) && followed(a)->lastSuccessAt; }));
  const foundation::Date firstSuccess = *followed(a)->lastSuccessAt;

  struct Case {
    int status;
    bool keptCopyShown;  // else the failure's own words, or none on success
    std::optional<std::string> failure;
  };
  const Case kCases[] = {
      {404, false, "HTTP status 404"}, {503, true, std::nullopt}, {200, false, std::nullopt}};
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.status);
    if (c.status == 200)
      servePodcast("a.xml", "Show A", kAEpisodes);
    else
      serveFeed("/a.xml", "unavailable", c.status);
    press("r");
    std::optional<std::string> expected = c.failure;
    if (c.keptCopyShown) {
      EXPECT_EQ(barTitle(), "[offline] Show A");
      expected = offlineCopyText(controller()->feedParser()->keptCopyDate());
    }
    waitForLibrary();
    ASSERT_TRUE(followed(a));
    EXPECT_EQ(followed(a)->lastFailure, expected);
    if (expected)
      EXPECT_EQ(followed(a)->lastSuccessAt, firstSuccess) << "a failure changed the last success";
    else
      EXPECT_LT(firstSuccess, *followed(a)->lastSuccessAt);
  }

  bool unfollowed = false;
  model()->unfollow(*followed(a), [&](const foundation::ErrorRef&) { unfollowed = true; });
  ASSERT_TRUE(waitUntil([&] { return unfollowed; }));
  press("r");
  EXPECT_EQ(rowLabel(titleLine(0)), "a1");
  waitForLibrary();
  auto podcasts = Library::readFollowed();
  ASSERT_TRUE(podcasts);
  EXPECT_TRUE(podcasts->empty()) << "the load of a podcast no longer followed was recorded";
}

}  // namespace
