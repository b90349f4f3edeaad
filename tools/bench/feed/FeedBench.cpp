// Generates realistic podcast feeds (RSS 2.0 with itunes: tags, CDATA HTML descriptions of 1-2 KB,
// guid, pubDate, one enclosure; and an Atom variant) of 500, 5,000 and 50,000 items, and measures
// for each: the full parse (decoding, expat, the feed model, one callback per item) and a bare
// expat pass with empty handlers over the same bytes, in MB/s and items/s; and the peak memory
// the full parse adds to a process that already holds the feed. Times are CPU time of the
// measuring thread, best of several interleaved rounds. Each size runs in a child
// process of its own, so that one measurement's memory never shows in the next.

#include <expat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <string>
#include <vector>

#include "feed/FeedParser.h"

namespace {

// A small deterministic generator, so every run measures the same bytes.
class Random {
 public:
  // The seed must not be zero: shifts and XORs of zero give zero, so next() would return 0
  // forever.
  explicit Random(std::uint64_t seed) : state_(seed) {}
  // A 64-bit xorshift step: the state is mixed with shifted copies of itself and is also the
  // result. The shifts 13, 7 and 17 belong together; other triples can give much shorter cycles.
  std::uint64_t next() {
    state_ ^= state_ << 13;
    state_ ^= state_ >> 7;
    state_ ^= state_ << 17;
    return state_;
  }
  // Gives 0 to n - 1; n must be positive, as zero would divide by zero. The remainder is taken
  // unsigned, so the result cannot be negative.
  int below(int n) { return static_cast<int>(next() % static_cast<std::uint64_t>(n)); }

