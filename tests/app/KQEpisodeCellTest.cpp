/*
 * Exercises the episode cell on its own, with no table, window or run loop around it. Each test
 * builds a fresh cell, feeds it through setProgress, setState or a new frame, and reads back the
 * frames and texts of its subviews, so no state passes between tests. Expected positions are
 * derived from the content view's measured bounds rather than from fixed widths.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "KQEpisodeCell.h"
#include "ui/Color.h"
#include "ui/Label.h"
#include "ui/TextLayout.h"

namespace {

std::shared_ptr<KQEpisodeCell> makeCell(ui::TableViewCellStyle style = ui::TableViewCellStyle::defaultStyle) {
  return std::make_shared<KQEpisodeCell>(style, std::optional<std::string>("EpisodeCell"));
}

}  // namespace

TEST(KQEpisodeCellTest, EveryStyleBecomesTheSubtitleLayoutWithAClearBarBehindTheLabels) {
  // The style passed in must make no difference: value1 and the others all have to come out as
  // subtitle, which is what provides the detail label used below.
  for (auto style : {ui::TableViewCellStyle::defaultStyle, ui::TableViewCellStyle::value1,
                     ui::TableViewCellStyle::value2, ui::TableViewCellStyle::subtitle}) {
    auto cell = makeCell(style);
    EXPECT_EQ(cell->style(), ui::TableViewCellStyle::subtitle);
    EXPECT_EQ(cell->reuseIdentifier(), "EpisodeCell");
    ASSERT_TRUE(cell->detailTextLabel());
    EXPECT_TRUE(cell->textLabel()->backgroundColor().isClear());
    EXPECT_TRUE(cell->detailTextLabel()->backgroundColor().isClear());
    const auto& bar = cell->progressView();
    ASSERT_TRUE(bar);
    // Stops here on an empty list, because front() on one is undefined.
    ASSERT_FALSE(cell->contentView()->subviews().empty());
    // First among the subviews means drawn first, so the labels land on top, and their clear
    // backgrounds let the bar's colour show through.
    EXPECT_EQ(cell->contentView()->subviews().front(), bar);
    EXPECT_EQ(bar->autoresizingMask(), ui::ViewAutoresizing::flexibleWidth);
    EXPECT_EQ(bar->backgroundColor().rgb(), (ui::RGB{173, 226, 142}));
    EXPECT_EQ(bar->backgroundColor().alpha(), 1.0f);
    // A new cell shows no bar.
    EXPECT_EQ(cell->progress(), 0.0f);
    EXPECT_EQ(bar->frame(), (ui::Rect{0, 0, 0, cell->contentView()->bounds().height()}));
  }
}

TEST(KQEpisodeCellTest, TheBarCoversProgressTimesTheContentWidth) {
  auto cell = makeCell();
  double width = cell->contentView()->bounds().width();
  double height = cell->contentView()->bounds().height();
  // With a width of 0 every expected value would be 0 and the cases could not tell right from
  // wrong.
  ASSERT_GT(width, 0);
  struct Case {
    float progress;
    double expected;
  };
  // Halves and quarters only shift a float's exponent, so the products are exact and can be
  // compared with EXPECT_EQ.
  const Case kCases[] = {{0.5f, 0.5f * static_cast<float>(width)},
                         {1.0f, width},
                         {0.25f, 0.25f * static_cast<float>(width)},
                         {0.0f, 0},
                         // Outside 0...1 and NaN never leave the content view.
                         {-0.5f, 0},
                         {1.5f, width},
                         {std::numeric_limits<float>::quiet_NaN(), 0},
                         {std::numeric_limits<float>::infinity(), width},
                         {-std::numeric_limits<float>::infinity(), 0}};
  // The cases share one cell, so order matters: NaN follows 1.5, and a setter that merely ignored
  // NaN would leave the full-width bar and fail.
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.progress);
    cell->setProgress(c.progress);
    auto frame = cell->progressView()->frame();
    EXPECT_EQ(frame.width(), c.expected);
    EXPECT_EQ(frame.origin, (ui::Point{0, 0}));
    EXPECT_EQ(frame.height(), height);
  }
}

TEST(KQEpisodeCellTest, AWiderContentViewWidensTheBarAndTheNextChangeRefitsIt) {
  auto cell = makeCell();
  double width = cell->contentView()->bounds().width();
  cell->setProgress(1.0f);
  EXPECT_EQ(cell->progressView()->frame().width(), width);
  ui::Rect frame = cell->frame();
  frame.size.width = width + 20;
  cell->setFrame(frame);
  // Applies the new frame at once. Progress is not set again before the check, so the bar has to
  // follow the content view through layout alone.
  cell->layoutIfNeeded();
  double wider = cell->contentView()->bounds().width();
  ASSERT_GT(wider, width);
  EXPECT_EQ(cell->progressView()->frame().width(), wider);
  // Half of the new width, which fails if the cell kept the width it had at creation.
  cell->setProgress(0.5f);
  EXPECT_EQ(cell->progressView()->frame().width(), 0.5f * static_cast<float>(wider));
}

TEST(KQEpisodeCellTest, SettingTheSameProgressAgainLeavesTheFrameAlone) {
  auto cell = makeCell();
  cell->setProgress(0.5f);
  // Move the bar by hand: an equal value must not re-fit it, a new one must.
  ui::Rect moved{0, 0, 3, cell->progressView()->frame().height()};
  cell->progressView()->setFrame(moved);
  cell->setProgress(0.5f);
  EXPECT_EQ(cell->progressView()->frame(), moved);
  cell->setProgress(0.75f);
  EXPECT_NE(cell->progressView()->frame(), moved);
}

TEST(KQEpisodeCellTest, TheStateTextSitsAtTheRightOfTheFirstLineAndTheTitleMakesRoomForIt) {
  auto cell = makeCell();
  const double width = cell->contentView()->bounds().width();
  // Taken before any state is set, as the reference for both the narrowed and the restored title.
  const ui::Rect fullTitle = cell->textLabel()->frame();
  EXPECT_FALSE(cell->stateLabel()->text());
  struct Case {
    KQEpisodeState state;
    std::string text;
  };
  // 1.2 of 3.1 million bytes is 38.7 %, shown rounded down as 38; a total of -1 drops both the
  // percentage and the total.
  const Case kCases[] = {{KQEpisodeState::downloading(1'200'000, 3'100'000), "38 %  1.2/3.1 MB"},
                         {KQEpisodeState::downloading(1'200'000, -1), "1.2 MB"},
                         {KQEpisodeState::stored(31'000'000), "\u2713 31 MB"},
                         {KQEpisodeState::failed(), "failed"},
                         {KQEpisodeState::paused("no space"), "paused: no space"}};
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.text);
    cell->setState(c.state);
    ASSERT_EQ(cell->stateLabel()->text(), c.text);
    // Counted in screen columns, not bytes, since the check mark takes three bytes in UTF-8. The
    // first text is 16 columns wide, so it starts at width - 17 and the title loses 17.
    double stateWidth = ui::TextLayout::displayWidth(c.text);
    // Right-aligned in the columns the title had, one column apart from the title.
    EXPECT_EQ(cell->stateLabel()->frame(), (ui::Rect{width - 1 - stateWidth, 0, stateWidth, 1}));
    EXPECT_EQ(cell->textLabel()->frame().width(), fullTitle.width() - stateWidth - 1);
    // The detail line keeps its whole width.
    EXPECT_EQ(cell->detailTextLabel()->frame().width(), fullTitle.width());
  }
  // The cell still holds the paused state here, so an empty one must both remove the text and give
  // the title its columns back.
  cell->setState({});
  EXPECT_FALSE(cell->stateLabel()->text());
  EXPECT_EQ(cell->textLabel()->frame(), fullTitle);
}
