// The feed load holds the episode list's code on the main thread; the toolkit keeps the overlay
// alive meanwhile (the spinner turns, Esc cancels), on the headless screen and on a real
// terminal device.
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <set>
#include <string>
#include <thread>

#include "AppTestSupport.h"
#include "foundation/Log.h"
#include "ui/ProgressHUD.h"
#include "ui/backend/NcursesBackend.h"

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

class FeedLoadWaitTest : public AppFixture {};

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
  int master = -1;
  int slave = -1;
  if (::openpty(&master, &slave, nullptr, nullptr, nullptr) != 0) GTEST_SKIP() << "no pseudo-terminal here";
  winsize size{};
  size.ws_col = 60;
  size.ws_row = 16;
  ::ioctl(master, TIOCSWINSZ, &size);
  testsupport::ScopedEnv term("TERM", "xterm-256color");
  std::shared_ptr<ui::NcursesBackend> terminal = ui::NcursesBackend::createOnTerminal(slave, slave);
  ASSERT_TRUE(terminal);
  terminal->start();
  application().setBackend(terminal);

  // Reads what the terminal is sent; once the spinner has shown three frames, types Esc.
  std::atomic<bool> stop{false};
  std::atomic<int> framesSeen{0};
  std::atomic<bool> escSent{false};
  Clock::time_point escAt{};
  std::thread reader([&] {
    std::set<std::string> seen;
    std::string tail;
    auto deadline = Clock::now() + std::chrono::seconds(20);
    while (!stop && Clock::now() < deadline) {
      pollfd p{master, POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      char buffer[4096];
      ssize_t n = ::read(master, buffer, sizeof buffer);
      if (n <= 0) continue;
      tail.append(buffer, static_cast<std::size_t>(n));
      for (const char* frame : kSpinnerFrames)
        if (tail.find(frame) != std::string::npos) seen.insert(frame);
      if (tail.size() > 64) tail.erase(0, tail.size() - 64);
      framesSeen = static_cast<int>(seen.size());
      if (!escSent && seen.size() >= 3) {
        escAt = Clock::now();
        escSent = true;
        [[maybe_unused]] auto written = ::write(master, "\x1b", 1);
      }
    }
  });

  foundation::LogCapture log;
  store(apptest::podcastRecord("Stalled", server_.url("/stall")));
  launch();  // returns when the load has ended
  auto ended = Clock::now();
  stop = true;
  reader.join();
  terminal->stop();
  application().setBackend(std::make_shared<ui::HeadlessBackend>(60, 16));
  ::close(master);
  ::close(slave);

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
