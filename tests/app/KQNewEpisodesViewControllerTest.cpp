// The new episodes across the library (`n`), on the real interface headless, the container's
// real library database, the local server and the real transfer service: the rows and their
// order, each key (Enter downloads with the bar moving here and on the episode list, p plays
// with a stand-in player, i shows the details, Esc goes back), and what stops an episode being
// new (its podcast's list shown, a download, a play).

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "AppTestSupport.h"
#include "CommandRun.h"
#include "EpisodeFileName.h"
#include "KQEpisodeDetailViewController.h"
#include "KQHelpViewController.h"
#include "KQLibraryViewController.h"
#include "KQNewEpisodesViewController.h"
#include "Library.h"
#include "feed/FeedParser.h"
#include "ui/NavigationController.h"
#include "ui/StatusLine.h"

using apptest::AppFixture;
using apptest::Item;

namespace {

constexpr std::int64_t kMay2002 = 1021821696000;  // 2002-05-19 15:21:36 UTC
constexpr std::int64_t kHour = 3600 * 1000;

class KQNewEpisodesViewControllerTest : public AppFixture {
 protected:
  KQNewEpisodesViewControllerTest() : retry_("TIDEWELL_TRANSFER_RETRY_MS", "100") {}

  std::string media(const std::string& name, std::size_t size, const std::string& more = "") {
    return server_.url("/media/" + name + "?size=" + std::to_string(size) + more);
  }
  static IndexedEpisode indexed(const std::string& title, const std::string& mediaURL, std::int64_t dateMs) {
    IndexedEpisode episode;
    episode.guid = title;
    episode.title = title;
    episode.mediaURL = mediaURL;
    episode.date = foundation::Date::fromMillisecondsSince1970(dateMs);
    episode.length = 31000000;
    episode.duration = 3723;
    return episode;
  }
  std::shared_ptr<Library> library() {
    auto opened = Library::open();
    EXPECT_TRUE(opened) << (opened ? "" : opened.error()->localizedDescription());
    return opened ? *opened : nullptr;
  }
  // Follows a podcast (as an import does) and records a load of it that indexes `known`, then a
  // refresh that finds `found` as well: those are new.
  void followWithNew(const std::string& title, const std::string& path,
                     const std::vector<IndexedEpisode>& known, const std::vector<IndexedEpisode>& found) {
    auto lib = library();
    ASSERT_TRUE(lib);
    ASSERT_TRUE(lib->follow(Library::requestForOutline({feedURL(path), title, title, std::nullopt})));
    auto id = identifierOf(*lib, feedURL(path));
    ASSERT_TRUE(lib->recordLoad(id, known, std::nullopt));
    auto all = known;
    all.insert(all.end(), found.begin(), found.end());
    ASSERT_TRUE(lib->recordLoad(id, all, std::nullopt));
  }
  static std::int64_t identifierOf(Library& lib, const std::string& feedURL) {
    auto podcasts = lib.podcasts();
    if (podcasts)
      for (const auto& podcast : *podcasts)
        if (podcast.feedURL == feedURL) return podcast.identifier;
    ADD_FAILURE() << "not followed: " << feedURL;
    return 0;
  }
  // Each followed podcast's new count by title, as the library keeps it.
  std::map<std::string, std::int64_t> newCounts() {
    std::map<std::string, std::int64_t> counts;
    auto podcasts = Library::readFollowed();
    if (podcasts)
      for (const auto& podcast : *podcasts)
        counts[podcast.title()] = podcast.newCount;
    return counts;
  }
  std::vector<std::string> newTitles() {
    std::vector<std::string> titles;
    auto lib = library();
    auto rows =
        lib ? lib->newEpisodes() : foundation::Result<std::vector<NewEpisode>>(std::vector<NewEpisode>{});
    if (rows)
      for (const auto& row : *rows)
        titles.push_back(row.episode.title.value_or(""));
    return titles;
  }

