#include "ui/TableView.h"

#include <gtest/gtest.h>

#include <functional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "UITestSupport.h"
#include "ui/BarButtonItem.h"
#include "ui/NavigationController.h"
#include "ui/TableViewCell.h"
#include "ui/TextLayout.h"
#include "ui/ViewController.h"
#include "ui/Window.h"

namespace {

using uitest::UIFixture;

const ui::RGB kBarGreen{173, 226, 142};

// A cell like the episode cell: subtitle, whatever style is asked for, with a bar inserted under
// the labels whose width is `progress` of the content view's width.
class BarCell : public ui::TableViewCell {
 public:
  BarCell(ui::TableViewCellStyle, const std::optional<std::string>& reuseIdentifier)
      : ui::TableViewCell(ui::TableViewCellStyle::subtitle, reuseIdentifier) {
    ui::Size size = contentView()->bounds().size;
    textLabel()->setBackgroundColor(ui::Color::clearColor());
    detailTextLabel()->setBackgroundColor(ui::Color::clearColor());
    bar_ = ui::View::create(ui::Rect{0, 0, size.width, size.height});
    bar_->setAutoresizingMask(ui::ViewAutoresizing::flexibleWidth);
    bar_->setBackgroundColor(ui::Color::colorWithRedGreenBlueAlpha(0.678f, 0.886f, 0.557f, 1.0f));
    contentView()->insertSubviewAtIndex(bar_, 0);
    setProgress(0);
  }
  void setProgress(float progress) {
    progress_ = progress;
    ui::Rect frame = bar_->frame();
    frame.size.width = progress * contentView()->bounds().size.width;
    bar_->setFrame(frame);
  }
  const std::shared_ptr<ui::View>& bar() const { return bar_; }

 private:
  float progress_ = 0;
  std::shared_ptr<ui::View> bar_;
};

// A data source and delegate over a list of rows; nullopt rows means no section at all.
class Rows : public foundation::Object, public ui::TableViewDataSource, public ui::TableViewDelegate {
 public:
  std::optional<std::vector<std::string>> rows;
  std::vector<float> progress;
  std::vector<ui::IndexPath> asked;
  std::vector<ui::IndexPath> selected;
  int scrolls = 0;
  bool deselect = true;

  std::int64_t numberOfSectionsInTableView(ui::TableView&) override { return rows ? 1 : 0; }
  std::int64_t tableViewNumberOfRowsInSection(ui::TableView&, std::int64_t) override {
    return rows ? static_cast<std::int64_t>(rows->size()) : 0;
  }
  std::shared_ptr<ui::TableViewCell> tableViewCellForRowAtIndexPath(ui::TableView& table,
                                                                    const ui::IndexPath& indexPath) override {
    asked.push_back(indexPath);
    auto cell =
        std::static_pointer_cast<BarCell>(table.dequeueReusableCellWithIdentifier("BarCell", indexPath));
    const std::string& text = (*rows)[static_cast<std::size_t>(indexPath.row)];
    cell->textLabel()->setText(text);
    // Odd rows have no detail: a reused cell must not keep the one of its earlier row.
    cell->detailTextLabel()->setText(indexPath.row % 2 == 0 ? std::optional<std::string>("detail " + text)
                                                            : std::nullopt);
    std::size_t i = static_cast<std::size_t>(indexPath.row);
    cell->setProgress(i < progress.size() ? progress[i] : 0.0f);
    return cell;
  }
  void tableViewDidSelectRowAtIndexPath(ui::TableView& table, const ui::IndexPath& indexPath) override {
    selected.push_back(indexPath);
    if (deselect) table.deselectRowAtIndexPath(indexPath, true);
  }
  void scrollViewDidScroll(ui::ScrollView&) override { ++scrolls; }
};

std::vector<std::string> numbered(int count) {
  std::vector<std::string> rows;
  for (int i = 0; i < count; ++i)
    rows.push_back("Row " + std::to_string(i));
  return rows;
}

class TableViewTest : public UIFixture {
 protected:
  // A window with a navigation controller whose root screen is a table.
  void build(std::optional<std::vector<std::string>> rows) {
    data = std::make_shared<Rows>();
    data->rows = std::move(rows);
    controller = ui::ViewController::create();
    table = ui::TableView::create(ui::Rect(0, 0, 40, 7));
    table->registerClass<BarCell>("BarCell");
    table->setDataSource(data);
    table->setDelegate(data);
    controller->setView(table);
    controller->setTitle(std::string("Episodes"));
    searchPressed = 0;
    controller->navigationItem().setRightBarButtonItem(ui::BarButtonItem::create(
        "Search", [this](const std::shared_ptr<foundation::Object>&) { ++searchPressed; }));
    nav = ui::NavigationController::create(controller);
    window = ui::Window::create();
    window->setRootViewController(nav);
    window->makeKeyAndVisible();
    settle();
  }

