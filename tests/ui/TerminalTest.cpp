#include "ui/backend/Terminal.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <pty.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <functional>

#include "TestSupport.h"
#include "UITestSupport.h"
#include "ui/Application.h"
#include "ui/RunLoop.h"

namespace {

using namespace std::chrono_literals;

volatile sig_atomic_t gOwnHandlerRan = 0;
void ownHandler(int) {
  gOwnHandlerRan = 1;
}

void (*currentHandler(int signal))(int) {
  struct sigaction now {};
  ::sigaction(signal, nullptr, &now);
  return now.sa_handler;
}

// The terminal object on a pseudo-terminal, with the process's own handlers of the signals it
// takes over.
class TerminalTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::openpty(&master_, &slave_, nullptr, nullptr, nullptr) != 0)
      GTEST_SKIP() << "no pseudo-terminal available here";
    setSize(20, 4);
    ::fcntl(master_, F_SETFL, O_NONBLOCK);
    ::tcgetattr(slave_, &before_);
    for (std::size_t i = 0; i < std::size(kSignals); ++i) {
      struct sigaction own {};
      own.sa_handler = ownHandler;
      sigemptyset(&own.sa_mask);
      ::sigaction(kSignals[i], &own, &saved_[i]);
    }
    ui::Application::sharedApplication()->resetForTesting();
  }
  void TearDown() override {
    ui::Application::sharedApplication()->resetForTesting();
    if (master_ < 0) return;  // skipped before the handlers were set
    for (std::size_t i = 0; i < std::size(kSignals); ++i)
      ::sigaction(kSignals[i], &saved_[i], nullptr);
    ::close(master_);
    if (slave_ >= 0) ::close(slave_);
  }
  void setSize(int columns, int rows) const {
    winsize size{};
    size.ws_col = static_cast<unsigned short>(columns);
    size.ws_row = static_cast<unsigned short>(rows);
    ::ioctl(master_, TIOCSWINSZ, &size);
  }

  static constexpr int kSignals[] = {SIGWINCH, SIGTSTP, SIGCONT, SIGTERM, SIGHUP, SIGINT};
  struct sigaction saved_[std::size(kSignals)] = {};
  int master_ = -1;
  int slave_ = -1;
  termios before_{};
};

}  // namespace

TEST_F(TerminalTest, TakesTheSignalsWithTheTerminalAndGivesBothBack) {
  testsupport::ScopedEnv term("TERM", "xterm-256color");
  auto terminal = ui::Terminal::createOnTerminal(slave_, slave_);
  ASSERT_TRUE(terminal);
  auto app = ui::Application::sharedApplication();
  app->setBackend(terminal->backend());
  terminal->take();
  EXPECT_TRUE(terminal->isTaken());
  for (int signal : kSignals) {
    SCOPED_TRACE(signal);
    EXPECT_NE(currentHandler(signal), ownHandler);
    EXPECT_NE(currentHandler(signal), SIG_DFL);
  }
  termios raw{};
  ::tcgetattr(slave_, &raw);
  EXPECT_FALSE(raw.c_lflag & ICANON);

  // SIGWINCH reaches the loop through the terminal's notifier: the screen takes the new size.
  EXPECT_EQ(app->screenSize().width, 20);
  setSize(30, 6);
  ::raise(SIGWINCH);
  ASSERT_TRUE(uitest::turnRunLoopUntil([&] { return app->screenSize().width == 30; }));
  EXPECT_EQ(app->screenSize().height, 6);
  EXPECT_FALSE(app->isTerminating());

  // Given back: the modes and the process's own handlers are as they were.
  terminal->giveBack();
  EXPECT_FALSE(terminal->isTaken());
  for (int signal : kSignals) {
    SCOPED_TRACE(signal);
    EXPECT_EQ(currentHandler(signal), ownHandler);
  }
  termios after{};
  ::tcgetattr(slave_, &after);
  EXPECT_EQ(after.c_lflag, before_.c_lflag);
  EXPECT_EQ(after.c_iflag, before_.c_iflag);
  gOwnHandlerRan = 0;
  ::raise(SIGWINCH);
  EXPECT_EQ(gOwnHandlerRan, 1);
  // A signal after the terminal went back changes nothing on the screen.
  setSize(40, 8);
  ::raise(SIGWINCH);
  ui::Timer tick(10ms, [] {});
  ui::RunLoop::runOnce();
  EXPECT_EQ(app->screenSize().width, 30);
}

TEST_F(TerminalTest, RunWithTerminalGivesItBackForTheCallAndTakesItAgain) {
  testsupport::ScopedEnv term("TERM", "xterm-256color");
  auto terminal = ui::Terminal::createOnTerminal(slave_, slave_);
  ASSERT_TRUE(terminal);
  auto app = ui::Application::sharedApplication();
  app->setBackend(terminal->backend());
  terminal->take();
  app->setTerminal(terminal.get());
  setSize(30, 6);  // the program run meanwhile may leave the terminal at another size

  bool ran = false;
  app->runWithTerminal([&] {
    ran = true;
    // The program sees the terminal as the shell left it: its modes and no handler of ours.
    EXPECT_FALSE(terminal->isTaken());
    termios modes{};
    ::tcgetattr(slave_, &modes);
    EXPECT_EQ(modes.c_lflag, before_.c_lflag);
    for (int signal : kSignals) {
      SCOPED_TRACE(signal);
      EXPECT_EQ(currentHandler(signal), ownHandler);
    }
  });
  EXPECT_TRUE(ran);
  EXPECT_TRUE(terminal->isTaken());
  termios raw{};
  ::tcgetattr(slave_, &raw);
  EXPECT_FALSE(raw.c_lflag & ICANON);
  EXPECT_NE(currentHandler(SIGWINCH), ownHandler);
  EXPECT_EQ(app->screenSize().width, 30);
  EXPECT_EQ(app->screenSize().height, 6);
  terminal->giveBack();
}
