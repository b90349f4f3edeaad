// The toolkit on a real terminal: the demonstration program runs in a private tmux server
// under bash; the test types keys, sends a mouse click as the terminal would, resizes the window
// and checks the screen, then that the terminal is given back after q, after Ctrl-C (also while
// the main thread is held) and across Ctrl-Z / fg.

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>

#include "TestSupport.h"

namespace {

using testsupport::runShell;
using testsupport::shellQuoted;

bool haveCommand(const std::string& name) {
  int status = 0;
  runShell("command -v " + name + " >/dev/null 2>&1", &status);
  return status == 0;
}

class Tmux {
 public:
  explicit Tmux(const testsupport::TempDir& dir) : dir_(dir) {
    // A server of its own per test, so that one test's server going down never meets the next.
    static int serial = 0;
    socket_ = "tidewell-ui-" + std::to_string(::getpid()) + "-" + std::to_string(++serial);
    // A description without bce, so that capture-pane sees the coloured blanks.
    std::string term =
        runShell("infocmp tmux-256color >/dev/null 2>&1 && echo tmux-256color || echo screen-256color");
    term = term.substr(0, term.find('\n'));
    std::ofstream(dir_.file("tmux.conf")) << "set -g default-terminal " << term << "\nset -g status off\n";
    tmux("-f " + shellQuoted(dir_.file("tmux.conf")) + " new-session -d -x 80 -y 24 -s t " +
         shellQuoted("env PS1='tw$ ' HISTFILE=/dev/null bash --norc --noprofile -i"));
    waitForText("tw$");  // capture-pane drops trailing blanks
  }
  ~Tmux() { tmux("kill-server"); }

  std::string tmux(const std::string& arguments) {
    return runShell("tmux -L " + socket_ + " " + arguments + " 2>/dev/null");
  }
  void type(const std::string& text) { tmux("send-keys -t t -l " + shellQuoted(text)); }
  void key(const std::string& name) { tmux("send-keys -t t " + name); }
  void line(const std::string& text) {
    type(text);
    key("Enter");
  }
  // Sends bytes as the terminal would, e.g. an SGR mouse report.
  void bytes(const std::string& data) {
    std::string hex;
    char part[4];
    for (unsigned char c : data) {
      std::snprintf(part, sizeof part, "%02x ", c);
      hex += part;
    }
    tmux("send-keys -t t -H " + hex);
  }
  std::string screen() { return tmux("capture-pane -p -t t"); }
  std::string screenWithColours() { return tmux("capture-pane -e -p -t t"); }
  std::string firstLine() {
    std::string s = screen();
    return s.substr(0, s.find('\n'));
  }
  std::string format(const std::string& f) {
    std::string v = tmux("display -p -t t " + shellQuoted(f));
    return v.substr(0, v.find('\n'));
  }
  bool waitFor(const std::function<bool()>& done,
               std::chrono::milliseconds timeout = std::chrono::seconds(15)) {
    return testsupport::eventually(done, timeout, std::chrono::milliseconds(50));
  }
  bool waitForText(const std::string& text) {
    return waitFor([&] { return screen().find(text) != std::string::npos; });
  }

