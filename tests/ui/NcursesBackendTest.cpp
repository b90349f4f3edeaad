#include "ui/backend/NcursesBackend.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <pty.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <optional>
#include <regex>
#include <string>

#include "TestSupport.h"
#include "foundation/Posix.h"
#include "ui/Canvas.h"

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
  // A backend on the pseudo-terminal for the $TERM of the moment, started, its setup read.
  std::unique_ptr<ui::NcursesBackend> startedBackend() {
    auto backend = ui::NcursesBackend::createOnTerminal(slave_, slave_);
    if (backend) {
      backend->start();
      sent();
    }
    return backend;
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
  // A locale that takes UTF-8 unless a test says otherwise: the cells go out as they are.
  testsupport::ScopedEnv utf8_{"LC_ALL", "C.UTF-8"};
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
  // In the 6x6x6 colour cube, 150 = 16 + 36*3 + 6*4 + 2, which is (175, 215, 135), close to (173,
  // 226, 142).
  EXPECT_NE(first.find("\x1b[48;5;150m"), std::string::npos);  // the bar's nearest 256-colour

  // The same frame again sends no cell; one changed cell sends that cell alone.
  backend->present(s);
  std::string again = sent();
  EXPECT_EQ(again.find("hello"), std::string::npos);
  // Blank cells would go out as spaces, so this shows that they were not redrawn either.
  EXPECT_EQ(again.find(' '), std::string::npos);
  s.at(2, 0).text = "X";
  s.at(3, 3).text = std::string("\x1b[2J");  // a control byte that got into a cell is never sent
  backend->present(s);
  std::string one = sent();
  EXPECT_NE(one.find('X'), std::string::npos);
  EXPECT_EQ(one.find("hello"), std::string::npos);
  EXPECT_EQ(one.find("\x1b[2J"), std::string::npos);
  // The escape byte is replaced by a question mark and the rest stays as plain text.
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
  // Three bytes form one down key and q is the second event. Without start(), line-buffered mode
  // would hold them back until a newline.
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
  // True is reported once per change: with 30 columns already taken over, a second call finds
  // nothing new.
  EXPECT_FALSE(backend->updateSize());
  backend->stop();
}

TEST_F(NcursesBackendTest, ColourModeFollowsTheDescriptionAndNoColor) {
  struct Case {
    const char* term;
    std::optional<std::string> colorterm;
    std::optional<std::string> noColor;
    ui::ColorMode mode;
  };
  const Case kCases[] = {
      {"xterm-256color", std::nullopt, std::nullopt, ui::ColorMode::palette256},
      {"xterm-256color", "truecolor", std::nullopt, ui::ColorMode::trueColor},
      {"xterm", std::nullopt, std::nullopt, ui::ColorMode::basic},
      {"screen", std::nullopt, std::nullopt, ui::ColorMode::basic},
      {"linux", std::nullopt, std::nullopt, ui::ColorMode::basic},
      {"vt100", std::nullopt, std::nullopt, ui::ColorMode::none},  // no colours at all
      {"xterm-256color", "truecolor", "1", ui::ColorMode::none},
      {"xterm", std::nullopt, "", ui::ColorMode::basic},  // an empty NO_COLOR asks nothing
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(std::string(c.term) + " " + c.colorterm.value_or("-") + " " + c.noColor.value_or("-"));
    testsupport::ScopedEnv term("TERM", std::string(c.term));
    testsupport::ScopedEnv colorterm("COLORTERM", c.colorterm);
    testsupport::ScopedEnv noColor("NO_COLOR", c.noColor);
    auto backend = ui::NcursesBackend::createOnTerminal(slave_, slave_);
    ASSERT_TRUE(backend);
    EXPECT_EQ(backend->colorMode(), c.mode);
  }
}

