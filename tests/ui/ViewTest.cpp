/*
 * Checks how views resize, change parents and draw themselves. The plain tests work on bare views
 * and read back frames and subview lists, with no window or screen. The drawing tests put a
 * controller's view in a key window on the fixture's 40 by 8 headless screen, add subviews to it,
 * and read the result back as row text and cell colours. A change to a view is looked for on the
 * screen only after settle(), which drains the main queue and draws a frame.
 */
#include "ui/View.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <thread>

#include "UITestSupport.h"
#include "foundation/Assert.h"
#include "foundation/Log.h"
#include "ui/Label.h"
#include "ui/ViewController.h"
#include "ui/Window.h"

namespace {

using uitest::UIFixture;

TEST(ViewTest, AutoresizingMasksShareTheChange) {
  struct Case {
    ui::ViewAutoresizing mask;
    ui::Rect after;  // of a child at (10, 2, 20, 4) when its parent goes from 40x10 to 60x20
  };
  using M = ui::ViewAutoresizing;
  // The parent grows by 20 columns and 10 rows. One flexible part takes the whole change on its
  // axis: width 20 + 20 = 40, or left margin 10 + 20 = 30. Two flexible margins split it, so x
  // becomes 10 + 10 = 20.
  const Case kCases[] = {
      {M::none, ui::Rect(10, 2, 20, 4)},
      {M::flexibleWidth, ui::Rect(10, 2, 40, 4)},
      {M::flexibleHeight, ui::Rect(10, 2, 20, 14)},
      {M::flexibleWidth | M::flexibleHeight, ui::Rect(10, 2, 40, 14)},
      {M::flexibleLeftMargin, ui::Rect(30, 2, 20, 4)},
      {M::flexibleLeftMargin | M::flexibleRightMargin, ui::Rect(20, 2, 20, 4)},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(static_cast<unsigned>(c.mask));
    auto parent = ui::View::create(ui::Rect(0, 0, 40, 10));
    auto child = ui::View::create(ui::Rect(10, 2, 20, 4));
    child->setAutoresizingMask(c.mask);
    parent->addSubview(child);
    // The child must already be attached with its mask set, since it is this change of the
    // parent's frame that resizes it.
    parent->setFrame(ui::Rect(0, 0, 60, 20));
    EXPECT_EQ(child->frame(), c.after);
  }
  // A zero-width flexible child still takes the whole change, as the mask says.
  auto parent = ui::View::create(ui::Rect(0, 0, 40, 2));
  auto bar = ui::View::create(ui::Rect(0, 0, 0, 2));
  bar->setAutoresizingMask(ui::ViewAutoresizing::flexibleWidth);
  parent->addSubview(bar);
  parent->setFrame(ui::Rect(0, 0, 50, 2));
  // The bar gains 50 - 40 = 10 columns. Scaling in proportion would leave it at 0, because its old
  // width is 0.
  EXPECT_EQ(bar->frame(), ui::Rect(0, 0, 10, 2));
}

TEST(ViewTest, FramesFromBadArithmeticAreTakenAsZero) {
  auto view = ui::View::create(ui::Rect(1, 1, 10, 2));
  // Each component is judged on its own: the NaN x, the infinite width and the negative height
  // become 0, while the valid y of 1 stays.
  view->setFrame(ui::Rect(std::nan(""), 1, std::numeric_limits<double>::infinity(), -5));
  EXPECT_EQ(view->frame(), ui::Rect(0, 1, 0, 0));
}

TEST(ViewTest, InsertAtIndexOrdersSiblingsAndMovesFromTheOldParent) {
  auto a = ui::View::create();
  auto b = ui::View::create();
  auto parent = ui::View::create();
  auto other = ui::View::create();
  parent->addSubview(a);
  other->addSubview(b);
  // b is still a child of other here, so the insertion also has to detach it there.
  parent->insertSubviewAtIndex(b, 0);
  ASSERT_EQ(parent->subviews().size(), 2u);
  EXPECT_EQ(parent->subviews()[0], b);
  EXPECT_EQ(parent->subviews()[1], a);
  EXPECT_TRUE(other->subviews().empty());
  EXPECT_EQ(b->superview(), parent.get());
  // An index past the end means the last place, and a view already in this parent is moved, not
  // added twice.
  parent->insertSubviewAtIndex(b, 99);
  EXPECT_EQ(parent->subviews()[1], b);
  // Moving a view given by the very handle its old superview holds.
  auto c = ui::View::create();
  other->addSubview(c);
  // From here the test keeps no handle of its own, so a move that dropped the old parent's handle
  // before taking another could destroy the view midway.
  c.reset();
  parent->insertSubviewAtIndex(other->subviews()[0], 0);
  EXPECT_TRUE(other->subviews().empty());
  ASSERT_EQ(parent->subviews().size(), 3u);
  EXPECT_EQ(parent->subviews()[0]->superview(), parent.get());
  parent->subviews()[0]->removeFromSuperview();
  b->removeFromSuperview();
  EXPECT_EQ(b->superview(), nullptr);
  EXPECT_EQ(parent->subviews().size(), 1u);
}

class DrawingTest : public UIFixture {
 protected:
  // A plain screen as the key window's root.
  std::shared_ptr<ui::ViewController> showScreen() {
    auto screen = ui::ViewController::create();
    window = ui::Window::create();
    window->setRootViewController(screen);
    window->makeKeyAndVisible();
    return screen;
  }

