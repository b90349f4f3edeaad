#include "feed/FeedCommand.h"

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "TestSupport.h"

namespace {

using testsupport::shellQuoted;

// The result of one finished run. The streams are kept apart because a failing run can fill both:
// items on out, the reason on err.
struct CommandRun {
  int status = -1;  // the exit status, or -1 when the command did not exit normally
  std::string out;
  std::string err;
};

// Runs the command on `argument`; with `input`, that text is its standard input.
CommandRun runCommand(const std::string& argument, const std::optional<std::string>& input = std::nullopt) {
  testsupport::TempDir dir;
  std::string command = "TIDEWELL_HOME=" + shellQuoted(dir.path()) + " " + shellQuoted(TIDEWELL_APP_BINARY) +
                        " parse-feed " + shellQuoted(argument) + " >" + shellQuoted(dir.file("out")) + " 2>" +
                        shellQuoted(dir.file("err"));
  if (input) {
    testsupport::writeFile(dir.file("in"), *input);
    command += " <" + shellQuoted(dir.file("in"));
  }
  int raw = std::system(command.c_str());
  CommandRun run;
  if (raw != -1 && WIFEXITED(raw)) run.status = WEXITSTATUS(raw);
  run.out = testsupport::readFile(dir.file("out"));
  run.err = testsupport::readFile(dir.file("err"));
  return run;
}

// Trailing newlines go first, otherwise the text after the last newline would be empty: "a\nb\n"
// gives "b". Text without a newline is returned whole, and empty text stays empty.
std::string lastLine(const std::string& text) {
  std::string trimmed = text;
  while (!trimmed.empty() && trimmed.back() == '\n')
    trimmed.pop_back();
  auto newline = trimmed.rfind('\n');
  return newline == std::string::npos ? trimmed : trimmed.substr(newline + 1);
}

// Only joins the path and does not look for the file, so the test of a missing feed can use it
// too.
std::string fixture(const std::string& name) {
  return testsupport::corpusDirectory() + "/" + name;
}

TEST(FeedCommandTest, PrintsOneLinePerItemAsTheFeedsSay) {
  struct Case {
    std::string file;
    std::string out;
  };
  const Case kCases[] = {
      {"nodefp-rss2sample.xml",
       "{\"title\":\"Star City\",\"date\":\"2003-06-03T09:39:21Z\",\"enclosures\":null}\n"
       "{\"title\":null,\"date\":\"2003-05-30T11:06:42Z\",\"enclosures\":null}\n"
       "{\"title\":\"The Engine That Does More\",\"date\":\"2003-05-27T08:37:32Z\",\"enclosures\":"
       "null}\n"
       "{\"title\":\"Astronauts' Dirty Laundry\",\"date\":\"2003-05-20T08:56:02Z\",\"enclosures\":"
       "null}\n"},
      {"podcastparser-multi_enclosures.rss",
       "{\"title\":\"Bar\",\"date\":\"2011-04-27T07:00:00Z\",\"enclosures\":[{\"url\":"
       "\"http://cdn.example.org/foo.mp3\",\"type\":\"audio/mpeg\",\"length\":28413787}]}\n"},
      {"podcastparser-atom_updated.rss",
       "{\"title\":\"Atom-Powered Robots Run Amok\",\"date\":\"2003-12-13T18:30:02Z\",\"enclosures\":"
       "null}\n"},
      {"newsboat-rss10_1.xml",
       "{\"title\":\"New Status Updates\",\"date\":\"2008-12-30T07:20:00Z\",\"enclosures\":null}\n"},
      // Declared ISO-8859-1 in the document only.
      {"feedrs-rss_1.0_iso8859.xml",
       "{\"title\":\"Digitalministerium: Neue Glasfaserf\xC3\xB6rderung mit Schnellkasse\","
       "\"date\":\"2023-01-25T18:03:02Z\",\"enclosures\":null}\n"},
      // A day-only dc:date.
      {"feedrs-rss_1.0_biorxiv.xml",
       "{\"title\":\"Complete genome of the Medicago anthracnose fungus, Colletotrichum destructivum, "
       "reveals a mini-chromosome-like region within a core chromosome.\",\"date\":"
       "\"2023-12-16T00:00:00Z\",\"enclosures\":null}\n"},
      // Media only in media:content, declared on the item; inside media:group in Atom.
      {"antennapod-feed-rss-testMediaContentMime.xml",
       "{\"title\":null,\"date\":null,\"enclosures\":[{\"url\":\"https://www.example.com/file.mp4\","
       "\"length\":0}]}\n"},
      {"feedrs-atom_mediarss_youtube_1.xml",
       "{\"title\":\"Navigating with Quantum Entanglement\",\"date\":\"2020-12-22T19:15:01Z\","
       "\"enclosures\":[{\"url\":\"https://www.youtube.com/v/0A1ouV7iD8o?version=3\",\"type\":"
       "\"application/x-shockwave-flash\",\"length\":0}]}\n"},
      // A story's picture as its only media:content is not an episode.
      {"feedrs-rss_2.0_cloudflare.xml",
       "{\"title\":\"Privacy-Preserving Compromised Credential Checking\",\"date\":\"2021-10-14T12:59:53Z\","
       "\"enclosures\":null}\n"},
      // Atom under a prefix bound to its namespace (and XHTML as the default namespace).
      {"nodefp-nondefaultnamespace.atom",
       "{\"title\":\"If you can read the content of this entry, your aggregator works fine.\","
       "\"date\":\"2006-01-18T11:26:54Z\",\"enclosures\":null}\n"},
      {"rome-atom_1.0_prefix.xml", ""},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.file);
    CommandRun run = runCommand(fixture(c.file));
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.out, c.out);
  }
}

