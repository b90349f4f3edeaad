// Measures the application on the headless screen against the local HTTPS server and the real
// transfer service:
//  1. a selection in the search screen until the episode list is drawn, for feeds of 500, 5,000,
//     50,000 and 200,000 items in UTF-8 and in ISO Latin-1, with every tenth episode stored in
//     the episodes folder: the time (median and spread of several runs), the peak memory of the
//     load, and the share of that time spent downloading the feed, parsing it, in the list's own
//     work per item (row, index, on-disk check) and reloading and drawing the table, each
//     measured on its own in the same run;
//  2. the kept copy of the feed: a selection until the list is drawn (choose -> list) and a
//     start with the podcast stored until the list is drawn (start -> list), for 5,000 and 50,000
//     items, with the server answering 200, answering 304 Not Modified, and stopped (connection
//     refused, so the copy is read offline), side by side;
//     With the first selection of each feed: `i` on rows at its top, middle and end, from the key
//     to the details drawn (the description read from the kept copy where the load found the
//     item), and the same episode found by a pass over the copy (as the new episodes open it);
//  3. ten concurrent downloads on a list of 5,000 episodes: the main thread's CPU time and the
//     frame time while their progress reports arrive.
// Each selection and each start runs in a child process of its own (this program with
// --selection or --answer), so that its peak memory is the application's alone, without the
// server's copy of the feed.

#include <malloc.h>
#include <poll.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "AppHarness.h"
#include "EpisodeDetails.h"
#include "EpisodeFileName.h"
#include "KQAppDelegate.h"
#include "KQSearchViewController.h"
#include "KQViewController.h"
#include "TestServer.h"
#include "feed/FeedParser.h"
#include "foundation/Dispatch.h"
#include "foundation/UserDefaults.h"
#include "net/SynchronousLoad.h"
#include "ui/Application.h"
#include "ui/Event.h"
#include "ui/ProgressHUD.h"
#include "ui/TableView.h"

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;

