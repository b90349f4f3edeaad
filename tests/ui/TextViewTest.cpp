#include "ui/TextView.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "UITestSupport.h"
#include "ui/ViewController.h"
#include "ui/Window.h"

namespace {

using uitest::UIFixture;

// Counts the scroll gestures the view reports, an edge's included.
class ScrollCounter : public foundation::Object, public ui::ScrollViewDelegate {
 public:
  void scrollViewDidScroll(ui::ScrollView&) override { ++scrolls; }
  int scrolls = 0;
};

class TextViewTest : public UIFixture {
 protected:
  // A window whose root screen is a text view of `count` lines "Line 0" ... over the whole
  // 40 x 8 screen.
  void build(int count) {
    text = ui::TextView::create(ui::Rect(0, 0, 40, 8));
    std::vector<ui::TextViewLine> lines;
    for (int i = 0; i < count; ++i)
      lines.push_back({.text = "Line " + std::to_string(i)});
    text->setLines(std::move(lines));
    counter = std::make_shared<ScrollCounter>();
    text->setScrollDelegate(counter);
    controller = ui::ViewController::create();
    controller->setView(text);
    window = ui::Window::create();
    window->setRootViewController(controller);
    window->makeKeyAndVisible();
    settle();
  }
  // Types `key` and waits until the view has taken it.
  void type(const ui::KeyEvent& key) {
    int before = counter->scrolls;
    backend->injectKey(key);
    ASSERT_TRUE(waitFor([&] { return counter->scrolls == before + 1; }));
    settle();
  }
  int firstLine() const { return static_cast<int>(text->contentOffset().y); }

  std::shared_ptr<ui::TextView> text;
  std::shared_ptr<ScrollCounter> counter;
  std::shared_ptr<ui::ViewController> controller;
  std::shared_ptr<ui::Window> window;
};

}  // namespace

TEST_F(TextViewTest, PagerKeysMoveTheFirstVisibleLine) {
  // 30 lines on 8 rows: the last page starts at line 22; a page is 7 lines, one kept in sight.
  build(30);
  struct Step {
    ui::KeyEvent key;
    int first;  // the first visible line after the key
  };
  const Step kSteps[] = {
      // At the top nothing scrolls above it.
      {ui::KeyEvent::character("k"), 0},
      {ui::KeyEvent::named(ui::Key::up), 0},
      {ui::KeyEvent::named(ui::Key::pageUp), 0},
      {ui::KeyEvent::character("g"), 0},
      {ui::KeyEvent::named(ui::Key::home), 0},
      // A line at a time.
      {ui::KeyEvent::character("j"), 1},
      {ui::KeyEvent::named(ui::Key::down), 2},
      {ui::KeyEvent::character("k"), 1},
      {ui::KeyEvent::named(ui::Key::up), 0},
      // A page at a time, the last one stopping at the last page.
      {ui::KeyEvent::named(ui::Key::pageDown), 7},
      {ui::KeyEvent::character(" "), 14},
      {ui::KeyEvent::named(ui::Key::pageDown), 21},
      {ui::KeyEvent::named(ui::Key::pageDown), 22},
      // At the end nothing scrolls past the last page.
      {ui::KeyEvent::character("j"), 22},
      {ui::KeyEvent::named(ui::Key::down), 22},
      {ui::KeyEvent::named(ui::Key::pageDown), 22},
      {ui::KeyEvent::character("G"), 22},
      {ui::KeyEvent::named(ui::Key::end), 22},
      // Back up a page at a time, the last one stopping at the top.
      {ui::KeyEvent::named(ui::Key::pageUp), 15},
      {ui::KeyEvent::named(ui::Key::pageUp), 8},
      {ui::KeyEvent::named(ui::Key::pageUp), 1},
      {ui::KeyEvent::named(ui::Key::pageUp), 0},
      // The ends at once.
      {ui::KeyEvent::character("G"), 22},
      {ui::KeyEvent::character("g"), 0},
      {ui::KeyEvent::named(ui::Key::end), 22},
      {ui::KeyEvent::named(ui::Key::home), 0},
  };
  for (const auto& step : kSteps) {
    SCOPED_TRACE(step.key.text + " " + std::to_string(static_cast<int>(step.key.key)) + " -> " +
                 std::to_string(step.first));
    type(step.key);
    EXPECT_EQ(firstLine(), step.first);
    // The screen shows that line first and the page under it.
    EXPECT_EQ(row(0), padded(" Line " + std::to_string(step.first)));
    EXPECT_EQ(row(7), padded(" Line " + std::to_string(step.first + 7)));
  }
  // Other letters are not the view's.
  EXPECT_FALSE(text->takeUnclaimedKey(ui::KeyEvent::character("x")));
}

TEST_F(TextViewTest, TextShorterThanTheViewDoesNotScroll) {
  build(5);
  for (const ui::KeyEvent& key :
       {ui::KeyEvent::character("j"), ui::KeyEvent::character("G"), ui::KeyEvent::named(ui::Key::end),
        ui::KeyEvent::named(ui::Key::pageDown), ui::KeyEvent::named(ui::Key::down)}) {
    SCOPED_TRACE(key.text + " " + std::to_string(static_cast<int>(key.key)));
    type(key);
    EXPECT_EQ(firstLine(), 0);
    EXPECT_EQ(row(0), padded(" Line 0"));
  }
}
