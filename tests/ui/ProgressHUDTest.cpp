#include "ui/ProgressHUD.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "UITestSupport.h"
#include "ui/TableView.h"
#include "ui/ViewController.h"
#include "ui/Window.h"

namespace {

using uitest::UIFixture;

class ProgressHUDTest : public UIFixture {
 protected:
  void SetUp() override {
    // 100 x 20: the shorter side is the height, 20 rows = 40 column widths.
    useScreen(100, 20);
    screen = ui::ViewController::create();
    window = ui::Window::create();
    window->setRootViewController(screen);
    window->makeKeyAndVisible();
    settle();
  }
  std::shared_ptr<ui::ViewController> screen;
  std::shared_ptr<ui::Window> window;
};

TEST_F(ProgressHUDTest, GradientMaskIsClearAtTheCentreAndThreeQuartersBlackFromTheShorterSide) {
  ui::ProgressHUD::showWithMaskType(ui::ProgressHUDMaskType::gradient);
  ASSERT_TRUE(ui::ProgressHUD::isVisible());
  // The alpha of a cell is 75 % of its centre's distance from the screen's centre (50, 10) over
  // the radius, 40 columns, a row counting as two columns; the figures are worked out by hand.
  struct Case {
    int column, row;
    float alpha;  // 0.75 * hypot(dx, dy) / 40
  };
  const Case cases[] = {
      {49, 9, 0.0210f},   // dx -0.5, dy -1: cells 49/50, rows 9/10 touch the centre
      {50, 10, 0.0210f},  // dx 0.5, dy 1
      {59, 9, 0.1791f},   // dx 9.5, dy -1
      {49, 14, 0.1690f},  // dx -0.5, dy 9: 4.5 rows down
      {69, 9, 0.3661f},   // dx 19.5, dy -1: about half the radius to the right
      {49, 0, 0.3564f},   // dx -0.5, dy -19: the top row is half the radius up
      {79, 4, 0.5903f},   // dx 29.5, dy -11
      {20, 15, 0.5903f},  // dx -29.5, dy 11: the same distance the other way
      {89, 9, 0.7409f},   // dx 39.5, dy -1: just inside the radius
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.column) + "," + std::to_string(c.row));
    EXPECT_NEAR(ui::ProgressHUD::maskAlphaAtCell(c.column, c.row), c.alpha, 1e-4);
  }
  // A row counts as two columns: 5 rows down is as far as 10 columns across.
  EXPECT_NEAR(ui::ProgressHUD::maskAlphaAtCell(49, 14), ui::ProgressHUD::maskAlphaAtCell(59, 9), 0.02);
  // At the shorter side's distance (40 columns) and beyond: 75 %.
  EXPECT_NEAR(ui::ProgressHUD::maskAlphaAtCell(90, 10), 0.75f, 0.01);
  EXPECT_FLOAT_EQ(ui::ProgressHUD::maskAlphaAtCell(99, 10), 0.75f);
  EXPECT_FLOAT_EQ(ui::ProgressHUD::maskAlphaAtCell(0, 0), 0.75f);
  EXPECT_FLOAT_EQ(ui::ProgressHUD::maskAlphaAtCell(99, 19), 0.75f);
  // Shown at once: the frame already holds the dimmed corner (white at 75 % black) and the box.
  EXPECT_EQ(cell(0, 0).background, (ui::RGB{64, 64, 64}));
  ui::Rect box = ui::ProgressHUD::boxRect();
  EXPECT_EQ(box, ui::Rect(44, 7, 11, 5));
  EXPECT_EQ(cell(49, 9).background, (ui::RGB{38, 38, 38}));
  EXPECT_EQ(cell(49, 9).text, "\xE2\xA0\x8B");
}

TEST_F(ProgressHUDTest, OnAScreenWithoutUTF8TheSpinnerTurnsAsciiLines) {
  backend->setTakesUTF8(false);
  ui::ProgressHUD::showWithMaskType(ui::ProgressHUDMaskType::gradient);
  ASSERT_EQ(ui::ProgressHUD::boxRect(), ui::Rect(44, 7, 11, 5));
  std::vector<std::string> frames{cell(49, 9).text};
  // Each turn of the spinner, until it came round once.
  ASSERT_TRUE(waitFor([&] {
    settle();
    if (cell(49, 9).text != frames.back()) frames.push_back(cell(49, 9).text);
    return frames.size() == 5;
  }));
  EXPECT_EQ(frames, (std::vector<std::string>{"|", "/", "-", "\\", "|"}));
  ui::ProgressHUD::reset();
}

