// The feed load holds the episode list's code on the main thread; the toolkit keeps the overlay
// alive meanwhile (the spinner turns, Esc cancels), on the headless screen and on a real
// terminal device.
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <thread>

#include "AppTestSupport.h"
#include "foundation/Log.h"
#include "ui/ProgressHUD.h"
#include "ui/backend/NcursesBackend.h"
#include "ui/backend/Terminal.h"

using apptest::AppFixture;

namespace {

using Clock = std::chrono::steady_clock;

// The spinner's frames (braille dots), as the overlay draws them.
const char* const kSpinnerFrames[] = {"\xE2\xA0\x8B", "\xE2\xA0\x99", "\xE2\xA0\xB9", "\xE2\xA0\xB8",
                                      "\xE2\xA0\xBC", "\xE2\xA0\xB4", "\xE2\xA0\xA6", "\xE2\xA0\xA7",
                                      "\xE2\xA0\x87", "\xE2\xA0\x8F"};

// A headless screen that notes the spinner's glyph in every frame it is sent.
class SpinnerRecorder : public ui::HeadlessBackend {
 public:
  using HeadlessBackend::HeadlessBackend;
  void present(const ui::Surface& surface) override {
    HeadlessBackend::present(surface);
    if (!ui::ProgressHUD::isVisible()) return;
    ui::Rect box = ui::ProgressHUD::boxRect();
    int cx = static_cast<int>(box.minX() + box.width() / 2);
    int cy = static_cast<int>(box.minY() + box.height() / 2);
    std::string glyph = surface.at(cx, cy).text;
    if (glyphs.empty() || glyphs.back() != glyph) glyphs.push_back(glyph);
  }
  std::vector<std::string> glyphs;  // the spinner's glyph, each time it changed
};

// A pseudo-terminal the application's terminal runs on, and a thread that reads what is sent to
// it and hands each piece to `seen` until stopReading(). `seen` may type into it with type().
// The pseudo-terminal holds only some 20 KB that nobody has read (the overlay's fade alone sends
// more), after which the application's next write blocks: stop reading only once the terminal
// has been given back.
class PseudoTerminal {
 public:
  PseudoTerminal(int columns, int rows) {
    if (::openpty(&master_, &slave_, nullptr, nullptr, nullptr) != 0) master_ = slave_ = -1;
    setSize(columns, rows);
  }
  ~PseudoTerminal() {
    stopReading();
    if (master_ >= 0) ::close(master_);
    if (slave_ >= 0) ::close(slave_);
  }
  PseudoTerminal(const PseudoTerminal&) = delete;
  PseudoTerminal& operator=(const PseudoTerminal&) = delete;

  bool isOpen() const { return master_ >= 0; }
  int slave() const { return slave_; }
  // The terminal's size as a window resize sets it (without the signal).
  void setSize(int columns, int rows) const {
    winsize size{};
    size.ws_col = static_cast<unsigned short>(columns);
    size.ws_row = static_cast<unsigned short>(rows);
    ::ioctl(master_, TIOCSWINSZ, &size);
  }
  void type(const char* bytes) const {
    [[maybe_unused]] auto written = ::write(master_, bytes, std::strlen(bytes));
  }

  void startReading(std::function<void(const std::string&)> seen) {
    reader_ = std::thread([this, seen = std::move(seen)] {
      while (!stop_) {
        pollfd p{master_, POLLIN, 0};
        if (::poll(&p, 1, 50) <= 0) continue;
        char buffer[4096];
        ssize_t n = ::read(master_, buffer, sizeof buffer);
        if (n > 0) seen(std::string(buffer, static_cast<std::size_t>(n)));
      }
    });
  }
  void stopReading() {
    stop_ = true;
    if (reader_.joinable()) reader_.join();
  }

 private:
  int master_ = -1;
  int slave_ = -1;
  std::atomic<bool> stop_{false};
  std::thread reader_;
};

class FeedLoadWaitTest : public AppFixture {
 protected:
  // A locale that takes UTF-8, for the spinner's braille frames on the pseudo-terminal.
  testsupport::ScopedEnv utf8_{"LC_ALL", "C.UTF-8"};
};

}  // namespace

TEST_F(FeedLoadWaitTest, TheSpinnerTurnsDuringAThreeSecondLoad) {
  // About 3 s: 3,000 bytes at 1,000 a second (not a feed: the load then fails, which ends it the
  // same way).
  std::string slow = server_.url("/media/slow.xml?size=3000&rate=1000&type=application/rss%2Bxml");
  store(apptest::podcastRecord("Slow", slow));
  auto recorder = std::make_shared<SpinnerRecorder>(60, 16);
  application().setBackend(recorder);
  auto started = Clock::now();
  launch();  // returns when the load has ended
  auto held = Clock::now() - started;
  EXPECT_GE(held, std::chrono::milliseconds(2500));
  // Ten frames a second: far more than the one drawn before the load began.
  EXPECT_GE(recorder->glyphs.size(), 15u)
      << recorder->glyphs.size() << " spinner frames in "
      << std::chrono::duration_cast<std::chrono::milliseconds>(held).count() << " ms";
  std::set<std::string> distinct(recorder->glyphs.begin(), recorder->glyphs.end());
  EXPECT_EQ(distinct.size(), std::size(kSpinnerFrames));
}

