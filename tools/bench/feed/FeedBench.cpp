// Generates realistic podcast feeds (RSS 2.0 with itunes: tags, CDATA HTML descriptions of 1-2 KB,
// guid, pubDate, one enclosure; and an Atom variant) of 500, 5,000 and 50,000 items, and measures
// for each: the full parse (decoding, expat, the feed model, one callback per item) and a bare
// expat pass with empty handlers over the same bytes, in MB/s and items/s; and the peak memory
// the full parse adds to a process that already holds the feed. Times are CPU time of the
// measuring thread, best of several interleaved rounds. Each size runs in a child
// process of its own, so that one measurement's memory never shows in the next.
//
// `--load` measures whole loads over loopback HTTP from a plain server in a process of its own: the parser's
// load (the body parsed while it arrives) against the body collected whole first and then parsed from memory,
// for 5,000, 50,000 and 200,000 items of UTF-8 and of ISO Latin-1 (declared, and undeclared so that the
// reading changes after the first bytes): wall time and the peak resident memory of the loading process over
// its start, in MB and as a multiple of the feed. `--token` times one 64 MiB token, `--write KIND ITEMS FILE`
// writes a generated feed, `--memory` prints the heap each kept item holds (also part of the whole run), and
// `--bare FILE` (`--bare-whole FILE`) runs a bare expat pass over a file read in 1 MiB pieces (whole, one
// final call) straight into expat's buffer, for `valgrind --tool=callgrind` against `tidewell parse-feed
// FILE`.

#include <arpa/inet.h>
#include <expat.h>
#include <malloc.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fcntl.h>
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "feed/FeedParser.h"
#include "net/SynchronousLoad.h"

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

// The RSS feed with its two accented words in ISO Latin-1, declared or not.
std::string latin1Feed(int items, bool declared) {
  std::string utf8 = rssFeed(items);
  std::string feed;
  feed.reserve(utf8.size());
  for (std::size_t i = 0; i < utf8.size(); ++i) {
    auto c = static_cast<unsigned char>(utf8[i]);
    if (c == 0xC3 && i + 1 < utf8.size()) {
      feed += static_cast<char>(0xC0 | (static_cast<unsigned char>(utf8[++i]) & 0x3F));
    } else {
      feed += static_cast<char>(c);
    }
  }
  const std::string from = "encoding=\"UTF-8\"";
  feed.replace(feed.find(from), from.size(), declared ? "encoding=\"ISO-8859-1\"" : "standalone=\"yes\"");
  return feed;
}

