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
#include <utility>
#include <vector>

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
  // The same with each line's trailing blanks kept (blanks in reverse video are cells too).
  std::string wholeLinesWithColours() { return tmux("capture-pane -e -N -p -t t"); }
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
  // `environment`: assignments put before the command, such as "TERM=xterm".
  void startDemo(const std::string& environment = "") {
    tmux_->line("clear; stty -g > " + shellQuoted(dir_.file("before")) + "; " + environment + " " + demo_ +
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
  // Its right-to-left override is dropped, so it opens no run that would reorder the line.
  EXPECT_NE(screen.find("Episode 2 \xE2\x90\x9B]2;pwn\xE2\x90\x87\xE2\x90\x9B[2J"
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

// Under a parent that stays in the job (make, a shell script), Ctrl-Z stops the whole process
// group at once, and the shell may take the terminal back, and even continue the job with fg,
// before the demo has handled its own SIGTSTP. The demo must never stay stopped after fg.
TEST_F(UITmuxTest, CtrlZThenFgContinuesUnderMakeAndUnderAShellScript) {
  if (!haveCommand("make")) GTEST_SKIP() << "make is not installed";
  std::ofstream(dir_.file("Makefile")) << "run:\n\t" << demo_ << "\n";
  const std::string kLaunchers[] = {
      "make -s -C " + shellQuoted(dir_.path()) + " run",
      // A list, so that bash does not exec the demo in its own place.
      "bash -c " + shellQuoted(demo_ + "; true"),
  };
  for (const auto& launcher : kLaunchers) {
    SCOPED_TRACE(launcher);
    tmux_->line("clear");
    tmux_->line(launcher);
    ASSERT_TRUE(tmux_->waitForText("Tidewell demo")) << tmux_->screen();
    // Every process of the job (all but the interactive shell) stopped; the shell's own
    // "Stopped" line may have gone to the alternate screen, so the screen cannot tell.
    std::string tty = tmux_->format("#{pane_tty}");
    auto jobStopped = [&] {
      std::istringstream processes(runShell("ps -o stat=,comm= -t " + shellQuoted(tty)));
      std::string stat;
      std::string command;
      int stopped = 0;
      while (processes >> stat >> command) {
        if (command == "bash") continue;
        if (stat[0] != 'T') return false;
        ++stopped;
      }
      return stopped > 0;
    };
    for (int round = 1; round <= 3; ++round) {
      SCOPED_TRACE(round);
      tmux_->key("C-z");
      // fg as soon as the job has stopped: the race a user at the keyboard wins too.
      ASSERT_TRUE(tmux_->waitFor([&] { return tmux_->format("#{alternate_on}") == "0" && jobStopped(); }))
          << tmux_->screen();
      tmux_->line("fg");
      ASSERT_TRUE(tmux_->waitFor([&] { return tmux_->format("#{alternate_on}") == "1"; })) << tmux_->screen();
      // Running again: keys reach it and it draws.
      tmux_->key("Down");
      tmux_->key("Enter");
      ASSERT_TRUE(tmux_->waitForText("Tapped Episode " + std::to_string(round)))
          << tmux_->screen() << "\n"
          << runShell("ps -o pid,stat,args -t " + shellQuoted(tty));
    }
    tmux_->type("q");
    ASSERT_TRUE(tmux_->waitFor([&] { return tmux_->format("#{alternate_on}") == "0"; }));
    tmux_->line("echo DONE-$?");
    ASSERT_TRUE(tmux_->waitForText("DONE-0")) << tmux_->screen();
  }
}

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

namespace {

// Which columns of a line captured with its attributes (capture-pane -e) are in reverse video:
// 'R' or '.', one a column (every character here is one column wide but the family, two).
std::string reversedColumns(const std::string& line) {
  std::string shown;
  bool reverse = false;
  for (std::size_t i = 0; i < line.size();) {
    if (line[i] == '\x1b' && i + 1 < line.size() && line[i + 1] == '[') {
      std::size_t end = line.find('m', i);
      if (end == std::string::npos) break;
      std::stringstream params(line.substr(i + 2, end - i - 2));
      std::string p;
      while (std::getline(params, p, ';')) {
        if (p.empty() || p == "0") reverse = false;
        if (p == "7") reverse = true;
        if (p == "27") reverse = false;
        if (p == "38" || p == "48") {  // 5;N or 2;R;G;B follow
          std::getline(params, p, ';');
          for (int skip = p == "5" ? 1 : 3; skip > 0; --skip)
            std::getline(params, p, ';');
        }
      }
      i = end + 1;
      continue;
    }
    auto lead = static_cast<unsigned char>(line[i]);
    std::size_t length = lead < 0x80 ? 1 : (lead >> 5) == 6 ? 2 : (lead >> 4) == 14 ? 3 : 4;
    std::string character = line.substr(i, length);
    i += length;
    if (character == "\xE2\x80\x8D") continue;  // a joiner: part of the picture before it
    if (character == "\xF0\x9F\x91\xA9" || character == "\xF0\x9F\x91\xA7") {
      // The family: woman, joiner, woman, joiner, girl make one picture of two columns.
      if (character == "\xF0\x9F\x91\xA7") shown += std::string(2, reverse ? 'R' : '.');
      continue;
    }
    shown += reverse ? 'R' : '.';
  }
  return shown;
}

std::vector<std::string> lines(const std::string& screen) {
  std::vector<std::string> result;
  std::stringstream in(screen);
  for (std::string line; std::getline(in, line);)
    result.push_back(line);
  return result;
}

TEST_F(UITmuxTest, BarsShowAsReverseVideoOnEightColoursWithNoColorAndWithoutColours) {
  struct Case {
    std::string environment;
    bool colours;
  };
  const Case kCases[] = {{"TERM=xterm", true}, {"NO_COLOR=1", false}, {"TERM=vt100", false}};
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.environment);
    std::remove(dir_.file("after").c_str());
    startDemo(c.environment);
    std::vector<std::string> screen = lines(tmux_->wholeLinesWithColours());
    ASSERT_GE(screen.size(), 12u) << tmux_->wholeLinesWithColours();
    // Rows of two lines from screen line 1, their bars 0, 1/4, 2/4, 3/4 and 4/4 of 80 columns,
    // the text over them readable; row 4's title holds a joined emoji and is whole to its end.
    const std::pair<int, int> kBars[] = {{1, 0}, {3, 20}, {5, 40}, {7, 60}, {9, 80}, {11, 0}};
    for (auto [line, columns] : kBars) {
      std::string expected = std::string(static_cast<std::size_t>(columns), 'R') +
                             std::string(static_cast<std::size_t>(80 - columns), '.');
      const std::string& captured = screen[static_cast<std::size_t>(line)];
      EXPECT_EQ(reversedColumns(captured), expected) << line << ": " << testing::PrintToString(captured);
    }
    std::string text = tmux_->screen();
    EXPECT_NE(text.find(" Episode 1\n"), std::string::npos) << text;
    EXPECT_NE(
        text.find(
            " Episode 4 \xF0\x9F\x91\xA9\xE2\x80\x8D\xF0\x9F\x91\xA9\xE2\x80\x8D\xF0\x9F\x91\xA7 family\n"),
        std::string::npos)
        << text;
    // Terminfo padding ("$<5>" on vt100) is obeyed, never shown.
    EXPECT_EQ(text.find("$<"), std::string::npos) << text;
    // Colours only where there are any: NO_COLOR and vt100 get the terminal's own.
    std::string withColours = tmux_->screenWithColours();
    EXPECT_EQ(withColours.find("\x1b[47m") != std::string::npos, c.colours) << withColours;
    EXPECT_EQ(withColours.find("\x1b[48;5;"), std::string::npos);
    tmux_->type("q");
    ASSERT_TRUE(tmux_->waitForText("DONE-0")) << tmux_->screen();
    ASSERT_TRUE(tmux_->waitFor([&] { return !stty("after").empty(); }));
  }
}

TEST_F(UITmuxTest, TheBarKeepsItsColourOnTwoHundredFiftySixColoursAndAJoinedEmojiItsRow) {
  startDemo();
  std::vector<std::string> screen = lines(tmux_->wholeLinesWithColours());
  ASSERT_GE(screen.size(), 12u);
  // No reverse video anywhere in the list; the full bar of row 4 reaches the last column after
  // the family's two columns.
  for (std::size_t line = 1; line < 12; ++line)
    EXPECT_EQ(reversedColumns(screen[line]).find('R'), std::string::npos) << line;
  EXPECT_NE(screen[9].find("\x1b[48;5;150m"), std::string::npos);
  std::string text = tmux_->screen();
  EXPECT_NE(
      text.find(
          "\n Episode 4 \xF0\x9F\x91\xA9\xE2\x80\x8D\xF0\x9F\x91\xA9\xE2\x80\x8D\xF0\x9F\x91\xA7 family\n"),
      std::string::npos)
      << text;
  tmux_->type("q");
  ASSERT_TRUE(tmux_->waitForText("DONE-0")) << tmux_->screen();
}

}  // namespace