  std::shared_ptr<Rows> data;
  std::shared_ptr<ui::ViewController> controller;
  std::shared_ptr<ui::TableView> table;
  std::shared_ptr<ui::NavigationController> nav;
  std::shared_ptr<ui::Window> window;
  int searchPressed = 0;
};

TEST_F(TableViewTest, NavigationBarShowsTheTitleAndBarButtons) {
  build(numbered(3));
  EXPECT_EQ(row(0), padded("                Episodes         Search"));
  // The title is bold, the button in the button colour; the bar has its own background.
  EXPECT_TRUE(cell(16, 0).attributes & ui::kAttributeBold);
  EXPECT_EQ(cell(0, 0).background, (ui::RGB{242, 242, 242}));
  controller->setTitle(std::string("A much longer podcast title that cannot fit"));
  settle();
  EXPECT_EQ(row(0), padded("         A much longer podcast\xE2\x80\xA6  Search"));
  // A hostile megabyte title stays on its line, inert, cut to the room there is.
  controller->setTitle("\x1b]0;pwn\x07\x1b[2J" + std::string(1 << 20, 'x'));
  settle();
  EXPECT_EQ(row(0), padded("         \xE2\x90\x9B]0;pwn\xE2\x90\x87\xE2\x90\x9B[2J" + std::string(9, 'x') +
                           "\xE2\x80\xA6  Search"));
  EXPECT_LE(nav->navigationBar()->title()->size(), ui::NavigationBar::kMaxTitleBytes);
  // A click on the button and its key both send the action.
  backend->injectClick(35, 0);
  backend->injectKey(ui::KeyEvent::character("/"));
  EXPECT_TRUE(waitFor([&] { return searchPressed == 2; }));
}

TEST_F(TableViewTest, SubtitleCellsShowTextOverABarCoveringHalfTheWidth) {
  build(numbered(3));
  data->progress = {0.5f, 1.0f, 0.0f};
  table->reloadData();
  settle();
  EXPECT_EQ(row(1), padded("\xE2\x96\x8CRow 0"));
  EXPECT_EQ(row(2), padded(" detail Row 0"));
  EXPECT_EQ(row(3), padded(" Row 1"));
  EXPECT_EQ(row(4), padded(""));
  // Row 0: the bar covers columns 0-19 on both lines, behind the text; the rest is the row's
  // highlight (the keyboard's row starts on the first row).
  for (int r : {1, 2}) {
    for (int c = 0; c < 20; ++c)
      EXPECT_EQ(cell(c, r).background, kBarGreen) << c << "," << r;
    for (int c = 20; c < 40; ++c)
      EXPECT_NE(cell(c, r).background, kBarGreen) << c << "," << r;
  }
  EXPECT_EQ(cell(1, 1).text, "R");
  EXPECT_EQ(cell(1, 1).foreground, (ui::RGB{0, 0, 0}));
  // Row 1: full; row 2: none, white.
  EXPECT_EQ(cell(39, 3).background, kBarGreen);
  EXPECT_EQ(cell(0, 5).background, (ui::RGB{255, 255, 255}));
  auto cellView = std::static_pointer_cast<BarCell>(table->cellForRowAtIndexPath(ui::IndexPath{0, 0}));
  ASSERT_TRUE(cellView);
  EXPECT_EQ(cellView->bar()->frame(), ui::Rect(0, 0, 20, 2));
}

// Which cells of a screen row a terminal in `mode` shows in reverse video: 'R' or '.'.
std::string reversedCells(const ui::HeadlessBackend& screen, int row, ui::ColorMode mode) {
  std::string shown;
  for (int c = 0; c < screen.columns(); ++c)
    shown += (screen.cellAt(c, row).shownAttributes(mode) & ui::kAttributeReverse) ? 'R' : '.';
  return shown;
}

TEST_F(TableViewTest, WithFewColoursOrNoneBarsShowAsReverseVideoFromTheLeft) {
  build(numbered(3));
  data->progress = {0.5f, 0.25f, 0.0f};
  table->reloadData();
  settle();
  const std::string R10(10, 'R'), R20(20, 'R'), R40(40, 'R');
  const std::string N20(20, '.'), N30(30, '.'), N40(40, '.');
  for (ui::ColorMode mode : {ui::ColorMode::basic, ui::ColorMode::none}) {
    SCOPED_TRACE(static_cast<int>(mode));
    // The navigation bar's light grey; row 0 half, row 1 a quarter, row 2 nothing. Row 0 is the
    // keyboard's row: its light blue is a tint, which reverse video would mistake for a bar.
    EXPECT_EQ(reversedCells(*backend, 0, mode), R40);
    EXPECT_EQ(reversedCells(*backend, 1, mode), R20 + N20);
    EXPECT_EQ(reversedCells(*backend, 2, mode), R20 + N20);
    EXPECT_EQ(reversedCells(*backend, 3, mode), R10 + N30);
    EXPECT_EQ(reversedCells(*backend, 4, mode), R10 + N30);
    EXPECT_EQ(reversedCells(*backend, 5, mode), N40);
  }
  // The text stays as it is, over the bar as beside it.
  EXPECT_EQ(row(3), padded(" Row 1"));
  EXPECT_EQ(cell(1, 3).foreground, (ui::RGB{0, 0, 0}));
  // Where the colours show, nothing is reversed and the bar keeps its colour.
  for (ui::ColorMode mode : {ui::ColorMode::trueColor, ui::ColorMode::palette256})
    for (int r = 0; r < 8; ++r)
      EXPECT_EQ(reversedCells(*backend, r, mode), N40) << r;
  EXPECT_EQ(cell(9, 3).background, kBarGreen);
  EXPECT_EQ(cell(9, 3).attributes, ui::kAttributeNone);

  // A white view over the keyboard's tinted row (as a presented screen covers it) shows white:
  // the tint below it does not make it a bar.
  auto c0 = std::static_pointer_cast<BarCell>(table->cellForRowAtIndexPath(ui::IndexPath{0, 0}));
  ASSERT_TRUE(c0);
  c0->contentView()->setBackgroundColor(ui::Color::whiteColor());
  settle();
  EXPECT_EQ(reversedCells(*backend, 1, ui::ColorMode::basic), R20 + N20);
  EXPECT_EQ(reversedCells(*backend, 1, ui::ColorMode::none), R20 + N20);
}

TEST_F(TableViewTest, JoinedEmojiAndPiledUpMarksKeepTheirRowsWhole) {
  const std::string family =
      "\xF0\x9F\x91\xA9\xE2\x80\x8D\xF0\x9F\x91\xA9\xE2\x80\x8D\xF0\x9F\x91\xA7";  // 👩‍👩‍👧
  std::string marks;
  for (int i = 0; i < 5'000'000; ++i)
    marks += "\xCC\x81";
  build(std::vector<std::string>{family + " family", "a" + marks + " end"});
  // The family is one picture two columns wide; the row ends where the screen does.
  EXPECT_EQ(row(1), padded("\xE2\x96\x8C" + family + " family"));
  EXPECT_EQ(cell(1, 1).text, family);
  EXPECT_EQ(cell(2, 1).text, "");  // its right half
  EXPECT_EQ(cell(3, 1).text, " ");
  EXPECT_EQ(cell(39, 1).text, " ");
  // The letter keeps the marks one cell holds; the rest are dropped, the text after them shown.
  std::string kept = "a" + marks.substr(0, 31 * 2);
  EXPECT_EQ(row(3), padded(" " + kept + " end"));
  for (int c = 0; c < 40; ++c)
    EXPECT_LE(cell(c, 3).text.size(), ui::TextLayout::kMaxCellBytes) << c;
}

TEST_F(TableViewTest, ReusedCellsNeverShowThePreviousRowsTexts) {
  build(numbered(1000));
  std::set<const ui::TableViewCell*> distinct;
  for (int step = 0; step < 40; ++step) {
    backend->injectKey(ui::Key::pageDown);
    ASSERT_TRUE(waitFor([&] { return data->scrolls == step + 1; }));
    settle();
    for (const auto& path : table->indexPathsForVisibleRows()) {
      auto c = table->cellForRowAtIndexPath(path);
      ASSERT_TRUE(c);
      distinct.insert(c.get());
      EXPECT_EQ(c->textLabel()->text(), "Row " + std::to_string(path.row));
      if (path.row % 2)
        EXPECT_EQ(c->detailTextLabel()->text(), std::nullopt) << path.row;
      else
        EXPECT_EQ(c->detailTextLabel()->text(), "detail Row " + std::to_string(path.row));
    }
  }
  // Seven lines hold at most four two-line rows: a handful of cells served 120 rows.
  EXPECT_LE(distinct.size(), 10u);
  EXPECT_GE(table->highlightedIndexPath()->row, 100);
}

TEST_F(TableViewTest, NoSectionDiffersFromOneEmptySection) {
  build(std::nullopt);
  EXPECT_EQ(table->numberOfSections(), 0);
  EXPECT_EQ(table->numberOfRowsInSection(0), 0);
  EXPECT_EQ(table->highlightedIndexPath(), std::nullopt);
  data->rows.emplace();
  table->reloadData();
  EXPECT_EQ(table->numberOfSections(), 1);
  EXPECT_EQ(table->numberOfRowsInSection(0), 0);
  EXPECT_TRUE(data->asked.empty());
  backend->injectKey(ui::Key::enter);
  settle();
  EXPECT_TRUE(data->selected.empty());
  data->rows = numbered(2);
  table->reloadData();
  EXPECT_EQ(table->numberOfRowsInSection(0), 2);
  EXPECT_EQ(table->cellForRowAtIndexPath(ui::IndexPath{5, 0}), nullptr);
}

TEST_F(TableViewTest, OnlyVisibleRowsAreAskedFor) {
  build(numbered(100000));
  // Seven content lines: rows 0-3 (the fourth half shown).
  std::set<std::int64_t> rows;
  for (auto& p : data->asked)
    rows.insert(p.row);
  EXPECT_EQ(rows, (std::set<std::int64_t>{0, 1, 2, 3}));
  data->asked.clear();
  // Redrawing asks for nothing; reloading asks for the visible rows again.
  settle();
  settle();
  EXPECT_TRUE(data->asked.empty());
  table->reloadData();
  settle();
  EXPECT_EQ(data->asked.size(), 4u);
  data->asked.clear();
  backend->injectKey(ui::Key::end);
  ASSERT_TRUE(waitFor([&] { return data->scrolls == 1; }));
  for (auto& p : data->asked)
    EXPECT_GE(p.row, 99996);
  EXPECT_EQ(table->highlightedIndexPath(), (ui::IndexPath{99999, 0}));
  EXPECT_NE(table->cellForRowAtIndexPath(ui::IndexPath{99999, 0}), nullptr);
  EXPECT_EQ(table->cellForRowAtIndexPath(ui::IndexPath{0, 0}), nullptr);
}

TEST_F(TableViewTest, EnterAndClickSelectARowAndDeselectFlashes) {
  build(numbered(5));
  backend->injectKey(ui::Key::down);
  backend->injectKey(ui::Key::enter);
  ASSERT_TRUE(waitFor([&] { return data->selected.size() == 1; }));
  EXPECT_EQ(data->selected[0], (ui::IndexPath{1, 0}));
  // Deselected at once, the row still flashes its tap, then returns to the highlight colour.
  EXPECT_EQ(table->indexPathForSelectedRow(), std::nullopt);
  settle();
  ui::RGB flash = cell(20, 3).background;
  EXPECT_TRUE(waitFor([&] {
    settle();
    return cell(20, 3).background != flash;
  }));
  // A click on row 2's second line selects row 2.
  backend->injectClick(10, 6);
  ASSERT_TRUE(waitFor([&] { return data->selected.size() == 2; }));
  EXPECT_EQ(data->selected[1], (ui::IndexPath{2, 0}));
  EXPECT_EQ(table->highlightedIndexPath(), (ui::IndexPath{2, 0}));
  // A click below the last row selects nothing.
  data->rows = numbered(1);
  table->reloadData();
  backend->injectClick(10, 6);
  settle();
  EXPECT_EQ(data->selected.size(), 2u);
}

TEST_F(TableViewTest, KeysAndWheelScrollAndTellTheDelegate) {
  build(numbered(50));
  struct Step {
    ui::InputEvent event;
    double offset;  // content offset after the step
  };
  const Step kSteps[] = {
      {ui::KeyEvent::named(ui::Key::up), 0},        // at the top: a bounce, still a scroll
      {ui::KeyEvent::named(ui::Key::down), 0},      // highlight moves to row 1, still visible
      {ui::KeyEvent::named(ui::Key::pageDown), 3},  // three rows a page: row 4 comes into view
      // A notch moves whole rows from the row at the top (at least three lines' worth), so the
      // top line is a row's title, never a lone detail line.
      {ui::MouseEvent{ui::MouseAction::wheelDown, 5, 4}, 6},
      {ui::MouseEvent{ui::MouseAction::wheelUp, 5, 4}, 2},
      {ui::KeyEvent::named(ui::Key::end), 93},
      {ui::KeyEvent::named(ui::Key::home), 0},
  };
  int expected = 0;
  for (const auto& step : kSteps) {
    if (auto* key = std::get_if<ui::KeyEvent>(&step.event))
      backend->injectKey(*key);
    else
      backend->injectMouse(std::get<ui::MouseEvent>(step.event));
    ++expected;
    ASSERT_TRUE(waitFor([&] { return data->scrolls == expected; }));
    EXPECT_EQ(table->contentOffset().y, step.offset) << expected;
  }
  // The wheel over a cell scrolls the table under it, and the highlight stays on screen.
  backend->injectMouse({ui::MouseAction::wheelDown, 5, 2});
  ASSERT_TRUE(waitFor([&] { return data->scrolls == expected + 1; }));
  auto visible = table->indexPathsForVisibleRows();
  auto highlighted = *table->highlightedIndexPath();
  EXPECT_TRUE(std::find(visible.begin(), visible.end(), highlighted) != visible.end());
}

TEST_F(TableViewTest, AResizeRemakesCellsAtTheNewWidth) {
  build(numbered(3));
  data->progress = {0.5f, 0.0f, 0.0f};
  table->reloadData();
  settle();
  backend->resize(60, 8);
  ASSERT_TRUE(waitFor([&] {
    settle();
    return backend->rowText(0).size() >= 60;
  }));
  auto c0 = std::static_pointer_cast<BarCell>(table->cellForRowAtIndexPath(ui::IndexPath{0, 0}));
  auto c1 = std::static_pointer_cast<BarCell>(table->cellForRowAtIndexPath(ui::IndexPath{1, 0}));
  ASSERT_TRUE(c0 && c1);
  EXPECT_EQ(c0->bar()->frame().size.width, 30);
  // A row without progress has no bar after the resize either.
  EXPECT_EQ(c1->bar()->frame().size.width, 0);
  EXPECT_EQ(cell(29, 1).background, kBarGreen);
  EXPECT_NE(cell(30, 1).background, kBarGreen);
}

TEST(TableViewCellTest, StylesAndInitialFrame) {
  auto plain = ui::TableViewCell::create(ui::TableViewCellStyle::defaultStyle, std::string("c"));
  EXPECT_EQ(plain->frame(), ui::Rect(0, 0, 80, 1));
  EXPECT_TRUE(plain->detailTextLabel()->isHidden());
  auto subtitle = ui::TableViewCell::create(ui::TableViewCellStyle::subtitle, std::string("c"));
  EXPECT_EQ(subtitle->frame(), ui::Rect(0, 0, 80, 2));
  EXPECT_FALSE(subtitle->detailTextLabel()->isHidden());
  EXPECT_EQ(subtitle->contentView()->frame(), ui::Rect(0, 0, 80, 2));
  EXPECT_EQ(subtitle->detailTextLabel()->frame().origin.y, 1);
  // A table whose dequeue meets an unknown identifier still returns a cell.
  auto table = ui::TableView::create(ui::Rect(0, 0, 30, 6));
  auto cell = table->dequeueReusableCellWithIdentifier("unknown", ui::IndexPath{0, 0});
  ASSERT_TRUE(cell);
  EXPECT_EQ(cell->frame().size.width, 30);
}

}  // namespace

