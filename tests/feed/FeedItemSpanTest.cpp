// One item read again from the kept copy where its span puts it reads as it did in the whole
// feed: namespaces and xml:base declared around it, entities of the DOCTYPE, CDATA, relative
// enclosures; a copy that no longer holds it there gives another item or none, never a crash.

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "FeedRecorder.h"
#include "TestSupport.h"
#include "feed/FeedParser.h"
#include "feed/detail/FeedCache.h"
#include "foundation/JSONSerialization.h"
#include "foundation/Log.h"

namespace {

// One address serves as the cache key, the base URL of the kept copy and the parser's own URL.
// They must agree, because the parser is handed no bytes and finds the copy by its address.
const char kURL[] = "https://feeds.example/show.xml";

// Puts bytes into the cache as a finished load would, without any network. The charset stands for
// the one an HTTP answer names; left out, the document has to tell its own encoding. The result is
// false when a step fails, so callers assert it, or they would go on to parse a copy that is not
// there.
bool keepCopy(const std::string& bytes, std::optional<std::string> charset = std::nullopt) {
  feed::detail::FeedCache cache(kURL);
  if (cache.beginWriting() < 0 || !cache.write(bytes)) return false;
  return cache.keep(std::nullopt, std::nullopt, std::move(charset), foundation::URL::URLWithString(kURL));
}

// What one parse of the whole copy leaves behind: the items, each with its span, and the framing
// needed to read one of them alone. The framing is absent when the text was read in a way that
// gives no usable byte offsets.
struct WholeParse {
  std::vector<feed::FeedItemRef> items;
  std::optional<feed::FeedItemFraming> framing;
};

// The parser holds its delegate weakly, so the local recorder has to outlive parseKeptCopy. The
// framing is asked for after the parse, when the whole copy has gone through.
WholeParse parseWholeCopy(feed::FeedItemFields fields = feed::FeedItemFields::all) {
  auto parser = feed::FeedParser::create(*foundation::URL::URLWithString(kURL));
  auto recorder = std::make_shared<feedtest::FeedRecorder>();
  parser->setDelegate(recorder);
  parser->setItemFields(fields);
  parser->parseKeptCopy();
  return {recorder->items, parser->itemFraming()};
}

// A new parser is made for each item, so nothing but the framing and the span can carry over from
// the whole parse. The recorder is returned rather than the item, which lets callers check the
// event order and the error as well.
std::shared_ptr<feedtest::FeedRecorder> parseOneItem(const feed::FeedItemFraming& framing,
                                                     const feed::FeedItemSpan& span) {
  auto parser = feed::FeedParser::create(*foundation::URL::URLWithString(kURL));
  auto recorder = std::make_shared<feedtest::FeedRecorder>();
  parser->setDelegate(recorder);
  parser->parseKeptCopyItem(framing, span);
  return recorder;
}

// Flattens the enclosures to one string, so that a single comparison covers their number, order
// and contents. An absent list gives "none", an empty one gives an empty string, and a null entry
// gives "null;", so the three cases stay distinct.
std::string enclosuresText(const feed::FeedItem& item) {
  if (!item.enclosures) return "none";
  std::string text;
  for (const auto& enclosure : *item.enclosures)
    text += enclosure ? foundation::JSONSerialization::dataWithJSONObject(*enclosure) + ";"
                      : std::string("null;");
  return text;
}

// Compares what was read from the text and leaves out the span, which says where an item lies and
// not what it holds. A field added to the item model has to be added here too, or a difference in
// it goes unnoticed.
void expectSameItem(const feed::FeedItem& whole, const feed::FeedItem& one) {
  EXPECT_EQ(one.identifier, whole.identifier);
  EXPECT_EQ(one.title, whole.title);
  EXPECT_EQ(one.link, whole.link);
  EXPECT_EQ(one.summary, whole.summary);
  EXPECT_EQ(one.content, whole.content);
  EXPECT_EQ(one.author, whole.author);
  EXPECT_EQ(one.duration, whole.duration);
  EXPECT_EQ(one.date, whole.date);
  EXPECT_EQ(one.updated, whole.updated);
  EXPECT_EQ(enclosuresText(one), enclosuresText(whole));
}

// Reads every spanned item of the kept copy again on its own and compares it with the whole
// parse's; answers how many were read that way.
std::size_t checkEveryItemAlone(const WholeParse& whole) {
  // The function returns a value, so the fatal ASSERT macros cannot be used in it. It records
  // failures with EXPECT and skips the item instead, and callers compare the returned count with
  // the number they expect.
  std::size_t read = 0;
  if (!whole.framing) return read;
  for (std::size_t i = 0; i < whole.items.size(); ++i) {
    SCOPED_TRACE("item " + std::to_string(i));
    const auto& item = *whole.items[i];
    // A length of zero marks an item without a span. It is left out of the count, so a test that
    // wants all items read alone notices the gap by the total.
    if (item.span.length == 0) continue;
    auto one = parseOneItem(*whole.framing, item.span);
    // Reading one item gives no "info" event, although the bytes around it belong to the channel.
    // A whole parse would give start, info, item, finish.
    EXPECT_EQ(one->events, (std::vector<std::string>{"start", "item", "finish"})) << one->errorText();
    EXPECT_FALSE(one->info);
    // Guards the index below when the reading gave no item or several; the event check above has
    // already recorded that failure.
    if (one->items.size() != 1) continue;
    expectSameItem(item, *one->items[0]);
    ++read;
  }
  return read;
}

std::string corpusFeed(const std::string& name) {
  return testsupport::readFile(testsupport::corpusDirectory() + "/" + name);
}

TEST(FeedItemSpanTest, EveryItemOfACorpusFeedReadAloneEqualsTheWholeParse) {
  ASSERT_FALSE(testsupport::corpusDirectory().empty());
  foundation::LogCapture quiet;  // the dates some of them write wrong, once a reading
  // Feeds read as UTF-8 from the first byte: every item has a span, and each reads alone as in
  // the whole feed.
  struct Case {
    const char* file;
    const char* what;
  };
  const Case kCases[] = {
      {"nodefp-rss2sample.xml", "RSS 2.0"},
      {"feedrs-rss_2.0_nightvale.xml", "RSS 2.0 with itunes: and CDATA"},
      {"feedjira-itunes.xml", "RSS 2.0 with itunes:"},
      {"podcastns-example.xml", "the podcast namespace"},
      {"feedjira-pet_atom.xml", "Atom with xml:base"},
      {"antennapod-feed-atom-testAtomBasic.xml", "Atom"},
      {"nodefp-nondefaultnamespace.atom", "Atom under a prefix bound on the root"},
      {"nodefp-unknown-namespace.atom", "Atom with a namespace the model does not read"},
      {"newsboat-rss10_1.xml", "RSS 1.0"},
      {"rome-rss_1.0-ns-on-channel.xml", "RSS 1.0 with namespaces on the channel"},
      {"nodefp-rss-with-relative-urls.xml", "relative enclosures and xml:base"},
      {"feedjira-itunes_feedburner.xml", "RSS 2.0 with feedburner:"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(std::string(c.file) + " (" + c.what + ")");
    // Made anew for each case and before the copy is kept, so that one feed's copy is not there
    // for the next case, which uses the same address.
    testsupport::ScopedContainer container;
    ASSERT_TRUE(keepCopy(corpusFeed(c.file)));
    auto whole = parseWholeCopy();
    // Without this check a feed that gave no items would pass below, since zero items read alone
    // equals zero items in all.
    ASSERT_FALSE(whole.items.empty());
    ASSERT_TRUE(whole.framing);
    EXPECT_EQ(checkEveryItemAlone(whole), whole.items.size());
  }
}

TEST(FeedItemSpanTest, EveryCorpusFeedEitherReadsItsItemsAloneAlikeOrGivesNoFraming) {
  foundation::LogCapture quiet;
  // The final check needs more than half framed, by integer division: of 9 feeds at least 5. It
  // also fails for an empty directory, as 0 is not greater than 0, so the loop cannot pass by
  // having read nothing.
  std::size_t feeds = 0, framed = 0;
  for (const auto& entry : std::filesystem::directory_iterator(testsupport::corpusDirectory())) {
    if (entry.path().filename() == "SOURCES.md") continue;
    SCOPED_TRACE(entry.path().filename().string());
    testsupport::ScopedContainer container;
    ASSERT_TRUE(keepCopy(testsupport::readFile(entry.path().string())));
    auto whole = parseWholeCopy();
    ++feeds;
    if (whole.framing) ++framed;
    // The count is not used here, because a feed may have no framing, or items without a span.
    // What matters is that each item that does have a span matches, and mismatches are recorded
    // inside the call.
    checkEveryItemAlone(whole);
  }
  // Nearly all of them are UTF-8.
  EXPECT_GT(framed, feeds / 2);
}

TEST(FeedItemSpanTest, EntitiesNamespacesAndBasesAroundTheItemHoldForItAlone) {
  // An entity of the internal subset, a prefix bound on the root to a namespace the model reads
  // under another name, an xml:base on the channel, a byte-order mark and white space before the
  // declaration (the text's offsets are not the bytes'), an item in an entity-free CDATA.
  const std::string feed =
      "\xEF\xBB\xBF  \n<?xml version=\"1.0\" encoding=\"utf-8\"?>\n"
      "<!DOCTYPE rss [<!ENTITY show \"Weekly Show\">]>\n"
      "<rss version=\"2.0\" xmlns:i=\"http://www.itunes.com/dtds/podcast-1.0.dtd\" "
      "xmlns:c=\"http://purl.org/rss/1.0/modules/content/\">"
      "<channel xml:base=\"https://media.example/shows/\"><title>&show;</title>"
      "<item><title>One of &show;</title><guid>g1</guid><i:duration>61</i:duration>"
      "<description><![CDATA[<p>Caf\xC3\xA9 &amp; <b>more</b></p>]]></description>"
      "<c:encoded>Full &show;</c:encoded><enclosure url=\"one.mp3\" length=\"5\"/></item>\n"
      "<item xml:base=\"sub/\"><title>Two</title><guid>g2</guid><enclosure url=\"two.mp3\"/></item>"
      "</channel></rss>\n";
  // The mark takes three bytes, and two spaces and a line feed follow, so the declaration starts
  // at byte 6 of the copy. A span counted from the declaration would point six bytes too early.
  testsupport::ScopedContainer container;
  ASSERT_TRUE(keepCopy(feed));
  auto whole = parseWholeCopy();
  ASSERT_EQ(whole.items.size(), 2u);
  ASSERT_TRUE(whole.framing);
  // The whole parse is checked against written-out values first. The comparison further down shows
  // that both readings agree, which they would also do if both had lost the entity or the prefix.
  EXPECT_EQ(whole.items[0]->title, "One of Weekly Show");
  EXPECT_EQ(whole.items[0]->content, "Full Weekly Show");
  EXPECT_EQ(whole.items[0]->duration, "61");
  EXPECT_EQ(enclosuresText(*whole.items[1]),
            "{\"url\":\"https://media.example/shows/sub/two.mp3\",\"length\":0};");
  EXPECT_EQ(checkEveryItemAlone(whole), 2u);
}

TEST(FeedItemSpanTest, AListParseLeavesOutDescriptionsAndKeepsTheSpans) {
  testsupport::ScopedContainer container;
  ASSERT_TRUE(keepCopy(corpusFeed("feedrs-rss_2.0_nightvale.xml")));
  auto whole = parseWholeCopy();
  // Both parses read the same kept copy, so a difference between them comes from the chosen fields
  // alone.
  auto list = parseWholeCopy(feed::FeedItemFields::withoutDescriptions);
  ASSERT_EQ(list.items.size(), whole.items.size());
  ASSERT_TRUE(list.framing);
  for (std::size_t i = 0; i < list.items.size(); ++i) {
    SCOPED_TRACE("item " + std::to_string(i));
    EXPECT_FALSE(list.items[i]->summary);
    EXPECT_FALSE(list.items[i]->content);
    EXPECT_EQ(list.items[i]->title, whole.items[i]->title);
    EXPECT_EQ(list.items[i]->identifier, whole.items[i]->identifier);
    EXPECT_EQ(enclosuresText(*list.items[i]), enclosuresText(*whole.items[i]));
    // The spans must not depend on the chosen fields: a list is read without descriptions, and the
    // span found then is what later fetches the full item.
    EXPECT_EQ(list.items[i]->span.offset, whole.items[i]->span.offset);
    EXPECT_EQ(list.items[i]->span.length, whole.items[i]->span.length);
  }
  // At least one item must have a summary in the whole parse; otherwise the absence checked in the
  // loop would say nothing about leaving it out.
  EXPECT_TRUE(
      std::any_of(whole.items.begin(), whole.items.end(), [](const auto& item) { return item->summary; }));
}

TEST(FeedItemSpanTest, TextReadOnceFromASingleByteSetIsFramedAndReadTwiceOrMultiByteIsNot) {
  // Characters of two text bytes before the first item and inside the items, so that the text's
  // offsets drift from the bytes'.
  const std::string ownFeed =
      "<rss><channel><title>Caf\xE9 \x93Noir\x94</title><description>\xE0 la carte</description>"
      "<item><title>Cr\xE8me br\xFBl\xE9\" \"e</title><description>\x93Quoted\x94 \xA9 "
      "2024</description></item>"
      "<item><title>Na\xEFve</title><description>\xE9t\xE9</description><guid>g2</guid></item></channel></"
      "rss>";
  // The flag framed says whether a framing is expected at all. Single-byte sets read in one pass
  // should have one; multi-byte sets, and documents whose reading had to be started over or
  // mended, should not.
  struct Case {
    const char* what;
    std::string feed;
    std::optional<std::string> charset;
    bool framed;
  };
  // In the late Latin-1 case the first item is plain ASCII and reads as UTF-8. The byte E9 in the
  // second opens a three-byte UTF-8 sequence that the following "<" cannot continue, so the first
  // guess at the encoding fails after an item was already read.
  const Case kCases[] = {
      {"ISO Latin-1 as declared", corpusFeed("feedrs-rss_2.0_encoding_1.xml"), std::nullopt, true},
      {"ISO Latin-1 of RSS 1.0", corpusFeed("feedrs-rss_1.0_iso8859.xml"), std::nullopt, true},
      {"windows-1252 declared", "<?xml version=\"1.0\" encoding=\"windows-1252\"?>\n" + ownFeed, std::nullopt,
       true},
      {"windows-1252 declared after white space",
       " \n\t <?xml version=\"1.0\" encoding=\"windows-1252\"?>\n" + ownFeed, std::nullopt, true},
      {"iso-8859-1 by the HTTP charset", ownFeed, "iso-8859-1", true},
      {"ISO-8859-1 by the HTTP charset", ownFeed, "ISO-8859-1", true},
      {"KOI8-R by the HTTP charset", corpusFeed("feedparser-chardet-koi8r.xml"), "koi8-r", true},
      {"UTF-8 that turns out Latin-1 late",
       "<rss><channel><item><title>a</title></item><item><title>caf\xE9</title></item></channel></rss>",
       std::nullopt, false},
      {"the recovery pass", "<rss><channel><item><title>Q&A</title></item></channel></rss>", std::nullopt,
       false},
      {"UTF-16 by its mark",
       std::string("\xFF\xFE<\0r\0s\0s\0>\0<\0c\0h\0a\0n\0n\0e\0l\0>\0<\0i\0t\0e\0m\0/\0>\0<\0/"
                   "\0c\0h\0a\0n\0n\0e\0l\0>\0<\0/\0r\0s\0s\0>\0",
                   52),
       std::nullopt, false},
      {"Shift_JIS by the HTTP charset", corpusFeed("feedparser-chardet-shiftjis.xml"), "shift_jis", false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.what);
    testsupport::ScopedContainer container;
    ASSERT_TRUE(keepCopy(c.feed, c.charset));
    auto whole = parseWholeCopy();
    ASSERT_FALSE(whole.items.empty());
    ASSERT_EQ(whole.framing.has_value(), c.framed);
    if (!c.framed) continue;
    // A feed converted from a single-byte set has to name that set in its framing, so that the
    // item's bytes are converted the same way when they are read alone.
    EXPECT_FALSE(whole.framing->charset.empty());
    EXPECT_EQ(checkEveryItemAlone(whole), whole.items.size());
  }
}

TEST(FeedItemSpanTest, OnlyTheFirstChannelsItemsHaveSpans) {
  testsupport::ScopedContainer container;
  ASSERT_TRUE(
      keepCopy("<rss><channel><item><title>a</title></item></channel>"
               "<channel "
               "xmlns:x=\"http://www.itunes.com/dtds/podcast-1.0.dtd\"><item><title>b</title><x:duration>9</"
               "x:duration>"
               "</item></channel></rss>"));
  // The second channel declares the prefix x on its own start tag. That tag is not among the bytes
  // before the first item, so item "b" could not be read correctly from the first channel's
  // surroundings.
  auto whole = parseWholeCopy();
  ASSERT_EQ(whole.items.size(), 2u);
  ASSERT_TRUE(whole.framing);
  // Both items are delivered; the difference shows in the span alone. Length zero tells a caller
  // to go back to the whole copy for the second one.
  EXPECT_GT(whole.items[0]->span.length, 0u);
  EXPECT_EQ(whole.items[1]->span.length, 0u);
  EXPECT_EQ(checkEveryItemAlone(whole), 1u);
}

TEST(FeedItemSpanTest, ASpanOutsideTheCopyOrWithoutCopyFailsWithNoData) {
  testsupport::ScopedContainer container;
  const std::string feed =
      "<rss><channel><item><title>a</title></item><item><title>b</title></item></channel></rss>";
  {
    feed::FeedItemFraming framing;
    // The two start tags "<rss><channel>" are 5 and 9 bytes long, hence 14. The framing is built
    // by hand because no copy has been kept yet from which a parse could give one.
    framing.prefixBytes = 14;
    framing.closingTags = "</channel></rss>";
    auto one = parseOneItem(framing, {14, 28});
    EXPECT_EQ(one->events, (std::vector<std::string>{"start", "fail"}));
    EXPECT_EQ(one->errorCode(), static_cast<long>(feed::FeedErrorCode::noData));
  }
  ASSERT_TRUE(keepCopy(feed));
  auto whole = parseWholeCopy();
  ASSERT_TRUE(whole.framing);
  ASSERT_EQ(whole.items.size(), 2u);
  const auto& framing = *whole.framing;
  // In this feed each item is 29 bytes long, so "b" begins at byte 14 + 29 = 43, and the feed is
  // 88 bytes long in all.
  const feed::FeedItemSpan second = whole.items[1]->span;
  struct Case {
    const char* what;
    feed::FeedItemSpan span;
  };
  // The last case checks the arithmetic: the offset is 2^64 - 4, and adding 8 wraps round to 4,
  // which looks like a position inside the 88 bytes. The bounds therefore have to be compared
  // without forming that sum.
  const Case kCases[] = {
      {"past the end", {feed.size(), 4}},
      {"running past the end", {second.offset, feed.size()}},
      {"inside the bytes before the first item", {0, 10}},
      {"empty", {second.offset, 0}},
      {"at an offset no 64-bit sum holds", {~std::uint64_t{0} - 3, 8}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.what);
    auto one = parseOneItem(framing, c.span);
    EXPECT_EQ(one->events, (std::vector<std::string>{"start", "fail"}));
    EXPECT_EQ(one->errorCode(), static_cast<long>(feed::FeedErrorCode::noData));
  }
  // A copy replaced by another feed: the bytes there are whatever they are now.
  ASSERT_TRUE(keepCopy(
      "<rss><channel><item><title>other</title></item><item><title>x</title></item></channel></rss>"));
  // The old span now covers other text: byte 43 falls on the "tem>" that ends the first item, and
  // the 29 bytes stop after the "</i" of the second. An error and some other item are both allowed
  // results.
  auto one = parseOneItem(framing, second);
  // Anything but exactly one item counts as an empty title here, so the check fails just when the
  // old title "b" comes back from a copy that does not hold it.
  EXPECT_NE(one->count("item") == 1 ? one->items[0]->title.value_or("") : std::string(), "b");
}

}  // namespace