std::string generate(const std::string& kind, int items) {
  if (kind == "atom") return atomFeed(items);
  if (kind == "latin1") return latin1Feed(items, true);
  if (kind == "latin1-undeclared") return latin1Feed(items, false);
  return rssFeed(items);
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

double fullParse(const std::string& feed, std::size_t expectedItems, std::size_t expectedEnclosures) {
  auto parser = feed::FeedParser::create(*foundation::URL::URLWithString("https://show.example.com/feed"));
  auto delegate = std::make_shared<CountingDelegate>();
  parser->setDelegate(delegate);
  double start = cpuSeconds();
  parser->parseData(feed);
  double seconds = cpuSeconds() - start;
  if (delegate->items != expectedItems || delegate->enclosures != expectedEnclosures) {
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
  std::string feed = generate(kind, items);
  feed.shrink_to_fit();
  Figures f{};
  f.feedMB = static_cast<double>(feed.size()) / 1e6;

  // Peaks first, on a quiet heap: what a parse adds to a process that holds the feed.
  long base = statusKiB("VmRSS");
  bool peakReset = resetPeak();
  fullParse(feed, static_cast<std::size_t>(items), static_cast<std::size_t>(items));
  f.peakExtraMB = static_cast<double>(statusKiB("VmHWM") - base) * 1024 / 1e6;

  f.fullSeconds = f.bareSeconds = 1e9;
  for (int round = 0; round < rounds; ++round) {
    // Alternate the order so that neither pass always runs on a warm cache.
    if (round % 2) {
      f.bareSeconds = std::min(f.bareSeconds, bareExpat(feed));
      f.fullSeconds = std::min(
          f.fullSeconds, fullParse(feed, static_cast<std::size_t>(items), static_cast<std::size_t>(items)));
    } else {
      f.fullSeconds = std::min(
          f.fullSeconds, fullParse(feed, static_cast<std::size_t>(items), static_cast<std::size_t>(items)));
      f.bareSeconds = std::min(f.bareSeconds, bareExpat(feed));
    }
  }
  double fullMBs = f.feedMB / f.fullSeconds, bareMBs = f.feedMB / f.bareSeconds;
  std::printf(
      "%-5s %6d items %8.2f MB | full %7.1f MB/s %9.0f items/s | bare expat %7.1f MB/s | full/bare %5.1f %%"
      " | peak added by the parse %6.1f MB (%.2fx feed)%s | goal >= 90 %%: %s (floor 75 %%: %s)\n",
      kind, items, f.feedMB, fullMBs, items / f.fullSeconds, bareMBs, 100.0 * fullMBs / bareMBs,
      f.peakExtraMB, f.peakExtraMB / f.feedMB, peakReset ? "" : " (peak not resettable)",
      fullMBs >= 0.9 * bareMBs ? "met" : "NOT met", fullMBs >= 0.75 * bareMBs ? "met" : "NOT met");
  std::fflush(stdout);
}

double wallSeconds() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// Runs `work` in a child process and waits for it; false when it failed.
bool inChild(const std::function<void()>& work) {
  std::fflush(stdout);
  pid_t child = fork();
  if (child == 0) {
    work();
    std::fflush(stdout);
    std::_Exit(0);
  }
  int status = 0;
  waitpid(child, &status, 0);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// Keeps every delivered item, as the episode list does.
class KeepingDelegate : public feed::FeedParserDelegate {
 public:
  void feedParserDidParseFeedItem(feed::FeedParser&, const feed::FeedItemRef& item) override {
    items.push_back(item);
  }
  std::vector<feed::FeedItemRef> items;
};

// The heap that each delivered item holds while it is kept: for an empty `<item/>` (what a flood
// of them costs) and for the items of the RSS feed (show notes of 1-2 KB, one enclosure).
void memoryPerItem() {
  const int kItems = 100000;
  std::string empty = "<rss><channel>";
  for (int i = 0; i < kItems; ++i)
    empty += "<item/>";
  empty += "</channel></rss>";
  struct Feed {
    const char* label;
    std::string bytes;
  } feeds[] = {{"empty <item/>", std::move(empty)}, {"rss item", rssFeed(kItems / 10)}};
  for (auto& f : feeds) {
    inChild([&] {
      auto parser =
          feed::FeedParser::create(*foundation::URL::URLWithString("https://show.example.com/feed"));
      auto delegate = std::make_shared<KeepingDelegate>();
      delegate->items.reserve(kItems);
      parser->setDelegate(delegate);
      parser->parseData(f.bytes);  // once, so that the reader's own buffers are counted out
      delegate->items.clear();
      std::size_t before = ::mallinfo2().uordblks;
      parser->parseData(f.bytes);
      std::size_t after = ::mallinfo2().uordblks;
      double perItem = static_cast<double>(after - before) / static_cast<double>(delegate->items.size());
      std::printf("heap per kept item, %-14s %7.0f bytes (%zu items; FeedItem itself %zu bytes)\n", f.label,
                  perItem, delegate->items.size(), sizeof(feed::FeedItem));
    });
  }
}

// One load of `url` in this process: the parser's own (streamed) or the body whole, then parsed.
void measureLoad(const std::string& url, bool whole, std::size_t feedBytes, std::size_t items,
                 const char* label) {
  auto address = foundation::URL::URLWithString(url);
  auto parser = feed::FeedParser::create(*address);
  feed::FeedLoadLimits limits;
  limits.maxBytes = std::size_t{1} << 30;
  parser->setLoadLimits(limits);
  auto delegate = std::make_shared<CountingDelegate>();
  parser->setDelegate(delegate);
  long base = statusKiB("VmRSS");
  bool peakReset = resetPeak();
  double start = wallSeconds();
  if (whole) {
    net::URLRequest request;
    request.URL = address;
    net::LoadLimits loadLimits;
    loadLimits.maxBytes = limits.maxBytes;
    auto result = net::loadSynchronously(request, loadLimits);
    if (result.error) {
      std::fprintf(stderr, "load failed: %s\n", result.error->localizedDescription().c_str());
      std::exit(1);
    }
    parser->parseData(result.body, result.response->textEncodingName());
  } else {
    parser->parse();
  }
  double seconds = wallSeconds() - start;
  double peakMB = static_cast<double>(statusKiB("VmHWM") - base) * 1024 / 1e6;
  if (delegate->items != items) {
    std::fprintf(stderr, "expected %zu items, got %zu\n", items, delegate->items);
    std::exit(1);
  }
  double feedMB = static_cast<double>(feedBytes) / 1e6;
  std::printf("  %-26s %7.3f s %8.1f MB/s | peak %7.1f MB (%.2fx feed)%s\n", label, seconds, feedMB / seconds,
              peakMB, peakMB / feedMB, peakReset ? "" : " (peak not resettable)");
}

// A plain HTTP/1.1 server in a child process of its own, serving one generated feed at any path
// with its Content-Length and nothing else: no compression, so that the wire and the client are
// measured rather than a server's gzip.
struct ServedFeed {
  pid_t pid = -1;
  int port = 0;
  std::size_t bytes = 0;
};

bool sendAll(int fd, const char* data, std::size_t size) {
  while (size > 0) {
    ssize_t n = ::send(fd, data, size, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

ServedFeed serve(const std::string& kind, int items) {
  int ready[2];
  if (pipe(ready) != 0) std::exit(1);
  std::fflush(stdout);
  ServedFeed served;
  served.pid = fork();
  if (served.pid == 0) {
    ::close(ready[0]);
    std::string body = generate(kind, items);
    int listener = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(listener, 8) != 0 ||
        ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length) != 0)
      std::_Exit(1);
    long answer[2] = {ntohs(address.sin_port), static_cast<long>(body.size())};
    if (::write(ready[1], answer, sizeof answer) != sizeof answer) std::_Exit(1);
    ::close(ready[1]);
    std::string head =
        "HTTP/1.1 200 OK\r\nContent-Type: text/xml\r\nContent-Length: " + std::to_string(body.size()) +
        "\r\nConnection: close\r\n\r\n";
    for (;;) {  // until the bench kills it
      int client = ::accept(listener, nullptr, nullptr);
      if (client < 0) continue;
      std::string request;
      char chunk[4096];
      while (request.find("\r\n\r\n") == std::string::npos) {
        ssize_t n = ::recv(client, chunk, sizeof chunk, 0);
        if (n <= 0) break;
        request.append(chunk, static_cast<std::size_t>(n));
      }
      if (sendAll(client, head.data(), head.size())) sendAll(client, body.data(), body.size());
      ::shutdown(client, SHUT_WR);
      while (::recv(client, chunk, sizeof chunk, 0) > 0) {
      }
      ::close(client);
    }
  }
  ::close(ready[1]);
  long answer[2] = {0, 0};
  if (::read(ready[0], answer, sizeof answer) != sizeof answer) std::exit(1);
  ::close(ready[0]);
  served.port = static_cast<int>(answer[0]);
  served.bytes = static_cast<std::size_t>(answer[1]);
  return served;
}

int loadRuns(const std::vector<int>& sizes, const std::vector<std::string>& kinds) {
  // The kept copies of the loads go into a container of the bench's own.
  char home[] = "/tmp/bench-feed-XXXXXX";
  if (!mkdtemp(home)) return 1;
  setenv("TIDEWELL_HOME", home, 1);
  for (const auto& kind : kinds) {
    for (int items : sizes) {
      ServedFeed served = serve(kind, items);
      std::string url = "http://127.0.0.1:" + std::to_string(served.port) + "/feed.xml";
      std::printf("%s %d items %.2f MB over loopback HTTP\n", kind.c_str(), items,
                  static_cast<double>(served.bytes) / 1e6);
      auto count = static_cast<std::size_t>(items);
      bool ok = inChild([&] { measureLoad(url, true, served.bytes, count, "whole body, then parsed"); }) &&
                inChild([&] { measureLoad(url, false, served.bytes, count, "parsed while it arrives"); });
      ::kill(served.pid, SIGKILL);
      waitpid(served.pid, nullptr, 0);
      if (!ok) return 1;
    }
  }
  std::string remove = std::string("rm -rf ") + home;
  return std::system(remove.c_str()) == 0 ? 0 : 1;
}

// One 64 MiB token (an attribute value, a comment) in a feed parsed from memory: expat 2.5 scans
// a token still open at a chunk's end again from its start, which the reader's growing chunks
// keep linear.
int tokenRuns() {
  for (bool attribute : {true, false}) {
    std::string big(std::size_t{64} << 20, 'a');
    std::string feed = "<rss><channel><item><title>t</title>" +
                       (attribute ? "<enclosure url=\"" + big + "\"/>" : "<!--" + big + "-->") +
                       "</item></channel></rss>";
    std::string().swap(big);
    inChild([&] {
      double start = cpuSeconds();
      fullParse(feed, 1, attribute ? 1 : 0);
      std::printf("one 64 MiB token (%s): %.3f s\n", attribute ? "attribute value" : "comment",
                  cpuSeconds() - start);
    });
  }
  return 0;
}

int writeFeed(const std::string& kind, int items, const char* path) {
  std::string feed = generate(kind, items);
  std::ofstream out(path, std::ios::binary);
  out.write(feed.data(), static_cast<std::streamsize>(feed.size()));
  return out ? 0 : 1;
}

// A bare expat pass over a file read straight into expat's buffer, in 1 MiB pieces or whole
// (one final call, which spares expat 2.5's line counting over the buffers before the last).
int bareFile(const char* path, bool whole) {
  int fd = ::open(path, O_RDONLY);
  if (fd < 0) return 1;
  XML_Parser parser = XML_ParserCreate(nullptr);
  XML_SetElementHandler(parser, emptyStart, emptyEnd);
  XML_SetCharacterDataHandler(parser, emptyCharacters);
  struct stat info {};
  if (::fstat(fd, &info) != 0) return 1;
  const int kPiece = whole ? static_cast<int>(info.st_size) : 1 << 20;
  for (;;) {
    auto* buffer = static_cast<char*>(XML_GetBuffer(parser, kPiece));
    if (!buffer) return 1;
    ssize_t n = 0;
    // The whole file in one buffer, or one piece.
    for (ssize_t got = 1; got > 0 && n < kPiece; n += got)
      if ((got = ::read(fd, buffer + n, static_cast<std::size_t>(kPiece - n))) < 0) return 1;
    bool last = whole || n == 0;
    if (XML_ParseBuffer(parser, static_cast<int>(n), last) != XML_STATUS_OK) return 1;
    if (last) break;
  }
  XML_ParserFree(parser);
  ::close(fd);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "--write" && argc == 5) return writeFeed(argv[2], std::atoi(argv[3]), argv[4]);
  if (mode == "--bare" && argc == 3) return bareFile(argv[2], false);
  if (mode == "--bare-whole" && argc == 3) return bareFile(argv[2], true);
  if (mode == "--token") return tokenRuns();
  if (mode == "--memory") {
    memoryPerItem();
    return 0;
  }
  if (mode == "--load") {
    std::vector<int> sizes = {5000, 50000, 200000};
    if (argc == 3) sizes = {std::atoi(argv[2])};
    return loadRuns(sizes, {"rss", "latin1", "latin1-undeclared"});
  }
  bool quick = mode == "--quick";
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
    if (!inChild([&] { measure(run.kind, run.items, run.rounds); })) return 1;
  }
  if (quick || argc == 4) return 0;
  memoryPerItem();
  if (tokenRuns() != 0) return 1;
  return loadRuns({5000, 50000, 200000}, {"rss", "latin1", "latin1-undeclared"});
}