TEST(FeedCommandTest, PrintsTheItemsBeforeAFailureThenTheReason) {
  // The last date element read decides: item 0's dc:date does not parse, so it has no date.
  CommandRun cut = runCommand(fixture("feedjira-InvalidDateFormat.xml"));
  EXPECT_EQ(cut.status, 1);
  EXPECT_EQ(cut.out,
            "{\"title\":\"Item 0 with an invalid date\",\"date\":null,\"enclosures\":null}\n"
            "{\"title\":\"Item 1 with all valid dates\",\"date\":\"2017-10-17T22:17:00Z\","
            "\"enclosures\":null}\n");
  EXPECT_EQ(lastLine(cut.err), "tidewell parse-feed: XML error at line 21: no element found");

  CommandRun html = runCommand(fixture("nodefp-notafeed.html"));
  EXPECT_EQ(html.status, 1);
  EXPECT_EQ(html.out, "");
  EXPECT_EQ(lastLine(html.err), "tidewell parse-feed: not a feed: root element <html>");

  CommandRun missing = runCommand(fixture("no-such-feed.xml"));
  EXPECT_EQ(missing.status, 1);
  EXPECT_NE(missing.err.find("cannot read"), std::string::npos);

  CommandRun scheme = runCommand("feed:file:///etc/passwd");
  EXPECT_EQ(scheme.status, 1);
  EXPECT_EQ(scheme.out, "");
  EXPECT_NE(scheme.err.find("unsupported scheme \"file\""), std::string::npos);
}

// The corpus feeds that are broken, or are not feeds by the root-element rule, and the cause each
// must be refused with (<atom:feed> bound to the Atom namespace is a feed). Every other
// corpus feed must parse (feeds broken only by undeclared HTML entities or bare ampersands are
// read in the recovery mode). Cut short: InvalidDateFormat, invalid_1, corrupted_ampersands (it
// ends in "</rss"); bytes that are not UTF-8 in a UTF-8 document: bozo_invalid-bytes-with-bom;
// not XML: rome-modules-2.
const std::map<std::string, std::string> kRefusedCorpusFeeds = {
    {"castero-broken_is_rss.xml", "not a feed: root element <faketag>"},
    {"feedjira-InvalidDateFormat.xml", "XML error at line 21: no element found"},
    {"feedparser-bozo_invalid-bytes-with-bom.xml", "XML error at line 7: not well-formed"},
    {"feedparser-rss_item_link_corrupted_ampersands.xml", "XML error at line 12: unclosed token"},
    {"feedrs-atom_entry_1.xml", "not a feed: root element <entry>"},
    {"feedrs-rss_2.0_invalid_1.xml", "XML error at line 19: no element found"},
    {"nodefp-notafeed.html", "not a feed: root element <html>"},
    {"rome-modules-2.rss", "not XML"},
    {"rssparser-unrecognized.rss", "not a feed: root element <head>"},
};

