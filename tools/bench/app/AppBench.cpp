// Measures the application on the headless screen against the local HTTPS server and the real
// transfer service:
//  1. a selection in the search screen until the episode list is drawn, for feeds of 500, 5,000
//     and 50,000 items, with the share of that time spent downloading the feed, parsing it and
//     reloading and drawing the table (each measured on its own in the same run);
//  2. ten concurrent downloads on a list of 5,000 episodes: the main thread's CPU time and the
//     frame time while their progress reports arrive.

#include <poll.h>
#include <stdlib.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "AppHarness.h"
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
#include "ui/ProgressHUD.h"
#include "ui/TableView.h"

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

std::string realisticFeed(int items, const std::string& mediaBase) {
  std::string description(1200, 'x');
  for (std::size_t i = 0; i < description.size(); i += 7)
    description[i] = ' ';
  std::string xml =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<rss version=\"2.0\" "
      "xmlns:itunes=\"http://www.itunes.com/dtds/podcast-1.0.dtd\"><channel><title>Bench</title>\n";
  for (int n = 1; n <= items; ++n) {
    std::string number = std::to_string(n);
    xml +=
        "<item><title>Episode " + number + ": a title of ordinary length</title><guid>urn:bench:" + number +
        "</guid><pubDate>Sun, 19 May 2002 15:21:36 GMT</pubDate><itunes:duration>00:42:00</itunes:duration>"
        "<description><![CDATA[" +
        description + "]]></description><enclosure url=\"" + mediaBase + "/episode-" + number +
        ".mp3?size=2000000&amp;seed=" + number +
        "&amp;rate=400000\" type=\"audio/mpeg\" length=\"2000000\"/></item>\n";
  }
  return xml + "</channel></rss>\n";
}

struct NullDelegate : feed::FeedParserDelegate {
  std::size_t items = 0;
  void feedParserDidParseFeedItem(feed::FeedParser&, const feed::FeedItemRef&) override { ++items; }
};

void selectionToList(testserver::TestServer& server, int items) {
  std::string path = "/bench-" + std::to_string(items) + ".xml";
  testserver::TestServer::Fixture fixture;
  fixture.body = realisticFeed(items, server.url("/media"));
  fixture.contentType = "application/rss+xml";
  server.setFixture(path, fixture);
  std::string feedURL = server.url(path);

  apptest::AppHarness app(120, 40);
  if (!app.launch()) {
    std::printf("selection: the interface definition made no window\n");
    return;
  }
  // A key is swallowed while the overlay of the start's feed load fades out.
  foundation::MainQueue::shared().runUntil([] { return !ui::ProgressHUD::isVisible(); },
                                           std::chrono::seconds(5));
  app.screen().injectText("/");
  foundation::MainQueue::shared().runUntil([&] { return app.searchController() != nullptr; },
                                           std::chrono::seconds(5));
  auto search = app.searchController();
  if (!search) {
    std::printf("selection: the search screen did not open\n");
    return;
  }
  search->processResults({foundation::makeObject({{"collectionName", foundation::Value::string("Bench")},
                                                  {"artistName", foundation::Value::string("Bench")},
                                                  {"feedUrl", foundation::Value::string(feedURL)}})});
  app.application().displayNow();

  auto start = Clock::now();
  search->tableViewDidSelectRowAtIndexPath(*search->tableView(), {0, 0});
  app.application().displayNow();
  double total = secondsSince(start);
  std::size_t listed = app.controller()->episodes() ? app.controller()->episodes()->size() : 0;

  // The parts on their own, same bytes, same run, each the best of three: they are measured
  // apart from the selection, so their shares are estimates and need not add up to 100 %.
  net::URLRequest request;
  request.URL = foundation::URL::URLWithString(feedURL);
  double download = 1e9, parse = 1e9, checks = 1e9;
  std::size_t found = 0;
  auto root = app.controller();
  for (int round = 0; round < 3; ++round) {
    start = Clock::now();
    auto loaded = net::loadSynchronously(request);
    download = std::min(download, secondsSince(start));

    auto parser = feed::FeedParser::create(*request.URL);
    auto counter = std::make_shared<NullDelegate>();
    parser->setDelegate(counter);
    start = Clock::now();
    parser->parseData(loaded.body);
    parse = std::min(parse, secondsSince(start));

    // The controller's own work per item: the media URL, the file name and the on-disk check,
    // under the episodes folder it looks up once per load.
    start = Clock::now();
    found = 0;
    auto directory = root->episodesDirectory();
    for (const auto& item : *root->episodes()) {
      auto media = root->urlForFeedItem(item);
      if (!media || !directory) continue;
      auto local = directory->URLByAppendingPathComponent(episodeFileNameForURL(*media));
      if (local && std::filesystem::exists(local->fileSystemPath())) ++found;
    }
    checks = std::min(checks, secondsSince(start));
  }

  start = Clock::now();
  app.controller()->tableView()->reloadData();
  app.application().displayNow();
  double reload = secondsSince(start);

  std::printf(
      "selection -> list drawn, %6d items (%5.1f MB): %7.1f ms  [download %4.1f%%, parse %4.1f%%, "
      "on-disk checks %4.1f%%, reload+draw %4.2f%%]  listed %zu, on disk %zu\n",
      items, static_cast<double>(fixture.body.size()) / 1e6, total * 1e3, 100 * download / total,
      100 * parse / total, 100 * checks / total, 100 * reload / total, listed, found);
  app.close();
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
      auto it = root->progressBuffer().find(url->absoluteString());
      if (it == root->progressBuffer().end() || it->second != 1.0) return false;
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
  bool quick = argc > 1 && std::strcmp(argv[1], "--quick") == 0;
  char pattern[] = "/tmp/tidewell-bench-XXXXXX";
  const char* dir = ::mkdtemp(pattern);
  if (!dir) return 1;
  ::setenv("TIDEWELL_HOME", (std::string(dir) + "/home").c_str(), 1);
  ::setenv("TIDEWELL_TRANSFER_IDLE_MS", "2000", 1);
  foundation::UserDefaults::resetStandardUserDefaults();
  {
    testserver::TestServer server;
    if (!server.isRunning()) {
      std::fprintf(stderr, "bench_app: the local server did not start: %s\n", server.startError().c_str());
      return 1;
    }
    ::setenv("TIDEWELL_CA_FILE", server.caFile().c_str(), 1);
    ::setenv("TIDEWELL_SEARCH_HOST", ("127.0.0.1:" + std::to_string(server.port())).c_str(), 1);
    for (int items : {500, 5000, 50000}) {
      if (quick && items > 5000) break;
      selectionToList(server, items);
    }
    tenDownloads(server);
  }
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
  return 0;
}
