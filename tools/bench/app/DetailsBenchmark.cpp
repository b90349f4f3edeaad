// The details screen's wrapping of a long description on the main thread: one unbroken token
// (a pasted URL list, a base64 blob) and the same length of ordinary words, at 78 columns.
// Run: build-bench/tools/bench/bench_details

#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "KQEpisodeDetailViewController.h"

namespace {

std::string unbrokenToken(std::size_t bytes) {
  std::string text;
  text.reserve(bytes);
  for (std::size_t i = 0; i < bytes; ++i)
    text += static_cast<char>('a' + i % 26);
  return text;
}

std::string words(std::size_t bytes) {
  std::string text;
  text.reserve(bytes + 8);
  while (text.size() < bytes)
    text += "podcast ";
  text.resize(bytes);
  return text;
}

void wrapParagraph(benchmark::State& state, const std::string& paragraph) {
  auto view = KQDetailTextView::create(ui::Rect{{0, 0}, {80, 24}});
  for (auto _ : state) {
    view->setParagraphs({paragraph});
    benchmark::DoNotOptimize(view.get());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * paragraph.size()));
}

void BM_WrapUnbrokenToken(benchmark::State& state) {
  wrapParagraph(state, unbrokenToken(static_cast<std::size_t>(state.range(0))));
}
BENCHMARK(BM_WrapUnbrokenToken)->Arg(16 << 10)->Arg(64 << 10)->Arg(256 << 10)->Unit(benchmark::kMillisecond);

void BM_WrapWords(benchmark::State& state) {
  wrapParagraph(state, words(static_cast<std::size_t>(state.range(0))));
}
BENCHMARK(BM_WrapWords)->Arg(16 << 10)->Arg(64 << 10)->Arg(256 << 10)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
