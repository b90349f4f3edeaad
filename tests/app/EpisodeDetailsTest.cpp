// The episode details read an episode's description and content from its feed's kept copy when
// they open: the list holds none, the text read back is the whole parse's, a copy replaced since
// the load never shows another episode's text, and without a copy or the episode in it the screen
// says what is known and "No description kept".

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>

#include "AppTestSupport.h"
#include "EpisodeDetails.h"
#include "KQEpisodeDetailViewController.h"
#include "TestSupport.h"
#include "feed/FeedParser.h"
#include "foundation/Container.h"
#include "foundation/Log.h"
#include "ui/NavigationController.h"

using apptest::AppFixture;

namespace {

// Keeps each item as the parser reports it, in callback order. Two parses of one feed can
// therefore be compared index by index.
class Items : public feed::FeedParserDelegate {
 public:
  void feedParserDidParseFeedItem(feed::FeedParser&, const feed::FeedItemRef& item) override {
    items.push_back(item);
  }
  std::vector<feed::FeedItemRef> items;
};

// Ends each paragraph with a newline, so a test can match whole lines and their order. An empty
// paragraph shows as a blank line: "Size: 31 MB", "" and "No description kept" become "Size: 31
// MB\n\nNo description kept\n".
std::string joined(const std::vector<std::string>& paragraphs) {
  std::string text;
  for (const auto& paragraph : paragraphs)
    text += paragraph + "\n";
  return text;
}

// What the screen shows of `details`, before wrapping.
std::string screenText(const EpisodeDetails& details) {
  // The other arguments are the same empty values on each call, so two texts can differ only
  // through the details passed in.
  return joined(KQEpisodeDetailViewController::create(details, nullptr, nullptr, std::nullopt)->paragraphs());
}

// Gives the tests two ways into the same code: parsing a served feed directly and calling
// EpisodeDetails::load on its items, or launching the app on a stored podcast and driving the list
// with keys.
class EpisodeDetailsTest : public AppFixture {
 protected:
  // Loads `path` as the episode list does (no descriptions) and answers its items and framing.
  std::vector<feed::FeedItemRef> loadAsTheList(const std::string& path,
                                               std::optional<feed::FeedItemFraming>* framing = nullptr) {
    // Parsing from the served address also leaves the feed's kept copy behind, which
    // EpisodeDetails::load reads afterwards. Some tests call this helper for that effect alone.
    // The feed must be served at the path first.
    auto parser = feed::FeedParser::create(*foundation::URL::URLWithString(feedURL(path)));
    auto items = std::make_shared<Items>();
    parser->setDelegate(items);
    parser->setItemFields(feed::FeedItemFields::withoutDescriptions);
    EXPECT_TRUE(parser->parse());
    parser->setDelegate({});
    // The framing is known only once the parse is done. Callers that need no framing pass nothing,
    // and the pointer stays null.
    if (framing) *framing = parser->itemFraming();
    return items->items;
  }
  // Parses bytes already in hand with the parser's default fields, so descriptions are kept. It
  // uses the same URL as the list's load, so whatever is resolved against the feed's address, such
  // as a relative link, comes out equal in both.
  std::vector<feed::FeedItemRef> parseWhole(const std::string& path, const std::string& bytes) {
    auto parser = feed::FeedParser::create(*foundation::URL::URLWithString(feedURL(path)));
    auto items = std::make_shared<Items>();
    parser->setDelegate(items);
    parser->parseData(bytes);
    parser->setDelegate({});
    return items->items;
  }
  // Shows `body` as the stored podcast's list.
  void showFeed(const std::string& body) {
    // The feed has to be served and the podcast stored before the launch, since the launch is what
    // starts loading the list. Settling then lets that load finish before a test looks at the
    // episodes.
    serveFeed("/feed.xml", body);
    store(apptest::podcastRecord("Show", feedURL("/feed.xml")));
    launch();
    ASSERT_TRUE(controller()->episodes());
    settle();
  }
  // Opens the details of list row `row` and answers their paragraphs, joined; closes them again.
  std::string detailsOfRow(int row) {
    // Sends "g" once to start from the top, then "j" once per row, so the result doesn't depend on
    // the row an earlier call left selected. Row 0 sends only "g"; row 2 would send "g", "j", "j".
    for (const char* key : {"g", "j"})
      for (int n = 0; n < (*key == 'g' ? 1 : row); ++n) {
        screen().injectKey(ui::KeyEvent::character(key));
        // Each key is handled before the next is sent, so the moves add up and "i" opens the row
        // they end on.
        drainMainQueue();
      }
    screen().injectKey(ui::KeyEvent::character("i"));
    drainMainQueue();
    auto navigation =
        std::dynamic_pointer_cast<ui::NavigationController>(controller()->presentedViewController());
    // With nothing presented there is nothing to close, so this returns before the escape key is
    // sent. The placeholder text makes a failed expectation readable.
    if (!navigation) return "(no details)";
    auto details = std::dynamic_pointer_cast<KQEpisodeDetailViewController>(navigation->topViewController());
    std::string text = details ? joined(details->paragraphs()) : "(no details)";
    // Closes the details so that the list takes the keys again when a test asks for another row.
    screen().injectKey(ui::KeyEvent::named(ui::Key::escape));
    drainMainQueue();
    return text;
  }
  // Holds the kept copies of feeds. Tests delete the whole folder to put the app in the state of
  // having none.
  static std::string feedsFolder() { return foundation::Container::libraryPath() + "/Caches/Feeds"; }
};

TEST_F(EpisodeDetailsTest, TheDetailsReadBackFromTheCopyAreTheWholeParsesForCorpusFeeds) {
  foundation::LogCapture quiet;
  struct Case {
    std::string what, bytes;
  };
  std::vector<Case> cases;
  for (const char* file :
       {"nodefp-rss2sample.xml", "feedrs-rss_2.0_nightvale.xml", "feedjira-pet_atom.xml",
        "nodefp-nondefaultnamespace.atom", "newsboat-rss10_1.xml", "rome-CDATATestFeed.xml",
        "nodefp-rss-with-relative-urls.xml", "feedrs-rss_2.0_encoding_1.xml", "nodefp-iconv.xml"})
    cases.push_back({file, testsupport::readFile(testsupport::corpusDirectory() + "/" + file)});
  // The entity is declared in the DOCTYPE and the prefix is bound on the root, both outside the
  // item's own bytes. Reading one item back gives the right text only if those declarations come
  // with it: "With &who;" has to become "With Tom & Jerry". The second item has no guid and covers
  // a character reference.
  cases.push_back(
      {"entities of the DOCTYPE and a prefix of its own",
       "<?xml version=\"1.0\"?>\n<!DOCTYPE rss [<!ENTITY who \"Tom &amp; Jerry\">]>\n"
       "<rss xmlns:c=\"http://purl.org/rss/1.0/modules/content/\"><channel><title>&who;</title>"
       "<item><title>&who; live</title><guid>a</guid><c:encoded>&lt;p&gt;With &who;&lt;/p&gt;"
       "</c:encoded></item><item><title>Two</title><description>Caf&#233; &amp; more</description>"
       "</item></channel></rss>"});
  for (std::size_t n = 0; n < cases.size(); ++n) {
    const auto& c = cases[n];
    SCOPED_TRACE(c.what);
    // Each case has its own address, such as /corpus-0.xml, so no case reads a copy kept for
    // another.
    std::string path = "/corpus-" + std::to_string(n) + ".xml";
    serveFeed(path, c.bytes);
    std::optional<feed::FeedItemFraming> framing;
    auto listed = loadAsTheList(path, &framing);
    auto whole = parseWhole(path, c.bytes);
    // The loop below uses one index for both lists, so a difference in size has to stop the test
    // here.
    ASSERT_EQ(listed.size(), whole.size());
    ASSERT_FALSE(listed.empty());
    ASSERT_TRUE(framing);
    auto url = foundation::URL::URLWithString(feedURL(path));
    // Two absent descriptions also compare equal, so the checks in the loop could pass on a feed
    // with no text at all. This records that at least one item had something to compare.
    bool anyText = false;
    for (std::size_t i = 0; i < listed.size(); ++i) {
      SCOPED_TRACE("item " + std::to_string(i));
      EXPECT_FALSE(listed[i]->summary);
      EXPECT_FALSE(listed[i]->content);
      auto details = EpisodeDetails::load(*url, listed[i], framing);
      // The text must come from the item's own place in the copy. A search could yield equal text
      // and hide a span that doesn't work.
      EXPECT_EQ(details.source, EpisodeDetails::Source::span);
      ASSERT_TRUE(details.whole);
      EXPECT_EQ(details.whole->summary, whole[i]->summary);
      EXPECT_EQ(details.whole->content, whole[i]->content);
      EXPECT_EQ(details.whole->link, whole[i]->link);
      EXPECT_EQ(details.whole->author, whole[i]->author);
      // The screen shows what it would of the item parsed whole.
      EXPECT_EQ(screenText(details), screenText({whole[i], whole[i]}));
      anyText = anyText || whole[i]->summary || whole[i]->content;
    }
    EXPECT_TRUE(anyText);
  }
}

TEST_F(EpisodeDetailsTest, TheListHoldsNoDescriptionsAndTheDetailsReadThem) {
  showFeed(
      "<rss><channel><item><title>One</title><guid>g1</guid><description>First text</description>"
      "<enclosure url=\"https://m.example/1.mp3\" length=\"2000000\"/></item>"
      "<item><title>Two</title><guid>g2</guid><description>Second text</description></item></channel></rss>");
  ASSERT_EQ(controller()->episodes()->size(), 2u);
  for (const auto& item : *controller()->episodes()) {
    EXPECT_FALSE(item->summary);
    EXPECT_FALSE(item->content);
  }
  std::string first = detailsOfRow(0);
  EXPECT_NE(first.find("First text"), std::string::npos) << first;
  // The enclosure's length of 2000000 bytes is shown as 2.0 MB. The second item has no enclosure.
  EXPECT_NE(first.find("Size: 2.0 MB"), std::string::npos) << first;
  std::string second = detailsOfRow(1);
  EXPECT_NE(second.find("Second text"), std::string::npos) << second;
  EXPECT_EQ(second.find("First text"), std::string::npos) << second;
}

TEST_F(EpisodeDetailsTest, ACopyReplacedAfterTheLoadNeverShowsAnotherEpisodesText) {
  // The lengths matter here: a four-letter title, a two-character guid and a ten-character
  // description. The first replacement below matches them exactly ("BBBB", "g9", "intru text"), so
  // a different episode fills the very same bytes.
  const std::string one =
      "<item><title>AAAA</title><guid>g1</guid><description>first text</description>"
      "<enclosure url=\"https://m.example/1.mp3\"/></item>";
  const std::string two =
      "<item><title>Next</title><guid>g2</guid><description>second text</description>"
      "<enclosure url=\"https://m.example/2.mp3\"/></item>";
  // The text before the items is the same in each feed, so the first item starts at the same
  // offset in all of them.
  auto feedOf = [](const std::string& items) {
    return "<rss><channel><title>S</title>" + items + "</channel></rss>";
  };
  struct Case {
    const char* what;
    std::string replacement;
    const char* shown;  // what the first row's details say of its description
  };
  // In the last case the second episode starts where the first one did. Its guid and media URL
  // both differ, so its text must not be taken for the first one's.
  const Case kCases[] = {
      // Another episode of the same length where the first was: its bytes are at the span.
      {"another episode at its bytes",
       feedOf("<item><title>BBBB</title><guid>g9</guid><description>intru text</description>"
              "<enclosure url=\"https://m.example/9.mp3\"/></item>" +
              two),
       "No description kept"},
      // A new episode before it moves it: found again by its guid.
      {"moved by a new episode",
       feedOf("<item><title>New</title><guid>g0</guid><description>newest text</description></item>" + one +
              two),
       "first text"},
      // The same episode under another guid, found by its media URL.
      {"its guid changed",
       feedOf(
           "<item><title>New</title><guid>g0</guid></item><item><title>AAAA</title><guid>other</guid>"
           "<description>first text again</description><enclosure url=\"https://m.example/1.mp3\"/></item>"),
       "first text again"},
      {"gone from the copy", feedOf(two), "No description kept"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.what);
    // Drops the copy the previous case left, so each case begins from a fresh load of the original
    // feed.
    std::filesystem::remove_all(feedsFolder());
    // The first case launches the app. Later cases reuse it and reload the list with "r", after
    // the original feed is served again in place of the last replacement.
    if (!controller()) {
      showFeed(feedOf(one + two));
    } else {
      serveFeed("/feed.xml", feedOf(one + two));
      screen().injectKey(ui::KeyEvent::character("r"));
      drainMainQueue();
      settle();
    }
    // Confirms that the original feed is back in the list, so row 0 is the episode each case is
    // about.
    ASSERT_EQ(controller()->episodes()->size(), 2u);
    ASSERT_EQ(controller()->episodes()->front()->title, "AAAA");
    // A later load (the library's refresh, another instance) replaces the copy.
    serveFeed("/feed.xml", c.replacement);
    // The returned items are dropped. The app's list still holds the items of the earlier load, so
    // opening row 0 meets the new copy with an old position.
    loadAsTheList("/feed.xml");
    std::string text = detailsOfRow(0);
    EXPECT_NE(text.find(c.shown), std::string::npos) << text;
    // Searching backwards from position 0 can match only at the start, so this tests that the text
    // begins with the title.
    EXPECT_EQ(text.rfind("AAAA", 0), 0u) << text;  // the list's title, whatever the copy says
    for (const char* other : {"intru text", "newest text", "second text"})
      EXPECT_EQ(text.find(other), std::string::npos) << text;
  }
}

TEST_F(EpisodeDetailsTest, WithoutACopyTheDetailsSayWhatIsKnown) {
  showFeed(
      "<rss><channel><item><title>Kept</title><guid>g1</guid><pubDate>Sun, 19 May 2002 15:21:36 GMT</pubDate>"
      "<description>gone text</description><enclosure url=\"https://m.example/1.mp3\" length=\"31000000\"/>"
      "</item></channel></rss>");
  // The list is already loaded, so only the later reading of the description is affected. Title,
  // date, size and media address come from the item the list holds.
  std::filesystem::remove_all(feedsFolder());
  std::string text = detailsOfRow(0);
  EXPECT_EQ(text.rfind("Kept\nDate: ", 0), 0u) << text;
  // A length of 31000000 gives "31 MB" without a decimal, unlike the 2.0 MB of a smaller file. The
  // match also fixes the blank line between the known facts and the notice.
  EXPECT_NE(text.find("Size: 31 MB\n\nNo description kept\n"), std::string::npos) << text;
  EXPECT_NE(text.find("Media: https://m.example/1.mp3"), std::string::npos) << text;
  EXPECT_EQ(text.find("gone text"), std::string::npos) << text;
}

TEST_F(EpisodeDetailsTest, WithoutASpanAnEpisodeOfNeitherGuidNorMediaIsFoundByWhatTheListShowed) {
  // Both items have the same title and neither has a guid or an enclosure, so only the link tells
  // them apart. The test asks for the second, because a match on title alone could stop at the
  // first.
  serveFeed("/news.xml",
            "<rss><channel><item><title>Same</title><link>https://n.example/1</link>"
            "<description>first story</description></item>"
            "<item><title>Same</title><link>https://n.example/2</link><description>second story</description>"
            "</item></channel></rss>");
  auto listed = loadAsTheList("/news.xml");
  ASSERT_EQ(listed.size(), 2u);
  auto url = foundation::URL::URLWithString(feedURL("/news.xml"));
  // As for a feed whose text gives no framing (UTF-16, Shift_JIS): no span to read.
  auto details = EpisodeDetails::load(*url, listed[1], std::nullopt);
  EXPECT_EQ(details.source, EpisodeDetails::Source::search);
  ASSERT_TRUE(details.whole);
  EXPECT_EQ(details.whole->summary, "second story");
}

TEST_F(EpisodeDetailsTest, AnEpisodeOfTheIndexIsFoundInItsPodcastsCopy) {
  serveFeed("/show.xml",
            "<rss><channel><item><title>First</title><guid>g1</guid><description>one text</description>"
            "<enclosure url=\"https://m.example/1.mp3\"/></item><item><title>Second</title>"
            "<description>two text</description><enclosure url=\"https://m.example/a%20b.mp3\"/></item>"
            "</channel></rss>");
  loadAsTheList("/show.xml");
  auto url = foundation::URL::URLWithString(feedURL("/show.xml"));
  struct Case {
    const char* what;
    IndexedEpisode episode;
    EpisodeDetails::Source source;
    const char* shown;
  };
  // Each case leaves one way to match. The first has a media URL that is not in the copy, so only
  // the guid fits; the second has no guid, so only the media URL fits; the third fits by neither.
  const Case kCases[] = {
      {"by guid",
       {"g1", "https://m.example/other.mp3", "First", std::nullopt, 5000000, 62},
       EpisodeDetails::Source::search,
       "one text"},
      {"by media URL",
       {std::nullopt, "https://m.example/a%20b.mp3", "Second", std::nullopt, 0, std::nullopt},
       EpisodeDetails::Source::search,
       "two text"},
      {"not in the copy",
       {"g7", "https://m.example/7.mp3", "Seventh", foundation::Date::fromMillisecondsSince1970(0), 5000000,
        62},
       EpisodeDetails::Source::none,
       "No description kept"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.what);
    // An indexed episode is loaded without framing, so the expected source is a search or none,
    // never a span.
    auto details = EpisodeDetails::load(*url, c.episode);
    EXPECT_EQ(details.source, c.source);
    std::string text =
        joined(KQEpisodeDetailViewController::create(
                   details, foundation::URL::URLWithString(*c.episode.mediaURL), nullptr, std::nullopt)
                   ->paragraphs());
    // Title and media address must be the index's own, even when the copy has the episode. The
    // case found by guid has to show other.mp3, not the 1.mp3 of the copy.
    EXPECT_EQ(text.rfind(*c.episode.title + "\n", 0), 0u) << text;
    EXPECT_NE(text.find(c.shown), std::string::npos) << text;
    EXPECT_NE(text.find("Media: " + *c.episode.mediaURL), std::string::npos) << text;
    // 5000000 bytes show as 5.0 MB. The case with a length of 0 makes no claim about a size line.
    if (c.episode.length && *c.episode.length > 0) {
      EXPECT_NE(text.find("Size: 5.0 MB"), std::string::npos) << text;
    }
    // 62 seconds show as 1:02, with the seconds padded to two digits.
    if (c.episode.duration) {
      EXPECT_NE(text.find("Duration: 1:02"), std::string::npos) << text;
    }
    // The one date given is 0 milliseconds since 1970. It is a real date and must be shown; only
    // an absent value means there is none.
    if (c.episode.date) {
      EXPECT_NE(text.find("Date: "), std::string::npos) << text;
    }
  }
}

}  // namespace