// A frame as views draw it: text on a white row, a light green bar under its first ten columns.
ui::Surface barFrame() {
  ui::Surface s(20, 4);
  ui::Canvas canvas(s);
  canvas.fillRect(ui::Rect(0, 1, 10, 1), ui::Color::fromRGB(ui::RGB{173, 226, 142}));
  canvas.drawText(0, 1, 20, "bar text", ui::Color::blackColor());
  return s;
}

TEST_F(NcursesBackendTest, BarsShowAsReverseVideoWhereTheirColourCannotShow) {
  // SGR colour sequences (3x, 4x, 38;…, 48;…); not underline (4) or reverse (7).
  const std::regex colourSequence(R"(\x1b\[[34][0-9][;m])");
  struct Case {
    const char* term;
    std::optional<std::string> noColor;
    bool reversed;
    bool colours;
  };
  const Case kCases[] = {
      {"xterm-256color", std::nullopt, false, true},
      {"xterm", std::nullopt, true, true},
      {"xterm-256color", "1", true, false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(std::string(c.term) + " " + c.noColor.value_or("-"));
    testsupport::ScopedEnv term("TERM", std::string(c.term));
    testsupport::ScopedEnv colorterm("COLORTERM", std::nullopt);
    testsupport::ScopedEnv noColor("NO_COLOR", c.noColor);
    auto backend = startedBackend();
    ASSERT_TRUE(backend);
    backend->present(barFrame());
    std::string frame = sent();
    EXPECT_NE(frame.find("bar text"), std::string::npos);
    // Reverse video from the bar's first cell to its last, then normal again.
    std::size_t bar = frame.find("bar text");
    std::size_t reverse = frame.rfind("\x1b[7m", bar);
    EXPECT_EQ(reverse != std::string::npos, c.reversed) << testing::PrintToString(frame);
    EXPECT_EQ(std::regex_search(frame, colourSequence), c.colours) << testing::PrintToString(frame);
    if (c.colours && !c.reversed) {
      EXPECT_NE(frame.find("\x1b[48;5;150m"), std::string::npos);
    }
    backend->stop();
    sent();
  }
}

TEST_F(NcursesBackendTest, OnEightColoursTextNeverTakesItsBackgroundsColour) {
  testsupport::ScopedEnv term("TERM", "xterm");
  testsupport::ScopedEnv colorterm("COLORTERM", std::nullopt);
  testsupport::ScopedEnv noColor("NO_COLOR", std::nullopt);
  struct Case {
    ui::RGB foreground;
    ui::RGB background;
    std::string pen;  // foreground, then background, as sent
  };
  const Case kCases[] = {
      {{140, 140, 140}, {255, 255, 255}, "\x1b[30m\x1b[47m"},  // grey on white: black
      {{90, 90, 90}, {0, 0, 0}, "\x1b[37m\x1b[40m"},           // dark grey on black: white
      {{0, 92, 204}, {255, 255, 255}, "\x1b[34m\x1b[47m"},     // blue on white stays blue
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.pen);
    auto backend = startedBackend();
    ASSERT_TRUE(backend);
    ui::Surface s(20, 4);
    s.at(0, 0) = ui::Cell{"x", c.foreground, c.background};
    backend->present(s);
    std::string frame = sent();
    EXPECT_NE(frame.find(c.pen + "x"), std::string::npos) << testing::PrintToString(frame);
    backend->stop();
    sent();
  }
}

TEST_F(NcursesBackendTest, PaddingOfTheDescriptionIsNeverSentAsText) {
  // vt100 pads cursor motion and attributes: cup=\E[%i%p1%d;%p2%dH$<5>, sgr0=\E[m\017$<2>.
  testsupport::ScopedEnv term("TERM", "vt100");
  auto backend = ui::NcursesBackend::createOnTerminal(slave_, slave_);
  ASSERT_TRUE(backend);
  backend->start();
  ui::Surface s = barFrame();
  s.at(0, 0).attributes = ui::kAttributeBold;
  backend->present(s);
  s.at(5, 3).text = "x";
  backend->present(s);
  backend->stop();
  std::string all = sent();
  EXPECT_EQ(all.find("$<"), std::string::npos) << testing::PrintToString(all);
  // tputs keeps the delays as NUL bytes, which terminals ignore.
  std::erase(all, '\0');
  EXPECT_NE(all.find("\x1b[4;6H\x1b[m\x0fx"), std::string::npos) << testing::PrintToString(all);
  EXPECT_NE(all.find("\x1b[1m "), std::string::npos);
  EXPECT_NE(all.find("\x1b[7mbar text"), std::string::npos);  // no colour on vt100: reverse video
}

