/*
 * Checks the episode list through the whole app: a typical test serves a feed from a local server,
 * stores a podcast record in the user defaults, launches the app and then looks at both the
 * controller's state and the text drawn on the screen. A record can be stored before launch or
 * while the app runs; either way the controller adopts it and loads its feed. Episode files are
 * placed before the load that should notice them, since the rows' progress reflects the episodes
 * folder as that load finds it. Server request counts tell a real reload from a record that was
 * ignored.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/xattr.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <iterator>

#include "AppTestSupport.h"
#include "EpisodeFileName.h"
#include "KQEpisodeCell.h"
#include "Library.h"
#include "foundation/Container.h"
#include "foundation/Digest.h"
#include "foundation/Log.h"
#include "foundation/UserDefaults.h"
#include "ui/ProgressHUD.h"
#include "ui/TableView.h"

using apptest::AppFixture;
using apptest::Item;

namespace {

class EpisodeListTest : public AppFixture {
 protected:
  // Builds the address from the running server, so expected URLs have to come from here too and
  // not from a literal.
  std::string media(const std::string& name) const { return server_.url("/media/" + name); }
};

// Returns -1 when there is no table view, so a missing view cannot pass for a list with zero
// sections.
std::int64_t sections(KQViewController& controller) {
  auto tableView = controller.tableView();
  return tableView ? tableView->numberOfSections() : -1;
}

}  // namespace

// With nothing stored, episodes and parser are both unset, not just empty, and no request goes
// out. The bar falls back to the interface's own title.
TEST_F(EpisodeListTest, WithoutARecordTheListHasNoSectionAndTheInterfaceTitle) {
  launch();
  auto controller = this->controller();
  ASSERT_TRUE(controller);
  EXPECT_EQ(sections(*controller), 0);
  EXPECT_FALSE(controller->episodes());
  EXPECT_FALSE(controller->feedParser());
  EXPECT_EQ(barTitle(), "Tidewell");
  EXPECT_NE(drawnRow(0).find("Search"), std::string::npos);
  EXPECT_EQ(rowLabel(1), "");
  EXPECT_EQ(server_.requests().size(), 0u);
}

TEST_F(EpisodeListTest, AStoredRecordIsShownAtStartWithTitlesAndDates) {
  serveFeed("/feed.xml", apptest::rssFeed({
                             {.title = "First episode",
                              .pubDate = "Sun, 19 May 2002 15:21:36 GMT",
                              .enclosures = {{.url = media("a.mp3")}}},
                             {.title = "Second episode",
                              .pubDate = "2002-05-19T17:21:36+02:00",
                              .enclosures = {{.url = media("b.mp3")}}},
                             {.title = "No date"},
                         }));
  store(apptest::podcastRecord("Morning Show", feedURL("/feed.xml")));
  launch();
  auto controller = this->controller();
  ASSERT_TRUE(controller);
  EXPECT_EQ(barTitle(), "Morning Show");
  EXPECT_EQ(controller->title(), "Morning Show");
  ASSERT_TRUE(controller->episodes());
  EXPECT_EQ(controller->episodes()->size(), 3u);
  // The overlay may still be on the screen here, but only while it fades; visible and not fading
  // would mean the load has not ended.
  EXPECT_FALSE(ui::ProgressHUD::isVisible() && !ui::ProgressHUD::isFading());
  EXPECT_EQ(rowLabel(1), "First episode");
  EXPECT_EQ(rowLabel(2), "2002-05-19 15:21:36 +0000");
  EXPECT_EQ(rowLabel(3), "Second episode");
  EXPECT_EQ(rowLabel(4), "2002-05-19 15:21:36 +0000");
  EXPECT_EQ(rowLabel(5), "No date");
  EXPECT_EQ(rowLabel(6), "");
  // No episode file was placed, so neither the title lines nor the date lines may show any of the
  // bar.
  for (int line = 1; line <= 6; ++line)
    EXPECT_EQ(barCells(line), 0) << line;
  EXPECT_EQ(server_.requestCount("/feed.xml"), 1u);
}

// There is no waiting between store() and the checks: adoption and loading have to be finished
// when the write returns.
TEST_F(EpisodeListTest, AStoredRecordIsAdoptedInsideTheWrite) {
  serveFeed("/one.xml", apptest::rssFeed({{.title = "One"}}));
  serveFeed("/two.xml", apptest::rssFeed({{.title = "Two a"}, {.title = "Two b"}}));
  launch();
  store(apptest::podcastRecord("One", feedURL("/one.xml")));
  // Adopted before the write returned: title set and the feed loaded.
  EXPECT_EQ(controller()->title(), "One");
  ASSERT_TRUE(controller()->episodes());
  EXPECT_EQ(controller()->episodes()->size(), 1u);
  // The second feed replaces the first one's episodes: the count goes from 1 to 2, where appending
  // would give 3.
  store(apptest::podcastRecord("Two", feedURL("/two.xml")));
  EXPECT_EQ(controller()->title(), "Two");
  EXPECT_EQ(controller()->episodes()->size(), 2u);
  EXPECT_EQ(barTitle(), "Two");
  EXPECT_EQ(rowLabel(1), "Two a");
  EXPECT_EQ(rowLabel(3), "Two b");
}

// The first list is left at index 29, a row that the second list of 20 episodes does not have.
// Both the highlight and the scroll offset must start over, or the mark would point past the end
// or at an episode the user did not choose.
TEST_F(EpisodeListTest, ANewPodcastStartsAtItsFirstRowScrolledToTheTop) {
  serveFeed("/one.xml", apptest::rssFeed(apptest::numberedItems(30, server_.url("/one"))));
  serveFeed("/two.xml", apptest::rssFeed(apptest::numberedItems(20, server_.url("/two"))));
  store(apptest::podcastRecord("One", feedURL("/one.xml")));
  launch();
  settle();
  auto tableView = controller()->tableView();
  screen().injectKey(ui::Key::end);
  // An injected key is handled later on the main queue, so the test waits for the highlight to
  // reach the last of the 30 rows, index 29.
  EXPECT_TRUE(waitUntil([&] { return tableView->highlightedIndexPath()->row == 29; }));
  // Makes sure the list really scrolled; without this the later check for offset 0 would prove
  // nothing.
  ASSERT_GT(tableView->contentOffset().y, 0);
  store(apptest::podcastRecord("Two", feedURL("/two.xml")));
  settle();
  // Enter now taps the first episode of the new podcast, the one the user sees marked.
  ASSERT_TRUE(tableView->highlightedIndexPath());
  EXPECT_EQ(tableView->highlightedIndexPath()->row, 0);
  EXPECT_EQ(tableView->contentOffset().y, 0);
  // rfind with position 0 can match only at the start of the row, so this is a test for a prefix.
  // The three bytes are the UTF-8 form of the half block that marks the highlighted row. The
  // literal is split because the E of "Episode" is a hex digit and would otherwise be read as part
  // of the last escape.
  EXPECT_EQ(drawnRow(apptest::AppFixture::titleLine(0))
                .rfind("\xE2\x96\x8C"
                       "Episode 1",
                       0),
            0u)
      << drawnRow(apptest::AppFixture::titleLine(0));
}

TEST_F(EpisodeListTest, KeysTypedAsSoonAsTheRowsAreDrawnActOnTheList) {
  serveFeed("/feed.xml", apptest::rssFeed(apptest::numberedItems(5, server_.url("/media"))));
  store(apptest::podcastRecord("Show", feedURL("/feed.xml")));
  launch();
  // The rows are drawn and the overlay fades: keys typed now are the user's answer to the list.
  ASSERT_NE(screen().rowText(titleLine(0)).find("Episode 1"), std::string::npos);
  // The test only means something while the overlay is still fading; once it is gone, nothing
  // could hold the keys back.
  ASSERT_TRUE(ui::ProgressHUD::isFading());
  auto tableView = controller()->tableView();
  // Down and "j" each move the highlight one row, from 0 to 1 to 2, which is the row titled
  // "Episode 3". Losing either key would leave it at row 1.
  screen().injectKey(ui::Key::down);
  screen().injectText("j");
  // The keys' blocks run before the fade's next step.
  foundation::MainQueue::shared().drain();
  ASSERT_TRUE(tableView->highlightedIndexPath());
  EXPECT_EQ(tableView->highlightedIndexPath()->row, 2);
  EXPECT_EQ(drawnRow(titleLine(2))
                .rfind("\xE2\x96\x8C"
                       "Episode 3",
                       0),
            0u)
      << drawnRow(titleLine(2));
}

TEST_F(EpisodeListTest, OnAScreenWithoutUTF8TheListIsDrawnInASCII) {
  screen().setTakesUTF8(false);
  std::string stored = media("stored.mp3");
  // The title holds an accented e (C3 A9) and a long dash (E2 80 94), both outside ASCII, so the
  // drawing has to replace them.
  serveFeed("/feed.xml",
            apptest::rssFeed({{.title = "Caf\xC3\xA9 \xE2\x80\x94 stored", .enclosures = {{.url = stored}}},
                              {.title = "Other", .enclosures = {{.url = media("other.mp3")}}}}));
  // The body "audio" is five bytes long, which is where the size "5 B" at the end of the row comes
  // from.
  placeEpisodeFile(stored, "audio");
  store(apptest::podcastRecord("Show", feedURL("/feed.xml")));
  launch();
  // The marker, the title's letters without their marks and a plain dash, "ok" for the check mark.
  std::string first = drawnRow(titleLine(0));
  EXPECT_TRUE(first.starts_with(">Cafe - stored")) << first;
  EXPECT_TRUE(first.ends_with("ok 5 B")) << first;
  // Checks byte by byte for printable ASCII, 0x20 to 0x7e. A byte left over from a UTF-8 sequence
  // fails whether char is signed, being negative then, or unsigned, being 0x80 or more.
  for (const auto& line : drawnRows())
    for (char ch : line)
      EXPECT_TRUE(ch >= 0x20 && ch < 0x7f) << line;
}

// A record without a name unsets the title and leaves the bar blank; the interface title is for
// the case without a record. The feed loads all the same.
TEST_F(EpisodeListTest, ARecordWithoutANameLeavesNoTitle) {
  serveFeed("/feed.xml", apptest::rssFeed({{.title = "Only"}}));
  store(apptest::podcastRecord(std::nullopt, feedURL("/feed.xml")));
  launch();
  EXPECT_EQ(controller()->title(), std::nullopt);
  EXPECT_EQ(barTitle(), "");
  EXPECT_EQ(rowLabel(1), "Only");
}

// The number 42 is not turned into the text "42": a name of the wrong type counts as no name, and
// the rest of the record is still used.
TEST_F(EpisodeListTest, ANameThatIsNotAStringShowsNoTitle) {
  serveFeed("/feed.xml", apptest::rssFeed({{.title = "Only"}}));
  store(foundation::makeObject({{"collectionName", foundation::Value::integer(42)},
                                {"feedUrl", foundation::Value::string(feedURL("/feed.xml"))}}));
  launch();
  EXPECT_EQ(controller()->title(), std::nullopt);
  EXPECT_EQ(rowLabel(1), "Only");
}

// Such a record is still adopted, so the title changes, but the episodes, the parser and the rows
// of the former feed stay. This differs from a usable URL whose load fails or delivers no items,
// which clears the list.
TEST_F(EpisodeListTest, ARecordWithoutAUsableFeedURLChangesOnlyTheTitle) {
  serveFeed("/feed.xml", apptest::rssFeed({{.title = "Kept a"}, {.title = "Kept b"}}));
  store(apptest::podcastRecord("First", feedURL("/feed.xml")));
  launch();
  ASSERT_EQ(controller()->episodes()->size(), 2u);
  // Kept to compare identity later: the same parser object after a store shows that no new load
  // was begun.
  auto parser = controller()->feedParser();
  // Covers a missing URL, text that is no URL, an empty one and schemes that are not accepted for
  // a feed, including a file URL behind a "feed:" prefix.
  const std::optional<std::string> kUnusable[] = {std::nullopt,
                                                  "not a url",
                                                  "",
                                                  "file:///etc/passwd",
                                                  "feed:file:///etc/passwd",
                                                  "gopher://127.0.0.1/x",
                                                  "ftp://127.0.0.1/feed.xml"};
  int n = 0;
  for (const auto& feedUrl : kUnusable) {
    SCOPED_TRACE(feedUrl.value_or("(missing)"));
    // A fresh name in each round, "Name 1" to "Name 7", so the bar title proves that this very
    // record was taken and not the one before.
    std::string name = "Name " + std::to_string(++n);
    store(apptest::podcastRecord(name, feedUrl));
    EXPECT_EQ(barTitle(), name);
    ASSERT_TRUE(controller()->episodes());
    EXPECT_EQ(controller()->episodes()->size(), 2u);
    EXPECT_EQ(controller()->feedParser(), parser);
    EXPECT_EQ(rowLabel(1), "Kept a");
    EXPECT_EQ(rowLabel(3), "Kept b");
  }
  // The single request is the one made at launch; none of the unusable records caused another.
  EXPECT_EQ(server_.requestCount("/feed.xml"), 1u);
}

// Identity, not equality, decides whether a record is new. Storing an equal record again therefore
// works as a reload, while setting the object already held does nothing.
TEST_F(EpisodeListTest, AnEqualRecordThatIsAnotherObjectLoadsTheFeedAgain) {
  serveFeed("/feed.xml", apptest::rssFeed({{.title = "Only"}}));
  store(apptest::podcastRecord("Same", feedURL("/feed.xml")));
  launch();
  EXPECT_EQ(server_.requestCount("/feed.xml"), 1u);
  auto held = controller()->podcast();
  // The very record held: nothing happens.
  controller()->setPodcast(held);
  EXPECT_EQ(server_.requestCount("/feed.xml"), 1u);
  // Built anew with the same contents, so it compares equal but is a different object: the request
  // count goes from 1 to 2.
  store(apptest::podcastRecord("Same", feedURL("/feed.xml")));
  EXPECT_EQ(server_.requestCount("/feed.xml"), 2u);
  EXPECT_FALSE(foundation::isSameObject(held, controller()->podcast()));
  // A notification for another key changes nothing.
  foundation::UserDefaults::standardUserDefaults()->setObject(foundation::Value::string("x"), "Other");
  EXPECT_EQ(server_.requestCount("/feed.xml"), 2u);
}

// A feed that loads but has no items leaves episodes unset instead of holding an empty list, and
// the section goes away with it. The first feed is there to show that its rows are cleared.
TEST_F(EpisodeListTest, AFeedWithoutItemsShowsNoSection) {
  serveFeed("/full.xml", apptest::rssFeed({{.title = "Before"}}));
  serveFeed("/empty.xml", apptest::rssFeed({}));
  store(apptest::podcastRecord("Full", feedURL("/full.xml")));
  launch();
  EXPECT_EQ(sections(*controller()), 1);
  store(apptest::podcastRecord("Empty", feedURL("/empty.xml")));
  EXPECT_FALSE(controller()->episodes());
  EXPECT_EQ(sections(*controller()), 0);
  EXPECT_EQ(rowLabel(1), "");
  EXPECT_EQ(barTitle(), "Empty");
}

TEST_F(EpisodeListTest, TheFirstEnclosureIsTheMediaURLWhateverItsType) {
  std::string image = media("cover.jpg");
  std::string audio = media("episode.mp3");
  serveFeed("/feed.xml",
            apptest::rssFeed(
                {{.title = "Pictured", .enclosures = {{.url = image, .type = "image/jpeg"}, {.url = audio}}},
                 {.title = "Bare"}}));
  // Only the image's file is on disk. A full bar on the first row can thus come only from the
  // first enclosure, not from the audio one.
  placeEpisodeFile(image);
  store(apptest::podcastRecord("Show", feedURL("/feed.xml")));
  launch();
  auto controller = this->controller();
  ASSERT_EQ(controller->episodes()->size(), 2u);
  auto url = controller->urlForFeedItem((*controller->episodes())[0]);
  ASSERT_TRUE(url);
  EXPECT_EQ(url->absoluteString(), image);
  EXPECT_FALSE(controller->urlForFeedItem((*controller->episodes())[1]));
  // The buffer is keyed by the media URL's text, and 1.0 stands for a complete file. The size of 1
  // checked below shows that neither the second enclosure nor the episode without media gets an
  // entry.
  EXPECT_EQ(controller->progressBuffer().at(image), 1.0);
  EXPECT_EQ(controller->progressBuffer().count(audio), 0u);
  EXPECT_EQ(controller->progressBuffer().size(), 1u);
  // A complete file fills all 60 cells of the bar, on the title line and on the date line below
  // it.
  EXPECT_EQ(barCells(apptest::AppFixture::titleLine(0)), 60);
  EXPECT_EQ(barCells(apptest::AppFixture::titleLine(0) + 1), 60);
  EXPECT_EQ(barCells(apptest::AppFixture::titleLine(1)), 0);
}

TEST_F(EpisodeListTest, AnEmptyFirstEnclosureLeavesTheEpisodeWithoutMedia) {
  // The first enclosure decides even when its address is empty: the second one is not used.
  std::string audio = media("episode.mp3");
  serveFeed("/feed.xml", apptest::rssFeed({{"Empty first", std::nullopt, {{"", ""}, {audio}}}}));
  store(apptest::podcastRecord("Show", feedURL("/feed.xml")));
  launch();
  auto controller = this->controller();
  ASSERT_EQ(controller->episodes()->size(), 1u);
  const auto& item = (*controller->episodes())[0];
  // Both enclosures survive parsing, the empty one in front. The missing media URL is thus the
  // result of choosing the first, not of losing the second.
  ASSERT_TRUE(item->enclosures);
  ASSERT_EQ(item->enclosures->size(), 2u);
  EXPECT_EQ(item->enclosures->front()->stringForKey("type"), "");
  EXPECT_FALSE(controller->urlForFeedItem(item));
  EXPECT_TRUE(controller->progressBuffer().empty());
}

// Two URLs end in the same "media.mp3" but differ in their folder, and only the first has a file;
// naming files by the last path component alone would fill both rows. The two episodes with one
// and the same URL both read full from a single file.
TEST_F(EpisodeListTest, URLsEndingAlikeKeepTheirOwnFilesAndEqualURLsShareOne) {
  std::string a = server_.url("/x/media.mp3");
  std::string b = server_.url("/y/media.mp3");
  std::string c = server_.url("/z/shared.mp3");
  serveFeed("/feed.xml", apptest::rssFeed({{.title = "A", .enclosures = {{.url = a}}},
                                           {.title = "B", .enclosures = {{.url = b}}},
                                           {.title = "C1", .enclosures = {{.url = c}}},
                                           {.title = "C2", .enclosures = {{.url = c}}}}));
  placeEpisodeFile(a);
  placeEpisodeFile(c);
  store(apptest::podcastRecord("Show", feedURL("/feed.xml")));
  launch();
  EXPECT_EQ(barCells(AppFixture::titleLine(0)), 60);
  EXPECT_EQ(barCells(AppFixture::titleLine(1)), 0);
  EXPECT_EQ(barCells(AppFixture::titleLine(2)), 60);
  EXPECT_EQ(barCells(AppFixture::titleLine(3)), 60);
  EXPECT_EQ(controller()->progressBuffer().count(b), 0u);
}

// Only a regular file at an episode's name is the episode, and only when its origin attribute, if
// it has one, names that episode's URL: a forged file of another URL, a FIFO, a directory or a
// link does not make a row read full.
TEST_F(EpisodeListTest, OnlyARegularFileOfTheEpisodesOriginCountsAsDownloaded) {
  // The link's target is a proper regular file outside the episodes folder, so that row can only
  // be refused for being a link.
  testsupport::TempDir elsewhere;
  testsupport::writeFile(elsewhere.file("audio"), "audio");
  // What is placed at the episode's name.
  enum class Placed { file, fileOfThisURL, fileOfAnotherURL, directory, fifo, linkToAFile, danglingLink };
  // A case names its episode, says what lies at that episode's file name and whether the row
  // should read full. The order of the cases is also the order of the feed, so the index of a case
  // is its row.
  struct Case {
    std::string name;
    Placed placed;
    bool counts;
  };
  const Case kCases[] = {{"file.mp3", Placed::file, true},
                         {"own.mp3", Placed::fileOfThisURL, true},
                         {"forged.mp3", Placed::fileOfAnotherURL, false},
                         {"directory.mp3", Placed::directory, false},
                         {"fifo.mp3", Placed::fifo, false},
                         {"link.mp3", Placed::linkToAFile, false},
                         {"dangling.mp3", Placed::danglingLink, false}};
  std::vector<Item> items;
  for (const auto& c : kCases)
    items.push_back({c.name, std::nullopt, {{media(c.name)}}});
  serveFeed("/feed.xml", apptest::rssFeed(items));
  // The app has not been launched yet, so the test makes the folder itself before filling it.
  std::filesystem::create_directories(episodesPath());
  // Turns false once an origin attribute cannot be written. The forged file would then look like a
  // plain one without an origin, which counts, so the rows that depend on attributes must be left
  // out.
  bool attributesKept = true;
  for (const auto& c : kCases) {
    auto url = foundation::URL::URLWithString(media(c.name));
    std::string path = episodesPath() + "/" + episodeFileNameForURL(*url);
    switch (c.placed) {
      case Placed::file:
        testsupport::writeFile(path, "audio");
        break;
      case Placed::fileOfThisURL:
      case Placed::fileOfAnotherURL: {
        testsupport::writeFile(path, "audio");
        // The file's own URL in one case, another episode's in the other; the body is the same, so
        // only the attribute separates the two results.
        std::string origin = c.placed == Placed::fileOfThisURL ? url->absoluteString() : media("victim.mp3");
        attributesKept = attributesKept &&
                         ::setxattr(path.c_str(), kOriginURLAttribute, origin.data(), origin.size(), 0) == 0;
        break;
      }
      case Placed::directory:
        std::filesystem::create_directory(path);
        break;
      case Placed::fifo:
        // Opening a FIFO to read blocks until a writer comes, so a check that opened whatever it
        // found here could hang the launch.
        ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
        break;
      case Placed::linkToAFile:
        std::filesystem::create_symlink(elsewhere.file("audio"), path);
        break;
      case Placed::danglingLink:
        // Nothing is ever created at this target, so following the link fails.
        std::filesystem::create_symlink(elsewhere.file("nothing"), path);
        break;
    }
  }
  store(apptest::podcastRecord("Show", feedURL("/feed.xml")));
  launch();
  ASSERT_TRUE(controller()->episodes());
  for (std::size_t index = 0; index < std::size(kCases); ++index) {
    const Case& c = kCases[index];
    SCOPED_TRACE(c.name);
    if (!attributesKept && (c.placed == Placed::fileOfThisURL || c.placed == Placed::fileOfAnotherURL))
      continue;  // this file system keeps no user attributes
    EXPECT_EQ(controller()->progressBuffer().count(media(c.name)), c.counts ? 1u : 0u);
    EXPECT_EQ(barCells(AppFixture::titleLine(static_cast<int>(index))), c.counts ? 60 : 0);
  }
  // Skips only after the other rows have been checked, so a failure among those is still reported.
  if (!attributesKept)
    GTEST_SKIP() << "the file system keeps no user attributes; those rows were not checked";
}

// The episodes folder is listed once per load, not once for the run: a file stored after a load
// (by another process of the user's) shows at the next load.
TEST_F(EpisodeListTest, EachLoadSeesTheEpisodesFolderAsItIsThen) {
  std::string a = media("a.mp3");
  std::string b = media("b.mp3");
  serveFeed("/feed.xml", apptest::rssFeed({{.title = "A", .enclosures = {{.url = a}}},
                                           {.title = "B", .enclosures = {{.url = b}}}}));
  placeEpisodeFile(a);
  store(apptest::podcastRecord("Show", feedURL("/feed.xml")));
  launch();
  EXPECT_EQ(barCells(AppFixture::titleLine(0)), 60);
  EXPECT_EQ(barCells(AppFixture::titleLine(1)), 0);

  // Placed behind the controller's back: nothing tells it about the file, and only the next load
  // can find it.
  placeEpisodeFile(b);
  // The feed URL is the same, but the record is a new object, which is enough to start another
  // load.
  store(apptest::podcastRecord("Show again", feedURL("/feed.xml")));
  ASSERT_EQ(controller()->title(), "Show again");
  application().displayNow();
  EXPECT_EQ(barCells(AppFixture::titleLine(0)), 60);
  EXPECT_EQ(barCells(AppFixture::titleLine(1)), 60);
  EXPECT_EQ(controller()->progressBuffer().count(b), 1u);
}

// A load can fail after some items have arrived or before any has. In the first case those items
// are shown, in the second the list is emptied; neither keeps the former podcast's rows.
TEST_F(EpisodeListTest, AFailedLoadDismissesTheOverlayAndShowsWhatWasDelivered) {
  serveFeed("/good.xml", apptest::rssFeed(apptest::numberedItems(4, server_.url("/media"))));
  std::string cut = apptest::rssFeed(apptest::numberedItems(2, server_.url("/media")));
  // Cuts the feed just before the channel's end and adds an item that is never closed. Two whole
  // items have been delivered by then and the unfinished third must not become a row.
  cut = cut.substr(0, cut.find("</channel>")) + "<item><title>Cut off";
  serveFeed("/cut.xml", cut);
  serveFeed("/missing.xml", "gone", 404);
  store(apptest::podcastRecord("Good", feedURL("/good.xml")));
  launch();
  ASSERT_EQ(controller()->episodes()->size(), 4u);

  foundation::LogCapture log;
  store(apptest::podcastRecord("Cut", feedURL("/cut.xml")));
  EXPECT_TRUE(waitUntil([] { return !ui::ProgressHUD::isVisible(); }));
  ASSERT_TRUE(controller()->episodes());
  EXPECT_EQ(controller()->episodes()->size(), 2u);
  EXPECT_EQ(controller()->tableView()->numberOfRowsInSection(0), 2);
  EXPECT_EQ(rowLabel(1), "Episode 1");
  EXPECT_EQ(rowLabel(3), "Episode 2");
  EXPECT_EQ(rowLabel(5), "");
  EXPECT_TRUE(log.contains("Unable to load the feed."));

  store(apptest::podcastRecord("Missing", feedURL("/missing.xml")));
  EXPECT_TRUE(waitUntil([] { return !ui::ProgressHUD::isVisible(); }));
  // The 404 delivers no item, so the two episodes from the cut feed must go as well.
  EXPECT_FALSE(controller()->episodes());
  EXPECT_EQ(sections(*controller()), 0);
  EXPECT_EQ(rowLabel(1), "");
  EXPECT_EQ(barTitle(), "Missing");
  // Keys reach the screen again: the overlay no longer catches them.
  EXPECT_FALSE(ui::ProgressHUD::catchesInput());
}

TEST_F(EpisodeListTest, AnEpisodesPathThatIsAFileIsLoggedAndNoRowReadsFull) {
  std::string a = media("a.mp3");
  serveFeed("/feed.xml", apptest::rssFeed({{.title = "A", .enclosures = {{.url = a}}},
                                           {.title = "B", .enclosures = {{.url = media("b.mp3")}}}}));
  // Only the parent folder is made; a regular file then takes the path of the episodes folder
  // itself, so creating the directory there has to fail.
  std::filesystem::create_directories(std::filesystem::path(episodesPath()).parent_path());
  testsupport::writeFile(episodesPath(), "the user's own file");
  foundation::LogCapture log;
  store(apptest::podcastRecord("Show", feedURL("/feed.xml")));
  launch();
  ASSERT_EQ(controller()->episodes()->size(), 2u);
  EXPECT_TRUE(log.contains("Unable to create episodes directory."));
  EXPECT_TRUE(controller()->progressBuffer().empty());
  EXPECT_EQ(barCells(AppFixture::titleLine(0)), 0);
  EXPECT_EQ(barCells(AppFixture::titleLine(1)), 0);
  EXPECT_EQ(testsupport::readFile(episodesPath()), "the user's own file");

  // The move logs its failure too and leaves the file alone.
  testsupport::TempDir scratch;
  testsupport::writeFile(scratch.file("download"), "body");
  auto location = foundation::URL::fileURLWithPath(scratch.file("download"));
  // Called directly with a task for the first episode's URL, as at the end of a download, so no
  // transfer is needed.
  controller()->moveFileWithURLDownloadTask(*location, *apptest::downloadTaskFor(a));
  EXPECT_TRUE(log.contains("Unable to move temporary file to destination."));
  EXPECT_EQ(testsupport::readFile(episodesPath()), "the user's own file");
}

TEST_F(EpisodeListTest, TheEpisodesDirectoryIsMadeOnDemandAndAgainAfterRemoval) {
  launch();
  auto controller = this->controller();
  // Without a name there is no URL, and asking must not create the folder; the next check also
  // shows that launching alone did not.
  EXPECT_FALSE(controller->URLForEpisodeWithName(std::nullopt));
  EXPECT_FALSE(std::filesystem::exists(episodesPath()));
  // Asking for the URL creates the folder but not the file: the result only says where "x.mp3"
  // would be.
  auto url = controller->URLForEpisodeWithName("x.mp3");
  ASSERT_TRUE(url);
  EXPECT_EQ(url->fileSystemPath(), episodesPath() + "/x.mp3");
  EXPECT_TRUE(std::filesystem::is_directory(episodesPath()));
  std::filesystem::remove_all(episodesPath());
  // Called for its effect alone. The folder was removed a moment ago, so a remembered "already
  // created" would leave it missing.
  controller->episodesDirectory();
  EXPECT_TRUE(std::filesystem::is_directory(episodesPath()));
}

TEST_F(EpisodeListTest, TheMoveNeverOverwritesAndIgnoresAMissingTemporaryFile) {
  launch();
  std::string mediaURL = media("a.mp3");
  testsupport::TempDir scratch;
  auto task = apptest::downloadTaskFor(mediaURL);
  // The file name is derived from the task's original request, so both moves below aim at the same
  // destination.
  auto name = episodeFileNameForURL(*task->originalRequest().URL);

  foundation::LogCapture log;
  // A temporary file that is already gone is passed over quietly, without a line in the log,
  // unlike the failed move further down.
  controller()->moveFileWithURLDownloadTask(*foundation::URL::fileURLWithPath(scratch.file("gone")), *task);
  EXPECT_EQ(log.lines().size(), 0u);

  testsupport::writeFile(scratch.file("first"), "first body");
  controller()->moveFileWithURLDownloadTask(*foundation::URL::fileURLWithPath(scratch.file("first")), *task);
  EXPECT_EQ(testsupport::readFile(episodesPath() + "/" + name), "first body");
  // The body is moved, not copied: nothing stays at the temporary place.
  EXPECT_FALSE(std::filesystem::exists(scratch.file("first")));

  testsupport::writeFile(scratch.file("second"), "second body");
  // The destination is taken now, so this move must fail with a log line and the first body must
  // remain.
  controller()->moveFileWithURLDownloadTask(*foundation::URL::fileURLWithPath(scratch.file("second")), *task);
  EXPECT_TRUE(log.contains("Unable to move temporary file to destination."));
  EXPECT_EQ(testsupport::readFile(episodesPath() + "/" + name), "first body");
}

TEST_F(EpisodeListTest, AMovedEpisodeRecordsItsURLAndCountsAsTheEpisodeOfThatURLOnly) {
  launch();
  std::string mediaURL = media("origin.mp3");
  testsupport::TempDir scratch;
  auto task = apptest::downloadTaskFor(mediaURL);
  const foundation::URL& url = *task->originalRequest().URL;
  testsupport::writeFile(scratch.file("body"), "body");
  controller()->moveFileWithURLDownloadTask(*foundation::URL::fileURLWithPath(scratch.file("body")), *task);
  std::string path = episodesPath() + "/" + episodeFileNameForURL(url);
  ASSERT_EQ(testsupport::readFile(path), "body");
  char value[256] = {};
  // The value comes back without a terminating zero, so the string is built from the returned
  // size. A value longer than the 256 byte buffer makes the call fail and the test with it.
  ssize_t size = ::getxattr(path.c_str(), kOriginURLAttribute, value, sizeof value);
  if (size < 0 && errno == ENOTSUP) GTEST_SKIP() << "the file system keeps no user attributes";
  ASSERT_GE(size, 0) << std::strerror(errno);
  EXPECT_EQ(std::string(value, static_cast<std::size_t>(size)), mediaURL);
  EXPECT_TRUE(isEpisodeFileAtPath(path, url));
  // The same bytes under that name do not count for a URL that merely shares the name.
  EXPECT_FALSE(isEpisodeFileAtPath(path, *foundation::URL::URLWithString(mediaURL + "?other")));
}

// A cell that scrolls out may be used again for another row. If its progress were not set anew, a
// full bar would show up on an episode that is not on disk, or the other way round.
TEST_F(EpisodeListTest, AReusedCellShowsItsNewRowsBar) {
  auto items = apptest::numberedItems(40, server_.url("/media"));
  serveFeed("/feed.xml", apptest::rssFeed(items));
  // Every third episode is on disk.
  for (std::size_t i = 0; i < items.size(); i += 3)
    placeEpisodeFile(items[i].enclosures[0].url);
  store(apptest::podcastRecord("Long", feedURL("/feed.xml")));
  launch();
  auto tableView = controller()->tableView();
  ASSERT_TRUE(tableView);
  for (int page = 0; page < 6; ++page) {
    application().displayNow();
    for (const auto& indexPath : tableView->indexPathsForVisibleRows()) {
      auto cell = std::dynamic_pointer_cast<KQEpisodeCell>(tableView->cellForRowAtIndexPath(indexPath));
      ASSERT_TRUE(cell);
      bool onDisk = indexPath.row % 3 == 0;
      EXPECT_EQ(cell->textLabel()->text(), "Episode " + std::to_string(indexPath.row + 1));
      EXPECT_EQ(cell->progress(), onDisk ? 1.0f : 0.0f) << indexPath.row;
      // The bar is checked by its laid out width too, since a correct progress value does not show
      // that the frame followed it.
      EXPECT_EQ(cell->progressView()->frame().width(), onDisk ? cell->contentView()->bounds().width() : 0.0)
          << indexPath.row;
    }
    // Five is not a multiple of three, so the pattern of full and empty rows shifts against the
    // top of the view from page to page.
    tableView->scrollByRows(5);
  }
  EXPECT_GT(tableView->cellRequestCount(), 20u);
}

TEST_F(EpisodeListTest, RowsOfferNoDeletingOrMoving) {
  serveFeed("/feed.xml", apptest::rssFeed({{.title = "Only"}}));
  store(apptest::podcastRecord("Show", feedURL("/feed.xml")));
  launch();
  auto tableView = controller()->tableView();
  EXPECT_FALSE(controller()->tableViewCanEditRowAtIndexPath(*tableView, {0, 0}));
  EXPECT_FALSE(controller()->tableViewCanMoveRowAtIndexPath(*tableView, {0, 0}));
}

TEST_F(EpisodeListTest, ARecordWithNullMembersIsStoredAndReadBackWhole) {
  auto record = foundation::makeObject({{"collectionName", foundation::Value::string("Nulls")},
                                        {"artworkUrl600", foundation::Value::null()},
                                        {"genres", foundation::Value::array({foundation::Value::null()})},
                                        {"trackCount", foundation::Value::integer(12)}});
  store(record);
  EXPECT_TRUE(foundation::UserDefaults::standardUserDefaults()->synchronize());
  // Drops the shared instance after it was written out, so the record read next has to come from
  // storage and not from memory.
  foundation::UserDefaults::resetStandardUserDefaults();
  auto back = foundation::UserDefaults::standardUserDefaults()->objectForKey("KQPodcast");
  ASSERT_TRUE(back);
  EXPECT_TRUE(back->isEqual(*record)) << back->description();
  // The record has no feed URL, so launching with it only sets the title.
  launch();
  EXPECT_EQ(controller()->title(), "Nulls");
}

namespace {

// A kept copy of the feed at `url` (the folder's naming), last loaded `daysAgo` days back.
std::string placeKeptCopy(const std::string& url, int daysAgo) {
  const std::string folder = foundation::Container::libraryPath() + "/Caches/Feeds";
  EXPECT_TRUE(foundation::makeDirectories(folder));
  // The hex SHA-256 of the feed URL names the copy: the feed itself is in the .xml file, its etag
  // and load time in the .json file beside it.
  const std::string base = folder + "/" + foundation::sha256Hex(url);
  // The 24LL makes the product 64 bits wide. For 31 days it is 2,678,400,000 ms, more than a
  // 32-bit int can hold.
  std::int64_t ms = foundation::Date::now().millisecondsSince1970() - daysAgo * 24LL * 60 * 60 * 1000;
  testsupport::writeFile(base + ".xml", apptest::rssFeed({{"Kept", std::nullopt, {}}}));
  // The etag's own quotes belong to its value, hence the escaped ones inside the JSON string; the
  // date is in milliseconds since 1970.
  testsupport::writeFile(base + ".json", R"({"etag":"\"v1\"","date":)" + std::to_string(ms) + "}");
  return base + ".xml";
}

}  // namespace

// At start the copies of other feeds not loaded for 30 days go, off the main thread; the chosen
// podcast's stays however old, and so do recent ones.
TEST_F(EpisodeListTest, AtStartOldCopiesOfOtherFeedsGoButTheChosenPodcastsStays) {
  // The chosen feed answers 404, so its load cannot write a fresh copy, and the one found
  // afterwards is the 90-day-old one.
  serveFeed("/gone.xml", "not here", 404);
  const std::string chosen = feedURL("/gone.xml");
  store(apptest::podcastRecord("Show", chosen));
  const std::string chosenCopy = placeKeptCopy(chosen, 90);
  // At 31 days this copy is just past the limit and the next one, at 20 days, is within it. Of the
  // four copies only this one is both old and unclaimed.
  const std::string oldCopy = placeKeptCopy("https://elsewhere.example/old.xml", 31);
  const std::string recentCopy = placeKeptCopy("https://elsewhere.example/recent.xml", 20);
  // A podcast followed but not chosen keeps its copy too.
  // (On the local server: the refresh at start loads it.)
  const std::string followedURL = feedURL("/followed.xml");
  const std::string followedCopy = placeKeptCopy(followedURL, 60);
  {
    // Opened in a block of its own, so this handle to the library is gone before the app starts.
    auto library = Library::open();
    ASSERT_TRUE(library) << library.error()->localizedDescription();
    FollowRequest request;
    request.record = apptest::podcastRecord("Followed", followedURL);
    ASSERT_TRUE((*library)->follow(request));
  }
  foundation::LogCapture log;
  launch();
  // The removal runs off the main thread, so the test waits for its log line before looking at the
  // files. The count of 1 already says that only one of the four copies went.
  ASSERT_TRUE(waitUntil([&] { return log.contains("Removed 1 kept copies of feeds"); }));
  EXPECT_FALSE(std::filesystem::exists(oldCopy));
  EXPECT_TRUE(std::filesystem::exists(chosenCopy));
  EXPECT_TRUE(std::filesystem::exists(recentCopy));
  EXPECT_TRUE(std::filesystem::exists(followedCopy));
}
