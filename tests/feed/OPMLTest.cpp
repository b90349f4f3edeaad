/*
 * Checks OPML subscription lists in both directions, readOPML from bytes to outlines and writeOPML
 * back to text. Accepted files are flattened to strings by describe and compared with the expected
 * outlines; refused ones must give the right error domain, code and message. The writer's output
 * is compared byte for byte, and the last test joins the two by writing, reading and writing
 * again. Inputs are fixture files or documents built in memory, some of them sized to sit exactly
 * on a limit or one past it.
 */
#include "feed/OPML.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "TestSupport.h"
#include "feed/FeedDate.h"
#include "feed/FeedParser.h"

namespace {

using feed::OPMLOutline;
using foundation::Error;

// The macro has to be a string literal naming the fixture directory, supplied by the build.
std::string fixture(const std::string& name) {
  return testsupport::readFile(std::string(TIDEWELL_OPML_DATA) + "/" + name);
}

// One line per outline, in order, so a failed comparison prints text that can be read. An outline
// without a web page shows "-", which keeps it apart from one whose page is an empty string.
std::string describe(const std::vector<OPMLOutline>& outlines) {
  std::string text;
  for (const auto& o : outlines) {
    text += "{" + o.feedURL + " | " + o.title + " | " + o.text + " | " + o.htmlURL.value_or("-") + "}\n";
  }
  return text;
}

// ASSERT macros need a function that returns void, so a refusal is recorded with ADD_FAILURE and
// an empty list goes back. The test is then marked failed even where an empty list is the expected
// answer.
std::vector<OPMLOutline> readOrFail(std::string_view bytes) {
  auto result = feed::readOPML(bytes);
  if (!result) {
    ADD_FAILURE() << "refused: " << result.error()->localizedDescription();
    return {};
  }
  return *result;
}

// A document of `count` feed outlines (each its own feed), optionally padded with a comment to
// exactly `size` bytes.
std::string generated(std::size_t count, std::size_t size = 0) {
  std::string text =
      "<?xml version=\"1.0\"?>\n<opml version=\"2.0\"><head><title>Many</title></head><body>\n";
  for (std::size_t i = 0; i < count; ++i) {
    text += "<outline type=\"rss\" text=\"Show " + std::to_string(i) + "\" xmlUrl=\"https://h.example/" +
            std::to_string(i) + ".xml\"/>\n";
  }
  const std::string tail = "</body></opml>\n";
  // The 7 is the comment's own markup, four characters to open it and three to close it. The
  // comparison also guards the unsigned subtraction: a size too small for the outlines, such as
  // the default 0, adds no comment instead of wrapping round to a huge padding.
  if (size > text.size() + tail.size() + 7) {
    std::size_t padding = size - text.size() - tail.size() - 7;
    text += "<!--" + std::string(padding, 'x') + "-->";
  }
  return text + tail;
}

// UTF-16 little endian, with its byte-order mark, of ASCII text.
std::string utf16le(std::string_view ascii) {
  // The mark is part of the result, so a caller that joins two such strings has to cut the first
  // two bytes off the second.
  std::string out = "\xFF\xFE";
  for (char c : ascii) {
    out += c;
    out += '\0';
  }
  return out;
}

TEST(OPMLTest, ReadsTheFormsCommonClientsWrite) {
  struct Case {
    const char* file;
    std::vector<OPMLOutline> expected;
  };
  // The fields of an expected outline are the feed address, title, text and web page. Reading
  // settles the names already: where a file gives just one of title and text, both fields hold it.
  // An outline with neither is still a feed, as the nameless row shows with two empty strings.
  const Case kCases[] = {
      {"opml1-flat.opml",
       {{"https://feeds.harbourlights.example/radio.xml", "Harbour Lights Radio", "Harbour Lights Radio",
         "https://harbourlights.example/"},
        {"http://slowtide.example/feed/podcast/", "The Slow Tide", "The Slow Tide", std::nullopt},
        {"https://keel.example/rss?format=mp3&size=full", "Q&A with \"Ms. Keel\" <live>",
         "Q&A with \"Ms. Keel\" <live>", "https://keel.example/"}}},
      // Categories are not feeds; their feeds are read at every depth.
      {"opml2-nested.opml",
       {{"https://brief.example/morning.rss", "Morning Brief", "Morning Brief", "https://brief.example"},
        {"https://coast.example/report.xml", "Coast Report", "Coast Report", std::nullopt},
        {"https://deepwater.example/feed", "Deep Water", "Deep Water", std::nullopt},
        {"https://looseends.example/podcast.xml", "Loose Ends", "Loose Ends", std::nullopt}}},
      // Any type, or none; an outline without an address (or with a blank one) is no feed.
      {"no-type.opml",
       {{"https://nightshift.example/rss", "Night Shift", "Night Shift", std::nullopt},
        {"https://kitchentable.example/feed.xml", "Kitchen Table Talk", "Kitchen Table Talk", std::nullopt}}},
      // The title names the podcast when text holds a description; a blank title gives way to text.
      {"text-description.opml",
       {{"https://fieldnotes.example/rss", "Field Notes",
         "Weekly conversations with the people who keep the field stations running, recorded on site.",
         std::nullopt},
        {"https://tidetables.example/feed", "Tide Tables", "Tide Tables", std::nullopt},
        {"https://nameless.example/feed", "", "", std::nullopt},
        {"https://titled.example/feed", "Only a Title", "Only a Title", std::nullopt}}},
      // Scheme and host compare without case, the path with it; feed:// is the http address it loads.
      {"duplicates.opml",
       {{"https://lighthouse.example/feed.xml", "Lighthouse Keepers", "Lighthouse Keepers", std::nullopt},
        {"https://lighthouse.example/Feed.xml", "Lighthouse Keepers (other path case)",
         "Lighthouse Keepers (other path case)", std::nullopt},
        {"http://breakwater.example/rss", "Breakwater", "Breakwater", std::nullopt}}},
      // `url` when there is no xmlUrl; attribute names in any case.
      {"url-attribute.opml",
       {{"https://signalflags.example/podcast.rss", "Signal Flags", "Signal Flags", std::nullopt},
        {"https://both.example/feed", "Both addresses", "Both addresses", std::nullopt},
        {"https://lowercase.example/rss", "Lower case", "Lower case", "https://lowercase.example/"}}},
      {"latin1.opml",
       {{"https://cafe.example/rss", "Caf\u00e9 du Port", "Caf\u00e9 du Port", "https://cafe.example/"},
        {"https://recits.example/feed", "R\u00e9cits \u00e0 la mer \u00bb",
         "R\u00e9cits \u00e0 la mer \u00bb", std::nullopt}}},
      {"bom.opml",
       {{"https://moewe.example/feed.xml", "M\u00f6we \U0001F30A", "M\u00f6we \U0001F30A", std::nullopt}}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.file);
    EXPECT_EQ(describe(readOrFail(fixture(c.file))), describe(c.expected));
  }
}

TEST(OPMLTest, ReadsOtherEncodingsAndCleansNames) {
  struct Case {
    const char* name;
    std::string bytes;
    std::vector<OPMLOutline> expected;
  };
  // In windows-1252 the bytes 93, 94 and 80 are the curly quotes and the euro sign. The undeclared
  // row splits its literal after DF because a hex escape would take the following "e" as another
  // digit. In the controls row the tab at the front and the space at the end are trimmed, the two
  // line ends become one space, and 7F and 9B vanish, leaving "2J" as plain letters. Its
  // javascript web page is dropped without costing the outline, whereas such a feed address
  // refuses the whole file.
  const Case kCases[] = {
      {"UTF-16 with a mark",
       utf16le("<?xml version=\"1.0\" encoding=\"UTF-16\"?><opml version=\"2.0\"><body>"
               "<outline text=\"Wide\" xmlUrl=\"https://wide.example/rss\"/></body></opml>"),
       {{"https://wide.example/rss", "Wide", "Wide", std::nullopt}}},
      {"windows-1252 declared",
       "<?xml version=\"1.0\" encoding=\"windows-1252\"?><opml><body>"
       "<outline text=\"\x93Quoted\x94 \x80\" xmlUrl=\"https://cp.example/rss\"/></body></opml>",
       {{"https://cp.example/rss", "\u201cQuoted\u201d \u20ac", "\u201cQuoted\u201d \u20ac", std::nullopt}}},
      {"undeclared Latin-1",
       "<opml><body><outline text=\"Gr\xfc\xdf"
       "e\" xmlUrl=\"https://gruss.example/\"/></body></opml>",
       {{"https://gruss.example/", "Gr\u00fc\u00dfe", "Gr\u00fc\u00dfe", std::nullopt}}},
      // Character references reach what the markup could not hold: tabs and line ends are space,
      // DEL and C1 controls go, so a name never moves a terminal's cursor.
      {"controls and white space",
       "<opml><body><outline title=\"&#9;Two&#10;&#13;Lines&#x7F;&#x9B;2J \" text=\"x\" "
       "xmlUrl=\" https://ctl.example/rss \" htmlUrl=\"javascript:alert(1)\"/></body></opml>",
       {{"https://ctl.example/rss", "Two Lines2J", "x", std::nullopt}}},
      // Outlines outside the body are not subscriptions.
      {"outline in the head",
       "<opml><head><outline text=\"Head\" xmlUrl=\"https://head.example/\"/></head><body/></opml>",
       {}},
      {"a plain external DOCTYPE is not read",
       "<!DOCTYPE opml SYSTEM \"file:///etc/passwd\"><opml><body>"
       "<outline text=\"Ok\" xmlUrl=\"https://ok.example/\"/></body></opml>",
       {{"https://ok.example/", "Ok", "Ok", std::nullopt}}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    // The row with an outline in the head expects an empty list from a file that is accepted, not
    // refused; readOrFail tells the two apart.
    EXPECT_EQ(describe(readOrFail(c.bytes)), describe(c.expected));
  }
}

TEST(OPMLTest, RefusesHostileFilesWholeWithTheirCause) {
  std::string deep = "<opml><body>";
  // 300 open elements pass the limit of 256 levels. They are never closed, so the expected error
  // also shows that the depth is checked on the way down, before the end of the text could be
  // reported as cut off.
  for (int i = 0; i < 300; ++i)
    deep += "<outline text=\"x\">";
  std::string categories = "<opml><body>";
  // The "<=" makes one outline more than the limit, 10,001 in all. None has an address.
  for (std::size_t i = 0; i <= feed::kMaxOPMLOutlines; ++i)
    categories += "<outline text=\"c\"/>";
  categories += "</body></opml>";
  struct Case {
    const char* name;
    std::string bytes;
    const char* domain;
    long code;
    const char* message;
  };
  // Error codes are compared as long, and a scoped enum does not convert by itself.
  auto code = [](feed::FeedErrorCode c) { return static_cast<long>(c); };
  const Case kCases[] = {
      {"billion laughs", fixture("billion-laughs.opml"), Error::kFeedDomain,
       code(feed::FeedErrorCode::forbiddenMarkup), "entity declarations are not allowed in OPML (line 3)"},
      {"external entity", fixture("external-entity.opml"), Error::kFeedDomain,
       code(feed::FeedErrorCode::forbiddenMarkup), "entity declarations are not allowed in OPML (line 3)"},
      {"parameter entity", "<!DOCTYPE opml [<!ENTITY % p \"x\">]><opml/>", Error::kFeedDomain,
       code(feed::FeedErrorCode::forbiddenMarkup), "entity declarations are not allowed"},
      {"attribute defaults",
       "<!DOCTYPE opml [<!ATTLIST outline xmlUrl CDATA \"https://x.example/\">]><opml/>", Error::kFeedDomain,
       code(feed::FeedErrorCode::forbiddenMarkup),
       "attribute list declarations are not allowed in OPML (line 1)"},
      // The first offending outline is named, after a good one, and nothing is returned.
      {"file URL", fixture("file-url.opml"), Error::kURLDomain, Error::unsupportedURL,
       "the outline at line 6 (\"Password file\"): its feed address \"file:///etc/passwd\" is not an http or "
       "https URL"},
      {"javascript URL", "<opml><body><outline text=\"Js\" xmlUrl=\"javascript:alert(1)\"/></body></opml>",
       Error::kURLDomain, Error::unsupportedURL, "\"javascript:alert(1)\" is not an http or https URL"},
      {"http without a host", "<opml><body><outline text=\"H\" url=\"http:/feed\"/></body></opml>",
       Error::kURLDomain, Error::unsupportedURL, "\"http:/feed\" is not an http or https URL"},
      {"feed: of a file",
       "<opml><body><outline text=\"F\" xmlUrl=\"feed:file:///etc/passwd\"/></body></opml>",
       Error::kURLDomain, Error::unsupportedURL, "is not an http or https URL"},
      {"malformed URL",
       "<opml><body>\n<outline title=\"Bad&#10;name\" xmlUrl=\"https://exa&#9;mple/\"/></body></opml>",
       Error::kURLDomain, Error::badURL,
       "the outline at line 2 (\"Bad name\"): its feed address \"https://exa\\tmple/\" is not a "
       "well-formed URL"},
      {"10,001 outlines", generated(feed::kMaxOPMLOutlines + 1), Error::kFeedDomain,
       code(feed::FeedErrorCode::limitExceeded), "more than 10000 outlines in the OPML file (line 10003)"},
      // Categories count as outlines too: the bound is on the work, not only the feeds.
      {"10,001 outlines, all of them categories", categories, Error::kFeedDomain,
       code(feed::FeedErrorCode::limitExceeded), "more than 10000 outlines"},
      {"over 16 MiB", generated(1, feed::kMaxOPMLBytes + 1), Error::kFeedDomain,
       code(feed::FeedErrorCode::limitExceeded), "the OPML file is over 16 MiB (16777217 bytes)"},
      {"nested too deep", deep, Error::kFeedDomain, code(feed::FeedErrorCode::limitExceeded),
       "elements nested deeper than 256 levels"},
      {"an RSS feed", "<?xml version=\"1.0\"?><rss version=\"2.0\"><channel/></rss>", Error::kFeedDomain,
       code(feed::FeedErrorCode::notAFeed), "not an OPML file: root element <rss>"},
      {"not XML", "just some words", Error::kFeedDomain, code(feed::FeedErrorCode::notXML), "not XML: "},
      {"cut off", "<opml><body><outline text=\"a\" xmlUrl=\"https://a.example/\"/>", Error::kFeedDomain,
       code(feed::FeedErrorCode::xmlError), "XML error at line 1: "},
      // A byte-order mark's encoding that the bytes break (a lone surrogate) is no reading at all.
      {"broken UTF-16",
       utf16le("<opml><body>") + std::string("\x00\xD8", 2) + utf16le("</body></opml>").substr(2),
       Error::kFeedDomain, code(feed::FeedErrorCode::cannotDecode),
       "cannot decode the OPML file: its text is not valid UTF-16"},
      {"empty", "", Error::kFeedDomain, code(feed::FeedErrorCode::noData), "the OPML file is empty"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    auto result = feed::readOPML(c.bytes);
    // Stops here if the file was accepted, because the lines below read the error.
    ASSERT_FALSE(result) << describe(*result);
    EXPECT_EQ(result.error()->domain(), c.domain);
    EXPECT_EQ(result.error()->code(), c.code);
    // A row may give just part of the message. That leaves out wording that comes from the XML
    // parser, as in "not XML: ", and the place of the outline where it is not the point.
    EXPECT_NE(result.error()->localizedDescription().find(c.message), std::string::npos)
        << result.error()->localizedDescription();
  }
}

TEST(OPMLTest, ReadsAFileAtEachBound) {
  // Exactly the limit is accepted; one more is refused in the test above. Outlines are numbered
  // from 0, so the last of 10,000 is 9999, which shows that the end of the list was read as well.
  auto most = feed::readOPML(generated(feed::kMaxOPMLOutlines));
  ASSERT_TRUE(most) << most.error()->localizedDescription();
  ASSERT_EQ(most->size(), feed::kMaxOPMLOutlines);
  EXPECT_EQ(most->back().feedURL, "https://h.example/9999.xml");

  std::string largest = generated(3, feed::kMaxOPMLBytes);
  // Proves that the padding came out exact. A shorter document would be accepted without testing
  // the bound.
  ASSERT_EQ(largest.size(), feed::kMaxOPMLBytes);
  auto large = feed::readOPML(largest);
  ASSERT_TRUE(large) << large.error()->localizedDescription();
  EXPECT_EQ(large->size(), 3u);
}

TEST(OPMLTest, WritesOPML2WithEscapedAttributes) {
  // In the second outline the escape character goes but "[2J" stays as text, and the tab and two
  // line ends become one space. C2 9B is the control U+009B in UTF-8 and goes together with 7F;
  // the spaces on either side of them then join into one. FF becomes EF BF BD. The third outline
  // is filled the other way, its empty text from the title.
  std::vector<OPMLOutline> outlines = {
      {"https://keel.example/rss?a=1&b=2", "Q&A <live> \"now\"", "Q&A <live> \"now\"",
       "https://keel.example/"},
      // Controls dropped, white space made one space, bytes that are not UTF-8 as U+FFFD; an empty
      // title filled from the text; a web page that is not http(s) left out.
      {"https://ctl.example/rss", "", "\x1b[2J Clear\tthe\n\nscreen \x7f\xc2\x9b \xff", "file:///etc/passwd"},
      {"https://titled.example/", "Only a title", "", std::nullopt},
  };
  auto date = foundation::Date::fromComponents(2027, 1, 4, 16, 47, 8);
  ASSERT_TRUE(date);
  // The whole output is fixed, including the order of the attributes and the indentation. An
  // outline without a usable web page has no htmlUrl attribute at all, not an empty one.
  EXPECT_EQ(feed::writeOPML(outlines, "Tidewell & friends", *date),
            "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
            "<opml version=\"2.0\">\n"
            "  <head>\n"
            "    <title>Tidewell &amp; friends</title>\n"
            "    <dateCreated>Mon, 04 Jan 2027 16:47:08 GMT</dateCreated>\n"
            "  </head>\n"
            "  <body>\n"
            "    <outline type=\"rss\" text=\"Q&amp;A &lt;live&gt; &quot;now&quot;\" "
            "title=\"Q&amp;A &lt;live&gt; &quot;now&quot;\" xmlUrl=\"https://keel.example/rss?a=1&amp;b=2\" "
            "htmlUrl=\"https://keel.example/\"/>\n"
            "    <outline type=\"rss\" text=\"[2J Clear the screen \xef\xbf\xbd\" "
            "title=\"[2J Clear the screen \xef\xbf\xbd\" xmlUrl=\"https://ctl.example/rss\"/>\n"
            "    <outline type=\"rss\" text=\"Only a title\" title=\"Only a title\" "
            "xmlUrl=\"https://titled.example/\"/>\n"
            "  </body>\n"
            "</opml>\n");
  // With no date given there is no dateCreated line, and with no outlines the body is still
  // written, with nothing between its tags.
  EXPECT_EQ(feed::writeOPML({}, "Empty"),
            "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<opml version=\"2.0\">\n  <head>\n"
            "    <title>Empty</title>\n  </head>\n  <body>\n  </body>\n</opml>\n");
}

TEST(OPMLTest, DateCreatedIsRFC822ThatReadsBack) {
  struct Case {
    int year, month, day, hour, minute, second;
    const char* text;
  };
  // The rows stand at the edges of date arithmetic: the epoch, the second before it, where the
  // count turns negative, a leap day in a century year that has one, fields of one digit that need
  // a leading zero, and one second past the range of a signed 32-bit time.
  const Case kCases[] = {
      {1970, 1, 1, 0, 0, 0, "Thu, 01 Jan 1970 00:00:00 GMT"},
      {1969, 12, 31, 23, 59, 59, "Wed, 31 Dec 1969 23:59:59 GMT"},
      {2000, 2, 29, 12, 0, 0, "Tue, 29 Feb 2000 12:00:00 GMT"},
      {2027, 1, 3, 7, 5, 9, "Sun, 03 Jan 2027 07:05:09 GMT"},
      {2038, 1, 19, 3, 14, 8, "Tue, 19 Jan 2038 03:14:08 GMT"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.text);
    auto date = foundation::Date::fromComponents(c.year, c.month, c.day, c.hour, c.minute, c.second);
    ASSERT_TRUE(date);
    std::string file = feed::writeOPML({}, "t", *date);
    EXPECT_NE(file.find(std::string("<dateCreated>") + c.text + "</dateCreated>"), std::string::npos) << file;
    // The times are whole seconds, so the text loses nothing and the date read back must be equal.
    EXPECT_EQ(feed::dateFromRFC822String(c.text), date);
  }
}

// The first write may clean names up; the second must find nothing left to change. Otherwise a
// list would drift each time it was exported and imported.
TEST(OPMLTest, WriteReadWriteGivesTheSameBytes) {
  struct Case {
    const char* name;
    std::vector<OPMLOutline> outlines;
  };
  std::vector<Case> cases;
  for (const char* file : {"opml1-flat.opml", "opml2-nested.opml", "no-type.opml", "text-description.opml",
                           "duplicates.opml", "url-attribute.opml", "latin1.opml", "bom.opml"}) {
    cases.push_back({file, readOrFail(fixture(file))});
  }
  // Names that do not survive unchanged: blanks at the ends, an empty title or text, line
  // separators, a lone C3 that is not UTF-8, control characters alone, and a web page that is a
  // mail address. The addresses stay valid, since a bad one would make the reading fail.
  cases.push_back({"hard names",
                   {{"https://a.example/?x=1&y='2'", "", "  only\ttext  ", std::nullopt},
                    {"https://b.example/", "Title", "", "mailto:someone@example.com"},
                    {"https://c.example/", "\xe2\x80\xa8 Line\xc2\x85separators \xef\xbf\xbe", "<&>",
                     "https://c.example"},
                    {"https://d.example/", "\xc3", "\x01\x02", std::nullopt}}});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Written without a date, so the two outputs cannot differ by the time of writing.
    std::string first = feed::writeOPML(c.outlines, "Library");
    auto read = feed::readOPML(first);
    ASSERT_TRUE(read) << read.error()->localizedDescription() << "\n" << first;
    EXPECT_EQ(feed::writeOPML(*read, "Library"), first);
    // What was read from a file comes back from its export unchanged.
    if (c.name != std::string("hard names")) {
      EXPECT_EQ(describe(*read), describe(c.outlines));
    }
  }
}

}  // namespace
