/*
 * Feeds small documents to the feed parser and checks the order of its callbacks, the fields of
 * the items and the way each load ends. Most tests go through parseBytes, which returns a recorder
 * holding the events, the feed's information, the items and the error; tests about stopping,
 * limits or delegates set up a parser themselves. A few helpers turn dates and enclosures into
 * strings, so that a whole item can be compared in one line. The delegate must be set before the
 * parse and kept alive by the test, because the parser does not own it.
 */
#include "feed/FeedParser.h"

#include <gtest/gtest.h>

#include <chrono>
#include <new>
#include <optional>
#include <string>
#include <vector>

#include "FeedRecorder.h"
#include "foundation/Log.h"
#include "foundation/URL.h"

namespace {

using feedtest::FeedRecorder;
using feedtest::parseBytes;

// Gives the date in UTC, so dates written with different offsets compare as equal text. An item
// without a date gives "none" and not an empty string, which keeps the tables of expected values
// readable.
std::string dateOf(const feed::FeedItemRef& item) {
  return item->date ? item->date->iso8601() : "none";
}

// The enclosures of an item as compact JSON, or "none".
std::string enclosuresOf(const feed::FeedItemRef& item) {
  // An absent list gives "none" and an empty one an empty string, so the two are told apart. In
  // the JSON the keys come as url, type, length; type is missing when the feed did not write it,
  // while length is present even then, as 0.
  if (!item->enclosures) return "none";
  std::string text;
  for (const auto& enclosure : *item->enclosures)
    text += enclosure->description() + ";";
  return text;
}

// Shared by many tests, several of which count on its two items and on the channel information
// standing before them. The itunes prefix is left undeclared on purpose of the checks on authors:
// a namespace-strict reader would refuse it. The second item has no date and no enclosure, which
// gives the checks for absent fields something to read.
const char kRSS[] = R"(<?xml version="1.0" encoding="UTF-8"?>
<rss version="2.0" xmlns:content="http://purl.org/rss/1.0/modules/content/">
<channel>
  <title>The Show</title>
  <link>https://show.example/</link>
  <description>About things</description>
  <item>
    <title>First</title>
    <link>https://show.example/1</link>
    <guid isPermaLink="false">ep-1</guid>
    <description><![CDATA[<p>One &amp; only</p>]]></description>
    <content:encoded><![CDATA[<b>Full</b>]]></content:encoded>
    <author>host@show.example (Host)</author>
    <itunes:duration>12:00</itunes:duration>
    <pubDate>Sun, 19 May 2002 15:21:36 GMT</pubDate>
    <enclosure url="https://cdn.example/1.mp3" type="audio/mpeg" length="1234"/>
  </item>
  <item>
    <title>Second</title>
    <itunes:author>Someone</itunes:author>
  </item>
</channel>
</rss>)";

