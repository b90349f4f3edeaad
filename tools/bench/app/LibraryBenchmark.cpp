// The library of followed podcasts on the headless screen, with the real controllers, against
// the local server (plain HTTP, the feeds spread over several names of 127.0.0.1 as a library is
// over many hosts; 70 % answer 304 to their validators, 25 % a whole feed of 50 to 500 items,
// 5 % fail (404) or are slow (2 s)):
//  - the library screen with 1,000 followed podcasts, from the key (h) to the screen drawn
//    (goal: under 50 ms);
//  - the start with 500 followed podcasts against the start with one, until the current
//    podcast's list is drawn (the refresh of the others runs behind it: not slower);
//  - the key to screen time on the library screen while 500 podcasts refresh (goal: p95 under
//    50 ms), j and k pressed about every 20 ms until the refresh ends.
// Run: build-bench/tools/bench/bench_library

#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "AppHarness.h"
#include "KQLibraryViewController.h"
#include "KQViewController.h"
#include "Library.h"
#include "LibraryModel.h"
#include "RefreshBenchFeeds.h"
#include "TestServer.h"
#include "foundation/Dispatch.h"
#include "foundation/UserDefaults.h"
#include "ui/NavigationController.h"
#include "ui/ProgressHUD.h"

namespace {

using Clock = std::chrono::steady_clock;

double secondsSince(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// The process's server: the current podcast's feed and 1,000 others.
struct Feeds {
  testserver::TestServer server;
  std::string current;
  std::vector<std::string> urls;

  Feeds() {
    // Names that all reach 127.0.0.1 (where the server listens), each a host of its own for the
    // refresh's limit of two loads per host.
    const char* hosts[] = {"127.0.0.1",  "localhost",  "127.1",     "127.0.1",
                           "2130706433", "0x7f000001", "0177.0.0.1"};
    testserver::TestServer::Fixture fixture;
    fixture.contentType = "application/rss+xml";
    fixture.body = bench::refreshBenchFeed(9999, 200);
    fixture.headers = {{"ETag", "\"current\""}};
    server.setFixture("/current.xml", fixture);
    current = server.httpURL("/current.xml");
    for (int feed = 0; feed < 1000; ++feed) {
      std::string path = "/feeds/" + std::to_string(feed) + ".xml";
      server.setFixture(path, bench::refreshBenchFixture(feed));
      urls.push_back("http://" + std::string(hosts[feed % 7]) + ":" + std::to_string(server.httpPort()) +
                     path);
    }
  }
};

Feeds& feeds() {
  static Feeds instance;
  return instance;
}

// A container of its own with the current podcast and `count - 1` others followed (as an import
// leaves them: not loaded yet), and its refresh run once, so that the validators are kept.
std::string containerWith(int count) {
  static std::map<int, std::string> made;
  auto it = made.find(count);
  std::string home = std::filesystem::temp_directory_path().string() + "/tidewell-bench-library-" +
                     std::to_string(::getpid()) + "-" + std::to_string(count);
  ::setenv("TIDEWELL_HOME", home.c_str(), 1);
  foundation::UserDefaults::resetStandardUserDefaults();
  if (it != made.end()) return home;
  std::filesystem::remove_all(home);
  auto library = Library::open();
  if (!library) return home;
  std::vector<FollowRequest> requests;
  FollowRequest current;
  current.record = Library::recordForFeed(feeds().current, std::string("Current"), std::string("Bench"));
  current.origin = FollowRequest::Origin::directory;
  requests.push_back(current);
  for (int i = 0; i + 1 < count; ++i) {
    FollowRequest request;
    request.record = Library::recordForFeed(feeds().urls[static_cast<std::size_t>(i)],
                                            "Podcast " + std::to_string(i), "Bench");
    request.origin = FollowRequest::Origin::feed;
    requests.push_back(request);
  }
  (void)(*library)->followAll(requests);
  auto defaults = foundation::UserDefaults::standardUserDefaults();
  defaults->setObject(current.record, "KQPodcast");
  defaults->synchronize();
  foundation::UserDefaults::resetStandardUserDefaults();
  made[count] = home;
  return home;
}

bool waitFor(const std::function<bool()>& done,
             std::chrono::milliseconds timeout = std::chrono::seconds(60)) {
  return foundation::MainQueue::shared().runUntil(done, timeout);
}

// Launches, and waits until the start's refresh has ended.
bool launchAndRefresh(apptest::AppHarness& app) {
  if (!app.launch()) return false;
  auto model = app.controller()->libraryModel();
  return waitFor(
      [&] { return model->isLoaded() && !model->refreshState().running && model->refreshState().ended; });
}

std::shared_ptr<KQLibraryViewController> libraryScreen(apptest::AppHarness& app) {
  auto window = app.application().keyWindow();
  auto* navigation =
      window ? dynamic_cast<ui::NavigationController*>(window->frontViewController()) : nullptr;
  return navigation ? std::dynamic_pointer_cast<KQLibraryViewController>(navigation->topViewController())
                    : nullptr;
}

void BM_LibraryScreenOpenToDrawn(benchmark::State& state) {
  containerWith(static_cast<int>(state.range(0)));
  apptest::AppHarness app(120, 40);
  if (!launchAndRefresh(app)) {
    state.SkipWithError("the start's refresh did not end");
    return;
  }
  waitFor([] { return !ui::ProgressHUD::isVisible(); }, std::chrono::seconds(5));
  std::size_t rows = 0;
  for (auto _ : state) {
    auto frames = app.screen().framesPresented();
    auto start = Clock::now();
    app.screen().injectKey(ui::KeyEvent::character("h"));
    waitFor([&] { return libraryScreen(app) && app.screen().framesPresented() > frames; },
            std::chrono::seconds(5));
    state.SetIterationTime(secondsSince(start));
    if (auto screen = libraryScreen(app)) rows = screen->rows().size();
    app.screen().injectKey(ui::Key::escape);
    waitFor([&] { return !libraryScreen(app); }, std::chrono::seconds(5));
  }
  state.counters["rows"] = static_cast<double>(rows);
  state.counters["goal_ms"] = 50;
}
BENCHMARK(BM_LibraryScreenOpenToDrawn)
    ->Arg(1000)
    ->UseManualTime()
    ->Iterations(20)
    ->Unit(benchmark::kMillisecond);

void BM_StartToListDrawn(benchmark::State& state) {
  containerWith(static_cast<int>(state.range(0)));
  {
    // Once first, so that the kept copies and their validators are there as on a real start.
    apptest::AppHarness app(120, 40);
    launchAndRefresh(app);
  }
  for (auto _ : state) {
    auto start = Clock::now();
    apptest::AppHarness app(120, 40);
    // The launch loads the current podcast's feed and draws its list before it returns.
    if (!app.launch()) {
      state.SkipWithError("no window");
      return;
    }
    state.SetIterationTime(secondsSince(start));
    auto model = app.controller()->libraryModel();
    waitFor(
        [&] { return model->isLoaded() && !model->refreshState().running && model->refreshState().ended; });
  }
}
BENCHMARK(BM_StartToListDrawn)
    ->Arg(1)
    ->Arg(500)
    ->UseManualTime()
    ->Iterations(7)
    ->Unit(benchmark::kMillisecond);

void BM_KeyToScreenWhileRefreshing(benchmark::State& state) {
  containerWith(static_cast<int>(state.range(0)));
  std::vector<double> latencies;
  std::size_t refreshed = 0;
  for (auto _ : state) {
    apptest::AppHarness app(120, 40);
    if (!app.launch()) {
      state.SkipWithError("no window");
      return;
    }
    auto model = app.controller()->libraryModel();
    waitFor([] { return !ui::ProgressHUD::isVisible(); }, std::chrono::seconds(5));
    app.screen().injectKey(ui::KeyEvent::character("h"));
    waitFor([&] { return libraryScreen(app) != nullptr; }, std::chrono::seconds(5));
    waitFor([&] { return model->refreshState().running; }, std::chrono::seconds(10));
    bool down = true;
    auto started = Clock::now();
    while (model->refreshState().running && secondsSince(started) < 60) {
      auto screen = libraryScreen(app);
      if (!screen) break;
      auto before = screen->tableView()->highlightedIndexPath();
      auto frames = app.screen().framesPresented();
      auto start = Clock::now();
      app.screen().injectKey(ui::KeyEvent::character(down ? "j" : "k"));
      waitFor(
          [&] {
            return screen->tableView()->highlightedIndexPath() != before &&
                   app.screen().framesPresented() > frames;
          },
          std::chrono::seconds(5));
      latencies.push_back(secondsSince(start));
      down = !down;
      // The next key about 20 ms later, the refresh's reports coming in meanwhile.
      waitFor([] { return false; }, std::chrono::milliseconds(20));
    }
    refreshed = model->refreshState().done;
    state.SetIterationTime(secondsSince(started));
  }
  std::sort(latencies.begin(), latencies.end());
  auto at = [&](double share) {
    return latencies.empty() ? 0.0
                             : latencies[std::min(latencies.size() - 1,
                                                  static_cast<std::size_t>(share * latencies.size()))] *
                                   1e3;
  };
  state.counters["keys"] = static_cast<double>(latencies.size());
  state.counters["p50_ms"] = at(0.50);
  state.counters["p95_ms"] = at(0.95);
  state.counters["max_ms"] = latencies.empty() ? 0.0 : latencies.back() * 1e3;
  state.counters["refreshed"] = static_cast<double>(refreshed);
  state.counters["goal_p95_ms"] = 50;
}
BENCHMARK(BM_KeyToScreenWhileRefreshing)
    ->Arg(500)
    ->UseManualTime()
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  // The library's copies and downloads of the bench stay in its own containers.
  ::setenv("TIDEWELL_TRANSFER_IDLE_MS", "2000", 1);
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  for (int count : {1, 500, 1000})
    std::filesystem::remove_all(std::filesystem::temp_directory_path().string() + "/tidewell-bench-library-" +
                                std::to_string(::getpid()) + "-" + std::to_string(count));
  return 0;
}