// The real terminal path: input from a pseudo-terminal, frames to it.
TEST_F(FeedLoadWaitTest, EscEndsAStalledLoadAtOnceAsAFailedLoad) {
  PseudoTerminal pty(60, 16);
  if (!pty.isOpen()) GTEST_SKIP() << "no pseudo-terminal here";
  testsupport::ScopedEnv term("TERM", "xterm-256color");
  std::shared_ptr<ui::NcursesBackend> terminal =
      ui::NcursesBackend::createOnTerminal(pty.slave(), pty.slave());
  ASSERT_TRUE(terminal);
  terminal->start();
  application().setBackend(terminal);

  // Reads what the terminal is sent; once the spinner has shown three frames, types Esc.
  std::atomic<int> framesSeen{0};
  std::atomic<bool> escSent{false};
  Clock::time_point escAt{};
  std::set<std::string> seen;
  std::string tail;
  pty.startReading([&](const std::string& bytes) {
    tail += bytes;
    for (const char* frame : kSpinnerFrames)
      if (tail.find(frame) != std::string::npos) seen.insert(frame);
    if (tail.size() > 64) tail.erase(0, tail.size() - 64);
    framesSeen = static_cast<int>(seen.size());
    if (!escSent && seen.size() >= 3) {
      escAt = Clock::now();
      escSent = true;
      pty.type("\x1b");
    }
  });

  foundation::LogCapture log;
  store(apptest::podcastRecord("Stalled", server_.url("/stall")));
  launch();  // returns when the load has ended
  auto ended = Clock::now();
  terminal->stop();
  pty.stopReading();
  application().setBackend(std::make_shared<ui::HeadlessBackend>(60, 16));

  ASSERT_TRUE(escSent) << "the spinner showed " << framesSeen << " frames";
  // Esc ends it at once (the server would have held it for the 60 s of no progress).
  EXPECT_LT(ended - escAt, std::chrono::seconds(2));
  // The same path as a failed load: logged, the overlay gone, the list shown (empty).
  EXPECT_EQ(log.count("Unable to load the feed."), 1u);
  EXPECT_TRUE(log.contains("cancelled"));
  EXPECT_TRUE(!ui::ProgressHUD::isVisible() || ui::ProgressHUD::isFading());
  EXPECT_EQ(controller()->title(), "Stalled");
  EXPECT_FALSE(controller()->episodes());
}

// A resize while the load holds the main thread: the terminal's signal reaches the held wait,
// which lays the screen out at the new size and draws it whole there, the spinner still turning.
TEST_F(FeedLoadWaitTest, AResizeDuringAStalledLoadRedrawsAtTheNewSize) {
  PseudoTerminal pty(60, 16);
  if (!pty.isOpen()) GTEST_SKIP() << "no pseudo-terminal here";
  testsupport::ScopedEnv term("TERM", "xterm-256color");
  std::unique_ptr<ui::Terminal> terminal = ui::Terminal::createOnTerminal(pty.slave(), pty.slave());
  ASSERT_TRUE(terminal);
  application().setBackend(terminal->backend());
  terminal->take();

  // Once the spinner has shown three frames the window grows to 90 x 24 (the size set, then
  // SIGWINCH); once the terminal has been sent a whole frame of 24 rows and the spinner has
  // turned after it, Esc ends the load.
  std::atomic<bool> resized{false};
  std::atomic<bool> redrawn{false};
  std::atomic<bool> escSent{false};
  bool gaveUp = false;
  std::set<std::string> seen;
  std::string tail;
  std::string sinceResize;
  std::size_t redrawAt = std::string::npos;
  Clock::time_point resizedAt{};
  pty.startReading([&](const std::string& bytes) {
    if (resized) {
      sinceResize += bytes;
      // Without the redraw the load still ends, as a failure, rather than after the server's 60 s.
      if (!escSent && !gaveUp && Clock::now() - resizedAt > std::chrono::seconds(5)) {
        gaveUp = true;
        pty.type("\x1b");
      }
      // A whole frame clears the screen, then writes every row, the 24th at "ESC[24;1H".
      std::size_t clear = sinceResize.find("\x1b[2J");
      if (redrawAt == std::string::npos && clear != std::string::npos)
        redrawAt = sinceResize.find("\x1b[24;1H", clear);
      redrawn = redrawAt != std::string::npos;
      if (redrawn && !escSent) {
        std::set<std::string> after;
        for (const char* frame : kSpinnerFrames)
          if (sinceResize.find(frame, redrawAt) != std::string::npos) after.insert(frame);
        if (after.size() >= 2) {
          escSent = true;
          pty.type("\x1b");
        }
      }
      return;
    }
    tail += bytes;
    for (const char* frame : kSpinnerFrames)
      if (tail.find(frame) != std::string::npos) seen.insert(frame);
    if (tail.size() > 64) tail.erase(0, tail.size() - 64);
    if (seen.size() >= 3) {
      pty.setSize(90, 24);
      resizedAt = Clock::now();
      resized = true;
      ::kill(::getpid(), SIGWINCH);
    }
  });

  store(apptest::podcastRecord("Stalled", server_.url("/stall")));
  launch();  // returns when the load has ended
  // The held wait took the new size itself: nothing has turned the run loop since.
  ui::Size size = application().screenSize();
  terminal->giveBack();
  pty.stopReading();
  application().setBackend(std::make_shared<ui::HeadlessBackend>(60, 16));

  ASSERT_TRUE(resized) << "the spinner showed " << seen.size() << " frames";
  EXPECT_TRUE(redrawn) << "no whole frame of 24 rows while the load held the thread";
  EXPECT_TRUE(escSent) << "the spinner did not turn after the redraw";
  EXPECT_EQ(size.width, 90);
  EXPECT_EQ(size.height, 24);
  EXPECT_EQ(controller()->title(), "Stalled");
}