  // Held by the fixture so that the window outlives showScreen().
  std::shared_ptr<ui::Window> window;
};

TEST_F(DrawingTest, ClearLabelsShowTheViewBehindAndHiddenViewsDrawNothing) {
  auto screen = showScreen();
  auto back = ui::View::create(ui::Rect(0, 0, 10, 1));
  back->setBackgroundColor(ui::Color::colorWithRedGreenBlueAlpha(1, 0, 0, 1));
  auto label = ui::Label::create(ui::Rect(0, 0, 20, 1));
  label->setText(std::string("over red and white"));
  auto opaque = ui::Label::create(ui::Rect(0, 2, 20, 1));
  opaque->setBackgroundColor(ui::Color::colorWithRedGreenBlueAlpha(0, 0, 1, 1));
  opaque->setTextColor(ui::Color::whiteColor());
  opaque->setText(std::string("blue"));
  auto hidden = ui::Label::create(ui::Rect(0, 3, 20, 1));
  hidden->setText(std::string("hidden"));
  hidden->setHidden(true);
  auto half = ui::View::create(ui::Rect(0, 4, 4, 1));
  half->setBackgroundColor(ui::Color::colorWithRedGreenBlueAlpha(0, 0, 0, 0.5f));
  // Subviews added later draw over earlier ones, so back has to come before the label that lies on
  // it.
  for (auto& v : {back, std::static_pointer_cast<ui::View>(label), std::static_pointer_cast<ui::View>(opaque),
                  std::static_pointer_cast<ui::View>(hidden), half})
    screen->view()->addSubview(v);
  settle();
  EXPECT_EQ(row(0), padded("over red and white"));
  EXPECT_EQ(cell(0, 0).background, (ui::RGB{255, 0, 0}));
  EXPECT_EQ(cell(9, 0).background, (ui::RGB{255, 0, 0}));
  // Column 10 is the first one past back's ten columns, so the clear label shows the white screen
  // there.
  EXPECT_EQ(cell(10, 0).background, (ui::RGB{255, 255, 255}));
  EXPECT_EQ(cell(0, 0).foreground, (ui::RGB{0, 0, 0}));
  EXPECT_EQ(cell(0, 2).background, (ui::RGB{0, 0, 255}));
  EXPECT_EQ(cell(0, 2).foreground, (ui::RGB{255, 255, 255}));
  EXPECT_EQ(cell(19, 2).background, (ui::RGB{0, 0, 255}));
  EXPECT_EQ(row(3), padded(""));
  // Half-transparent black over white gives 255 * 0.5 = 127.5, rounded up to 128.
  EXPECT_EQ(cell(0, 4).background, (ui::RGB{128, 128, 128}));
  // Hostile text stays on its line and sends no control byte.
  label->setText(std::string("\x1b[2J\x1b]0;pwn\x07"));
  settle();
  // The new text takes 12 columns where the old took 18, so comparing the whole row also shows
  // that the leftover letters were cleared.
  EXPECT_EQ(row(0), padded("\xE2\x90\x9B[2J\xE2\x90\x9B]0;pwn\xE2\x90\x87"));
}

TEST_F(DrawingTest, AnOpenOverrideInOneLabelLeavesTheNextCellsAndRowsAsTheyAre) {
  auto screen = showScreen();
  const std::string shalom = "\u05E9\u05DC\u05D5\u05DD";
  auto title = ui::Label::create(ui::Rect(0, 0, 20, 1));
  title->setText("\u200F" + shalom + "\u200F \u202Eevil\u2067");  // RLM kept; RLO, RLI left open
  auto state = ui::Label::create(ui::Rect(20, 0, 20, 1));
  state->setText(std::string("38 %  1.2/3.1 MB"));
  auto next = ui::Label::create(ui::Rect(0, 1, 20, 1));
  next->setText(std::string("Episode 2"));
  for (auto& label : {title, state, next})
    screen->view()->addSubview(label);
  settle();
  // The title fills 4 + 1 + 4 = 9 columns, as the mark takes none, which leaves 11 blanks before
  // the second label at column 20.
  EXPECT_EQ(row(0), padded(shalom + "\u200F evil" + std::string(11, ' ') + "38 %  1.2/3.1 MB"));
  EXPECT_EQ(row(1), padded("Episode 2"));
  EXPECT_EQ(cell(3, 0).text, "\u05DD\u200F");  // the mark stays with its letter
  for (int r = 0; r < 2; ++r) {
    for (int c = 0; c < 40; ++c) {
      const std::string& text = cell(c, r).text;
      // The controls must vanish altogether, so a replacement character in their place fails too.
      EXPECT_EQ(text.find("\uFFFD"), std::string::npos) << c << "," << r;
      EXPECT_EQ(text.find("\u202E"), std::string::npos) << c << "," << r;
      EXPECT_EQ(text.find("\u2067"), std::string::npos) << c << "," << r;
    }
  }
}

// A view changed off the main thread is a fault of the caller: the sanitizer build stops there;
// elsewhere the redraw request is dropped with a log line instead of touching the application
// from that thread.
TEST_F(DrawingTest, ARedrawAskedForOffTheMainThreadFailsLoudly) {
  auto screen = showScreen();
  auto view = ui::View::create(ui::Rect(0, 0, 4, 1));
  screen->view()->addSubview(view);
  // Draws the first frame beforehand, so that the request from the other thread stands alone.
  settle();
  auto askOffTheMainThread = [&] { std::thread([&] { view->setNeedsDisplay(); }).join(); };
  if (foundation::detail::assertionsAreFatal()) {
    // This style runs the test program afresh for the dying child instead of carrying on from a
    // plain fork, which is unreliable once other threads exist.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(askOffTheMainThread(), "assertion failed: foundation::isMainThread\\(\\)");
    return;
  }
  testsupport::ScopedContainer container;
  foundation::LogCapture capture;
  askOffTheMainThread();
  auto lines = capture.lines();
  // Stops the test here if the count is wrong, because lines[0] below needs an entry.
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("Assertion failed: foundation::isMainThread()"), std::string::npos) << lines[0];
}

}  // namespace