  // The screen in front of the episode list while it is the new episodes', else null.
  std::shared_ptr<KQNewEpisodesViewController> newScreen() {
    auto navigation =
        std::dynamic_pointer_cast<ui::NavigationController>(controller()->presentedViewController());
    return navigation
               ? std::dynamic_pointer_cast<KQNewEpisodesViewController>(navigation->topViewController())
               : nullptr;
  }
  // The details screen presented over the new episodes, else null.
  std::shared_ptr<KQEpisodeDetailViewController> detailsScreen() {
    auto screen = newScreen();
    auto details = std::dynamic_pointer_cast<ui::NavigationController>(
        screen ? screen->presentedViewController() : nullptr);
    return details ? std::dynamic_pointer_cast<KQEpisodeDetailViewController>(details->topViewController())
                   : nullptr;
  }
  static std::string paragraphsText(const KQEpisodeDetailViewController& details) {
    std::string all;
    for (const auto& paragraph : details.paragraphs())
      all += paragraph + "\n";
    return all;
  }
  // Opens the new episodes with `n` and waits until their rows are read.
  void openNewEpisodes() {
    press("n");
    ASSERT_TRUE(newScreen());
    ASSERT_TRUE(waitUntil([&] { return newScreen()->newEpisodes().has_value(); }));
  }
  // Whether a row of the screen holds `text` alone (the table's empty text is centred).
  bool showsLine(const std::string& text) {
    for (const auto& row : drawnRows()) {
      auto first = row.find_first_not_of(' ');
      if (first != std::string::npos && row.substr(first, row.find_last_not_of(' ') + 1 - first) == text)
        return true;
    }
    return false;
  }
  std::string storedPath(const std::string& url) {
    return episodesPath() + "/" + episodeFileNameForURL(*foundation::URL::URLWithString(url));
  }
  std::optional<double> entry(const std::string& url) {
    const auto& buffer = controller()->progressBuffer();
    auto it = buffer.find(url);
    if (it == buffer.end()) return std::nullopt;
    return it->second;
  }