 private:
  const testsupport::TempDir& dir_;
  std::string socket_;
};

class UITmuxTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!haveCommand("tmux")) GTEST_SKIP() << "tmux is not installed; the terminal test needs it";
    if (!haveCommand("bash"))
      GTEST_SKIP() << "bash is not installed; the terminal test runs the demo under it";
    tmux_ = std::make_unique<Tmux>(dir_);
    demo_ = std::string("TIDEWELL_HOME=") + shellQuoted(dir_.file("home")) +
            " TIDEWELL_UIDEMO_EVENTS=" + shellQuoted(dir_.file("events")) + " " +
            shellQuoted(TIDEWELL_UIDEMO_PATH);
  }
  void TearDown() override { tmux_.reset(); }

  std::string events() { return testsupport::readFile(dir_.file("events")); }
  std::string stty(const std::string& name) { return testsupport::readFile(dir_.file(name)); }
  // The terminal is back as the shell had it: main screen, no mouse reports, cursor shown, and
  // the same line discipline modes.
  void expectRestored() {
    EXPECT_EQ(tmux_->format("#{alternate_on}"), "0");
    EXPECT_EQ(tmux_->format("#{mouse_any_flag}"), "0");
    EXPECT_EQ(tmux_->format("#{cursor_flag}"), "1");
    EXPECT_FALSE(stty("before").empty());
    EXPECT_EQ(stty("after"), stty("before"));
  }
  void startDemo() {
    tmux_->line("clear; stty -g > " + shellQuoted(dir_.file("before")) + "; " + demo_ +
                "; echo DONE-$?; stty -g > " + shellQuoted(dir_.file("after")));
    ASSERT_TRUE(tmux_->waitForText("Tidewell demo")) << tmux_->screen();
  }

  testsupport::TempDir dir_;
  std::unique_ptr<Tmux> tmux_;
  std::string demo_;
};

TEST_F(UITmuxTest, DrawsReactsToKeysAndClicksResizesAndRestoresAfterQ) {
  startDemo();
  std::string screen = tmux_->screen();
  EXPECT_NE(screen.find("Tidewell demo"), std::string::npos);
  EXPECT_NE(screen.find("Episode 0"), std::string::npos);
  EXPECT_EQ(tmux_->format("#{alternate_on}"), "1");
  // Row 2's hostile title is shown inert: no new window title, no cleared screen.
  EXPECT_NE(screen.find("Episode 2 \xE2\x90\x9B]2;pwn\xE2\x90\x87\xE2\x90\x9B[2J\xEF\xBF\xBD"
                        "done"),
            std::string::npos)
      << screen;
  EXPECT_NE(tmux_->format("#{pane_title}"), "pwn");
  // The bar of row 1 (a quarter) in the nearest 256-colour to 173, 226, 142.
  EXPECT_NE(tmux_->screenWithColours().find("\x1b[48;5;150m"), std::string::npos);

  tmux_->key("Down");
  tmux_->key("Enter");
  ASSERT_TRUE(tmux_->waitFor([&] {
    return tmux_->firstLine().find("Tapped Episode 1") != std::string::npos;
  })) << tmux_->screen();

  // A click (SGR report, 1-based) on the second line of row 3, which starts on screen line 7.
  tmux_->bytes("\x1b[<0;11;9M\x1b[<0;11;9m");
  ASSERT_TRUE(tmux_->waitFor([&] {
    return tmux_->firstLine().find("Tapped Episode 3") != std::string::npos;
  })) << tmux_->screen();

  tmux_->tmux("resize-window -t t -x 100 -y 30");
  ASSERT_TRUE(tmux_->waitFor([&] {
    std::string first = tmux_->firstLine();
    return first.size() == 99 && first.compare(93, 6, "Search") == 0;
  })) << tmux_->screen();
  EXPECT_NE(tmux_->screen().find("Episode 13"), std::string::npos);  // 29 lines of rows now

  // The search screen: typing filters; Esc closes it.
  tmux_->type("/");
  ASSERT_TRUE(tmux_->waitForText("Episode name"));
  tmux_->type("Episode 19");
  ASSERT_TRUE(tmux_->waitForText("Search (10 changes)")) << tmux_->screen();
  EXPECT_NE(tmux_->screen().find("Episode 199"), std::string::npos);
  tmux_->key("Escape");
  ASSERT_TRUE(
      tmux_->waitFor([&] { return tmux_->firstLine().find("Tapped Episode 3") != std::string::npos; }));

  tmux_->type("q");
  ASSERT_TRUE(tmux_->waitForText("DONE-0")) << tmux_->screen();
  ASSERT_TRUE(tmux_->waitFor([&] { return !stty("after").empty(); }));
  expectRestored();
  EXPECT_NE(events().find("willTerminate"), std::string::npos);
}

