// What is new across a library of 1,000 followed podcasts of 200 episodes each (200,000 in the
// index), with 10 new episodes a podcast (10,000 new) and with every episode new (200,000): the
// library's read alone, and the screen from the key `n` on the episode list until its rows are
// drawn, on the real interface headless (the read on the library's queue included). The goal of
// the screen is under 100 ms.
// Run: build-bench/tools/bench/bench_new_episodes

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "AppHarness.h"
#include "KQNewEpisodesViewController.h"
#include "Library.h"
#include "foundation/Date.h"
#include "foundation/Dispatch.h"
#include "foundation/UserDefaults.h"
#include "ui/NavigationController.h"

namespace {

constexpr int kPodcasts = 1000;
constexpr int kEpisodesEach = 200;

// A container per shape, made once: the followed podcasts' feeds are on a port nothing listens
// on, so that the start's refresh fails fast and changes nothing of what is new.
std::string containerWithNew(int newEach) {
  static std::map<int, std::string> made;
  if (auto it = made.find(newEach); it != made.end()) {
    ::setenv("TIDEWELL_HOME", it->second.c_str(), 1);
    foundation::UserDefaults::resetStandardUserDefaults();
    return it->second;
  }
  static std::string root = [] {
    char pattern[] = "/tmp/tidewell-bench-new-XXXXXX";
    const char* dir = ::mkdtemp(pattern);
    return std::string(dir ? dir : "/tmp");
  }();
  std::string home = root + "/home-" + std::to_string(newEach);
  ::setenv("TIDEWELL_HOME", home.c_str(), 1);
  foundation::UserDefaults::resetStandardUserDefaults();
  auto library = Library::open();
  if (!library) {
    std::fprintf(stderr, "bench_new_episodes: %s\n", library.error()->localizedDescription().c_str());
    std::exit(1);
  }
  std::vector<FollowRequest> requests;
  for (int p = 0; p < kPodcasts; ++p) {
    std::string name = "Podcast " + std::to_string(p);
    requests.push_back(Library::requestForOutline(
        {"http://127.0.0.1:9/feed-" + std::to_string(p) + ".xml", name, name, std::nullopt}));
  }
  if (!(*library)->followAll(requests)) std::exit(1);
  auto podcasts = (*library)->podcasts();
  if (!podcasts) std::exit(1);
  const std::int64_t start = foundation::Date::now().millisecondsSince1970() - 400LL * 24 * 3600 * 1000;
  for (const auto& podcast : *podcasts) {
    std::vector<IndexedEpisode> episodes;
    for (int e = 0; e < kEpisodesEach; ++e) {
      IndexedEpisode episode;
      std::string id = std::to_string(podcast.identifier) + "-" + std::to_string(e);
      episode.guid = "guid-" + id;
      episode.title = "Episode " + std::to_string(e) + " of " + podcast.title();
      episode.mediaURL = "https://media.example/" + id + ".mp3";
      // Spread over a year, podcasts interleaved.
      episode.date = foundation::Date::fromMillisecondsSince1970(
          start + (e * kPodcasts + podcast.identifier) * 60LL * 1000);
      episode.length = 30000000;
      episode.duration = 3600;
      episodes.push_back(std::move(episode));
    }
    std::vector<IndexedEpisode> known(episodes.begin(), episodes.end() - newEach);
    if (!(*library)->recordLoad(podcast.identifier, known, std::nullopt)) std::exit(1);
    if (!(*library)->recordLoad(podcast.identifier, episodes, std::nullopt)) std::exit(1);
  }
  made[newEach] = home;
  return home;
}

void BM_NewEpisodesRead(benchmark::State& state) {
  containerWithNew(static_cast<int>(state.range(0)));
  auto library = Library::open();
  if (!library) {
    state.SkipWithError("the library did not open");
    return;
  }
  std::size_t rows = 0;
  for (auto _ : state) {
    auto episodes = (*library)->newEpisodes();
    if (!episodes) {
      state.SkipWithError("the read failed");
      return;
    }
    rows = episodes->size();
    benchmark::DoNotOptimize(episodes->data());
  }
  state.counters["rows"] = static_cast<double>(rows);
}

std::shared_ptr<KQNewEpisodesViewController> newScreen(apptest::AppHarness& app) {
  auto navigation =
      std::dynamic_pointer_cast<ui::NavigationController>(app.controller()->presentedViewController());
  return navigation ? std::dynamic_pointer_cast<KQNewEpisodesViewController>(navigation->topViewController())
                    : nullptr;
}

void BM_NewEpisodesScreenOpenToDrawn(benchmark::State& state) {
  containerWithNew(static_cast<int>(state.range(0)));
  apptest::AppHarness app(120, 40);
  if (!app.launch()) {
    state.SkipWithError("the interface definition made no window");
    return;
  }
  auto& mainQueue = foundation::MainQueue::shared();
  // The start's refresh of every podcast (refused at once) ends before the measure.
  mainQueue.runUntil([&] { return app.controller()->libraryModel()->refreshState().ended; },
                     std::chrono::seconds(60));
  std::size_t rows = 0;
  for (auto _ : state) {
    auto start = std::chrono::steady_clock::now();
    app.screen().injectKey(ui::KeyEvent::character("n"));
    bool read = mainQueue.runUntil(
        [&] {
          auto screen = newScreen(app);
          return screen && screen->newEpisodes().has_value();
        },
        std::chrono::seconds(30));
    app.application().displayNow();
    auto elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (!read) {
      state.SkipWithError("the rows were not read");
      return;
    }
    state.SetIterationTime(elapsed);
    // The rest of the rows (read behind the drawn screen) before the next opening.
    mainQueue.runUntil(
        [&] {
          return newScreen(app)->newEpisodes()->size() ==
                 static_cast<std::size_t>(kPodcasts * state.range(0));
        },
        std::chrono::seconds(30));
    rows = newScreen(app)->newEpisodes()->size();
    app.screen().injectKey(ui::KeyEvent::named(ui::Key::escape));
    mainQueue.runUntil([&] { return !app.controller()->presentedViewController(); }, std::chrono::seconds(5));
  }
  state.counters["rows"] = static_cast<double>(rows);
  state.counters["goal_ms"] = 100;
  app.close();
}

BENCHMARK(BM_NewEpisodesRead)->Arg(10)->Arg(kEpisodesEach)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_NewEpisodesScreenOpenToDrawn)
    ->Arg(10)
    ->Arg(kEpisodesEach)
    ->UseManualTime()
    ->Iterations(10)
    ->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  // The transfer service the episode list connects to ends soon after the run.
  ::setenv("TIDEWELL_TRANSFER_IDLE_MS", "2000", 1);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