  testsupport::ScopedEnv retry_;
};

std::string dateText(std::int64_t ms) {
  return foundation::Date::fromMillisecondsSince1970(ms).description();
}

TEST_F(KQNewEpisodesViewControllerTest, NShowsTheNewEpisodesNewestFirstWithTheirPodcastsAndEscGoesBack) {
  followWithNew("Harbour", "/harbour.xml", {indexed("Old harbour", media("h0.mp3", 10), kMay2002 - kHour)},
                {indexed("Harbour news", media("h1.mp3", 10), kMay2002 + kHour),
                 indexed("Harbour late", media("h2.mp3", 10), kMay2002 + 3 * kHour)});
  followWithNew("Tides", "/tides.xml", {indexed("Old tides", media("t0.mp3", 10), kMay2002 - kHour)},
                {indexed("Tides news", media("t1.mp3", 10), kMay2002 + 2 * kHour)});
  // The current podcast is another one; its list shown marks only it seen.
  serveFeed("/show.xml", apptest::rssFeed({{"Show one", std::nullopt, {{media("s1.mp3", 10)}}}}));
  store(apptest::podcastRecord("Show", feedURL("/show.xml")));
  launch();
  settle();

  openNewEpisodes();
  EXPECT_EQ(barTitle(), "New episodes");
  const std::vector<std::pair<std::string, std::string>> kRows = {
      {"Harbour late", "Harbour \u00b7 " + dateText(kMay2002 + 3 * kHour)},
      {"Tides news", "Tides \u00b7 " + dateText(kMay2002 + 2 * kHour)},
      {"Harbour news", "Harbour \u00b7 " + dateText(kMay2002 + kHour)},
  };
  for (std::size_t i = 0; i < kRows.size(); ++i) {
    SCOPED_TRACE(kRows[i].first);
    EXPECT_EQ(rowLabel(titleLine(static_cast<int>(i))), kRows[i].first);
    EXPECT_EQ(rowLabel(titleLine(static_cast<int>(i)) + 1), kRows[i].second);
  }
  EXPECT_EQ(rowLabel(titleLine(3)), "");
  // The status line's keys (shown once the start's refresh has said how it went).
  std::string keys;
  for (const auto& hint : newScreen()->navigationItem().keyHints())
    keys += hint.key + " " + hint.action + "  ";
  EXPECT_EQ(keys, "Enter Download  p Play  i Details  Esc Back  ? Help  ");
  // Opening it changes nothing of what is new.
  EXPECT_EQ(newCounts(), (std::map<std::string, std::int64_t>{{"Harbour", 2}, {"Tides", 1}}));

  press(ui::Key::escape);
  EXPECT_FALSE(controller()->presentedViewController());
  EXPECT_EQ(barTitle(), "Show");
  EXPECT_FALSE(application().isTerminating());

  // With nothing new the screen says so in the table (not in a message that goes).
  for (const char* path : {"/harbour.xml", "/tides.xml"})
    ASSERT_TRUE(library()->markPodcastSeen(*foundation::URL::URLWithString(feedURL(path))));
  openNewEpisodes();
  EXPECT_TRUE(newScreen()->newEpisodes()->empty());
  EXPECT_TRUE(showsLine("Nothing new"));
  EXPECT_EQ(newScreen()->tableView()->emptyText(), std::vector<std::string>{"Nothing new"});
  // Keys on no row do nothing.
  press(ui::Key::enter);
  press("p");
  press("i");
  EXPECT_EQ(newScreen()->presentedViewController(), nullptr);
  press(ui::Key::escape);
  EXPECT_FALSE(controller()->presentedViewController());
}

TEST_F(KQNewEpisodesViewControllerTest, MoreRowsThanTheFirstPartAllFollowInOrder) {
  constexpr int kCount = 1234;
  std::vector<IndexedEpisode> found;
  for (int i = 0; i < kCount; ++i)
    found.push_back(
        indexed("E" + std::to_string(i), media("e" + std::to_string(i) + ".mp3", 10), kMay2002 - i * kHour));
  followWithNew("Harbour", "/harbour.xml", {}, found);
  launch();
  settle();
  openNewEpisodes();
  ASSERT_TRUE(
      waitUntil([&] { return newScreen()->newEpisodes()->size() == static_cast<std::size_t>(kCount); }));
  for (int i = 0; i < kCount; ++i)
    ASSERT_EQ((*newScreen()->newEpisodes())[static_cast<std::size_t>(i)].episode.title,
              "E" + std::to_string(i));
  EXPECT_EQ(newScreen()->tableView()->numberOfRowsInSection(0), kCount);
  press("G");
  EXPECT_EQ(newScreen()->tableView()->highlightedIndexPath()->row, kCount - 1);
  bool lastShown = false;
  for (const auto& row : drawnRows())
    lastShown = lastShown || row.find("E" + std::to_string(kCount - 1)) != std::string::npos;
  EXPECT_TRUE(lastShown);
}

TEST_F(KQNewEpisodesViewControllerTest, EnterDownloadsAndTheBarMovesHereAndOnTheEpisodeList) {
  constexpr std::size_t kSize = 240000;
  std::string slow = media("slow.mp3", kSize, "&rate=120000");
  std::string other = media("other.mp3", 1000);
  // The current podcast's list is shown first, and its load indexes and sees what it shows (its
  // second row, Slow, is new to its index until then); a refresh of another podcast then finds an
  // episode of that same media URL.
  serveFeed("/show.xml", apptest::rssFeed({{"Other", std::nullopt, {{other}}},
                                           {"Slow", "Sun, 19 May 2002 16:21:36 GMT", {{slow}}}}));
  store(apptest::podcastRecord("Show", feedURL("/show.xml")));
  followWithNew("Show", "/show.xml", {indexed("Other", other, kMay2002)}, {});
  launch();
  settle();
  auto listLoadSeen = [&] {
    auto podcasts = Library::readFollowed();
    return podcasts && podcasts->size() == 1 &&
           (*podcasts)[0].latestEpisodeDate ==
               foundation::Date::fromMillisecondsSince1970(kMay2002 + kHour) &&
           (*podcasts)[0].newCount == 0;
  };
  ASSERT_TRUE(waitUntil(listLoadSeen)) << "the list's load was not recorded and seen";
  followWithNew("Mirror", "/mirror.xml", {}, {indexed("Slow", slow, kMay2002 + kHour)});
  ASSERT_EQ(newTitles(), std::vector<std::string>{"Slow"});

  openNewEpisodes();
  EXPECT_EQ(rowLabel(titleLine(0)), "Slow");
  press(ui::Key::enter);
  ASSERT_TRUE(waitUntil([&] { return entry(slow).has_value(); }));
  // A download started is seen; the row stays while the screen is open, so its bar shows.
  EXPECT_TRUE(waitUntil([&] { return newTitles().empty(); }));
  EXPECT_EQ(newCounts()["Show"], 0);
  EXPECT_EQ(newCounts()["Mirror"], 0);
  int partial = 0;
  EXPECT_TRUE(waitUntil(
      [&] {
        int cells = barCells(titleLine(0));
        if (cells > 0 && cells < 60) partial = cells;
        return std::filesystem::exists(storedPath(slow)) && entry(slow) == 1.0;
      },
      std::chrono::milliseconds(20000)));
  EXPECT_GT(partial, 0);
  EXPECT_EQ(barCells(titleLine(0)), 60);
  EXPECT_EQ(rowLabel(titleLine(0)).find("Slow"), 0u);
  // Enter again on the stored row says what acts on it, and downloads nothing.
  std::size_t requests = server_.requestCount("/media/slow.mp3");
  press(ui::Key::enter);
  EXPECT_EQ(*ui::StatusLine::current()->message(), "Stored \u2014 p plays, D deletes");
  EXPECT_EQ(server_.requestCount("/media/slow.mp3"), requests);

  // The episode list shows the same state on its row of the URL.
  press(ui::Key::escape);
  EXPECT_FALSE(controller()->presentedViewController());
  EXPECT_EQ(barCells(titleLine(1)), 60);
  EXPECT_EQ(barCells(titleLine(0)), 0);

  // Opened again, the screen reads again: the downloaded episode is no longer new.
  openNewEpisodes();
  EXPECT_TRUE(newScreen()->newEpisodes()->empty());
  EXPECT_TRUE(showsLine("Nothing new"));
}

// A stand-in player: writes its arguments, one a line, to `out`.
void writeArgumentsPlayer(const std::string& path, const std::string& out) {
  testsupport::writeFile(path, "#!/bin/sh\nprintf '%s\\n' \"$@\" > '" + out + "'\n");
  ::chmod(path.c_str(), 0755);
}

TEST_F(KQNewEpisodesViewControllerTest, PPlaysAndIShowsTheDetailsOfTheHighlightedNewEpisode) {
  testsupport::TempDir bin;
  writeArgumentsPlayer(bin.file("player"), bin.file("args"));
  testsupport::ScopedEnv player("TIDEWELL_PLAYER", bin.file("player"));
  std::string first = media("first.mp3", 10);
  std::string second = media("second.mp3", 10);
  followWithNew("Harbour", "/harbour.xml", {indexed("Old", media("old.mp3", 10), kMay2002 - kHour)},
                {indexed("First", first, kMay2002 + 2 * kHour), indexed("Second", second, kMay2002 + kHour)});
  launch();
  settle();
  openNewEpisodes();

  // i: the details of the highlighted row over this screen; Esc comes back to it.
  press("j");
  press("i");
  auto shown = detailsScreen();
  ASSERT_TRUE(shown);
  std::string all = paragraphsText(*shown);
  EXPECT_EQ(shown->paragraphs().front(), "Second");
  EXPECT_NE(all.find("Date: " + dateText(kMay2002 + kHour)), std::string::npos) << all;
  EXPECT_NE(all.find("Duration: 1:02:03"), std::string::npos) << all;
  EXPECT_NE(all.find("Size: 31 MB"), std::string::npos) << all;
  EXPECT_NE(all.find("Media: " + second), std::string::npos) << all;
  EXPECT_NE(all.find("File: not downloaded"), std::string::npos) << all;
  press(ui::Key::escape);
  EXPECT_EQ(newScreen()->presentedViewController(), nullptr);
  // Looking at the details is not playing: it stays new.
  EXPECT_EQ(newCounts()["Harbour"], 2);

  // p plays the highlighted episode's stream, which sees it.
  press("p");
  ASSERT_TRUE(waitUntil([&] { return std::filesystem::exists(bin.file("args")); }));
  EXPECT_EQ(testsupport::readFile(bin.file("args")), second + "\n");
  EXPECT_TRUE(waitUntil([&] { return newTitles() == std::vector<std::string>{"First"}; }));
  EXPECT_EQ(newCounts()["Harbour"], 1);
  EXPECT_EQ(rowLabel(titleLine(1)), "Second");
  press(ui::Key::escape);
  EXPECT_FALSE(controller()->presentedViewController());
}

// The details of a new episode read its description from its own podcast's kept copy, whichever
// podcast the episode list shows.
TEST_F(KQNewEpisodesViewControllerTest, IShowsTheDescriptionFromTheEpisodesOwnPodcastsCopy) {
  std::string second = media("second.mp3", 10);
  serveFeed("/harbour.xml",
            "<rss><channel><title>Harbour</title><item><title>Second</title><guid>Second</guid>"
            "<description>Tides of the harbour</description><enclosure url=\"" +
                second + "\"/></item></channel></rss>");
  {
    // A whole load keeps the copy, as a refresh does.
    auto parser = feed::FeedParser::create(*foundation::URL::URLWithString(feedURL("/harbour.xml")));
    ASSERT_TRUE(parser->parse());
  }
  followWithNew("Harbour", "/harbour.xml", {indexed("Old", media("old.mp3", 10), kMay2002 - kHour)},
                {indexed("Second", second, kMay2002 + kHour)});
  launch();
  settle();
  openNewEpisodes();
  press("i");
  auto shown = detailsScreen();
  ASSERT_TRUE(shown);
  std::string all = paragraphsText(*shown);
  EXPECT_NE(all.find("Tides of the harbour"), std::string::npos) << all;
  EXPECT_EQ(all.find("No description kept"), std::string::npos) << all;
}

TEST_F(KQNewEpisodesViewControllerTest, NFromTheLibraryScreenComesBackToItsNewCountsFollowingAPlay) {
  testsupport::TempDir bin;
  writeArgumentsPlayer(bin.file("player"), bin.file("args"));
  testsupport::ScopedEnv player("TIDEWELL_PLAYER", bin.file("player"));
  std::string first = media("first.mp3", 10);
  followWithNew(
      "Harbour", "/harbour.xml", {indexed("Old", media("old.mp3", 10), kMay2002 - kHour)},
      {indexed("First", first, kMay2002 + 2 * kHour), indexed("Second", media("second.mp3", 10), kMay2002)});
  launch();
  settle();
  auto libraryScreen = [&]() -> std::shared_ptr<KQLibraryViewController> {
    auto navigation =
        std::dynamic_pointer_cast<ui::NavigationController>(controller()->presentedViewController());
    return navigation ? std::dynamic_pointer_cast<KQLibraryViewController>(navigation->topViewController())
                      : nullptr;
  };
  auto screenHolds = [&](const std::string& text) {
    for (const auto& row : drawnRows())
      if (row.find(text) != std::string::npos) return true;
    return false;
  };
  // The start's refresh (which fails: the feed is not served) is over, so that nothing but the
  // play changes the counts below.
  ASSERT_TRUE(waitUntil([&] { return controller()->libraryModel()->refreshState().ended; }));
  press("h");
  ASSERT_TRUE(libraryScreen());
  ASSERT_TRUE(waitUntil([&] { return screenHolds("2 new"); })) << testing::PrintToString(drawnRows());

  press("n");
  auto navigation =
      std::dynamic_pointer_cast<ui::NavigationController>(libraryScreen()->presentedViewController());
  ASSERT_TRUE(navigation);
  auto shown = std::dynamic_pointer_cast<KQNewEpisodesViewController>(navigation->topViewController());
  ASSERT_TRUE(shown);
  ASSERT_TRUE(waitUntil([&] { return shown->newEpisodes().has_value(); }));
  EXPECT_EQ(rowLabel(titleLine(0)), "First");
  press("p");
  ASSERT_TRUE(waitUntil([&] { return std::filesystem::exists(bin.file("args")); }));
  EXPECT_EQ(testsupport::readFile(bin.file("args")), first + "\n");

  // Esc goes back to the library screen, whose count follows the play.
  press(ui::Key::escape);
  ASSERT_TRUE(libraryScreen());
  EXPECT_FALSE(libraryScreen()->presentedViewController());
  EXPECT_TRUE(waitUntil([&] { return screenHolds("1 new"); })) << testing::PrintToString(drawnRows());
  press(ui::Key::escape);
  EXPECT_FALSE(controller()->presentedViewController());
}

TEST_F(KQNewEpisodesViewControllerTest, APodcastsListShownAndADownloadFromItSeeItsEpisodes) {
  std::string first = media("first.mp3", 10);
  std::string second = media("second.mp3", 10);
  std::string third = media("third.mp3", 10);
  serveFeed("/show.xml", apptest::rssFeed({{"First", std::nullopt, {{first}}}}));
  serveFeed("/other.xml",
            apptest::rssFeed({{"Second", std::nullopt, {{second}}}, {"Third", std::nullopt, {{third}}}}));
  std::string zero = media("zero.mp3", 10);
  // Refreshes found First and Second, Third new while nothing showed their podcasts.
  followWithNew("Show", "/show.xml", {indexed("Zero", zero, kMay2002 - kHour)},
                {indexed("First", first, kMay2002)});
  followWithNew("Other", "/other.xml", {indexed("Old", media("old.mp3", 10), kMay2002 - kHour)},
                {indexed("Second", second, kMay2002), indexed("Third", third, kMay2002 + kHour)});
  EXPECT_EQ(newCounts(), (std::map<std::string, std::int64_t>{{"Show", 1}, {"Other", 2}}));

  // The start shows Show's list: its episodes are seen, the others' stay new.
  store(apptest::podcastRecord("Show", feedURL("/show.xml")));
  launch();
  settle();
  EXPECT_TRUE(waitUntil([&] { return newCounts()["Show"] == 0; }));
  EXPECT_EQ(newCounts()["Other"], 2);

  // Another podcast chosen: its list shown sees all of it, once drawn.
  store(apptest::podcastRecord("Other", feedURL("/other.xml")));
  settle();
  ASSERT_TRUE(controller()->episodes());
  EXPECT_EQ(controller()->episodes()->size(), 2u);
  EXPECT_TRUE(waitUntil([&] { return newCounts()["Other"] == 0; }));
  EXPECT_TRUE(newTitles().empty());

  // A download from the episode list sees the episode of its URL wherever it is new.
  {
    auto lib = library();
    ASSERT_TRUE(lib);
    auto id = identifierOf(*lib, feedURL("/show.xml"));
    ASSERT_TRUE(lib->recordLoad(id,
                                {indexed("Zero", zero, kMay2002 - kHour), indexed("First", first, kMay2002),
                                 indexed("Third again", third, kMay2002 + 2 * kHour)},
                                std::nullopt));
  }
  ASSERT_EQ(newTitles(), std::vector<std::string>{"Third again"});
  press("j");
  press(ui::Key::enter);
  EXPECT_TRUE(waitUntil([&] { return newTitles().empty(); }));
  EXPECT_EQ(newCounts()["Show"], 0);
  EXPECT_TRUE(waitUntil([&] { return entry(third) == 1.0; }));
}

// The help screen over the new episodes, and --help, name them and their keys.
TEST_F(KQNewEpisodesViewControllerTest, TheHelpAndTheUsageNameTheNewEpisodesAndTheirKeys) {
  launch();
  settle();
  openNewEpisodes();
  press("?");
  auto* front = dynamic_cast<ui::NavigationController*>(application().keyWindow()->frontViewController());
  auto help = front ? std::dynamic_pointer_cast<KQHelpViewController>(front->topViewController()) : nullptr;
  ASSERT_TRUE(help) << "? on the new episodes showed no help";
  std::vector<std::string> lines;
  for (const auto& line : help->textView()->lines())
    lines.push_back(line.text);
  auto sectionOf = [&](const std::string& heading) {
    std::string text;
    auto at = std::find(lines.begin(), lines.end(), "  " + heading);
    for (auto it = at == lines.end() ? at : at + 1; it != lines.end() && it->starts_with("    "); ++it)
      text += *it + "\n";
    return text;
  };
  struct Row {
    const char* section;
    const char* key;
    const char* effect;
  };
  const Row kRows[] = {
      {"Episode list", "n", "the new episodes across the followed podcasts"},
      {"Library", "n", "the new episodes across the followed podcasts"},
      {"New episodes", "Enter or a click", "download (or retry) the highlighted episode"},
      {"New episodes", "p", "play it"},
      {"New episodes", "Right or i", "its details"},
      {"New episodes", "Esc", "back to where it was opened"},
  };
  for (const auto& row : kRows) {
    SCOPED_TRACE(std::string(row.section) + ": " + row.key);
    std::string section = sectionOf(row.section);
    auto line = section.find("    " + std::string(row.key) + " ");
    ASSERT_NE(line, std::string::npos) << section;
    EXPECT_NE(section.substr(line, section.find('\n', line) - line).find(row.effect), std::string::npos)
        << section;
  }
  press(ui::Key::escape);
  EXPECT_TRUE(newScreen());

  testsupport::TempDir scratch;
  auto usage = apptest::runTidewell({"--help"}, scratch.path() + "/err", 60);
  EXPECT_EQ(usage.status, 0);
  EXPECT_NE(usage.out.find("n shows the new episodes across them"), std::string::npos) << usage.out;
}

}  // namespace