TEST_F(UITmuxTest, CtrlCQuitsAtOnceWithTheTerminalRestoredAlsoDuringABlockingLoad) {
  startDemo();
  tmux_->key("C-c");
  ASSERT_TRUE(tmux_->waitForText("DONE-130")) << tmux_->screen();
  ASSERT_TRUE(tmux_->waitFor([&] { return !stty("after").empty(); }));
  expectRestored();

  // 'b' draws the overlay and holds the main thread for five seconds, as a feed load does.
  std::remove(dir_.file("after").c_str());
  startDemo();
  tmux_->type("b");
  ASSERT_TRUE(tmux_->waitFor([&] { return events().find("holding") != std::string::npos; }));
  ASSERT_TRUE(tmux_->waitForText("\xE2\xA0\x8B")) << tmux_->screen();  // the overlay is drawn before the hold
  tmux_->key("C-c");
  ASSERT_TRUE(tmux_->waitForText("DONE-130")) << tmux_->screen();
  // The process ended inside the hold: it never got to its end.
  EXPECT_EQ(events().find("held\n"), std::string::npos);
  ASSERT_TRUE(tmux_->waitFor([&] { return !stty("after").empty(); }));
  expectRestored();
}

TEST_F(UITmuxTest, SigtermSendsWillTerminateAndRestoresTheTerminal) {
  startDemo();
  // The demo is the shell's child in the pane.
  std::string shell = tmux_->format("#{pane_pid}");
  std::string child = runShell("pgrep -P " + shell);
  child = child.substr(0, child.find('\n'));
  ASSERT_FALSE(child.empty());
  runShell("kill -TERM " + child);
  ASSERT_TRUE(tmux_->waitForText("DONE-0")) << tmux_->screen();
  ASSERT_TRUE(tmux_->waitFor([&] { return !stty("after").empty(); }));
  expectRestored();
  EXPECT_EQ(events(), "didFinishLaunching\nwillTerminate\n");
}

TEST_F(UITmuxTest, SigtermWhileTheMainThreadIsHeldEndsAtOnceWithTheTerminalRestored) {
  startDemo();
  tmux_->type("b");
  ASSERT_TRUE(tmux_->waitFor([&] { return events().find("holding") != std::string::npos; }));
  // The signal has to arrive while the hold is under way: the pause is part of the case.
  std::this_thread::sleep_for(std::chrono::milliseconds(400));
  std::string child = runShell("pgrep -P " + tmux_->format("#{pane_pid}"));
  child = child.substr(0, child.find('\n'));
  ASSERT_FALSE(child.empty());
  runShell("kill -TERM " + child);
  ASSERT_TRUE(tmux_->waitForText("DONE-143")) << tmux_->screen();
  EXPECT_EQ(events().find("held\n"), std::string::npos);
  ASSERT_TRUE(tmux_->waitFor([&] { return !stty("after").empty(); }));
  expectRestored();
}

