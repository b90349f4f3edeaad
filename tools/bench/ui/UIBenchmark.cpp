// Frame cost of a full screen: a 200x60 window with a navigation bar over a table of subtitle
// cells, each with a bar under its labels (the episode list's layout). A redraw renders every
// cell of the screen and hands the frame to a headless backend; a scroll frame also asks the
// data source for the rows that come into view. Run: bench_ui (Release build for figures).

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <thread>

#include <memory>
#include <string>
#include <vector>

#include "ProgressCell.h"
#include "foundation/Dispatch.h"
#include "foundation/Posix.h"
#include "ui/Application.h"
#include "ui/BarButtonItem.h"
#include "ui/NavigationController.h"
#include "ui/Surface.h"
#include "ui/TableView.h"
#include "ui/TableViewCell.h"
#include "ui/TextLayout.h"
#include "ui/ViewController.h"
#include "ui/Window.h"
#include "ui/backend/HeadlessBackend.h"
#include "ui/backend/NcursesBackend.h"

namespace {

class Source : public foundation::Object, public ui::TableViewDataSource, public ui::TableViewDelegate {
 public:
  explicit Source(std::int64_t rows) : rows_(rows) {}
  std::int64_t tableViewNumberOfRowsInSection(ui::TableView&, std::int64_t) override { return rows_; }
  std::shared_ptr<ui::TableViewCell> tableViewCellForRowAtIndexPath(ui::TableView& table,
                                                                    const ui::IndexPath& indexPath) override {
    auto cell = std::static_pointer_cast<uidemo::ProgressCell>(
        table.dequeueReusableCellWithIdentifier("Cell", indexPath));
    cell->textLabel()->setText(
        "Episode " + std::to_string(indexPath.row) +
        ": a title long enough to be cut somewhere near the right edge of a wide screen, "
        "which it is, because it goes on and on");
    cell->detailTextLabel()->setText(std::string("2026-12-22 06:00:00 +0000"));
    cell->setProgress(static_cast<float>(indexPath.row % 5) / 4.0f);
    return cell;
  }

 private:
  std::int64_t rows_;
};

struct Screen {
  std::shared_ptr<ui::HeadlessBackend> backend = std::make_shared<ui::HeadlessBackend>(200, 60);
  std::shared_ptr<Source> source;
  std::shared_ptr<ui::TableView> table;
  std::shared_ptr<ui::Window> window;