namespace {

class Sections : public ui::TableViewDataSource {
 public:
  std::vector<std::int64_t> rows;
  std::int64_t numberOfSectionsInTableView(ui::TableView&) override {
    return static_cast<std::int64_t>(rows.size());
  }
  std::int64_t tableViewNumberOfRowsInSection(ui::TableView&, std::int64_t section) override {
    return rows[static_cast<std::size_t>(section)];
  }
  std::shared_ptr<ui::TableViewCell> tableViewCellForRowAtIndexPath(ui::TableView& table,
                                                                    const ui::IndexPath& indexPath) override {
    auto cell = table.dequeueReusableCellWithIdentifier("Cell", indexPath);
    cell->textLabel()->setText(std::to_string(indexPath.section) + "." + std::to_string(indexPath.row));
    return cell;
  }
};

TEST_F(TableViewTest, SectionsFollowEachOtherAndEmptyOnesTakeNoRoom) {
  auto sections = std::make_shared<Sections>();
  sections->rows = {0, 2, 0, 1};
  auto screen = ui::ViewController::create();
  auto plain = ui::TableView::create(ui::Rect(0, 0, 40, 8));
  plain->setRowHeight(1);
  plain->registerClass<ui::TableViewCell>("Cell");
  plain->setDataSource(sections);
  screen->setView(plain);
  auto w = ui::Window::create();
  w->setRootViewController(screen);
  w->makeKeyAndVisible();
  settle();
  EXPECT_EQ(plain->numberOfSections(), 4);
  EXPECT_EQ(row(0), padded("\xE2\x96\x8C"
                           "1.0"));
  EXPECT_EQ(row(1), padded(" 1.1"));
  EXPECT_EQ(row(2), padded(" 3.0"));
  EXPECT_EQ(row(3), padded(""));
  EXPECT_EQ(plain->rectForRowAtIndexPath(ui::IndexPath{0, 3}), ui::Rect(0, 2, 40, 1));
  EXPECT_EQ(plain->indexPathForRowAtPoint(ui::Point{5, 2}), (ui::IndexPath{0, 3}));
  EXPECT_EQ(plain->cellForRowAtIndexPath(ui::IndexPath{0, 2}), nullptr);
  // A data source that went away leaves an empty table, not a crash.
  sections.reset();
  plain->reloadData();
  settle();
  EXPECT_EQ(plain->numberOfSections(), 0);
  EXPECT_EQ(row(0), padded(""));
}

}  // namespace