TEST_F(UITmuxTest, CtrlZSuspendsWithTheTerminalRestoredAndFgRedraws) {
  // The demo alone on the line: a stopped command inside a list would let bash run the rest.
  tmux_->line("clear");
  tmux_->line(demo_);
  ASSERT_TRUE(tmux_->waitForText("Tidewell demo")) << tmux_->screen();
  tmux_->key("Down");
  tmux_->key("Enter");
  ASSERT_TRUE(tmux_->waitForText("Tapped Episode 1"));
  tmux_->key("C-z");
  ASSERT_TRUE(tmux_->waitForText("Stopped")) << tmux_->screen();
  EXPECT_EQ(tmux_->format("#{alternate_on}"), "0");
  EXPECT_EQ(tmux_->format("#{mouse_any_flag}"), "0");
  EXPECT_EQ(tmux_->format("#{cursor_flag}"), "1");
  EXPECT_EQ(events(), "didFinishLaunching\nwillResignActive\ndidEnterBackground\n");
  tmux_->line("fg");
  ASSERT_TRUE(tmux_->waitFor([&] {
    return tmux_->firstLine().find("Tapped Episode 1") != std::string::npos;
  })) << tmux_->screen();
  EXPECT_EQ(tmux_->format("#{alternate_on}"), "1");
  EXPECT_EQ(tmux_->format("#{mouse_any_flag}"), "1");
  EXPECT_EQ(
      events(),
      "didFinishLaunching\nwillResignActive\ndidEnterBackground\nwillEnterForeground\ndidBecomeActive\n");
  // Still reacting after the continue.
  tmux_->key("Down");
  tmux_->key("Enter");
  ASSERT_TRUE(tmux_->waitForText("Tapped Episode 2"));
  tmux_->type("q");
  ASSERT_TRUE(tmux_->waitFor([&] { return tmux_->format("#{alternate_on}") == "0"; }));
  tmux_->line("echo DONE-$?");
  ASSERT_TRUE(tmux_->waitForText("DONE-0")) << tmux_->screen();
  EXPECT_EQ(events(),
            "didFinishLaunching\nwillResignActive\ndidEnterBackground\nwillEnterForeground\n"
            "didBecomeActive\nwillTerminate\n");
}

}  // namespace

namespace {

TEST_F(UITmuxTest, CtrlZWhileTheMainThreadIsHeldStopsAtOnceAndTheHoldGoesOnAfterFg) {
  tmux_->line("clear");
  tmux_->line(demo_);
  ASSERT_TRUE(tmux_->waitForText("Tidewell demo")) << tmux_->screen();
  tmux_->type("b");
  ASSERT_TRUE(tmux_->waitFor([&] { return events().find("holding") != std::string::npos; }))
      << tmux_->screen() << events();
  // Let the hold be under way for a moment, as a feed load would be.
  std::this_thread::sleep_for(std::chrono::milliseconds(400));
  tmux_->key("C-z");
  ASSERT_TRUE(tmux_->waitForText("Stopped")) << tmux_->screen() << events();
  // Stopped inside the hold, with the terminal given back.
  EXPECT_EQ(events().find("held\n"), std::string::npos) << events();
  EXPECT_EQ(tmux_->format("#{alternate_on}"), "0");
  EXPECT_EQ(tmux_->format("#{mouse_any_flag}"), "0");
  tmux_->line("fg");
  ASSERT_TRUE(tmux_->waitFor([&] { return events().find("held\n") != std::string::npos; }))
      << tmux_->screen() << events();
  ASSERT_TRUE(tmux_->waitForText("Tidewell demo")) << tmux_->screen() << events();
  EXPECT_EQ(tmux_->format("#{alternate_on}"), "1");
  // Keys reach the list again once the overlay has faded (it catches them until then).
  // (The screen alone cannot tell: the full repaint after the hold clears it for a moment.)
  ASSERT_TRUE(tmux_->waitFor([&] { return events().find("overlay gone\n") != std::string::npos; }))
      << tmux_->screen() << events();
  EXPECT_TRUE(tmux_->waitFor([&] { return tmux_->screen().find("\xE2\xA0") == std::string::npos; }))
      << tmux_->screen();
  tmux_->key("Down");
  tmux_->key("Enter");
  ASSERT_TRUE(tmux_->waitForText("Tapped Episode 1")) << tmux_->screen() << events();
  tmux_->type("q");
  ASSERT_TRUE(tmux_->waitFor([&] { return tmux_->format("#{alternate_on}") == "0"; }))
      << tmux_->screen() << events();
  tmux_->line("echo DONE-$?");
  ASSERT_TRUE(tmux_->waitForText("DONE-0")) << tmux_->screen();
}

}  // namespace