double secondsSince(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

double threadCPUSeconds() {
  timespec ts{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

enum class Encoding { utf8, latin1 };

const char* encodingName(Encoding encoding) {
  return encoding == Encoding::utf8 ? "UTF-8" : "Latin-1";
}

// The media URL of episode `n`, as the feed's enclosure names it (unescaped).
std::string mediaURLOfEpisode(const std::string& mediaBase, int n) {
  std::string number = std::to_string(n);
  return mediaBase + "/episode-" + number + ".mp3?size=2000000&seed=" + number + "&rate=400000";
}

// Items of ordinary size (a description of 1,200 characters unless told otherwise). The Latin-1
// feed writes every fifth character of its texts as a letter outside ASCII, one byte here and two
// once decoded.
std::string realisticFeed(int items, const std::string& mediaBase, Encoding encoding = Encoding::utf8,
                          std::size_t descriptionLength = 1200) {
  std::string description(descriptionLength, 'x');
  for (std::size_t i = 0; i < description.size(); i += 7)
    description[i] = ' ';
  std::string accent;
  if (encoding == Encoding::latin1) {
    for (std::size_t i = 3; i < description.size(); i += 5)
      description[i] = '\xE9';
    accent = "\xE9";
  }
  std::string xml =
      std::string("<?xml version=\"1.0\" encoding=\"") +
      (encoding == Encoding::utf8 ? "UTF-8" : "ISO-8859-1") +
      "\"?>\n<rss version=\"2.0\" "
      "xmlns:itunes=\"http://www.itunes.com/dtds/podcast-1.0.dtd\"><channel><title>Bench</title>\n";
  for (int n = 1; n <= items; ++n) {
    std::string number = std::to_string(n);
    std::string media = mediaURLOfEpisode(mediaBase, n);
    std::string escaped;
    for (char c : media)
      escaped += c == '&' ? std::string("&amp;") : std::string(1, c);
    xml +=
        "<item><title>Episode " + number + ": a title of ordinary length" + accent +
        "</title><guid>urn:bench:" + number +
        "</guid><pubDate>Sun, 19 May 2002 15:21:36 GMT</pubDate><itunes:duration>00:42:00</itunes:duration>"
        "<description><![CDATA[" +
        description + "]]></description><enclosure url=\"" + escaped +
        "\" type=\"audio/mpeg\" length=\"2000000\"/></item>\n";
  }
  return xml + "</channel></rss>\n";
}

// The podcast record the directory gives for the bench's feed at `feedURL`.
foundation::Record podcastRecord(const std::string& feedURL) {
  return foundation::makeObject({{"collectionName", foundation::Value::string("Bench")},
                                 {"artistName", foundation::Value::string("Bench")},
                                 {"feedUrl", foundation::Value::string(feedURL)}});
}

struct NullDelegate : feed::FeedParserDelegate {
  std::size_t items = 0;
  void feedParserDidParseFeedItem(feed::FeedParser&, const feed::FeedItemRef&) override { ++items; }
};

// A figure of /proc/self/status in bytes ("VmRSS", "VmHWM").
double statusBytes(const std::string& field) {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line))
    if (line.rfind(field + ":", 0) == 0) return std::strtod(line.c_str() + field.size() + 1, nullptr) * 1024;
  return 0;
}

// Starts the peak resident size over from the present one.
void resetPeakMemory() {
  std::ofstream("/proc/self/clear_refs") << "5";
}

// What one selection measured, as the child prints it and the parent reads it back.
struct Selection {
  double total = 0, download = 0, parse = 0, perItem = 0, reload = 0;
  double rssBefore = 0, peak = 0;
  // The heap the list's own work holds per item at the end of a load: its row, its index entry,
  // its progress entry, and the folder's listing, which the controller drops after the load.
  double listBytesPerItem = 0;
  std::size_t listed = 0, onDisk = 0;
  // `i`: the slowest of the three rows, key to drawn; the pass over the copy for the last item.
  double detailsOpen = 0, detailsSearch = 0;
  bool ok = false;
};

// The child's part: one selection of the podcast whose feed is at `feedURL`, in the container the
// environment names; with `phases`, then each phase on its own.
// Launches the application, opens the search screen and offers the podcast whose feed is at
// `feedURL` as its one result, drawn; null (and why, on standard error) when that fails.
std::shared_ptr<KQSearchViewController> offerPodcast(apptest::AppHarness& app, const std::string& feedURL) {
  if (!app.launch()) {
    std::fprintf(stderr, "selection: the interface definition made no window\n");
    return nullptr;
  }
  // A key is swallowed while the overlay of the start's feed load fades out.
  foundation::MainQueue::shared().runUntil([] { return !ui::ProgressHUD::isVisible(); },
                                           std::chrono::seconds(5));
  app.screen().injectText("/");
  foundation::MainQueue::shared().runUntil([&] { return app.searchController() != nullptr; },
                                           std::chrono::seconds(5));
  auto search = app.searchController();
  if (!search) {
    std::fprintf(stderr, "selection: the search screen did not open\n");
    return nullptr;
  }
  search->processResults({podcastRecord(feedURL)});
  app.application().displayNow();
  return search;
}

Selection runSelection(const std::string& feedURL, bool phases) {
  Selection result;
  apptest::AppHarness app(120, 40);
  auto search = offerPodcast(app, feedURL);
  if (!search) return result;

  result.rssBefore = statusBytes("VmRSS");
  resetPeakMemory();
  auto start = Clock::now();
  search->tableViewDidSelectRowAtIndexPath(*search->tableView(), {0, 0});
  app.application().displayNow();
  result.total = secondsSince(start);
  auto root = app.controller();
  // The peak takes in what the library does with the load after the list is drawn (the follow,
  // what the load records, what it marks seen), which its queue has done once a block asked
  // after them has run.
  bool libraryDone = false;
  foundation::MainQueue::shared().drain();
  root->libraryModel()->performWithLibrary({}, [&] { libraryDone = true; });
  foundation::MainQueue::shared().runUntil([&] { return libraryDone; }, std::chrono::seconds(30));
  result.peak = statusBytes("VmHWM");
  result.listed = root->episodes() ? root->episodes()->size() : 0;
  for (const auto& [url, fraction] : root->progressBuffer())
    if (fraction == 1.0) ++result.onDisk;
  result.ok = true;
  if (!phases) return result;

  // The parts on their own, same bytes, same run, each the best of three: they are measured
  // apart from the selection, so their shares are estimates and need not add up to 100 %.
  net::URLRequest request;
  request.URL = foundation::URL::URLWithString(feedURL);
  result.download = result.parse = result.perItem = 1e9;
  for (int round = 0; round < 3; ++round) {
    start = Clock::now();
    auto loaded = net::loadSynchronously(request);
    result.download = std::min(result.download, secondsSince(start));

    auto parser = feed::FeedParser::create(*request.URL);
    auto counter = std::make_shared<NullDelegate>();
    parser->setDelegate(counter);
    start = Clock::now();
    parser->parseData(loaded.body);
    result.parse = std::min(result.parse, secondsSince(start));
    loaded = {};

    // The list's own work for each parsed item (its row, the index by media URL, the on-disk
    // check), replayed on a controller of its own with the same items.
    auto replay = KQViewController::create();
    std::size_t heapBefore = ::mallinfo2().uordblks;
    start = Clock::now();
    for (const auto& item : *root->episodes())
      replay->feedParserDidParseFeedItem(*parser, item);
    result.perItem = std::min(result.perItem, secondsSince(start));
    result.listBytesPerItem =
        (static_cast<double>(::mallinfo2().uordblks) - static_cast<double>(heapBefore)) /
        static_cast<double>(std::max<std::size_t>(1, result.listed));
  }

  start = Clock::now();
  root->tableView()->reloadData();
  app.application().displayNow();
  result.reload = secondsSince(start);

  const std::size_t rows[] = {0, result.listed / 2, result.listed - 1};
  for (std::size_t row : rows) {
    if (row >= result.listed) continue;
    root->tableView()->setHighlightedIndexPath(
        ui::IndexPath::indexPathForRowInSection(static_cast<std::int64_t>(row), 0));
    app.application().displayNow();
    start = Clock::now();
    app.screen().injectKey(ui::KeyEvent::character("i"));
    foundation::MainQueue::shared().drain();
    app.application().displayNow();
    double seconds = secondsSince(start);
    if (!root->presentedViewController()) {
      std::fprintf(stderr, "selection: i showed no details\n");
      return Selection{};
    }
    result.detailsOpen = std::max(result.detailsOpen, seconds);
    app.screen().injectKey(ui::KeyEvent::named(ui::Key::escape));
    foundation::MainQueue::shared().drain();
    app.application().displayNow();
  }
  if (result.listed > 0) {
    const auto& last = root->episodes()->back();
    IndexedEpisode episode;
    if (last->identifier) episode.guid = std::string(*last->identifier);
    if (last->title) episode.title = std::string(*last->title);
    if (auto media = root->urlForFeedItem(last)) episode.mediaURL = media->absoluteString();
    start = Clock::now();
    auto details = EpisodeDetails::load(*root->feedParser()->url(), episode);
    result.detailsSearch = secondsSince(start);
    if (details.source != EpisodeDetails::Source::search) {
      std::fprintf(stderr, "selection: the pass over the copy did not find the last episode\n");
      return Selection{};
    }
  }
  app.close();
  return result;
}

void printSelection(const Selection& s) {
  std::printf("%.9f %.9f %.9f %.9f %.9f %.0f %.0f %.1f %zu %zu %.9f %.9f\n", s.total, s.download, s.parse,
              s.perItem, s.reload, s.rssBefore, s.peak, s.listBytesPerItem, s.listed, s.onDisk, s.detailsOpen,
              s.detailsSearch);
}

std::optional<Selection> readSelection(const std::string& text) {
  Selection s;
  std::istringstream in(text);
  if (!(in >> s.total >> s.download >> s.parse >> s.perItem >> s.reload >> s.rssBefore >> s.peak >>
        s.listBytesPerItem >> s.listed >> s.onDisk >> s.detailsOpen >> s.detailsSearch))
    return std::nullopt;
  s.ok = true;
  return s;
}

// Runs this program with `arguments` in a child process and returns what it printed; nullopt
// when it could not run or failed.
std::optional<std::string> outputOfChild(std::vector<std::string> arguments) {
  int out[2];
  if (::pipe(out) != 0) return std::nullopt;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
  posix_spawn_file_actions_addclose(&actions, out[0]);
  std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
  std::vector<char*> argv{self.data()};
  for (auto& argument : arguments)
    argv.push_back(argument.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  int spawned = ::posix_spawn(&pid, self.c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(out[1]);
  std::string text;
  char buffer[4096];
  for (ssize_t n; spawned == 0 && (n = ::read(out[0], buffer, sizeof buffer)) > 0;)
    text.append(buffer, static_cast<std::size_t>(n));
  ::close(out[0]);
  int status = 0;
  if (spawned != 0 || ::waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
    return std::nullopt;
  return text;
}

// Runs a selection (this program with --selection) in a child process and reads back what it
// measured.
std::optional<Selection> selectionInChild(const std::string& feedURL, bool phases) {
  auto text = outputOfChild({"--selection", feedURL, phases ? "phases" : "total"});
  return text ? readSelection(*text) : std::nullopt;
}

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  std::size_t n = values.size();
  return n == 0 ? 0 : n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

// The goal of a selection's time, in seconds (none for the sizes that have only a curve).
std::optional<double> timeGoal(int items) {
  if (items == 5000) return 0.1;
  if (items == 50000) return 0.8;
  return std::nullopt;
}

// A feed to select: its size, its encoding, the length of its items' descriptions, and whether
// its time has a goal.
struct FeedShape {
  int items;
  Encoding encoding;
  std::size_t descriptionLength;
  bool hasGoal;
};

// Makes `home` the container (TIDEWELL_HOME), with every tenth episode of the feed of `items`
// items at `mediaBase` stored (an empty file recording its URL).
void useContainerWithStoredEpisodes(const std::string& home, const std::string& mediaBase, int items) {
  std::string episodes = home + "/Documents/Episodes";
  std::filesystem::create_directories(episodes);
  for (int n = 10; n <= items; n += 10) {
    auto url = foundation::URL::URLWithString(mediaURLOfEpisode(mediaBase, n));
    std::string file = episodes + "/" + episodeFileNameForURL(*url);
    std::ofstream{file};
    recordOriginURL(file, *url);
  }
  ::setenv("TIDEWELL_HOME", home.c_str(), 1);
}

void selectionToList(testserver::TestServer& server, const std::string& root, const FeedShape& shape,
                     int runs) {
  const int items = shape.items;
  const Encoding encoding = shape.encoding;
  std::string path = "/bench-" + std::to_string(items) + "-" + encodingName(encoding) + "-" +
                     std::to_string(shape.descriptionLength) + ".xml";
  std::string mediaBase = server.url("/media");
  testserver::TestServer::Fixture fixture;
  fixture.body = realisticFeed(items, mediaBase, encoding, shape.descriptionLength);
  fixture.contentType = "application/rss+xml";
  double feedBytes = static_cast<double>(fixture.body.size());
  server.setFixture(path, std::move(fixture));

  std::string home = root + "/home-" + std::to_string(items) + "-" + encodingName(encoding);
  useContainerWithStoredEpisodes(home, mediaBase, items);

  std::vector<double> totals, peaks, loads;
  std::optional<Selection> phases;
  Selection last;
  for (int run = 0; run < runs; ++run) {
    auto s = selectionInChild(server.url(path), run == 0);
    if (!s) {
      std::printf("selection of %d items (%s): the child failed\n", items, encodingName(encoding));
      return;
    }
    if (run == 0) phases = s;
    totals.push_back(s->total);
    peaks.push_back(s->peak);
    loads.push_back(s->peak - s->rssBefore);
    last = *s;
  }
  server.removeFixture(path);
  std::filesystem::remove_all(home);

  double total = median(totals);
  auto [fastest, slowest] = std::minmax_element(totals.begin(), totals.end());
  auto goal = shape.hasGoal ? timeGoal(items) : std::nullopt;
  char goalText[64] = "";
  if (goal)
    std::snprintf(goalText, sizeof goalText, "  goal < %.0f ms: %s", *goal * 1e3,
                  total < *goal ? "met" : "NOT met");
  double load = median(loads);
  std::printf(
      "selection -> list drawn, %6d items %-7s (%5.1f MB): %7.1f ms [%.1f-%.1f, %d runs], %5.2f ms per 1,000 "
      "items%s\n"
      "    shares: download %.1f ms (%.1f%%), parse %.1f ms (%.1f%%), list's work per item %.1f ms (%.1f%%), "
      "reload+draw %.2f ms (%.2f%%); listed %zu, on disk %zu\n"
      "    peak memory: %6.1f MB in all, the load %6.1f MB = %.2fx the feed  goal < 2x: %s; the list's own "
      "heap %.0f bytes per item\n",
      items, encodingName(encoding), feedBytes / 1e6, total * 1e3, *fastest * 1e3, *slowest * 1e3, runs,
      total * 1e3 / (items / 1000.0), goalText, phases->download * 1e3, 100 * phases->download / total,
      phases->parse * 1e3, 100 * phases->parse / total, phases->perItem * 1e3, 100 * phases->perItem / total,
      phases->reload * 1e3, 100 * phases->reload / total, last.listed, last.onDisk, median(peaks) / 1e6,
      load / 1e6, load / feedBytes, load < 2 * feedBytes ? "met" : "NOT met", phases->listBytesPerItem);
  std::printf(
      "    i -> details drawn (top, middle, end; the slowest): %.2f ms  goal < 100 ms: %s; the same episode "
      "found by a pass over the copy: %.1f ms\n",
      phases->detailsOpen * 1e3, phases->detailsOpen < 0.1 ? "met" : "NOT met", phases->detailsSearch * 1e3);
  std::fflush(stdout);
}

const char* sourceName(feed::FeedSource source) {
  switch (source) {
    case feed::FeedSource::network:
      return "network";
    case feed::FeedSource::notModified:
      return "notModified";
    case feed::FeedSource::notModifiedUnread:
      return "notModifiedUnread";
    case feed::FeedSource::keptCopy:
      return "keptCopy";
    case feed::FeedSource::data:
      return "data";
    case feed::FeedSource::none:
      break;
  }
  return "none";
}

// What one choice or start measured: the time until the list was drawn, its rows, and where the
// feed's bytes came from.
struct Answer {
  double seconds = 0;
  std::size_t listed = 0;
  std::string source;
};

void describeList(const apptest::AppHarness& app, Answer& answer) {
  auto root = app.controller();
  answer.listed = root && root->episodes() ? root->episodes()->size() : 0;
  answer.source = root && root->feedParser() ? sourceName(root->feedParser()->sourceOfLastParse()) : "none";
}

// The child's part of the kept copy's figures: "choose" selects the podcast of `feedURL` in the
// search screen, "start" launches the application with it stored; each until the list is drawn.
std::optional<Answer> runAnswer(const std::string& mode, const std::string& feedURL) {
  Answer answer;
  if (mode == "choose") {
    apptest::AppHarness app(120, 40);
    auto search = offerPodcast(app, feedURL);
    if (!search) return std::nullopt;
    auto start = Clock::now();
    search->tableViewDidSelectRowAtIndexPath(*search->tableView(), {0, 0});
    app.application().displayNow();
    answer.seconds = secondsSince(start);
    describeList(app, answer);
    return answer;
  }
  auto defaults = foundation::UserDefaults::standardUserDefaults();
  defaults->setObject(podcastRecord(feedURL), "KQPodcast");
  if (!defaults->synchronize()) return std::nullopt;
  foundation::UserDefaults::resetStandardUserDefaults();
  // The launch reads the stored podcast, loads its feed and draws the list before it returns.
  auto start = Clock::now();
  apptest::AppHarness app(120, 40);
  if (!app.launch()) return std::nullopt;
  answer.seconds = secondsSince(start);
  describeList(app, answer);
  return answer;
}

// The kept copy's figures for one feed size: choose -> list and start -> list with the server
// answering 200, answering 304, and stopped. The feed has a server of its own, so that it can stop.
struct AnswerRow {
  int items = 0;
  double feedBytes = 0;
  // [choose, start][200, 304, offline]; nullopt where a run failed or read the wrong source.
  std::optional<double> seconds[2][3];
  int runs = 0;
};

AnswerRow keptCopyFigures(const std::string& root, int items, int runs) {
  AnswerRow row;
  row.items = items;
  row.runs = runs;
  auto server = std::make_unique<testserver::TestServer>();
  if (!server->isRunning()) return row;
  std::string previousCA = std::getenv("TIDEWELL_CA_FILE") ? std::getenv("TIDEWELL_CA_FILE") : "";
  ::setenv("TIDEWELL_CA_FILE", server->caFile().c_str(), 1);
  testserver::TestServer::Fixture fixture;
  fixture.body = realisticFeed(items, server->url("/media"));
  fixture.contentType = "application/rss+xml";
  row.feedBytes = static_cast<double>(fixture.body.size());
  // Without validators every load is answered 200; with them a load after a kept copy gets 304.
  server->setFixture("/plain.xml", fixture);
  fixture.headers = {{"ETag", "\"bench-v1\""}, {"Last-Modified", "Wed, 21 Oct 2026 07:28:00 GMT"}};
  server->setFixture("/kept.xml", std::move(fixture));
  const std::string plain = server->url("/plain.xml"), kept = server->url("/kept.xml");
  std::string home = root + "/kept-" + std::to_string(items);
  useContainerWithStoredEpisodes(home, server->url("/media"), items);

  auto measure = [&](const char* mode, const std::string& url, const char* source,
                     int times) -> std::optional<double> {
    std::vector<double> all;
    for (int run = 0; run < times; ++run) {
      auto text = outputOfChild({"--answer", mode, url});
      Answer answer;
      std::istringstream in(text ? *text : "");
      if (!text || !(in >> answer.seconds >> answer.listed >> answer.source) ||
          answer.listed != static_cast<std::size_t>(items) || answer.source != source) {
        std::printf("%s of %d items: the child failed or read its feed from %s, not %s\n", mode, items,
                    answer.source.empty() ? "nowhere" : answer.source.c_str(), source);
        return std::nullopt;
      }
      all.push_back(answer.seconds);
    }
    return median(all);
  };
  row.seconds[0][0] = measure("choose", plain, "network", runs);
  row.seconds[1][0] = measure("start", plain, "network", runs);
  measure("choose", kept, "network", 1);  // keeps the copy with its validators
  row.seconds[0][1] = measure("choose", kept, "notModified", runs);
  row.seconds[1][1] = measure("start", kept, "notModified", runs);
  server.reset();  // its port refuses connections from now on
  row.seconds[0][2] = measure("choose", kept, "keptCopy", runs);
  row.seconds[1][2] = measure("start", kept, "keptCopy", runs);

  ::setenv("TIDEWELL_CA_FILE", previousCA.c_str(), 1);
  std::filesystem::remove_all(home);
  return row;
}

void printKeptCopyFigures(const std::vector<AnswerRow>& rows) {
  std::printf(
      "The kept copy of the feed: until the list is drawn, by the feed's answer (median of the runs; every "
      "tenth episode stored; offline = the server stopped, connection refused).\n"
      "   items      feed | choose -> list: 200       304   offline | start -> list: 200       304   "
      "offline | runs\n");
  for (const auto& row : rows) {
    std::printf("  %6d  %5.1f MB |", row.items, row.feedBytes / 1e6);
    for (int mode = 0; mode < 2; ++mode) {
      std::printf("%s", mode == 0 ? "        " : " |       ");
      for (const auto& seconds : row.seconds[mode])
        if (seconds)
          std::printf(" %6.1f ms", *seconds * 1e3);
        else
          std::printf("    failed");
    }
    std::printf(" | %d\n", row.runs);
  }
  std::fflush(stdout);
}

void tenDownloads(testserver::TestServer& server) {
  testserver::TestServer::Fixture fixture;
  fixture.body = realisticFeed(5000, server.url("/media"));
  fixture.contentType = "application/rss+xml";
  server.setFixture("/downloads.xml", fixture);
  foundation::UserDefaults::standardUserDefaults()->setObject(
      foundation::makeObject({{"collectionName", foundation::Value::string("Downloads")},
                              {"feedUrl", foundation::Value::string(server.url("/downloads.xml"))}}),
      "KQPodcast");
  apptest::AppHarness app(120, 40);
  auto root = app.launch() ? app.controller() : nullptr;
  if (!root || !root->episodes() || root->episodes()->size() < 10) {
    std::printf("downloads: the feed did not load\n");
    return;
  }
  // Episodes spread over the list, so that each report's walk for its row covers up to all 5,000.
  std::vector<std::size_t> chosen;
  for (std::size_t i = 0; i < 10; ++i)
    chosen.push_back(i * 555);
  for (std::size_t index : chosen)
    root->downloadEpisodeWithFeedItem((*root->episodes())[index]);

  // Run the loop as the real one does: drain, then draw a frame when something changed.
  std::vector<double> frames;
  std::size_t blocks = 0;
  double cpuStart = threadCPUSeconds();
  auto start = Clock::now();
  auto done = [&] {
    for (std::size_t index : chosen) {
      auto url = root->urlForFeedItem((*root->episodes())[index]);
      if (root->episodeStates().progressEntry(*url) != 1.0) return false;
    }
    return true;
  };
  while (!done() && secondsSince(start) < 60) {
    pollfd wake{foundation::MainQueue::shared().wakeFd(), POLLIN, 0};
    ::poll(&wake, 1, 16);
    std::size_t ran = foundation::MainQueue::shared().drain();
    if (ran == 0) continue;
    blocks += ran;
    auto frameStart = Clock::now();
    app.application().displayNow();
    frames.push_back(secondsSince(frameStart));
  }
  double wall = secondsSince(start);
  double cpu = threadCPUSeconds() - cpuStart;
  std::sort(frames.begin(), frames.end());
  auto at = [&](double q) {
    return frames.empty() ? 0.0 : frames[static_cast<std::size_t>(q * (frames.size() - 1))];
  };
  std::printf(
      "ten downloads on 5,000 episodes: %s in %.1f s; main thread CPU %.3f s (%.1f%% of one core); %zu "
      "main-queue blocks; %zu frames, frame time median %.3f ms, p95 %.3f ms, max %.3f ms\n",
      done() ? "all finished" : "NOT all finished", wall, cpu, 100 * cpu / wall, blocks, frames.size(),
      at(0.5) * 1e3, at(0.95) * 1e3, at(1.0) * 1e3);
  app.close();
}

}  // namespace

int main(int argc, char** argv) {
  // The transfer service's wake-up for background events never gets here: the harness leaves
  // before main.
  if (argc == 4 && std::strcmp(argv[1], "--selection") == 0) {
    Selection s = runSelection(argv[2], std::strcmp(argv[3], "phases") == 0);
    if (!s.ok) return 1;
    printSelection(s);
    return 0;
  }
  if (argc == 4 && std::strcmp(argv[1], "--answer") == 0) {
    auto answer = runAnswer(argv[2], argv[3]);
    if (!answer) return 1;
    std::printf("%.9f %zu %s\n", answer->seconds, answer->listed, answer->source.c_str());
    return 0;
  }
  bool quick = argc > 1 && std::strcmp(argv[1], "--quick") == 0;
  char pattern[] = "/tmp/tidewell-bench-XXXXXX";
  const char* dir = ::mkdtemp(pattern);
  if (!dir) return 1;
  ::setenv("TIDEWELL_TRANSFER_IDLE_MS", "2000", 1);
  {
    testserver::TestServer server;
    if (!server.isRunning()) {
      std::fprintf(stderr, "bench_app: the local server did not start: %s\n", server.startError().c_str());
      return 1;
    }
    ::setenv("TIDEWELL_CA_FILE", server.caFile().c_str(), 1);
    ::setenv("TIDEWELL_SEARCH_HOST", ("127.0.0.1:" + std::to_string(server.port())).c_str(), 1);
    std::printf(
        "The goals: feeds of items with descriptions of 1,200 characters (5,000 items are 7.8 MB, 50,000 "
        "are 79 MB).\n");
    for (int items : {5000, 50000}) {
      if (quick && items > 5000) break;
      selectionToList(server, dir, {items, Encoding::utf8, 1200, true}, 7);
    }
    std::vector<AnswerRow> answers;
    for (int items : {5000, 50000}) {
      if (quick && items > 5000) break;
      answers.push_back(keptCopyFigures(dir, items, items > 5000 ? 3 : 5));
    }
    printKeptCopyFigures(answers);
    std::printf(
        "The curve: descriptions of 700 characters, so that 200,000 items stay under the 256 MiB cap of a "
        "feed answer.\n");
    for (Encoding encoding : {Encoding::utf8, Encoding::latin1})
      for (int items : {500, 5000, 50000, 200000}) {
        if (quick && items > 5000) break;
        selectionToList(server, dir, {items, encoding, 700, false}, items > 50000 ? 3 : 5);
      }
    ::setenv("TIDEWELL_HOME", (std::string(dir) + "/home").c_str(), 1);
    foundation::UserDefaults::resetStandardUserDefaults();
    tenDownloads(server);
  }
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
  return 0;
}