TEST_F(TableViewTest, PagerKeysMoveTheHighlight) {
  build(numbered(50));
  struct Step {
    ui::KeyEvent key;
    std::int64_t row;  // the highlighted row after the key
  };
  const Step kSteps[] = {
      {ui::KeyEvent::character("j"), 1},           {ui::KeyEvent::character("j"), 2},
      {ui::KeyEvent::character("k"), 1},           {ui::KeyEvent::character("G"), 49},
      {ui::KeyEvent::character("k"), 48},          {ui::KeyEvent::character("g"), 0},
      {ui::KeyEvent::named(ui::Key::end), 49},     {ui::KeyEvent::named(ui::Key::home), 0},
      {ui::KeyEvent::named(ui::Key::pageDown), 3}, {ui::KeyEvent::named(ui::Key::pageUp), 0},
  };
  int scrolls = 0;
  for (const auto& step : kSteps) {
    SCOPED_TRACE(step.key.text + " " + std::to_string(step.row));
    backend->injectKey(step.key);
    ++scrolls;
    ASSERT_TRUE(waitFor([&] { return data->scrolls == scrolls; }));
    ASSERT_TRUE(table->highlightedIndexPath());
    EXPECT_EQ(table->highlightedIndexPath()->row, step.row);
    auto visible = table->indexPathsForVisibleRows();
    EXPECT_TRUE(std::find(visible.begin(), visible.end(), *table->highlightedIndexPath()) != visible.end());
  }
  // Other letters are not the table's.
  EXPECT_FALSE(table->takeUnclaimedKey(ui::KeyEvent::character("x")));
}