 private:
  std::uint64_t state_;
};

// The accented words put multi-byte UTF-8 into the feeds, so decoding does not see plain ASCII
// only.
const char* const kWords[] = {"podcast",  "episode", "interview", "about",  "the",     "history",  "of",
                              "science",  "music",   "with",      "guest",  "talks",   "listener", "question",
                              "and",      "answers", "today",     "we",     "discuss", "why",      "Linux",
                              "terminal", "radio",   "story",     "season", "finale",  "café",     "naïve"};

std::string sentence(Random& random, int words) {
  std::string s;
  for (int i = 0; i < words; ++i) {
    if (i) s += ' ';
    s += kWords[random.below(static_cast<int>(std::size(kWords)))];
  }
  return s;
}

// HTML show notes of 1-2 KB, as podcast hosts write them into CDATA.
std::string showNotes(Random& random) {
  std::string html;
  // The target is 1000 to 1999 bytes. The loop checks before it appends, so the result can pass
  // the target by part of one fragment.
  std::size_t target = 1000 + static_cast<std::size_t>(random.below(1000));
  while (html.size() < target) {
    switch (random.below(4)) {
      case 0:
        html += "<p>" + sentence(random, 20) + "</p>\n";
        break;
      case 1:
        html += "<p><a href=\"https://show.example.com/links/" + std::to_string(random.next() % 100000) +
                "\">" + sentence(random, 4) + "</a> &amp; " + sentence(random, 8) + "</p>\n";
        break;
      case 2:
        html += "<ul><li>" + sentence(random, 6) + "</li><li><b>" + sentence(random, 3) + "</b></li></ul>\n";
        break;
      default:
        html += "<p><em>" + sentence(random, 10) + "</em> (" + std::to_string(random.below(60)) + ":" +
                std::to_string(10 + random.below(50)) + ")</p>\n";
    }
  }
  return html;
}

const char* const kDays[] = {"Mon", "Tue", "Wed", "Thu", "Fri", "Sat", "Sun"};
const char* const kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                               "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// Builds the feed in memory with item numbers counting down, so the highest comes first. The fixed
// seed restarts the same sequence of draws on each call. Every item gets exactly one enclosure,
// which fullParse() relies on.
std::string rssFeed(int items) {
  Random random(42);
  std::string feed =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
      "<rss version=\"2.0\" xmlns:itunes=\"http://www.itunes.com/dtds/podcast-1.0.dtd\" "
      "xmlns:content=\"http://purl.org/rss/1.0/modules/content/\">\n<channel>\n"
      "<title>The Benchmark Show</title>\n<link>https://show.example.com/</link>\n"
      "<description>A show about measuring things.</description>\n<language>en-us</language>\n"
      "<itunes:author>Bench Host</itunes:author>\n<itunes:image href=\"https://show.example.com/art.jpg\"/>\n"
      "<itunes:category text=\"Technology\"/>\n<itunes:explicit>false</itunes:explicit>\n";
  for (int i = items; i > 0; --i) {
    char date[64];
    // Days stop at 28 so that the date exists in every month. The weekday is drawn separately and
    // need not match. The result is 31 characters long, well within the buffer.
    std::snprintf(date, sizeof date, "%s, %02d %s %d %02d:%02d:%02d +0000", kDays[random.below(7)],
                  1 + random.below(28), kMonths[random.below(12)], 2005 + random.below(20), random.below(24),
                  random.below(60), random.below(60));
    std::string n = std::to_string(i);
    feed += "<item>\n<title>Episode " + n + ": " + sentence(random, 6) + "</title>\n";
    feed += "<link>https://show.example.com/episodes/" + n + "</link>\n";
    // The item number at the end keeps guids distinct even if a random number repeats.
    feed += "<guid isPermaLink=\"false\">urn:uuid:" + std::to_string(random.next()) + "-" + n + "</guid>\n";
    feed += std::string("<pubDate>") + date + "</pubDate>\n";
    // CDATA lets the tags and &amp; through unescaped. That holds only while the notes contain no
    // "]]>", which would end the section early.
    feed += "<description><![CDATA[" + showNotes(random) + "]]></description>\n";
    feed += "<itunes:author>Bench Host</itunes:author>\n<itunes:episode>" + n + "</itunes:episode>\n";
    // Adding 10 keeps minutes and seconds at two digits without padding, as in 2:34:17.
    feed += "<itunes:duration>" + std::to_string(random.below(3) + 1) + ":" +
            std::to_string(10 + random.below(50)) + ":" + std::to_string(10 + random.below(50)) +
            "</itunes:duration>\n";
    feed += "<itunes:explicit>no</itunes:explicit>\n<itunes:image href=\"https://show.example.com/ep/" + n +
            ".jpg\"/>\n";
    feed += "<enclosure url=\"https://cdn.example.com/show/episode-" + n + ".mp3\" length=\"" +
            std::to_string(10000000 + random.below(90000000)) + "\" type=\"audio/mpeg\"/>\n</item>\n";
  }
  feed += "</channel>\n</rss>\n";
  return feed;
}

// The Atom counterpart of rssFeed(). Here an enclosure is a link whose rel says so, and the
// alternate link beside it must not be counted as one, or the check in fullParse() fails.
std::string atomFeed(int items) {
  Random random(7);
  std::string feed =
      "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n"
      "<feed xmlns=\"http://www.w3.org/2005/Atom\" "
      "xmlns:itunes=\"http://www.itunes.com/dtds/podcast-1.0.dtd\">\n"
      "<title>The Benchmark Show</title>\n<subtitle>A show about measuring things.</subtitle>\n"
      "<link href=\"https://show.example.com/\"/>\n<id>urn:bench:feed</id>\n"
      "<updated>2025-01-01T00:00:00Z</updated>\n<author><name>Bench Host</name></author>\n";
  for (int i = items; i > 0; --i) {
    char date[64];
    std::snprintf(date, sizeof date, "%d-%02d-%02dT%02d:%02d:%02d+02:00", 2005 + random.below(20),
                  1 + random.below(12), 1 + random.below(28), random.below(24), random.below(60),
                  random.below(60));
    std::string n = std::to_string(i);
    feed += "<entry>\n<id>urn:bench:episode:" + n + "</id>\n<title>Episode " + n + ": " +
            sentence(random, 6) + "</title>\n";
    feed += "<link rel=\"alternate\" href=\"https://show.example.com/episodes/" + n + "\"/>\n";
    feed += "<link rel=\"enclosure\" href=\"https://cdn.example.com/show/episode-" + n +
            ".m4a\" type=\"audio/mp4\" length=\"" + std::to_string(10000000 + random.below(90000000)) +
            "\"/>\n";
    feed += std::string("<published>") + date + "</published>\n<updated>" + date + "</updated>\n";
    feed += "<author><name>Bench Host</name></author>\n";
    feed += "<summary type=\"html\"><![CDATA[" + showNotes(random) + "]]></summary>\n";
    // Durations are plain seconds here, 1000 to 5999, where the RSS feed writes hours, minutes and
    // seconds.
    feed +=
        "<itunes:duration>" + std::to_string(1000 + random.below(5000)) + "</itunes:duration>\n</entry>\n";
  }
  feed += "</feed>\n";
  return feed;
}

// Does little more than count, so that the time measured is the parser's. The totals let
// fullParse() tell a complete parse from a short one.
class CountingDelegate : public feed::FeedParserDelegate {
 public:
  void feedParserDidParseFeedItem(feed::FeedParser&, const feed::FeedItemRef& item) override {
    ++items;
    // The list is a pointer that may be null, so it is tested before its size is added.
    if (item->enclosures) enclosures += item->enclosures->size();
  }
  void feedParserDidFailWithError(feed::FeedParser&, const foundation::ErrorRef& error) override {
    std::fprintf(stderr, "parse failed: %s\n", error->localizedDescription().c_str());
    // Ends the child process with status 1, which makes main() stop the whole benchmark.
    std::exit(1);
  }
  std::size_t items = 0;
  std::size_t enclosures = 0;
};

// CPU time of this thread: on a shared machine other processes' load does not count against a pass.
double cpuSeconds() {
  timespec now{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
  // Joins whole seconds and nanoseconds: 2 s and 500,000,000 ns give 2.5. Time spent blocked is
  // not counted.
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

// Times one parse with a new parser and returns the seconds. Parser and delegate are set up before
// the clock starts, and the totals are checked after it stops, so neither counts. A wrong total
// ends the process, because the speed of an incomplete parse would mean nothing.
double fullParse(const std::string& feed, std::size_t expectedItems) {
  auto parser = feed::FeedParser::create(*foundation::URL::URLWithString("https://show.example.com/feed"));
  auto delegate = std::make_shared<CountingDelegate>();
  parser->setDelegate(delegate);
  double start = cpuSeconds();
  parser->parseData(feed);
  double seconds = cpuSeconds() - start;
  if (delegate->items != expectedItems || delegate->enclosures != expectedItems) {
    std::fprintf(stderr, "expected %zu items, got %zu\n", expectedItems, delegate->items);
    std::exit(1);
  }
  return seconds;
}

// With these handlers set, expat still prepares names, attributes and text for each callback, but
// nothing is built from them. That makes the bare pass a baseline for the full one.
void emptyStart(void*, const XML_Char*, const XML_Char**) {}
void emptyEnd(void*, const XML_Char*) {}
void emptyCharacters(void*, const XML_Char*, int) {}

// Here creating and freeing the parser is part of the measured time, unlike in fullParse().
double bareExpat(const std::string& feed) {
  double start = cpuSeconds();
  XML_Parser parser = XML_ParserCreate(nullptr);
  XML_SetElementHandler(parser, emptyStart, emptyEnd);
  XML_SetCharacterDataHandler(parser, emptyCharacters);
  // The whole feed goes in as one final chunk. Its size passes through an int, so a feed must stay
  // below 2 GiB.
  if (XML_Parse(parser, feed.data(), static_cast<int>(feed.size()), XML_TRUE) != XML_STATUS_OK) {
    std::fprintf(stderr, "bare expat failed: %s\n", XML_ErrorString(XML_GetErrorCode(parser)));
    std::exit(1);
  }
  XML_ParserFree(parser);
  return cpuSeconds() - start;
}

// Reads one figure from lines such as "VmRSS:   1234 kB". The field is given without its colon;
// the extra 1 skips that, and strtol skips the blanks and stops at the unit. Returns -1 if no line
// starts with the field.
long statusKiB(const char* field) {
  std::ifstream status("/proc/self/status");
  std::string line;
  std::size_t length = std::strlen(field);
  while (std::getline(status, line)) {
    if (line.compare(0, length, field) == 0) return std::strtol(line.c_str() + length + 1, nullptr, 10);
  }
  return -1;
}

// Resets the peak resident set size to the current one (Linux 4.0 and later).
bool resetPeak() {
  std::ofstream clear("/proc/self/clear_refs");
  clear << "5";
  return static_cast<bool>(clear);
}

struct Figures {
  double feedMB, fullSeconds, bareSeconds, peakExtraMB;
};

// Runs in a child process: generate, time both passes (best of `rounds`), measure peaks.
void measure(const char* kind, int items, int rounds) {
  std::string feed = std::string(kind) == "atom" ? atomFeed(items) : rssFeed(items);
  // Appending can leave spare capacity in the string. Giving it back first keeps it out of the
  // memory figures below.
  feed.shrink_to_fit();
  Figures f{};
  f.feedMB = static_cast<double>(feed.size()) / 1e6;

  // Peaks first, on a quiet heap: what a parse adds to a process that holds the feed.
  long base = statusKiB("VmRSS");
  // The reset has to come after the feed is built and before the parse. Otherwise the peak could
  // still include the string's growth, when old and new buffers existed together.
  bool peakReset = resetPeak();
  // Run only for its memory use; the time it returns is dropped.
  fullParse(feed, static_cast<std::size_t>(items));
  // The status file counts in units of 1024 bytes, while the report uses millions: 10,000 becomes
  // 10.24 MB.
  f.peakExtraMB = static_cast<double>(statusKiB("VmHWM") - base) * 1024 / 1e6;

  // A start value larger than any real time, so the first round replaces it. With zero rounds it
  // would stay and end up in the printed speeds.
  f.fullSeconds = f.bareSeconds = 1e9;
  for (int round = 0; round < rounds; ++round) {
    // Alternate the order so that neither pass always runs on a warm cache.
    if (round % 2) {
      f.bareSeconds = std::min(f.bareSeconds, bareExpat(feed));
      f.fullSeconds = std::min(f.fullSeconds, fullParse(feed, static_cast<std::size_t>(items)));
    } else {
      f.fullSeconds = std::min(f.fullSeconds, fullParse(feed, static_cast<std::size_t>(items)));
      f.bareSeconds = std::min(f.bareSeconds, bareExpat(feed));
    }
  }
  // The percentage printed compares speeds: 50 MB/s against 200 MB/s for bare expat gives 25 %, so
  // expat alone would need a quarter of the full parse's time.
  double fullMBs = f.feedMB / f.fullSeconds, bareMBs = f.feedMB / f.bareSeconds;
  std::printf(
      "%-5s %6d items %8.2f MB | full %7.1f MB/s %9.0f items/s | bare expat %7.1f MB/s | full/bare %5.1f %%"
      " | peak added by the parse %6.1f MB (%.2fx feed)%s\n",
      kind, items, f.feedMB, fullMBs, items / f.fullSeconds, bareMBs, 100.0 * fullMBs / bareMBs,
      f.peakExtraMB, f.peakExtraMB / f.feedMB, peakReset ? "" : " (peak not resettable)");
  // Needed because the child leaves through _Exit, which does not flush stdio; with output going
  // to a pipe the line would be lost.
  std::fflush(stdout);
}

}  // namespace

// Runs the built-in table, a short one with --quick, or a single run given as kind, items and
// rounds: "atom 2000 5" parses 2,000 Atom entries over five rounds. The three-argument form
// replaces the table.
int main(int argc, char** argv) {
  bool quick = argc > 1 && std::string(argv[1]) == "--quick";
  struct Run {
    const char* kind;
    int items;
    int rounds;
  };
  std::vector<Run> runs = {{"rss", 500, 40},  {"rss", 5000, 10},  {"rss", 50000, 3},
                           {"atom", 500, 40}, {"atom", 5000, 10}, {"atom", 50000, 3}};
  if (quick) runs = {{"rss", 500, 3}, {"atom", 500, 3}};
  if (argc == 4) runs = {{argv[1], std::atoi(argv[2]), std::atoi(argv[3])}};
  for (const auto& run : runs) {
    pid_t child = fork();
    if (child == 0) {
      measure(run.kind, run.items, run.rounds);
      // Leaves without running the exit handlers and static destructors the child inherited from
      // its parent.
      std::_Exit(0);
    }
    int status = 0;
    // Waiting here keeps the runs one after another, so two measurements do not compete for the
    // machine.
    waitpid(child, &status, 0);
    // A child that exits with an error or dies from a signal stops the remaining runs and makes
    // the benchmark fail.
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return 1;
  }
  return 0;
}