TEST_F(ProgressHUDTest, CatchesEveryKeyAndClickWhileItShows) {
  int pressed = 0;
  struct Screen : ui::ViewController {};
  auto table = ui::TableView::create(ui::Rect(0, 0, 100, 20));
  struct Counter : ui::TableViewDelegate {
    int* scrolls;
    void scrollViewDidScroll(ui::ScrollView&) override { ++*scrolls; }
  };
  auto counter = std::make_shared<Counter>();
  counter->scrolls = &pressed;
  table->setDelegate(counter);
  screen->view()->addSubview(table);
  ui::ProgressHUD::showWithMaskType(ui::ProgressHUDMaskType::gradient);
  backend->injectKey(ui::Key::down);
  backend->injectMouse({ui::MouseAction::wheelDown, 3, 3});
  backend->injectText("q");
  settle();
  EXPECT_EQ(pressed, 0);
  EXPECT_FALSE(ui::Application::sharedApplication()->isTerminating());
  ui::ProgressHUD::dismiss();
  ASSERT_TRUE(waitFor([] { return !ui::ProgressHUD::isVisible(); }));
  backend->injectKey(ui::Key::down);
  ASSERT_TRUE(waitFor([&] { return pressed == 1; }));
}

TEST_F(ProgressHUDTest, KeysAndClicksAfterTheDismissReachTheScreenWhileItFades) {
  // What was typed once the overlay was dismissed is meant for the screen below: the fade only
  // draws. The injected events are queued before the fade's first step, so they arrive while it fades.
  struct Seen : ui::TableViewDelegate {
    int scrolls = 0;
    int scrollsWhileFading = 0;
    void scrollViewDidScroll(ui::ScrollView&) override {
      ++scrolls;
      if (ui::ProgressHUD::isFading()) ++scrollsWhileFading;
    }
  };
  auto table = ui::TableView::create(ui::Rect(0, 0, 100, 20));
  auto seen = std::make_shared<Seen>();
  table->setDelegate(seen);
  screen->view()->addSubview(table);
  ui::ProgressHUD::showWithMaskType(ui::ProgressHUDMaskType::gradient);
  ui::ProgressHUD::dismiss();
  EXPECT_FALSE(ui::ProgressHUD::catchesInput());
  EXPECT_EQ(ui::ProgressHUD::inputResponder(), nullptr);
  backend->injectKey(ui::Key::down);
  backend->injectMouse({ui::MouseAction::wheelDown, 3, 3});
  foundation::MainQueue::shared().drain();
  EXPECT_EQ(seen->scrolls, 2);
  EXPECT_EQ(seen->scrollsWhileFading, 2);
  backend->injectText("q");
  foundation::MainQueue::shared().drain();
  EXPECT_TRUE(ui::Application::sharedApplication()->isTerminating());
  ASSERT_TRUE(waitFor([] { return !ui::ProgressHUD::isVisible(); }));
}

TEST_F(ProgressHUDTest, DismissFadesOutWhileTheBoxShrinksToEightyPercent) {
  // Dismissing what is not shown does nothing.
  ui::ProgressHUD::dismiss();
  EXPECT_FALSE(ui::ProgressHUD::isVisible());
  ui::ProgressHUD::showWithMaskType(ui::ProgressHUDMaskType::gradient);
  auto start = foundation::MainQueue::Clock::now();
  ui::ProgressHUD::dismiss();
  EXPECT_TRUE(ui::ProgressHUD::isFading());
  float lastOpacity = 1.0f;
  float lastScale = 1.0f;
  bool sawBetween = false;
  ASSERT_TRUE(waitFor([&] {
    float opacity = ui::ProgressHUD::opacity();
    float scale = ui::ProgressHUD::boxScale();
    EXPECT_LE(opacity, lastOpacity);
    EXPECT_LE(scale, lastScale);
    EXPECT_GE(scale, ui::ProgressHUD::kDismissedScale);
    if (opacity > 0.0f && opacity < 1.0f) sawBetween = true;
    lastOpacity = opacity;
    lastScale = scale;
    return !ui::ProgressHUD::isVisible();
  }));
  // It takes the whole fade, never less.
  EXPECT_GE(foundation::MainQueue::Clock::now() - start, ui::ProgressHUD::kFadeDuration);
  EXPECT_TRUE(sawBetween);
  settle();
  EXPECT_EQ(cell(0, 0).background, (ui::RGB{255, 255, 255}));
  // A show during the fade brings it back whole.
  ui::ProgressHUD::showWithMaskType(ui::ProgressHUDMaskType::gradient);
  ui::ProgressHUD::dismiss();
  ui::ProgressHUD::showWithMaskType(ui::ProgressHUDMaskType::gradient);
  EXPECT_FALSE(ui::ProgressHUD::isFading());
  EXPECT_FLOAT_EQ(ui::ProgressHUD::opacity(), 1.0f);
  ui::ProgressHUD::reset();
}

}  // namespace