TEST_F(TableViewTest, AfterTheWindowShrinksTheHighlightedRowStaysOnScreen) {
  build(numbered(50));
  backend->injectKey(ui::Key::pageDown);
  backend->injectKey(ui::Key::pageDown);
  ASSERT_TRUE(waitFor([&] { return data->scrolls == 2; }));
  ASSERT_EQ(table->highlightedIndexPath()->row, 6);
  // The window shrinks to four lines: the table under the bar keeps three.
  ui::Rect frame = table->frame();
  backend->resize(40, 4);
  table->setFrame(ui::Rect(frame.minX(), frame.minY(), 40, 3));
  settle();
  // The marker is on screen, on the row's title line.
  auto visible = table->indexPathsForVisibleRows();
  EXPECT_TRUE(std::find(visible.begin(), visible.end(), ui::IndexPath{6, 0}) != visible.end());
  bool marked = false;
  for (int r = 1; r < 4; ++r)
    if (row(r) == padded("\xE2\x96\x8CRow 6")) marked = true;
  EXPECT_TRUE(marked) << row(1) << "|" << row(2) << "|" << row(3);
}

TEST_F(TableViewTest, AFullBarOnTheHighlightedRowStillShowsTheHighlight) {
  build(numbered(3));
  data->progress = {1.0f, 1.0f, 0.0f};
  table->reloadData();
  settle();
  // The bar keeps its colour; the highlighted row's texts show the highlight instead, and the
  // row without the highlight keeps plain black text.
  EXPECT_EQ(cell(1, 1).background, kBarGreen);
  EXPECT_NE(cell(1, 1).foreground, (ui::RGB{0, 0, 0}));
  EXPECT_TRUE(cell(1, 1).attributes & ui::kAttributeBold);
  EXPECT_EQ(cell(1, 3).background, kBarGreen);
  EXPECT_EQ(cell(1, 3).foreground, (ui::RGB{0, 0, 0}));
  EXPECT_FALSE(cell(1, 3).attributes & ui::kAttributeBold);
  backend->injectKey(ui::Key::down);
  ASSERT_TRUE(waitFor([&] {
    settle();
    return (cell(1, 3).attributes & ui::kAttributeBold) != 0;
  }));
  EXPECT_FALSE(cell(1, 1).attributes & ui::kAttributeBold);
}