  explicit Screen(std::int64_t rows) : source(std::make_shared<Source>(rows)) {
    auto app = ui::Application::sharedApplication();
    app->resetForTesting();
    app->setBackend(backend);
    auto controller = ui::ViewController::create();
    table = ui::TableView::create();
    table->registerClass<uidemo::ProgressCell>("Cell");
    table->setDataSource(source);
    table->setDelegate(source);
    controller->setView(table);
    controller->setTitle(std::string("Benchmark"));
    controller->navigationItem().setRightBarButtonItem(
        ui::BarButtonItem::create("Search", [](const std::shared_ptr<foundation::Object>&) {}));
    window = ui::Window::create();
    window->setRootViewController(ui::NavigationController::create(controller));
    window->makeKeyAndVisible();
    app->displayNow();
    foundation::MainQueue::shared().drain();
  }
  ~Screen() { ui::Application::sharedApplication()->resetForTesting(); }
};

void BM_FullRedraw(benchmark::State& state) {
  Screen screen(state.range(0));
  auto app = ui::Application::sharedApplication();
  for (auto _ : state) {
    app->displayNow();
    benchmark::DoNotOptimize(screen.backend->cellAt(100, 30));
  }
  state.counters["cells_asked"] = static_cast<double>(screen.table->cellRequestCount());
}
BENCHMARK(BM_FullRedraw)->Arg(20)->Arg(30)->Arg(100000)->Unit(benchmark::kMicrosecond);

// A page of scrolling and the frame after it: every visible row is asked for again.
void BM_PageDownFrame(benchmark::State& state) {
  Screen screen(state.range(0));
  auto app = ui::Application::sharedApplication();
  bool down = true;
  for (auto _ : state) {
    // Back and forth, so that even 20 rows (one and a half screens) keep scrolling.
    screen.window->sendKey(ui::KeyEvent::named(down ? ui::Key::pageDown : ui::Key::pageUp));
    if (screen.table->contentOffset().y == 0 ||
        screen.table->highlightedIndexPath()->row + 1 >= state.range(0))
      down = !down;
    app->displayNow();
    foundation::MainQueue::shared().drain();
  }
  state.counters["cells_asked"] = static_cast<double>(screen.table->cellRequestCount());
}
BENCHMARK(BM_PageDownFrame)->Arg(30)->Arg(100000)->Unit(benchmark::kMicrosecond);

// Laying out one line of a title that is one letter under N combining marks, then a word: the
// marks of one cluster are read to find its end, the cell keeps 64 bytes of them. (A label lays
// its text out once per text and width, not at every frame.)
void BM_LayoutOfPiledUpMarks(benchmark::State& state) {
  std::string title = "a";
  for (std::int64_t i = 0; i < state.range(0); ++i)
    title += "\xCC\x81";
  title += " end";
  std::size_t cellBytes = 0;
  for (auto _ : state) {
    auto cells = ui::TextLayout::layoutLine(title, 80);
    cellBytes = cells.front().text.size();
    benchmark::DoNotOptimize(cells);
  }
  state.counters["first_cell_bytes"] = static_cast<double>(cellBytes);
}
BENCHMARK(BM_LayoutOfPiledUpMarks)->Arg(30)->Arg(5'000'000)->Unit(benchmark::kMillisecond);

// The terminal backend on a pseudo-terminal of 200x60 (a thread drains the other side): a frame
// where every cell changed, and one where nothing did.
void terminalPresent(benchmark::State& state, bool everyCellChanges) {
  int master = -1;
  int slave = -1;
  if (::openpty(&master, &slave, nullptr, nullptr, nullptr) != 0) {
    state.SkipWithError("no pseudo-terminal");
    return;
  }
  foundation::FileDescriptor ownedMaster(master), ownedSlave(slave);
  winsize size{};
  size.ws_col = 200;
  size.ws_row = 60;
  ::ioctl(master, TIOCSWINSZ, &size);
  std::atomic<bool> done{false};
  std::atomic<std::size_t> bytes{0};
  std::thread drain([&] {
    char buffer[65536];
    while (!done) {
      pollfd p{master, POLLIN, 0};
      if (::poll(&p, 1, 50) > 0) {
        ssize_t n = ::read(master, buffer, sizeof buffer);
        if (n > 0) bytes += static_cast<std::size_t>(n);
      }
    }
  });
  ::setenv("TERM", "xterm-256color", 1);
  ::setenv("COLORTERM", "truecolor", 1);
  {
    auto backend = ui::NcursesBackend::createOnTerminal(slave, slave);
    backend->start();
    Screen screen(100000);
    ui::Surface a = screen.backend->surface();
    ui::Surface b = a;
    for (int r = 0; r < b.rows(); ++r)
      for (int c = 0; c < b.columns(); ++c)
        b.at(c, r).background = ui::RGB{10, 20, 30};
    backend->present(a);
    bool flip = false;
    std::size_t before = bytes;
    for (auto _ : state) {
      backend->present(everyCellChanges && flip ? b : a);
      flip = !flip;
    }
    state.counters["bytes_per_frame"] =
        benchmark::Counter(static_cast<double>(bytes - before), benchmark::Counter::kAvgIterations);
    backend->stop();
  }
  done = true;
  drain.join();
}

void BM_TerminalPresentEveryCell(benchmark::State& state) {
  terminalPresent(state, true);
}
BENCHMARK(BM_TerminalPresentEveryCell)->Unit(benchmark::kMicrosecond);

void BM_TerminalPresentUnchanged(benchmark::State& state) {
  terminalPresent(state, false);
}
BENCHMARK(BM_TerminalPresentUnchanged)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