TEST_F(NcursesBackendTest, AClusterOfSeveralCodePointsCannotShiftTheRestOfItsRow) {
  testsupport::ScopedEnv term("TERM", "xterm-256color");
  auto backend = startedBackend();
  ASSERT_TRUE(backend);
  const std::string family = "\xF0\x9F\x91\xA9\xE2\x80\x8D\xF0\x9F\x91\xA9\xE2\x80\x8D\xF0\x9F\x91\xA7";
  ui::Surface s(20, 4);
  ui::Canvas(s).drawText(2, 1, 18, family + "xyz", ui::Color::blackColor());
  backend->present(s);
  // Its two columns blanked, the cluster, then the cursor placed after it, whatever width the
  // terminal gave it.
  std::string first = sent();
  EXPECT_NE(first.find("  \x1b[2;3H" + family + "\x1b[2;5Hxyz"), std::string::npos)
      << testing::PrintToString(first);
  // When the cluster changes, the rest of its row is sent again too; the row before it is not.
  ui::Canvas(s).drawText(2, 1, 2, "\xF0\x9F\x91\xA8\xE2\x80\x8D\xF0\x9F\x91\xA6", ui::Color::blackColor());
  backend->present(s);
  std::string again = sent();
  EXPECT_NE(again.find("\x1b[2;5Hxyz" + std::string(13, ' ')), std::string::npos)
      << testing::PrintToString(again);
  EXPECT_EQ(again.find("\x1b[2;1H"), std::string::npos);
  backend->stop();
}

TEST_F(NcursesBackendTest, WithoutAUTF8LocaleOnlyASCIIIsSentInCellsOfTheSameWidths) {
  testsupport::ScopedEnv term("TERM", "xterm-256color");
  for (const char* locale : {"C", "POSIX"}) {
    SCOPED_TRACE(locale);
    testsupport::ScopedEnv all("LC_ALL", locale);
    auto backend = startedBackend();
    ASSERT_TRUE(backend);
    EXPECT_FALSE(backend->takesUTF8());
    const std::string family = "\xF0\x9F\x91\xA9\xE2\x80\x8D\xF0\x9F\x91\xA9\xE2\x80\x8D\xF0\x9F\x91\xA7";
    ui::Surface s(20, 4);
    ui::Canvas(s).drawText(0, 1, 20, "Caf\xC3\xA9 " + family + " \xE6\x97\xA5!\xE2\x80\xA6",
                           ui::Color::blackColor());
    backend->present(s);
    std::string out = sent();
    for (char c : out)
      EXPECT_LT(static_cast<unsigned char>(c), 0x80u) << testing::PrintToString(out);
    // A wide cluster is two marks of its two columns, so nothing after it needs placing again.
    EXPECT_NE(out.find("Cafe ?? ??"
                       "!~"),
              std::string::npos)
        << testing::PrintToString(out);
    backend->stop();
    sent();
  }
  testsupport::ScopedEnv all("LC_ALL", "C.UTF-8");
  auto backend = startedBackend();
  ASSERT_TRUE(backend);
  EXPECT_TRUE(backend->takesUTF8());
  backend->stop();
}

TEST(NcursesBackendCreateTest, RefusesWhatIsNotATerminal) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  foundation::FileDescriptor readEnd(fds[0]), writeEnd(fds[1]);
  EXPECT_EQ(ui::NcursesBackend::createOnTerminal(readEnd.get(), writeEnd.get()), nullptr);
}

}  // namespace