TEST_F(TableViewTest, ANewListStartsAtItsFirstRowScrolledToTheTop) {
  build(numbered(50));
  backend->injectKey(ui::Key::end);
  ASSERT_TRUE(waitFor([&] { return data->scrolls == 1; }));
  ASSERT_GT(table->contentOffset().y, 0);
  // A reload keeps the place; a new list starts over, without telling the delegate of a scroll.
  table->reloadData();
  EXPECT_EQ(table->highlightedIndexPath()->row, 49);
  data->rows = numbered(40);
  table->reloadDataFromFirstRow();
  settle();
  EXPECT_EQ(table->highlightedIndexPath()->row, 0);
  EXPECT_EQ(table->contentOffset().y, 0);
  EXPECT_EQ(row(1), padded("\xE2\x96\x8CRow 0"));
  EXPECT_EQ(data->scrolls, 1);
}

// Table reloads and cell lookups rebuild the view tree, which only the main thread may touch: a
// call from another thread stops the process rather than race the next frame.
TEST_F(TableViewTest, ReloadsAndCellLookupsOffTheMainThreadAbort) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  build(numbered(3));
  struct Case {
    const char* name;
    std::function<void()> call;
  };
  const Case kCases[] = {
      {"reloadData", [&] { table->reloadData(); }},
      {"cellForRowAtIndexPath",
       [&] {
         table->cellForRowAtIndexPath(ui::IndexPath{0, 0});
       }},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_DEATH(std::thread(c.call).join(), "main-thread-only method was called on another thread");
    // The same call on the main thread goes on as always.
    c.call();
  }
  settle();
  EXPECT_EQ(row(1), padded("\xE2\x96\x8CRow 0"));
}