TEST(FeedCommandTest, ParsesEveryGoodCorpusFeedAndRefusesTheBrokenOnesWithTheirCause) {
  std::string corpus = testsupport::corpusDirectory();
  ASSERT_FALSE(corpus.empty()) << "the feed corpus is missing from tests/data/corpus";
  int feeds = 0;
  int refused = 0;
  for (const auto& entry : std::filesystem::directory_iterator(corpus)) {
    std::string name = entry.path().filename().string();
    if (!entry.is_regular_file() || name == "SOURCES.md") continue;
    SCOPED_TRACE(name);
    CommandRun run = runCommand(entry.path().string());
    ++feeds;
    auto expected = kRefusedCorpusFeeds.find(name);
    if (expected == kRefusedCorpusFeeds.end()) {
      EXPECT_EQ(run.status, 0) << run.err;
    } else {
      ++refused;
      EXPECT_EQ(run.status, 1);
      EXPECT_TRUE(lastLine(run.err).starts_with("tidewell parse-feed: " + expected->second)) << run.err;
    }
    // Every line is one object with the three members in order.
    std::size_t start = 0;
    while (start < run.out.size()) {
      auto end = run.out.find('\n', start);
      ASSERT_NE(end, std::string::npos);
      std::string line = run.out.substr(start, end - start);
      EXPECT_TRUE(line.starts_with("{\"title\":")) << line;
      EXPECT_NE(line.find(",\"date\":"), std::string::npos) << line;
      EXPECT_NE(line.find(",\"enclosures\":"), std::string::npos) << line;
      start = end + 1;
    }
  }
  EXPECT_GT(feeds, 100);
  EXPECT_EQ(refused, static_cast<int>(kRefusedCorpusFeeds.size()));
}

TEST(FeedCommandTest, ReadsStandardInputAndEscapesEveryControlCharacter) {
  struct Case {
    std::string name;
    std::string feed;
    std::string out;
  };
  const Case kCases[] = {
      {"C0 and C1 controls in a title",
       "<rss><channel><item><title>a&#x7F;b\xC2\x80"
       "c\xC2\x9B[31m\xC2\x9F\xC2\xA0\xC3\xA9</title></item></channel></rss>",
       "{\"title\":\"a\\u007fb\\u0080c\\u009b[31m\\u009f\xC2\xA0\xC3\xA9\",\"date\":null,\"enclosures\":"
       "null}\n"},
      {"empty enclosure address and type; the first one is the media URL",
       R"(<rss><channel><item><enclosure url="" type=""/><enclosure url="http://h/a.mp3" type="x&#x85;"/>)"
       "</item></channel></rss>",
       "{\"title\":null,\"date\":null,\"enclosures\":[{\"url\":\"\",\"type\":\"\",\"length\":0},"
       "{\"url\":\"http://h/a.mp3\",\"type\":\"x\\u0085\",\"length\":0}]}\n"},
      // No address to resolve against: relative addresses stay as written, but for an absolute
      // xml:base.
      {"relative enclosure addresses",
       R"(<rss><channel><item><enclosure url="a.mp3"/><enclosure xml:base="https://h/m/" url="../b.mp3"/>)"
       "</item></channel></rss>",
       "{\"title\":null,\"date\":null,\"enclosures\":[{\"url\":\"a.mp3\",\"length\":0},"
       "{\"url\":\"https://h/b.mp3\",\"length\":0}]}\n"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    CommandRun run = runCommand("-", c.feed);
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.out, c.out);
  }
  CommandRun empty = runCommand("-", "");
  EXPECT_EQ(empty.status, 1);
  EXPECT_EQ(lastLine(empty.err), "tidewell parse-feed: the feed is empty");
}

TEST(FeedCommandTest, ExplainsItsUsage) {
  char name[] = "parse-feed";
  char help[] = "--help";
  char* helpArgs[] = {name, help, nullptr};
  testing::internal::CaptureStdout();
  EXPECT_EQ(feed::runParseFeedCommand(2, helpArgs), 0);
  EXPECT_NE(testing::internal::GetCapturedStdout().find("Usage: tidewell parse-feed FILE|URL"),
            std::string::npos);
  // A usage error says what is wrong and where the usage is, as the other commands do.
  char other[] = "other.xml";
  char* noArgs[] = {name, nullptr};
  char* twoArgs[] = {name, help, other, nullptr};
  struct Case {
    int argc;
    char** argv;
    const char* error;
  };
  for (const Case& c : {Case{1, noArgs, "tidewell parse-feed: a FILE, URL or - is needed\n"},
                        Case{3, twoArgs, "tidewell parse-feed: only one FILE, URL or - is taken\n"}}) {
    SCOPED_TRACE(c.argc);
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    EXPECT_EQ(feed::runParseFeedCommand(c.argc, c.argv), 2);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              std::string(c.error) + "Try 'tidewell parse-feed --help'.\n");
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
  }
}

}  // namespace
