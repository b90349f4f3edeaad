#include "ui/backend/NcursesBackend.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <pty.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <string>

#include "TestSupport.h"
#include "foundation/Posix.h"

namespace {

// The terminal backend on a pseudo-terminal: the test reads what it sends from the master side.
class NcursesBackendTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::openpty(&master_, &slave_, nullptr, nullptr, nullptr) != 0)
      GTEST_SKIP() << "no pseudo-terminal available here";
    winsize size{};
    size.ws_col = 20;
    size.ws_row = 4;
    ::ioctl(master_, TIOCSWINSZ, &size);
    ::fcntl(master_, F_SETFL, O_NONBLOCK);
    ::tcgetattr(slave_, &before_);
  }
  void TearDown() override {
    if (master_ >= 0) ::close(master_);
    if (slave_ >= 0) ::close(slave_);
  }
  std::string sent() {
    std::string out;
    char buffer[8192];
    ssize_t n;
    while ((n = ::read(master_, buffer, sizeof buffer)) > 0)
      out.append(buffer, static_cast<std::size_t>(n));
    return out;
  }
  ui::Surface screen() {
    ui::Surface s(20, 4);
    for (int c = 0; c < 5; ++c)
      s.at(c, 0).text = std::string(1, "hello"[c]);
    for (int c = 0; c < 10; ++c)
      s.at(c, 1).background = ui::RGB{173, 226, 142};
    return s;
  }

  int master_ = -1;
  int slave_ = -1;
  termios before_{};
};

TEST_F(NcursesBackendTest, SendsOnlyChangedCellsAndGivesTheTerminalBack) {
  testsupport::ScopedEnv term("TERM", "xterm-256color");
  testsupport::ScopedEnv colorterm("COLORTERM", std::nullopt);
  auto backend = ui::NcursesBackend::createOnTerminal(slave_, slave_);
  ASSERT_TRUE(backend);
  EXPECT_FALSE(backend->usesTrueColor());
  EXPECT_EQ(backend->columns(), 20);
  EXPECT_EQ(backend->rows(), 4);
  backend->start();
  std::string start = sent();
  EXPECT_NE(start.find("\x1b[?1049h"), std::string::npos);  // alternate screen
  EXPECT_NE(start.find("\x1b[?1000h\x1b[?1006h"), std::string::npos);
  termios raw{};
  ::tcgetattr(slave_, &raw);
  EXPECT_FALSE(raw.c_lflag & ICANON);
  EXPECT_FALSE(raw.c_lflag & ECHO);
  EXPECT_TRUE(raw.c_lflag & ISIG);  // Ctrl-C stays a signal

  ui::Surface s = screen();
  backend->present(s);
  std::string first = sent();
  EXPECT_NE(first.find("hello"), std::string::npos);
  EXPECT_NE(first.find("\x1b[48;5;150m"), std::string::npos);  // the bar's nearest 256-colour

  // The same frame again sends no cell; one changed cell sends that cell alone.
  backend->present(s);
  std::string again = sent();
  EXPECT_EQ(again.find("hello"), std::string::npos);
  EXPECT_EQ(again.find(' '), std::string::npos);
  s.at(2, 0).text = "X";
  s.at(3, 3).text = std::string("\x1b[2J");  // a control byte that got into a cell is never sent
  backend->present(s);
  std::string one = sent();
  EXPECT_NE(one.find('X'), std::string::npos);
  EXPECT_EQ(one.find("hello"), std::string::npos);
  EXPECT_EQ(one.find("\x1b[2J"), std::string::npos);
  EXPECT_NE(one.find("?[2J"), std::string::npos);

  backend->stop();
  std::string stop = sent();
  EXPECT_NE(stop.find("\x1b[?1049l"), std::string::npos);
  EXPECT_NE(stop.find("\x1b[?1000l"), std::string::npos);
  termios after{};
  ::tcgetattr(slave_, &after);
  EXPECT_EQ(after.c_lflag, before_.c_lflag);
  EXPECT_EQ(after.c_iflag, before_.c_iflag);
}

TEST_F(NcursesBackendTest, TrueColourWhenTheTerminalSaysSo) {
  testsupport::ScopedEnv term("TERM", "xterm-256color");
  testsupport::ScopedEnv colorterm("COLORTERM", "truecolor");
  auto backend = ui::NcursesBackend::createOnTerminal(slave_, slave_);
  ASSERT_TRUE(backend);
  EXPECT_TRUE(backend->usesTrueColor());
  backend->start();
  sent();
  backend->present(screen());
  EXPECT_NE(sent().find("\x1b[48;2;173;226;142m"), std::string::npos);
  backend->stop();
}

TEST_F(NcursesBackendTest, ReadsKeysAndNotesASizeChange) {
  testsupport::ScopedEnv term("TERM", "xterm-256color");
  auto backend = ui::NcursesBackend::createOnTerminal(slave_, slave_);
  ASSERT_TRUE(backend);
  backend->start();
  sent();
  std::string keys = "\x1b[Bq";
  ASSERT_EQ(::write(master_, keys.data(), keys.size()), static_cast<ssize_t>(keys.size()));
  std::vector<ui::InputEvent> events;
  ASSERT_TRUE(testsupport::runMainLoopUntil([&] {
    backend->readInput(events);
    return events.size() >= 2;
  }));
  EXPECT_EQ(std::get<ui::KeyEvent>(events[0]).key, ui::Key::down);
  EXPECT_TRUE(std::get<ui::KeyEvent>(events[1]).isCharacter('q'));
  winsize size{};
  size.ws_col = 30;
  size.ws_row = 6;
  ::ioctl(master_, TIOCSWINSZ, &size);
  EXPECT_TRUE(backend->updateSize());
  EXPECT_EQ(backend->columns(), 30);
  EXPECT_FALSE(backend->updateSize());
  backend->stop();
}

TEST(NcursesBackendCreateTest, RefusesWhatIsNotATerminal) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  foundation::FileDescriptor readEnd(fds[0]), writeEnd(fds[1]);
  EXPECT_EQ(ui::NcursesBackend::createOnTerminal(readEnd.get(), writeEnd.get()), nullptr);
}

}  // namespace