// The event list is compared as a whole, which fixes the order as well as the number of callbacks:
// the information comes once and before the first item.
TEST(FeedParserTest, ReadsAnRSSFeedInDocumentOrder) {
  auto r = parseBytes(kRSS);
  EXPECT_EQ(r->events, (std::vector<std::string>{"start", "info", "item", "item", "finish"}));
  ASSERT_TRUE(r->info);
  EXPECT_EQ(r->info->title, "The Show");
  EXPECT_EQ(r->info->link, "https://show.example/");
  EXPECT_EQ(r->info->summary, "About things");
  // The URL comes from the address the parser was created with, here the default of parseBytes,
  // and not from the link element inside the channel.
  ASSERT_TRUE(r->info->url);
  EXPECT_EQ(r->info->url->absoluteString(), "https://example.com/feed.xml");
  ASSERT_EQ(r->items.size(), 2u);
  const auto& first = r->items[0];
  EXPECT_EQ(first->title, "First");
  EXPECT_EQ(first->link, "https://show.example/1");
  EXPECT_EQ(first->identifier, "ep-1");
  // The description is CDATA, so "&amp;" is four letters and an ampersand of plain text there and
  // has to come out unchanged. Decoding it once more would damage the HTML it belongs to.
  EXPECT_EQ(first->summary, "<p>One &amp; only</p>");
  EXPECT_EQ(first->content, "<b>Full</b>");
  EXPECT_EQ(first->author, "host@show.example (Host)");
  EXPECT_EQ(dateOf(first), "2002-05-19T15:21:36Z");
  EXPECT_EQ(enclosuresOf(first), R"({"url":"https://cdn.example/1.mp3","type":"audio/mpeg","length":1234};)");
  const auto& second = r->items[1];
  EXPECT_EQ(second->title, "Second");
  // The second item has no author element, so the name from itunes:author fills the same field.
  EXPECT_EQ(second->author, "Someone");
  EXPECT_FALSE(second->date);
  EXPECT_FALSE(second->enclosures);
}

// The duration stays a string: "1:02:03" is not turned into seconds, and "3723" is not turned into
// hours. Only the white space around it goes, and an empty element leaves the field absent rather
// than empty.
TEST(FeedParserTest, ReadsTheDurationOfAnItemAsWritten) {
  struct Case {
    const char* feed;
    std::optional<std::string> duration;
  };
  const Case kCases[] = {
      {"<rss><channel><item><itunes:duration>1:02:03</itunes:duration></item></channel></rss>", "1:02:03"},
      {"<rss><channel><item><itunes:duration>\n 3723 \n</itunes:duration></item></channel></rss>", "3723"},
      {"<rss><channel><item><itunes:duration></itunes:duration></item></channel></rss>", std::nullopt},
      // The channel's own duration is no item's.
      {"<rss><channel><itunes:duration>9</itunes:duration><item><title>t</title></item></channel></rss>",
       std::nullopt},
      {"<feed><entry><itunes:duration>45:00</itunes:duration></entry></feed>", "45:00"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.feed);
    auto r = parseBytes(c.feed);
    ASSERT_EQ(r->items.size(), 1u);
    EXPECT_EQ(r->items[0]->duration, c.duration);
  }
}

// In RSS 1.0 the items stand beside the channel and not inside it. The channel's items element is
// just a list of references and must not be taken for an item, so exactly two item events are
// expected.
TEST(FeedParserTest, ReadsAnRSS1Feed) {
  auto r = parseBytes(R"(<?xml version="1.0"?>
<rdf:RDF xmlns:rdf="http://www.w3.org/1999/02/22-rdf-syntax-ns#" xmlns="http://purl.org/rss/1.0/"
         xmlns:dc="http://purl.org/dc/elements/1.1/" xmlns:enc="http://purl.oclc.org/net/rss_2.0/enc#">
  <channel rdf:about="https://show.example/">
    <title>RDF Show</title><link>https://show.example/</link>
    <items><rdf:Seq><rdf:li rdf:resource="https://show.example/1"/></rdf:Seq></items>
  </channel>
  <item rdf:about="https://show.example/1">
    <title>One</title>
    <dc:date>2002-05-19T17:21:36+02:00</dc:date>
    <dc:creator>Writer</dc:creator>
    <enc:enclosure rdf:resource="https://cdn.example/1.ogg" enc:type="audio/ogg" enc:length="99"/>
  </item>
  <item rdf:about="https://show.example/2"><title>Two</title></item>
</rdf:RDF>)");
  EXPECT_EQ(r->events, (std::vector<std::string>{"start", "info", "item", "item", "finish"}));
  EXPECT_EQ(r->info->title, "RDF Show");
  ASSERT_EQ(r->items.size(), 2u);
  EXPECT_EQ(r->items[0]->title, "One");
  // There is no guid element in this format; the rdf:about attribute of the item serves as its
  // identifier.
  EXPECT_EQ(r->items[0]->identifier, "https://show.example/1");
  EXPECT_EQ(r->items[0]->author, "Writer");
  // 17:21:36 at an offset of +02:00 is 15:21:36 in UTC.
  EXPECT_EQ(dateOf(r->items[0]), "2002-05-19T15:21:36Z");
  EXPECT_EQ(enclosuresOf(r->items[0]),
            R"({"url":"https://cdn.example/1.ogg","type":"audio/ogg","length":99};)");
  EXPECT_EQ(r->items[1]->title, "Two");
}

// Covers the choices an Atom entry calls for: which of several links is the page, which of two
// dates is the date, and how content with markup inside becomes text.
TEST(FeedParserTest, ReadsAnAtomFeed) {
  auto r = parseBytes(R"(<?xml version="1.0" encoding="utf-8"?>
<feed xmlns="http://www.w3.org/2005/Atom">
  <title>Atom Show</title>
  <subtitle>Sub</subtitle>
  <link rel="self" href="https://show.example/feed"/>
  <link href="https://show.example/"/>
  <entry>
    <id>urn:1</id>
    <title type="html">One</title>
    <link rel="alternate" href="https://show.example/1"/>
    <link rel="enclosure" href="https://cdn.example/1.m4a" type="audio/mp4" length="77"/>
    <author><name>Ann</name><email>a@example</email></author>
    <published>2002-05-19T15:21:36Z</published>
    <updated>2003-01-01T00:00:00Z</updated>
    <summary>Short</summary>
    <content type="xhtml"><div xmlns="http://www.w3.org/1999/xhtml">Long <b>text</b></div></content>
  </entry>
  <entry>
    <title>Updated only</title>
    <updated>2002-05-19T17:21:36+02:00</updated>
  </entry>
</feed>)");
  EXPECT_EQ(r->events, (std::vector<std::string>{"start", "info", "item", "item", "finish"}));
  EXPECT_EQ(r->info->title, "Atom Show");
  EXPECT_EQ(r->info->summary, "Sub");
  // The first link has rel="self" and names the feed document, so it is passed over. The second
  // has no rel, which Atom defines as meaning "alternate", and that is the page.
  EXPECT_EQ(r->info->link, "https://show.example/");
  ASSERT_EQ(r->items.size(), 2u);
  const auto& one = r->items[0];
  EXPECT_EQ(one->identifier, "urn:1");
  EXPECT_EQ(one->title, "One");
  EXPECT_EQ(one->link, "https://show.example/1");
  // The author is the name element alone; the email beside it is not appended.
  EXPECT_EQ(one->author, "Ann");
  // The published date wins although updated follows it in the document, and the updated date is
  // still kept in its own field.
  EXPECT_EQ(dateOf(one), "2002-05-19T15:21:36Z");
  ASSERT_TRUE(one->updated);
  EXPECT_EQ(one->updated->iso8601(), "2003-01-01T00:00:00Z");
  EXPECT_EQ(one->summary, "Short");
  // The xhtml content is a tree of elements. Its text is joined across the div and b tags, and the
  // tags themselves are dropped.
  EXPECT_EQ(one->content, "Long text");
  EXPECT_EQ(enclosuresOf(one), R"({"url":"https://cdn.example/1.m4a","type":"audio/mp4","length":77};)");
  // Only an updated date: it becomes the date.
  EXPECT_EQ(dateOf(r->items[1]), "2002-05-19T15:21:36Z");
}

// An item counts at rss/channel/item and nowhere else, so the one directly under rss gives no
// event. In the same way a title counts as a direct child: the ones inside image and source change
// neither the channel's title nor the item's.
TEST(FeedParserTest, ItemsBeginOnlyAtTheirPathsAndEndAtTheirEndTag) {
  auto r = parseBytes(R"(<rss><item><title>not an item</title></item>
<channel><title>Channel title</title>
  <image><title>Image title</title></image>
  <item><title>A</title><source><title>Nested title</title></source></item>
  <title>Late channel title</title>
  <item><title>B</title></item>
</channel></rss>)");
  ASSERT_EQ(r->items.size(), 2u);
  EXPECT_EQ(r->items[0]->title, "A");
  EXPECT_EQ(r->items[1]->title, "B");
  EXPECT_EQ(r->info->title, "Channel title");  // the information goes out when the first item begins
}

TEST(FeedParserTest, EachItemIsDeliveredBeforeTheNextOneIsRead) {
  auto recorder = std::make_shared<FeedRecorder>();
  auto parser = feed::FeedParser::create(*foundation::URL::URLWithString("https://example.com/f"));
  parser->setDelegate(recorder);
  std::vector<bool> parsingDuringItem;
  // The state is sampled inside the callback. If items were gathered and handed out after the
  // parse, the values would be false here.
  recorder->onItem = [&](feed::FeedParser& p) { parsingDuringItem.push_back(p.isParsing()); };
  EXPECT_TRUE(parser->parseData(kRSS));
  EXPECT_EQ(parsingDuringItem, (std::vector<bool>{true, true}));
  // The flag has to be down again once parseData returns, since a parser that is still parsing
  // refuses to start again.
  EXPECT_FALSE(parser->isParsing());
}

TEST(FeedParserTest, NormalizesWhiteSpaceAndDropsEmptyTitles) {
  // The literal is broken after \x85 and after \xA8 because a C++ hex escape takes in all the hex
  // digits that follow: the letters c and d would otherwise become part of the escape.
  auto r = parseBytes(
      "<rss><channel>"
      "<item><title>  a \t\n\r b\xC2\x85"
      "c\xE2\x80\xA8"
      "d\xE2\x80\xA9 e&#x2028;f  </title></item>"
      "<item><title> \n\t\xE2\x80\xA9 </title></item>"
      "<item><title></title><pubDate>  </pubDate></item>"
      "<item><title>x</title><title>  </title></item>"
      "</channel></rss>");
  ASSERT_EQ(r->items.size(), 4u);
  // The run of white space is reduced to one space wherever it stands, including the line
  // separator written as the reference &#x2028;, which counts like the character itself. Spaces at
  // both ends are gone.
  EXPECT_EQ(r->items[0]->title, "a b c d e f");
  // A title made of nothing but white space is absent, not an empty string.
  EXPECT_FALSE(r->items[1]->title);
  EXPECT_FALSE(r->items[2]->title);
  EXPECT_FALSE(r->items[2]->date);
  EXPECT_EQ(r->items[3]->title, "x");  // an empty title sets nothing, so the earlier one stays
}

// The white-space rule written the plain way, to check the fast one against.
std::string referenceNormalized(const std::string& text) {
  // Works with one flag instead of writing spaces as they come: a run of white space is remembered
  // in pending and written just before the next other character. Traced on " a \n b ": the leading
  // space is ignored, "a" is written, the middle run becomes one space before "b", and the last
  // one is not written.
  std::string out;
  bool pending = false;
  for (std::size_t i = 0; i < text.size();) {
    std::size_t width = 0;
    if (std::string_view(" \t\n\r").find(text[i]) != std::string_view::npos) width = 1;
    // These three characters take more than one byte in UTF-8: U+0085 two, U+2028 and U+2029
    // three. compare stops at the end of the text, so a position near the end is no problem.
    if (text.compare(i, 2, "\xC2\x85") == 0) width = 2;
    if (text.compare(i, 3, "\xE2\x80\xA8") == 0 || text.compare(i, 3, "\xE2\x80\xA9") == 0) width = 3;
    if (width) {
      // Nothing written yet means the white space is at the start, and it is forgotten. After the
      // last character pending stays set and is not used, which trims the end.
      pending = !out.empty();
      i += width;
      continue;
    }
    if (pending) out += ' ';
    pending = false;
    // Other multi-byte characters are copied one byte at a time. This cannot start a false match
    // in their middle, because C2 and E2 are lead bytes and do not occur as continuation bytes.
    out += text[i++];
  }
  return out;
}

TEST(FeedParserTest, NormalizesWhiteSpaceLikeThePlainRuleOnRandomText) {
  // Some pieces are near misses. The euro sign shares its first byte E2 with the line separators,
  // and the no-break space shares C2 with U+0085; neither counts as white space here. A fast scan
  // that looked at first bytes alone would fail on them.
  const char* kPieces[] = {
      "a",        "bc",           "defghij",      " ",        "  ",           "\n",       "\t",  "\r\n",
      "\xC2\x85", "\xE2\x80\xA8", "\xE2\x80\xA9", "\xC3\xA9", "\xE2\x82\xAC", "\xC2\xA0", "x y", "&#x2028;"};
  // A small xorshift generator with a fixed start value, so that a failing text comes up again in
  // each run. The start must not be zero, because shifts and exclusive ors of zero stay zero.
  std::uint64_t state = 12345;
  auto next = [&] {
    state ^= state << 13;
    state ^= state >> 7;
    state ^= state << 17;
    return state;
  };
  std::string document = "<rss><channel>";
  std::vector<std::string> expected;
  // Each title is built twice from up to 39 pieces: raw goes into the document, while text holds
  // what the XML parser should see. They differ in the reference &#x2028;, which the plain rule
  // does not know and which is therefore given to it as a character.
  for (int i = 0; i < 400; ++i) {
    std::string raw, text;
    int pieces = static_cast<int>(next() % 40);
    for (int p = 0; p < pieces; ++p) {
      std::string piece = kPieces[next() % std::size(kPieces)];
      raw += piece;
      text += piece == "&#x2028;" ? "\xE2\x80\xA8" : piece;
    }
    document += "<item><title>" + raw + "</title></item>";
    expected.push_back(referenceNormalized(text));
  }
  // All 400 titles go into one document, so leftovers from one title's normalizing would show up
  // in the next.
  auto r = parseBytes(document + "</channel></rss>");
  // The counts must match before the loop indexes both lists with the same number.
  ASSERT_EQ(r->items.size(), expected.size()) << r->errorText();
  for (std::size_t i = 0; i < expected.size(); ++i) {
    SCOPED_TRACE(i);
    // The plain rule gives an empty string where the parser leaves the title absent, so the two
    // are made equal here.
    EXPECT_EQ(r->items[i]->title.value_or(""), expected[i]);
  }
}

TEST(FeedParserTest, TheLastDateElementReadDecides) {
  struct Case {
    const char* item;
    const char* date;
  };
  // Each date element replaces what the one before it set, whether or not it is the more precise
  // or the later day. In the case "19 May 2002 15:21" the weekday, the seconds and the zone are
  // all missing, and it reads as 15:21:00 in UTC.
  const Case kCases[] = {
      {"<pubDate>Sun, 19 May 2002 15:21:36 GMT</pubDate><dc:date>2003-01-01T00:00:00Z</dc:date>",
       "2003-01-01T00:00:00Z"},
      {"<dc:date>2003-01-01T00:00:00Z</dc:date><pubDate>Sun, 19 May 2002 15:21:36 GMT</pubDate>",
       "2002-05-19T15:21:36Z"},
      // A later date that does not parse leaves no date at all.
      {"<pubDate>Sun, 19 May 2002 15:21:36 GMT</pubDate><dc:date>soon</dc:date>", "none"},
      // Each element tries its own family first, then the other one.
      {"<pubDate>2002-05-19T15:21:36Z</pubDate>", "2002-05-19T15:21:36Z"},
      {"<dc:date>Sun, 19 May 2002 15:21:36 GMT</dc:date>", "2002-05-19T15:21:36Z"},
      {"<pubDate>19 May 2002 15:21</pubDate>", "2002-05-19T15:21:00Z"},
      // A day alone is its midnight in UTC.
      {"<dc:date> 2023-12-16 </dc:date>", "2023-12-16T00:00:00Z"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.item);
    auto r = parseBytes(std::string("<rss><channel><item>") + c.item + "</item></channel></rss>");
    ASSERT_EQ(r->items.size(), 1u);
    EXPECT_EQ(dateOf(r->items[0]), c.date);
  }
}

TEST(FeedParserTest, LogsADateItCannotRead) {
  // Has to exist before the parse, since it collects the lines written while it is alive.
  foundation::LogCapture log;
  auto r = parseBytes("<rss><channel><item><pubDate>Someday " + std::string(60000, 'x') +
                      "</pubDate></item></channel></rss>");
  ASSERT_EQ(r->items.size(), 1u);
  EXPECT_FALSE(r->items[0]->date);
  // The date is quoted in the message by its beginning, so the log shows which text was not
  // understood. The 60,000 letters after it must not come through in full, which the size check
  // below makes sure of.
  ASSERT_EQ(log.count("Feed date not understood: Someday"), 1u);
  for (const auto& line : log.lines())
    EXPECT_LT(line.size(), 8192u);  // the log caps what the feed wrote
}

// The length is read as a leading whole number: "12abc" gives 12, "abc" gives 0, " -7" gives -7,
// and a missing attribute gives 0. An enclosure without a url attribute is dropped, while one with
// an empty url is kept. The one inside another element does not belong to the item.
TEST(FeedParserTest, ReadsEveryEnclosureFormWithOddLengths) {
  auto r = parseBytes(R"(<rss><channel><item>
  <enclosure url="https://a/1.jpg" type="image/jpeg" length="12abc"/>
  <enclosure url="https://a/2.mp3" length="abc"/>
  <enclosure url="https://a/3.mp3" type="audio/mpeg"/>
  <enclosure type="audio/mpeg" length="5"/>
  <enclosure url="" length="5"/>
  <enclosure url="https://a/4 5.mp3" length=" -7" type=""/>
  <other><enclosure url="https://a/nested.mp3"/></other>
</item></channel></rss>)");
  ASSERT_EQ(r->items.size(), 1u);
  EXPECT_EQ(enclosuresOf(r->items[0]), R"({"url":"https://a/1.jpg","type":"image/jpeg","length":12};)"
                                       R"({"url":"https://a/2.mp3","length":0};)"
                                       R"({"url":"https://a/3.mp3","type":"audio/mpeg","length":0};)"
                                       R"({"url":"","length":5};)"
                                       R"({"url":"https://a/4%205.mp3","type":"","length":-7};)");

  // Under an RDF root the enclosure is the one from the enc namespace, with its address in
  // rdf:resource. A plain enclosure element, as RSS 2.0 has it, is ignored there.
  auto rdf = parseBytes(R"(<rdf:RDF><item><enc:enclosure rdf:resource="https://a/x" enc:length="9x"/>
  <enclosure url="https://a/not-rdf"/></item></rdf:RDF>)");
  ASSERT_EQ(rdf->items.size(), 1u);
  EXPECT_EQ(enclosuresOf(rdf->items[0]), R"({"url":"https://a/x","length":9};)");

  auto atom = parseBytes(R"(<feed><entry>
  <link rel="enclosure" href="https://a/1.mp3" length="abc"/>
  <link href="https://a/page"/>
  <link rel="Enclosure" href="https://a/case.mp3"/>
  <link rel="enclosure" href="https://a/2.mp3" type="audio/mpeg" length="3"/>
</entry></feed>)");
  ASSERT_EQ(atom->items.size(), 1u);
  EXPECT_EQ(
      enclosuresOf(atom->items[0]),
      R"({"url":"https://a/1.mp3","length":0};{"url":"https://a/2.mp3","type":"audio/mpeg","length":3};)");
  EXPECT_EQ(atom->items[0]->link, "https://a/page");
}

TEST(FeedParserTest, EveryEnclosureFormGivesAURLThatCanBeLoaded) {
  struct Case {
    const char* name;
    std::string feed;
  };
  // As feeds write it: spaces, a non-ASCII letter, an escape already there, quotes.
  const std::string quoted = "  https://a/My Show/\xC3\xA9pisode 1%2B.mp3?t=&quot;x&quot;  ";
  // The same address goes through the three forms, because each one reads it from a different
  // attribute and all have to end in the same cleaned URL.
  const Case kCases[] = {
      {"rss", "<rss><channel><item><enclosure url=\"" + quoted + "\"/></item></channel></rss>"},
      {"rdf", "<rdf:RDF><item><enc:enclosure rdf:resource=\"" + quoted + "\"/></item></rdf:RDF>"},
      {"atom", "<feed><entry><link rel=\"enclosure\" href=\"" + quoted + "\"/></entry></feed>"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    auto r = parseBytes(c.feed);
    ASSERT_EQ(r->items.size(), 1u);
    ASSERT_TRUE(r->items[0]->enclosures);
    ASSERT_EQ(r->items[0]->enclosures->size(), 1u);
    auto url = (*r->items[0]->enclosures)[0]->stringForKey("url");
    ASSERT_TRUE(url);
    // Spaces, the accented letter and the quotes are percent-encoded, and the outer white space is
    // gone. The escape %2B stays as it was; encoding its percent sign again would give %252B and
    // name another file.
    EXPECT_EQ(*url, "https://a/My%20Show/%C3%A9pisode%201%2B.mp3?t=%22x%22");
    EXPECT_TRUE(foundation::URL::URLWithString(*url));
  }
}

TEST(FeedParserTest, PrefixesNeedNoDeclaration) {
  // Neither prefix is declared anywhere. A parser that checks namespaces strictly would stop with
  // an error at itunes:title, so reaching "finish" is the point, and the date shows that dc:date
  // was still recognized by its written name.
  auto r = parseBytes(
      "<rss><channel><item><itunes:title>T</itunes:title><dc:date>2002-05-19T15:21:36Z</dc:date>"
      "</item></channel></rss>");
  EXPECT_EQ(r->events.back(), "finish");
  ASSERT_EQ(r->items.size(), 1u);
  EXPECT_EQ(dateOf(r->items[0]), "2002-05-19T15:21:36Z");
}

// What the model read of every item: title, date and enclosures, one line each.
std::string itemsOf(const FeedRecorder& r) {
  // A missing title is shown as "-". Each item ends in a line feed, so a missing or additional
  // item changes the text as well, and no separate count is needed.
  std::string text;
  for (const auto& item : r.items)
    text +=
        std::string(item->title ? *item->title : "-") + " " + dateOf(item) + " " + enclosuresOf(item) + "\n";
  return text;
}

// The addresses of the first item's enclosures, in order.
std::vector<std::string> enclosureURLs(const FeedRecorder& r) {
  std::vector<std::string> urls;
  // No item and an item without enclosures both give an empty list, so callers check that the
  // parse finished before they compare.
  if (r.items.empty() || !r.items[0]->enclosures) return urls;
  for (const auto& enclosure : *r.items[0]->enclosures)
    urls.push_back(*enclosure->stringForKey("url"));
  return urls;
}

TEST(FeedParserTest, ResolvesRelativeEnclosureAddressesAgainstTheFeedAndItsXMLBase) {
  // The address has a file name and a query so that both can be seen to drop out: a relative name
  // replaces main.xml, and ?x=1 does not carry over to the enclosure.
  const char* const kFeedURL = "https://show.example/feeds/main.xml?x=1";
  const char* const kFileURL = "file:///tmp/feeds/main.xml";
  // Wraps an item's content in the least RSS that makes it an item. Cases that need an xml:base on
  // the root, the channel or the item write out the whole document instead.
  auto rss = [](const std::string& item) {
    return "<rss><channel><item>" + item + "</item></channel></rss>";
  };
  struct Case {
    const char* name;
    const char* address;  // the feed's own
    std::string feed;
    std::vector<std::string> urls;  // of the first item
  };
  // Nested bases are resolved from the outside in. With root/ on the root, season1/ on the channel
  // and ../season2/ on the item, the base becomes root/, then root/season1/, then root/season2/,
  // and x.mp3 lands in the last. Addresses that already have a scheme are left as written, even
  // with ".." in the path or capitals in the host.
  const Case kCases[] = {
      {"a file beside the feed",
       kFeedURL,
       rss(R"(<enclosure url="episode.mp3"/>)"),
       {"https://show.example/feeds/episode.mp3"}},
      {"an absolute path",
       kFeedURL,
       rss(R"(<enclosure url="/media/x.mp3"/>)"),
       {"https://show.example/media/x.mp3"}},
      {"dot segments",
       kFeedURL,
       rss(R"(<enclosure url="../media/./a/../x.mp3"/>)"),
       {"https://show.example/media/x.mp3"}},
      {"another host",
       kFeedURL,
       rss(R"(<enclosure url="//cdn.example/x.mp3"/>)"),
       {"https://cdn.example/x.mp3"}},
      {"a query only",
       kFeedURL,
       rss(R"(<enclosure url="?episode=2"/>)"),
       {"https://show.example/feeds/main.xml?episode=2"}},
      {"white space around",
       kFeedURL,
       rss(R"(<enclosure url=" ep.mp3&#10;"/>)"),
       {"https://show.example/feeds/ep.mp3"}},
      {"absolute and empty ones as written",
       kFeedURL,
       rss(R"(<enclosure url="HTTP://Cdn.Example/a/../x.mp3"/><enclosure url=""/><enclosure url="mailto:a@b"/>)"),
       {"HTTP://Cdn.Example/a/../x.mp3", "", "mailto:a@b"}},
      {"xml:base on the root",
       kFeedURL,
       R"(<rss xml:base="https://cdn.example/root/"><channel><item><enclosure url="x.mp3"/></item></channel></rss>)",
       {"https://cdn.example/root/x.mp3"}},
      {"each xml:base against the one around it",
       kFeedURL,
       R"(<rss xml:base="https://cdn.example/root/"><channel xml:base="season1/"><item xml:base="../season2/">)"
       R"(<enclosure url="x.mp3"/></item></channel></rss>)",
       {"https://cdn.example/root/season2/x.mp3"}},
      {"a relative xml:base against the feed",
       kFeedURL,
       rss(R"(<enclosure xml:base="/other/" url="x.mp3"/>)"),
       {"https://show.example/other/x.mp3"}},
      {"Atom",
       kFeedURL,
       R"(<feed xml:base="https://atom.example/f/"><entry xml:base="e/"><link rel="enclosure" href="a.m4a"/>)"
       "</entry></feed>",
       {"https://atom.example/f/e/a.m4a"}},
      {"RSS 1.0",
       kFeedURL,
       R"(<rdf:RDF><item><enc:enclosure rdf:resource="r.ogg"/></item></rdf:RDF>)",
       {"https://show.example/feeds/r.ogg"}},
      {"media:content",
       kFeedURL,
       rss(R"(<media:content url="v.mp4"/>)"),
       {"https://show.example/feeds/v.mp4"}},
      // A file's path is no address: only an absolute xml:base gives a base.
      {"no address",
       kFileURL,
       rss(R"(<enclosure url="episode.mp3"/><enclosure url="/m/x.mp3"/>)"),
       {"episode.mp3", "/m/x.mp3"}},
      {"no address and a relative xml:base",
       kFileURL,
       rss(R"(<enclosure xml:base="/media/" url="x.mp3"/>)"),
       {"x.mp3"}},
      {"no address and an absolute xml:base",
       kFileURL,
       R"(<rss><channel xml:base="https://cdn.example/m/"><item xml:base="sub/"><enclosure url="x.mp3"/>)"
       "</item></channel></rss>",
       {"https://cdn.example/m/sub/x.mp3"}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    auto r = parseBytes(c.feed, std::nullopt, feed::FeedParseType::full, c.address);
    // Fatal, so that a document that failed to parse is reported by its error and not by a
    // puzzling difference in the addresses.
    ASSERT_EQ(r->events.back(), "finish") << r->errorText();
    EXPECT_EQ(enclosureURLs(*r), c.urls);
  }

  // An item after one with its own xml:base resolves against the feed again.
  auto scoped =
      parseBytes(R"(<rss><channel><item xml:base="https://a.example/"><enclosure url="1.mp3"/></item>)"
                 R"(<item><enclosure url="2.mp3"/></item></channel></rss>)",
                 std::nullopt, feed::FeedParseType::full, kFeedURL);
  // The xml:base of the first item ends with that item's end tag. If it stayed in force, 2.mp3
  // would be looked for on a.example.
  ASSERT_EQ(scoped->items.size(), 2u);
  EXPECT_EQ(enclosuresOf(scoped->items[1]), R"({"url":"https://show.example/feeds/2.mp3","length":0};)");
}

// media:content is a fallback. An enclosure wins even when it comes later in the item, so the
// choice cannot be settled before the item ends; and of several media elements just the first
// usable one is taken, unlike enclosures, which are all kept.
TEST(FeedParserTest, AnItemWithoutEnclosureTakesItsFirstMediaContent) {
  struct Case {
    const char* name;
    std::string feed;
    std::string items;
  };
  // None of these items has a date, so the expected lines share the word dateOf gives for that.
  const char kDate[] = "none";
  // Builds a line in the layout of itemsOf, so that a change to that layout has to be repeated
  // here.
  auto line = [&](const std::string& title, const std::string& enclosures) {
    return title + " " + kDate + " " + enclosures + "\n";
  };
  const Case kCases[] = {
      {"url, type and fileSize",
       R"(<rss><channel><item><title>A</title><media:content url="https://a/v1.mp4" type="video/mp4" fileSize="7"/>)"
       R"(<media:content url="https://a/v2.mp4"/></item></channel></rss>)",
       line("A", R"({"url":"https://a/v1.mp4","type":"video/mp4","length":7};)")},
      {"an enclosure wins wherever it is",
       R"(<rss><channel><item><title>A</title><media:content url="https://a/v.mp4"/>)"
       R"(<enclosure url="https://a/e.mp3" length="1"/></item></channel></rss>)",
       line("A", R"({"url":"https://a/e.mp3","length":1};)")},
      {"inside media:group, without an address skipped",
       R"(<rss><channel><item><title>A</title><media:group><media:title>t</media:title>)"
       R"(<media:content type="video/mp4"/><media:content url="https://a/g.mp4" fileSize="x"/></media:group>)"
       R"(</item></channel></rss>)",
       line("A", R"({"url":"https://a/g.mp4","length":0};)")},
      {"one item's media is not the next one's",
       R"(<rss><channel><item><title>A</title><media:content url="https://a/1.mp4"/></item>)"
       R"(<item><title>B</title></item></channel></rss>)",
       line("A", R"({"url":"https://a/1.mp4","length":0};)") + line("B", "none")},
      {"only the item's own",
       R"(<rss><channel><media:content url="https://a/c.mp4"/><item><title>A</title>)"
       R"(<other><media:content url="https://a/nested.mp4"/></other></item></channel></rss>)",
       line("A", "none")},
      {"an Atom entry",
       R"(<feed><entry><title>A</title><media:group><media:content url="https://a/y" type="application/x-shockwave-flash"/>)"
       R"(</media:group></entry></feed>)",
       line("A", R"({"url":"https://a/y","type":"application/x-shockwave-flash","length":0};)")},
      {"pictures skipped: by medium, by type, by the extension when neither is said",
       R"(<rss><channel><item><title>A</title><media:content url="https://a/p" medium="IMAGE"/>)"
       R"(<media:content url="https://a/q" type="Image/png"/><media:content url="https://a/r.JPG?w=140"/>)"
       R"(<media:content url="https://a/s.webp#x"/><media:content url="https://a/v.mp4" medium="video"/></item>)"
       R"(</channel></rss>)",
       line("A", R"({"url":"https://a/v.mp4","length":0};)")},
      {"only pictures: no enclosure",
       R"(<rss><channel><item><title>A</title><media:content url="https://a/p.png" medium="image"/>)"
       R"(<media:group><media:content url="https://a/q.gif"/></media:group></item></channel></rss>)",
       line("A", "none")},
      {"a medium or a type that is not a picture's decides over the extension",
       R"(<rss><channel><item><title>A</title><media:content url="https://a/v.jpg" medium="video"/>)"
       R"(</item><item><title>B</title><media:content url="https://a/w.png" type="video/mp4"/></item>)"
       R"(<item><title>C</title><media:content url="https://a.jpg/x"/></item></channel></rss>)",
       line("A", R"({"url":"https://a/v.jpg","length":0};)") +
           line("B", R"({"url":"https://a/w.png","type":"video/mp4","length":0};)") +
           line("C", R"({"url":"https://a.jpg/x","length":0};)")},
      {"an Atom entry with an enclosure link",
       R"(<feed><entry><title>A</title><media:content url="https://a/y"/><link rel="enclosure" href="https://a/e"/>)"
       R"(</entry></feed>)",
       line("A", R"({"url":"https://a/e","length":0};)")},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    auto r = parseBytes(c.feed);
    // The events are checked for a finish first, since an item read before an error could still
    // give the expected text.
    EXPECT_EQ(r->events.back(), "finish") << r->errorText();
    EXPECT_EQ(itemsOf(*r), c.items);
  }
}

// Names under a prefix bound to a namespace the model reads are read as their conventional
// names; every name as written, also under a prefix nobody declared, reads as it always did.
TEST(FeedParserTest, ReadsElementsByTheNamespaceTheirPrefixIsBoundTo) {
  // The same enclosure is expected in most cases, so they differ in the prefixes used and not in
  // what is read.
  const std::string kEnclosure = R"({"url":"https://a/x","length":9};)";
  struct Case {
    const char* name;
    std::string feed;
    std::string items;
  };
  // A declaration holds for its element and what is inside it. So m: means media inside the item
  // that declares it and nothing in the next item, and an inner declaration of the same prefix
  // hides the outer one until its element ends. The media namespace is accepted with and without
  // its final slash. The first two cases are used again by index after the loop, so their places
  // must not change.
  const Case kCases[] = {
      {"Atom under a prefix",
       R"(<a:feed xmlns:a="http://www.w3.org/2005/Atom"><a:title>F</a:title><a:entry><a:title>One</a:title>)"
       R"(<a:published>2002-05-19T15:21:36Z</a:published><a:link rel="enclosure" href="https://a/x" length="9"/>)"
       R"(</a:entry><a:entry><a:title>Two</a:title><a:updated>2003-01-01T00:00:00Z</a:updated></a:entry></a:feed>)",
       "One 2002-05-19T15:21:36Z " + kEnclosure + "\nTwo 2003-01-01T00:00:00Z none\n"},
      {"RSS 1.0 under prefixes",
       R"(<r:RDF xmlns:r="http://www.w3.org/1999/02/22-rdf-syntax-ns#" xmlns:rss="http://purl.org/rss/1.0/")"
       R"( xmlns:d="http://purl.org/dc/elements/1.1/" xmlns:e="http://purl.oclc.org/net/rss_2.0/enc#">)"
       R"(<rss:item r:about="urn:1"><rss:title>One</rss:title><d:date>2002-05-19T15:21:36Z</d:date>)"
       R"(<e:enclosure r:resource="https://a/x" e:length="9"/></rss:item></r:RDF>)",
       "One 2002-05-19T15:21:36Z " + kEnclosure + "\n"},
      {"RSS 2.0 item elements under other prefixes",
       R"(<rss xmlns:d="http://purl.org/dc/elements/1.1/" xmlns:m="http://search.yahoo.com/mrss/"><channel>)"
       R"(<item><title>One</title><d:date>2002-05-19T15:21:36Z</d:date><m:content url="https://a/x" fileSize="9"/>)"
       R"(</item></channel></rss>)",
       "One 2002-05-19T15:21:36Z " + kEnclosure + "\n"},
      {"declared on the item and on the element",
       R"(<rss><channel><item xmlns:m="http://search.yahoo.com/mrss"><title>One</title><m:group>)"
       R"(<m:content url="https://a/x" fileSize="9"/></m:group>)"
       R"(<x:date xmlns:x="http://purl.org/dc/elements/1.1/">2002-05-19T15:21:36Z</x:date></item>)"
       R"(<item><title>Two</title><m:content url="https://a/undeclared"/></item></channel></rss>)",
       "One 2002-05-19T15:21:36Z " + kEnclosure + "\nTwo none none\n"},
      {"hidden again by an inner declaration",
       R"(<rss xmlns:m="http://search.yahoo.com/mrss/"><channel><item xmlns:m="http://example.com/other">)"
       R"(<title>One</title><m:content url="https://a/no"/></item>)"
       R"(<item><title>Two</title><m:content url="https://a/x" fileSize="9"/></item></channel></rss>)",
       "One none none\nTwo none " + kEnclosure + "\n"},
      {"conventional prefixes without a declaration, or bound elsewhere",
       R"(<rss xmlns:dc="http://example.com/not-dc"><channel><item><title>One</title>)"
       R"(<dc:date>2002-05-19T15:21:36Z</dc:date><media:content url="https://a/x" fileSize="9"/>)"
       R"(</item></channel></rss>)",
       "One 2002-05-19T15:21:36Z " + kEnclosure + "\n"},
      {"Atom elements in an RSS item are not its own",
       R"(<rss xmlns:a="http://www.w3.org/2005/Atom"><channel><item><title>One</title><a:title>Not</a:title>)"
       R"(<a:link rel="enclosure" href="https://a/no"/></item></channel></rss>)",
       "One none none\n"},
      {"unprefixed names as written in any default namespace",
       R"(<feed xmlns="http://example.com/x"><entry><title>One</title></entry></feed>)", "One none none\n"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    auto r = parseBytes(c.feed);
    EXPECT_EQ(r->events.back(), "finish") << r->errorText();
    EXPECT_EQ(itemsOf(*r), c.items);
  }

  // Looks at fields that itemsOf does not print. Here r:about has to be understood as rdf:about
  // for the item to get its identifier.
  auto rdf = parseBytes(kCases[1].feed);
  ASSERT_EQ(rdf->items.size(), 1u);
  EXPECT_EQ(rdf->items[0]->identifier, "urn:1");
  auto atom = parseBytes(kCases[0].feed);
  ASSERT_TRUE(atom->info);
  EXPECT_EQ(atom->info->title, "F");
  // The local name feed is not enough when its prefix is bound to a foreign namespace. The error
  // quotes the root as the document wrote it, prefix included.
  auto other = parseBytes(R"(<x:feed xmlns:x="http://example.com/not-atom"><x:entry/></x:feed>)");
  EXPECT_EQ(other->errorText(), "not a feed: root element <x:feed>");
}

// The chosen type filters the callbacks and does not change how the parse is framed: start and
// finish come in each of these runs.
TEST(FeedParserTest, ParseTypesChooseWhatIsDelivered) {
  auto infoOnly = parseBytes(kRSS, std::nullopt, feed::FeedParseType::infoOnly);
  EXPECT_EQ(infoOnly->events, (std::vector<std::string>{"start", "info", "finish"}));
  auto itemsOnly = parseBytes(kRSS, std::nullopt, feed::FeedParseType::itemsOnly);
  EXPECT_EQ(itemsOnly->events, (std::vector<std::string>{"start", "item", "item", "finish"}));
  // The information normally goes out when the first item begins. With no item at all it has to be
  // sent at the end instead, or an empty feed would have no title.
  auto noItems = parseBytes("<rss><channel><title>Empty</title></channel></rss>");
  EXPECT_EQ(noItems->events, (std::vector<std::string>{"start", "info", "finish"}));
  EXPECT_EQ(noItems->info->title, "Empty");
}

// One way a load can fail. The description is matched as a part of the error text, so the wording
// around it is free to change.
struct FailureCase {
  std::string name;
  std::string bytes;
  feed::FeedErrorCode code;
  std::string description;  // a part of the error's description
  // The number of items delivered before the failure. They have already reached the delegate, and
  // the error does not take them back.
  std::size_t itemsKept;
};

TEST(FeedParserTest, EachFailureEndsTheParseWithACauseAndKeepsEarlierItems) {
  const FailureCase kCases[] = {
      {"empty", "", feed::FeedErrorCode::noData, "empty", 0},
      {"only white space", "  \n ", feed::FeedErrorCode::noData, "empty", 0},
      {"not XML", "hello world", feed::FeedErrorCode::notXML, "not XML: syntax error at line 1", 0},
      {"HTML", "<!DOCTYPE html><html><body><item>x</item></body></html>", feed::FeedErrorCode::notAFeed,
       "not a feed: root element <html>", 0},
      {"mismatched tag",
       "<rss><channel>\n<item><title>A</title></item>\n<item><title>B</item>\n</channel></rss>",
       feed::FeedErrorCode::xmlError, "XML error at line 3: mismatched tag", 1},
      {"cut mid-item", "<rss><channel><item><title>A</title></item><item><title>B</ti",
       feed::FeedErrorCode::xmlError, "XML error at line 1", 1},
      {"junk after the root", "<rss><channel><item/></channel></rss><rss/>", feed::FeedErrorCode::xmlError,
       "junk after document element", 1},
      {"undefined entity that is no HTML one",
       "<rss><channel><item><title>&show;</title></item></channel></rss>", feed::FeedErrorCode::xmlError,
       "undefined entity", 0},
      {"another error after a mended ampersand",
       "<rss><channel><item><title>Q&A</title></item>\n<item><title>B</item></channel></rss>",
       feed::FeedErrorCode::xmlError, "XML error at line 2: mismatched tag", 1},
      {"more items than a load keeps",
       "<rss><channel>" +
           [] {
             // The loop runs from 0 to 200000 inclusive and so writes 200,001 items, one over the
             // limit. The limit itself is still allowed, and for that reason 200,000 are kept.
             std::string items;
             for (int i = 0; i <= 200000; ++i)
               items += "<item/>";
             return items;
           }() +
           "</channel></rss>",
       feed::FeedErrorCode::limitExceeded, "more than 200000 items", 200000},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    auto r = parseBytes(c.bytes);
    // A load ends with exactly one of the two closing callbacks, and nothing follows it.
    EXPECT_EQ(r->count("fail"), 1);
    EXPECT_EQ(r->count("finish"), 0);
    EXPECT_EQ(r->events.back(), "fail");
    EXPECT_EQ(r->errorCode(), static_cast<long>(c.code));
    EXPECT_NE(r->errorText().find(c.description), std::string::npos) << r->errorText();
    EXPECT_EQ(r->items.size(), c.itemsKept);
  }
}

// Entities of the internal subset are ordinary in feeds and are expanded, also when one names
// others, as "both" does. What is refused is expansion far out of proportion to the document.
TEST(FeedParserTest, ExpandsInternalEntitiesOnlyUnderTheAmplificationBound) {
  auto r = parseBytes(R"(<?xml version="1.0"?>
<!DOCTYPE rss [ <!ENTITY show "Weekly Show"> <!ENTITY nbsp "&#160;"> <!ENTITY both "&show;&nbsp;!"> ]>
<rss><channel><title>&show;</title><item><title>&show;&nbsp;1 &both;</title>
<enclosure url="http://h/&show;.mp3"/></item></channel></rss>)");
  EXPECT_EQ(r->events, (std::vector<std::string>{"start", "info", "item", "finish"})) << r->errorText();
  EXPECT_EQ(r->info->title, "Weekly Show");
  ASSERT_EQ(r->items.size(), 1u);
  // The no-break space from &#160; is kept as a character, since the white-space rule does not
  // include it.
  EXPECT_EQ(r->items[0]->title, "Weekly Show\u00A01 Weekly Show\u00A0!");
  // Expanded, then encoded as every enclosure URL is.
  EXPECT_EQ(enclosuresOf(r->items[0]), R"({"url":"http://h/Weekly%20Show.mp3","length":0};)");

  // Each of the entities b to e repeats the one below it more than twenty times, so one &e; stands
  // for more than 20^4 = 160,000 copies of a. The document itself stays small.
  std::string laughs = R"(<?xml version="1.0"?>
<!DOCTYPE rss [
 <!ENTITY a "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa">
 <!ENTITY b "&a;&a;&a;&a;&a;&a;&a;&a;&a;&a;&a;&a;&a;&a;&a;&a;&a;&a;&a;&a;&a;&a;&a;&a;&a;&a;&a;&a;">
 <!ENTITY c "&b;&b;&b;&b;&b;&b;&b;&b;&b;&b;&b;&b;&b;&b;&b;&b;&b;&b;&b;&b;&b;&b;&b;&b;&b;&b;&b;&b;">
 <!ENTITY d "&c;&c;&c;&c;&c;&c;&c;&c;&c;&c;&c;&c;&c;&c;&c;&c;&c;&c;&c;&c;&c;&c;&c;&c;&c;&c;&c;&c;">
 <!ENTITY e "&d;&d;&d;&d;&d;&d;&d;&d;&d;&d;&d;&d;&d;&d;&d;&d;&d;&d;&d;&d;&d;&d;&d;&d;&d;&d;&d;&d;">
]>
<rss><channel><item><title>&e;&e;&e;&e;&e;&e;&e;&e;</title></item></channel></rss>)";
  // One entity of 64 KiB named 20,000 times: no nesting, but gigabytes of expansion.
  std::string quadratic =
      "<!DOCTYPE rss [<!ENTITY big \"" + std::string(64 * 1024, 'q') + "\">]>\n<rss><channel><item><title>";
  // 20,000 uses of 65,536 bytes come to about 1.3 GB from a document of well under 1 MB. A limit
  // on nesting alone would not catch it.
  for (int i = 0; i < 20000; ++i)
    quadratic += "&big;";
  quadratic += "</title></item></channel></rss>";
  for (const std::string* bomb : {&laughs, &quadratic}) {
    auto started = std::chrono::steady_clock::now();
    auto b = parseBytes(*bomb);
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(30));  // only a hang fails
    // The information was sent when the item began, and the failure comes inside its title, so no
    // item is delivered.
    EXPECT_EQ(b->events, (std::vector<std::string>{"start", "info", "fail"}));
    EXPECT_EQ(b->errorCode(), static_cast<long>(feed::FeedErrorCode::limitExceeded));
    EXPECT_NE(b->errorText().find("entity expansion over its bound"), std::string::npos) << b->errorText();
  }
}

TEST(FeedParserTest, ReadsUndeclaredHTMLEntitiesAndBareAmpersandsOnceEach) {
  struct Case {
    std::string name;
    std::string items;  // the channel's content
    std::vector<std::string> titles;
    std::string enclosure;  // the first item's first enclosure URL, if any
  };
  // The cases separate three things: names known from HTML become their characters, an ampersand
  // that begins no valid reference stays as text, and proper references are decoded as usual.
  // Inside CDATA and comments an ampersand has no meaning in XML, so nothing may be changed there.
  const Case kCases[] = {
      {"HTML entities",
       "<item><title>caf&eacute; &mdash; x&nbsp;y &hellip;</title></item>",
       {"caf\u00E9 \u2014 x\u00A0y \u2026"},
       ""},
      {"bare ampersands",
       "<item><title>Q&A & more &amp; &#38; &#x26;</title></item>",
       {"Q&A & more & & &"},
       ""},
      {"an ampersand that starts no reference",
       "<item><title>a &foo b &#xZZ; &</title></item>",
       {"a &foo b &#xZZ; &"},
       ""},
      {"in an attribute",
       R"(<item><enclosure url="http://h/a?x=1&y=2&copy;"/></item>)",
       {},
       "http://h/a?x=1&y=2%C2%A9"},  // the expanded U+00A9, encoded as every enclosure URL is
      {"after items read strictly",
       "<item><title>One</title></item><item><title>Two</title></item><item><title>Q&A</title></item>"
       "<item><title>&laquo;4&raquo;</title></item>",
       {"One", "Two", "Q&A", "\u00AB4\u00BB"},
       ""},
      {"CDATA and comments keep their ampersands",
       "<item><title>A&B <![CDATA[x&nbsp;y &amp;]]><!-- & --></title></item>",
       {"A&B x&nbsp;y &amp;"},
       ""},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    // Created for each case, so that the count below covers one document.
    foundation::LogCapture log;
    auto r = parseBytes("<rss><channel><title>Show</title>" + c.items + "</channel></rss>");
    std::vector<std::string> expected{"start", "info"};
    // The attribute case lists no titles but still has one item, so at least one item event is
    // expected.
    std::size_t items = std::max<std::size_t>(c.titles.size(), 1);
    expected.insert(expected.end(), items, "item");
    expected.push_back("finish");
    // The document is read strictly until the first fault, and items delivered up to then must not
    // come a second time when reading goes on leniently. A repeat would show here as additional
    // item events.
    EXPECT_EQ(r->events, expected) << r->errorText();
    // Bounded by both lists, because the event check above does not stop the test when the numbers
    // differ.
    for (std::size_t i = 0; i < c.titles.size() && i < r->items.size(); ++i)
      EXPECT_EQ(r->items[i]->title, c.titles[i]);
    if (!c.enclosure.empty() && !r->items.empty()) {
      EXPECT_EQ(enclosuresOf(r->items[0]), R"({"url":")" + c.enclosure + R"(","length":0};)");
    }
    // One line for the whole document, however many references had to be mended in it.
    EXPECT_EQ(log.count("Feed is not well-formed"), 1u);
  }

  // A name declared by the document keeps its declaration; an external DOCTYPE makes expat skip
  // undeclared names, and the HTML ones still read as their characters.
  auto declared = parseBytes(R"(<!DOCTYPE rss [<!ENTITY nbsp "[space]">]>
<rss><channel><item><title>a&nbsp;b&eacute;</title></item></channel></rss>)");
  ASSERT_EQ(declared->items.size(), 1u);
  // The document's own meaning of nbsp wins over the HTML one, while eacute, which it does not
  // declare, still falls back to HTML.
  EXPECT_EQ(declared->items[0]->title, "a[space]b\u00E9");
  auto external = parseBytes(R"(<!DOCTYPE rss SYSTEM "http://example.com/rss.dtd">
<rss><channel><item><title>a&eacute;&unknown;b</title></item></channel></rss>)");
  EXPECT_EQ(external->events.back(), "finish");
  ASSERT_EQ(external->items.size(), 1u);
  // The name that is neither declared nor known from HTML vanishes without an error here, whereas
  // without a DOCTYPE it stops the parse. With an external DOCTYPE it might be declared there, so
  // XML does not make it a fault.
  EXPECT_EQ(external->items[0]->title, "a\u00E9b");
}

TEST(FeedParserTest, NeverReadsAnExternalEntity) {
  // An external general entity, an external parameter entity and an attribute list declaration.
  // The last reads no file, but it is refused by the same rule, as the shared error code shows.
  const char* kDocuments[] = {
      R"(<!DOCTYPE rss [<!ENTITY x SYSTEM "file:///etc/passwd">]><rss><channel><item><title>&x;</title></item></channel></rss>)",
      R"(<!DOCTYPE rss [<!ENTITY % p SYSTEM "file:///etc/passwd"> %p;]><rss><channel><item><title>t</title></item></channel></rss>)",
      R"(<!DOCTYPE rss [<!ATTLIST item a CDATA "x">]><rss><channel><item/></channel></rss>)",
  };
  for (const char* document : kDocuments) {
    SCOPED_TRACE(document);
    auto r = parseBytes(document);
    // There is no "info" event, which shows that the declaration stops the parse before any
    // content of the channel is used. The entity does not have to be named in the text for that.
    EXPECT_EQ(r->events, (std::vector<std::string>{"start", "fail"}));
    EXPECT_EQ(r->errorCode(), static_cast<long>(feed::FeedErrorCode::forbiddenMarkup));
    // A password file has a line beginning with "root:", so finding that text would mean file
    // contents had reached the message.
    EXPECT_EQ(r->errorText().find("root:"), std::string::npos);
  }
}

TEST(FeedParserTest, AcceptsAPlainExternalDoctype) {
  // A DOCTYPE that merely names an external definition is common in old RSS and has to be
  // accepted. The refusal concerns declarations inside it, and this one has none.
  auto r = parseBytes(R"(<?xml version="1.0"?>
<!DOCTYPE rss PUBLIC "-//Netscape Communications//DTD RSS 0.91//EN" "http://my.netscape.com/publish/formats/rss-0.91.dtd">
<rss version="0.91"><channel><title>Old</title><item><title>Old &amp; fine</title></item></channel></rss>)");
  EXPECT_EQ(r->events.back(), "finish");
  ASSERT_EQ(r->items.size(), 1u);
  EXPECT_EQ(r->items[0]->title, "Old & fine");
}

TEST(FeedParserTest, CapsNestingFieldsAndSize) {
  // The elements are left open on purpose: the depth limit has to end the parse long before the
  // missing end tags could become an error of their own.
  std::string deep = "<rss><channel><item>";
  for (int i = 0; i < 100000; ++i)
    deep += "<a>";
  auto r = parseBytes(deep);
  EXPECT_EQ(r->events, (std::vector<std::string>{"start", "info", "fail"}));
  EXPECT_EQ(r->errorCode(), static_cast<long>(feed::FeedErrorCode::limitExceeded));
  EXPECT_NE(r->errorText().find("nested deeper than 256"), std::string::npos);

  // rss, channel and item add three to the 200, so the depth is 203 and stays under 256. The title
  // after the closed elements shows that the depth was counted down again and that it still
  // belongs to the item.
  std::string shallow = "<rss><channel><item>";
  for (int i = 0; i < 200; ++i)
    shallow += "<a>";
  for (int i = 0; i < 200; ++i)
    shallow += "</a>";
  shallow += "<title>ok</title></item></channel></rss>";
  EXPECT_EQ(parseBytes(shallow)->items.size(), 1u);

  // A field over the cap is cut there, on a character boundary, and the feed goes on; the cap
  // counts the text after white space is made one space.
  struct FieldCase {
    std::string name;
    std::string text;
    std::string kept;
    bool cut;
  };
  // The run of 280 KiB of spaces becomes one space. Counting the raw bytes against the cap would
  // lose the word "title".
  const std::string spaced = "Long " + std::string(280 * 1024, ' ') + "\n\t title";
  // One single-byte letter in front shifts the two-byte characters to odd positions. 1 + 2 *
  // 32,767 = 65,535 bytes fit under the cap of 65,536, and the next character would straddle it,
  // so one byte less than the cap is kept.
  const std::string accents = "x" + [] {
    std::string s;
    for (int i = 0; i < 40 * 1024; ++i)
      s += "\xC3\xA9";
    return s;
  }();
  const std::string cap(64 * 1024, 'x');
  // Several rows keep the same text and differ in the flag cut. What decides is whether anything
  // but white space follows the full 64 KiB: then text was lost and it is logged. Trailing white
  // space would have been trimmed anyway and must not raise the message.
  const FieldCase kFields[] = {
      {"280 KB mostly white space", spaced, "Long title", false},
      {"70 KiB of one letter", std::string(70 * 1024, 'x'), std::string(64 * 1024, 'x'), true},
      {"two-byte characters across the cap", accents, accents.substr(0, 64 * 1024 - 1), true},
      // White space past the cap loses nothing (a field's end is trimmed), so it is no cut.
      {"64 KiB then white space", cap + " \n\t  \r\n ", cap, false},
      {"64 KiB then wide white space", cap + "\xE2\x80\xA8\xC2\x85\xE2\x80\xA9", cap, false},
      {"a space at the cap then line ends", cap.substr(1) + " \n\n ", cap.substr(1), false},
      {"64 KiB, white space, then a letter", cap + " \n y\n", cap, true},
      {"64 KiB, a line end, then a letter", cap + "\ny", cap, true},
  };
  for (const auto& c : kFields) {
    SCOPED_TRACE(c.name);
    foundation::LogCapture log;
    // The long title sits between two ordinary items and before a link of its own item. That shows
    // the cut ends with the field and spoils neither the rest of the item nor the next one.
    r = parseBytes("<rss><channel><item><title>A</title></item><item><title>" + c.text +
                   "</title><link>after</link></item><item><title>B</title></item></channel></rss>");
    EXPECT_EQ(r->events, (std::vector<std::string>{"start", "info", "item", "item", "item", "finish"}));
    ASSERT_EQ(r->items.size(), 3u);
    EXPECT_EQ(r->items[1]->title, c.kept);
    EXPECT_EQ(r->items[1]->link, "after");
    EXPECT_EQ(r->items[2]->title, "B");
    EXPECT_EQ(log.contains("Feed text field cut at 64 KiB"), c.cut);
  }
  // Text nobody reads is not collected, so it is not capped either.
  std::string bigIgnored = "<rss><channel><item><itunes:summary>" + std::string(70 * 1024, 'x') +
                           "</itunes:summary></item></channel></rss>";
  EXPECT_EQ(parseBytes(bigIgnored)->events.back(), "finish");

  auto parser = feed::FeedParser::create(*foundation::URL::URLWithString("https://example.com/f"));
  auto recorder = std::make_shared<FeedRecorder>();
  parser->setDelegate(recorder);
  feed::FeedLoadLimits limits;
  limits.maxBytes = 100;
  // Limits have to be set before the parse begins. The input is all white space and would
  // otherwise fail with noData, so the code limitExceeded also shows that the size is checked
  // first.
  parser->setLoadLimits(limits);
  EXPECT_FALSE(parser->parseData(std::string(101, ' ')));
  EXPECT_EQ(recorder->errorCode(), static_cast<long>(feed::FeedErrorCode::limitExceeded));
  EXPECT_NE(recorder->errorText().find("larger than 100 bytes"), std::string::npos);
}

TEST(FeedParserTest, ReadsAHugeTokenInOneCall) {
  // Expat is quadratic on a large token fed in pieces; the whole body goes in at once.
  std::string feed = "<rss><channel><image url=\"" + std::string(16 << 20, 'u') +
                     "\"/><item><title>After</title></item></channel></rss>";
  // 16 << 20 is 16 MiB in one attribute of an element the model does not keep. The 64 KiB cap on
  // fields does not apply to it, and the default size limit has to lie above it.
  auto r = parseBytes(feed);
  EXPECT_EQ(r->events.back(), "finish") << r->errorText();
  ASSERT_EQ(r->items.size(), 1u);
  EXPECT_EQ(r->items[0]->title, "After");
}

// A stop is an ordinary end: parseData returns true and the delegate gets a finish, with the items
// read so far. Outside a parse the call has no effect, whether the parser has not started, has
// finished or has failed.
TEST(FeedParserTest, StopEndsTheParseWithFinishedAndOnlyActsWhileParsing) {
  auto recorder = std::make_shared<FeedRecorder>();
  auto parser = feed::FeedParser::create(*foundation::URL::URLWithString("https://example.com/f"));
  parser->setDelegate(recorder);
  parser->stopParsing();  // not parsing: nothing happens
  EXPECT_TRUE(recorder->events.empty());
  // Called from within the callback for the first item, so the second item of kRSS must not be
  // delivered.
  recorder->onItem = [](feed::FeedParser& p) { p.stopParsing(); };
  EXPECT_TRUE(parser->parseData(kRSS));
  EXPECT_EQ(recorder->events, (std::vector<std::string>{"start", "info", "item", "finish"}));
  parser->stopParsing();  // completed: nothing happens
  EXPECT_EQ(recorder->count("finish"), 1);

  // A failed parse is not turned into a finished one by a later stop.
  recorder->events.clear();
  // Takes away the stopping callback, which the same recorder would otherwise use in the last run
  // below, where two items are expected.
  recorder->onItem = nullptr;
  EXPECT_FALSE(parser->parseData("<html/>"));
  parser->stopParsing();
  EXPECT_EQ(recorder->events, (std::vector<std::string>{"start", "fail"}));

  // The parser runs again after a stop.
  recorder->events.clear();
  // The same parser is used for the fourth time. Neither the stop nor the failure may leave a
  // state behind that ends this run early.
  EXPECT_TRUE(parser->parseData(kRSS));
  EXPECT_EQ(recorder->count("item"), 2);
}

// Stops the parse from its very first callback and then tries to start another inside it. The two
// fields record what came of that, since the test cannot look in between.
class StartStopper : public feed::FeedParserDelegate {
 public:
  void feedParserDidStart(feed::FeedParser& parser) override {
    parser.stopParsing();
    nested = parser.parseData("<rss/>");  // a parse in progress refuses a second one
  }
  void feedParserDidFinish(feed::FeedParser&) override { ++finished; }
  // Starts as true so that the test fails if the start callback is not called at all; a refused
  // inner parse sets it to false.
  bool nested = true;
  int finished = 0;
};

TEST(FeedParserTest, AllocationFailureInALoadIsAFailedLoad) {
  // The delegate's own storage runs out at the second item: the load fails, the first item stays.
  auto recorder = std::make_shared<FeedRecorder>();
  // The recorder is captured by reference. Capturing the shared pointer by value would store an
  // owner of the recorder inside the recorder itself, and it would not be freed.
  recorder->onItem = [&recorder](feed::FeedParser&) {
    // The recorder notes an item before it runs this callback, so two item events are expected
    // although the second callback throws.
    if (recorder->items.size() == 2) throw std::bad_alloc();
  };
  auto parser = feed::FeedParser::create(*foundation::URL::URLWithString("https://example.com/f"));
  parser->setDelegate(recorder);
  EXPECT_FALSE(parser->parseData(kRSS));
  EXPECT_EQ(recorder->events, (std::vector<std::string>{"start", "info", "item", "item", "fail"}));
  // The exception must not leave parseData. It is turned into an ordinary failure under the code
  // for limits, with a text of its own to tell it from the others.
  EXPECT_EQ(recorder->errorCode(), static_cast<long>(feed::FeedErrorCode::limitExceeded));
  EXPECT_EQ(recorder->errorText(), "out of memory");
  // The flag has to be lowered on this path too; otherwise the parser would take itself to be busy
  // and refuse all later loads.
  EXPECT_FALSE(parser->isParsing());
}

TEST(FeedParserTest, AStopFromTheStartCallbackFinishesAtOnce) {
  auto delegate = std::make_shared<StartStopper>();
  auto parser = feed::FeedParser::create(*foundation::URL::URLWithString("https://example.com/f"));
  parser->setDelegate(delegate);
  // A stop before anything was read still counts as a success and gives a single finish, although
  // kRSS would have had two items.
  EXPECT_TRUE(parser->parseData(kRSS));
  EXPECT_FALSE(delegate->nested);
  EXPECT_EQ(delegate->finished, 1);
}

TEST(FeedParserTest, HoldsItsDelegateWithoutOwningIt) {
  auto parser = feed::FeedParser::create(*foundation::URL::URLWithString("https://example.com/f"));
  auto recorder = std::make_shared<FeedRecorder>();
  std::weak_ptr<FeedRecorder> weak = recorder;
  parser->setDelegate(recorder);
  // Drops the one strong reference the test holds. If the parser held another, the weak pointer
  // would not be expired.
  recorder.reset();
  EXPECT_TRUE(weak.expired());
  EXPECT_TRUE(parser->parseData(kRSS));  // no target: every callback skipped

  auto detached = std::make_shared<FeedRecorder>();
  parser->setDelegate(detached);
  // An empty pointer detaches the delegate while it is still alive, which differs from the case
  // above, where the object itself was gone.
  parser->setDelegate({});
  EXPECT_TRUE(parser->parseData(kRSS));
  EXPECT_TRUE(detached->events.empty());
}

TEST(FeedParserTest, RewritesFeedURLs) {
  struct Case {
    const char* given;
    const char* loaded;
  };
  const Case kCases[] = {
      {"feed://host.example/path/feed.xml", "http://host.example/path/feed.xml"},
      {"feed:https://host.example/feed?x=1", "https://host.example/feed?x=1"},
      {"feed:http://host.example/f", "http://host.example/f"},
      {"FEED://host.example/f", "http://host.example/f"},
      {"feed:file:///etc/passwd", "file:///etc/passwd"},
      {"https://host.example/feed", "https://host.example/feed"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.given);
    auto parser = feed::FeedParser::create(*foundation::URL::URLWithString(c.given));
    ASSERT_TRUE(parser->url());
    EXPECT_EQ(parser->url()->absoluteString(), c.loaded);
  }
}

TEST(FeedParserTest, LoadsOnlyHTTPAndHTTPS) {
  // The feed prefix is removed before the scheme is judged, so "feed:file:" and "feed:data:" count
  // as file and data and cannot pass as feeds. The capitals in "FILE:" check that the comparison
  // ignores case.
  const char* kURLs[] = {"feed:file:///etc/passwd", "file:///etc/passwd",  "FILE:///etc/passwd",
                         "ftp://127.0.0.1/feed",    "gopher://127.0.0.1/", "feed:data:text/xml,x"};
  for (const char* given : kURLs) {
    SCOPED_TRACE(given);
    auto url = foundation::URL::URLWithString(given);
    ASSERT_TRUE(url);
    auto parser = feed::FeedParser::create(*url);
    auto recorder = std::make_shared<FeedRecorder>();
    parser->setDelegate(recorder);
    // parse loads from the parser's URL, unlike parseData, which is given the bytes and does not
    // depend on the scheme.
    EXPECT_FALSE(parser->parse());
    EXPECT_EQ(recorder->events, (std::vector<std::string>{"start", "fail"}));
    // This code comes from the general error type and not from FeedErrorCode, so a caller that
    // knows the feed codes alone would not recognize it.
    EXPECT_EQ(recorder->errorCode(), foundation::Error::unsupportedURL);
    EXPECT_NE(recorder->errorText().find("unsupported scheme"), std::string::npos);
  }
}

}  // namespace

namespace {

TEST(FeedParserTest, TheFeedInfoNamesTheFeedsOwnAuthor) {
  struct Case {
    const char* name;
    const char* document;
    std::optional<std::string> author;
  };
  // An item's author must not fill the gap when the channel has none. Among several authors of the
  // feed the first one stays, unlike an item's dates, where the last element read decides.
  const Case cases[] = {
      {"rss itunes:author", R"(<rss><channel><title>T</title><itunes:author>Host Name</itunes:author>
<item><itunes:author>Guest</itunes:author></item></channel></rss>)",
       "Host Name"},
      {"an item's author is not the feed's", R"(<rss><channel><title>T</title>
<item><author>guest@example.com</author><itunes:author>Guest</itunes:author></item></channel></rss>)",
       std::nullopt},
      {"atom author name", R"(<feed xmlns="http://www.w3.org/2005/Atom"><title>T</title>
<author><name>Atom Host</name></author><entry><author><name>Guest</name></author></entry></feed>)",
       "Atom Host"},
      {"the first author stays", R"(<feed xmlns="http://www.w3.org/2005/Atom"><title>T</title>
<author><name>First</name></author><itunes:author>Second</itunes:author><entry/></feed>)",
       "First"},
      {"rss 1.0 dc:creator", R"(<rdf:RDF xmlns:rdf="http://www.w3.org/1999/02/22-rdf-syntax-ns#"
 xmlns="http://purl.org/rss/1.0/" xmlns:dc="http://purl.org/dc/elements/1.1/">
<channel><title>T</title><dc:creator>Creator</dc:creator></channel><item><title>A</title></item></rdf:RDF>)",
       "Creator"},
      {"none", R"(<rss><channel><title>T</title><item/></channel></rss>)", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = parseBytes(c.document);
    // Fatal, because the next lines read through the information, which is absent if the document
    // failed before it was sent.
    ASSERT_TRUE(r->info);
    EXPECT_EQ(r->info->author, c.author);
    // The title is the same in all cases and shows that reading an author, or finding none, leaves
    // the other fields of the channel as they were.
    EXPECT_EQ(r->info->title, "T");
  }
}

}  // namespace