TEST_F(TableViewTest, AScreenWithoutUTF8GetsOnlyASCIIInCellsOfTheSameWidths) {
  backend->setTakesUTF8(false);
  build(std::vector<std::string>{
      "Caf\xC3\xA9 \xE2\x80\x94 \xE2\x80\x9Cquoted\xE2\x80\x9D \xE6\x97\xA5\xE6\x9C\xAC!",
      "A title far too long for the forty columns of this screen"});
  // The row marker's stand-in, letters without their marks, punctuation's look-alikes, a wide
  // character as two marks of its two columns, and the cut's ellipsis as "~".
  EXPECT_EQ(row(1), padded(">Cafe - \"quoted\" ????"
                           "!"));
  EXPECT_EQ(cell(17, 1).text, "??");
  EXPECT_EQ(cell(18, 1).text, "");
  EXPECT_EQ(cell(19, 1).text, "??");
  EXPECT_EQ(cell(21, 1).text, "!");
  EXPECT_EQ(row(3), padded(" A title far too long for the forty co~"));
  for (int r = 0; r < 8; ++r)
    for (int c = 0; c < 40; ++c)
      for (char ch : cell(c, r).text)
        EXPECT_TRUE(ch >= 0x20 && ch < 0x7f) << "row " << r << " column " << c;
}
