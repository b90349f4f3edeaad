/*
 * Shows rows from a data source while holding cells only for those on screen. reloadData counts
 * sections and rows into one run of flat indexes and returns the cells to a pool;
 * layoutVisibleCells later asks the source for each row in view that has no cell. needsReload and
 * layoutPending put that work off until ensureLayout, which drawing, keys and cell queries call
 * first. The highlight (the keyboard's row, a flat index) and the selection (the tapped row, an
 * index path) are separate state, copied onto the cells at each layout. Keys and clicks move the
 * highlight, and taps select a row before telling the delegate.
 */
#include "ui/TableView.h"

#include <algorithm>
#include <chrono>
#include <cmath>

#include "foundation/Assert.h"
#include "foundation/Dispatch.h"
#include "foundation/Log.h"
#include "ui/Canvas.h"
#include "ui/Glyph.h"
#include "ui/RunLoop.h"

namespace ui {

namespace {
constexpr std::chrono::milliseconds kSelectionFlash{150};
const Color kMarkerColor = Color::colorWithRedGreenBlueAlpha(0.0f, 0.36f, 0.80f, 1.0f);
}  // namespace

// The table's bookkeeping. sectionStarts, sectionRows and totalRows describe the rows as the last
// reload counted them, and the flat indexes used as keys in `visible` are valid only against those
// counts.
struct TableView::Impl {
  struct Registration {
    CellFactory factory;
    TableViewCellStyle style;
  };
  std::map<std::string, Registration> registrations;
  // Spare cells by reuse identifier; a cell is either here or in `visible`, and one without an
  // identifier is dropped instead of pooled.
  std::map<std::string, std::vector<std::shared_ptr<TableViewCell>>> reusePool;
  std::map<std::int64_t, std::shared_ptr<TableViewCell>> visible;  // flat row index -> cell
  std::vector<std::int64_t> sectionStarts;                         // flat index of each section's first row
  std::vector<std::int64_t> sectionRows;
  std::int64_t totalRows = 0;
  // Set when the counts are out of date; layoutPending is the lighter flag, for cells that must be
  // placed again while the counts still hold.
  bool needsReload = true;
  bool layoutPending = false;
  double cellWidth = -1;                 // the width the current cells were made for
  std::optional<std::int64_t> flashing;  // a deselected row still showing its tap
  std::unique_ptr<Timer> flashTimer;
  // True while layoutVisibleCells runs, so that a data source calling back into the table does not
  // start a second pass over `visible`.
  bool inLayout = false;
};

std::shared_ptr<TableView> TableView::create(const Rect& frame) {
  return std::make_shared<TableView>(frame);
}

TableView::TableView(const Rect& frame) : ScrollView(frame), impl_(std::make_unique<Impl>()) {
  setBackgroundColor(Color::whiteColor());
}

TableView::~TableView() = default;

void TableView::setDataSource(std::weak_ptr<TableViewDataSource> dataSource) {
  foundation::assertMainThread();
  dataSource_ = std::move(dataSource);
  impl_->needsReload = true;
  setNeedsDisplay();
}

void TableView::setDelegate(std::weak_ptr<TableViewDelegate> delegate) {
  // The table's delegate also receives the scroll callbacks. It is locked here before the move
  // below empties the parameter.
  setScrollDelegate(std::weak_ptr<ScrollViewDelegate>(delegate.lock()));
  delegate_ = std::move(delegate);
}

void TableView::registerCellFactory(const std::string& identifier, CellFactory factory,
                                    TableViewCellStyle style) {
  foundation::assertMainThread();
  impl_->registrations[identifier] = Impl::Registration{std::move(factory), style};
  // Spare cells came from the factory registered before, so they are dropped and the next dequeue
  // uses the new one.
  impl_->reusePool.erase(identifier);
}

// Hands out a pooled cell if there is one, else makes one from the registered factory. An unknown
// identifier, an empty factory or a factory that returns null ends in a plain default cell and a
// log line, so the data source still gets something to fill.
std::shared_ptr<TableViewCell> TableView::dequeueReusableCellWithIdentifier(const std::string& identifier,
                                                                            const IndexPath&) {
  foundation::assertMainThread();
  auto& pool = impl_->reusePool[identifier];
  if (!pool.empty()) {
    auto cell = std::move(pool.back());
    pool.pop_back();
    cell->prepareForReuse();
    return cell;
  }
  std::shared_ptr<TableViewCell> cell;
  // A new cell starts at its final width and height, so whatever its initialiser sizes from the
  // frame is right from the start.
  Rect born(0, 0, frame().size.width, rowHeight_);
  auto it = impl_->registrations.find(identifier);
  TableViewCell::withInitialFrame(born, [&] {
    if (it != impl_->registrations.end() && it->second.factory)
      cell = it->second.factory(it->second.style, identifier);
    if (!cell) {
      foundation::NSLog("No cell class is registered for the reuse identifier %@.", identifier);
      cell = TableViewCell::create(TableViewCellStyle::defaultStyle, identifier);
    }
  });
  return cell;
}

std::int64_t TableView::numberOfSections() {
  if (impl_->needsReload) reloadData();
  return static_cast<std::int64_t>(impl_->sectionRows.size());
}

std::int64_t TableView::numberOfRowsInSection(std::int64_t section) {
  if (section < 0 || section >= numberOfSections()) return 0;
  return impl_->sectionRows[static_cast<std::size_t>(section)];
}

// Turns an index path into a flat index, or -1 when the last reload counted no such row. With
// sections of 3, 0 and 4 rows the starts are 0, 3 and 3, so row 1 of section 2 is 3 + 1 = 4.
std::int64_t TableView::flatIndex(const IndexPath& indexPath) const {
  if (indexPath.section < 0 || indexPath.section >= static_cast<std::int64_t>(impl_->sectionRows.size()))
    return -1;
  if (indexPath.row < 0 || indexPath.row >= impl_->sectionRows[static_cast<std::size_t>(indexPath.section)])
    return -1;
  return impl_->sectionStarts[static_cast<std::size_t>(indexPath.section)] + indexPath.row;
}

std::optional<IndexPath> TableView::indexPathForFlatIndex(std::int64_t index) const {
  if (index < 0 || index >= impl_->totalRows) return std::nullopt;
  auto& starts = impl_->sectionStarts;
  // The last section that starts at or before `index` and has rows.
  auto it = std::upper_bound(starts.begin(), starts.end(), index);
  // An empty section shares its start with the next one, and upper_bound passes equal starts. With
  // starts 0, 3, 3, index 3 gives section 2, row 0, not the empty section 1. The first start is 0,
  // so the subtraction cannot go below zero.
  std::size_t section = static_cast<std::size_t>(it - starts.begin()) - 1;
  while (section > 0 && impl_->sectionRows[section] == 0)
    --section;
  return IndexPath{index - starts[section], static_cast<std::int64_t>(section)};
}

void TableView::reloadData() {
  foundation::assertMainThread();
  auto keepAlive = sharedSelf<TableView>();
  // Cleared before the source is asked, so that a source which asks the table for its counts
  // meanwhile does not start another reload.
  impl_->needsReload = false;
  impl_->sectionRows.clear();
  impl_->sectionStarts.clear();
  impl_->totalRows = 0;
  if (auto source = dataSource_.lock()) {
    std::int64_t sections = std::max<std::int64_t>(0, source->numberOfSectionsInTableView(*this));
    for (std::int64_t s = 0; s < sections; ++s) {
      std::int64_t rows = std::max<std::int64_t>(0, source->tableViewNumberOfRowsInSection(*this, s));
      impl_->sectionStarts.push_back(impl_->totalRows);
      impl_->sectionRows.push_back(rows);
      impl_->totalRows += rows;
    }
  }
  // Every visible cell goes back to the pool and is asked for afresh.
  for (auto& [index, cell] : impl_->visible) {
    cell->removeFromSuperview();
    if (cell->reuseIdentifier()) impl_->reusePool[*cell->reuseIdentifier()].push_back(cell);
  }
  impl_->visible.clear();
  // The selection is kept by position, not by content: it survives if the new counts still have
  // that row, whatever the row now shows.
  if (selected_ && flatIndex(*selected_) < 0) selected_.reset();
  // The highlight stays on a row that exists: 9 becomes 4 when only 5 rows remain, and 0 when
  // there are none.
  highlighted_ = std::clamp<std::int64_t>(highlighted_, 0, std::max<std::int64_t>(0, impl_->totalRows - 1));
  setContentSize(Size{frame().size.width, static_cast<double>(impl_->totalRows) * rowHeight_});
  // Cells are asked for when the table is next drawn or asked about its rows, at the size it
  // has then.
  impl_->layoutPending = true;
  setNeedsDisplay();
}

void TableView::reloadDataFromFirstRow() {
  foundation::assertMainThread();
  // Highlight and offset are reset before the reload, so the next layout asks for cells from the
  // top and not from the old position.
  highlighted_ = 0;
  setBoundsOrigin(Point{contentOffset().x, 0});
  reloadData();
}

void TableView::ensureLayout() {
  if (impl_->needsReload) reloadData();
  if (impl_->layoutPending) layoutVisibleCells();
}

void TableView::setRowHeight(double rows) {
  if (rows < 1) rows = 1;
  if (rows == rowHeight_) return;
  rowHeight_ = rows;
  // No real width equals -1, so the next layout throws away the visible and the pooled cells,
  // which were made at the old height.
  impl_->cellWidth = -1;  // cells are remade at the new size
  impl_->needsReload = true;
  setNeedsDisplay();
}

// Works from the counts already held and only marks the cells for placing; the data source is not
// asked here.
void TableView::layoutSubviews() {
  setContentSize(Size{frame().size.width, static_cast<double>(impl_->totalRows) * rowHeight_});
  // A smaller frame keeps the keyboard's row on screen.
  if (impl_->totalRows > 0) scrollToFlatIndex(highlighted_);
  impl_->layoutPending = true;
  setNeedsDisplay();
}

void TableView::layoutVisibleCells() {
  if (impl_->inLayout) return;
  // Comes before layoutPending is cleared, because reloadData sets that flag again.
  if (impl_->needsReload) reloadData();
  impl_->layoutPending = false;
  auto keepAlive = sharedSelf<TableView>();
  impl_->inLayout = true;
  double width = frame().size.width;
  if (width != impl_->cellWidth) {
    // Cells are born as wide as their table; after a width change they are made anew so that
    // whatever a cell sized in its initialiser matches the new width.
    for (auto& [index, cell] : impl_->visible)
      cell->removeFromSuperview();
    impl_->visible.clear();
    impl_->reusePool.clear();
    impl_->cellWidth = width;
  }
  std::int64_t first = 0;
  // With no rows or no height the range stays 0 to -1, so the loops below put away all visible
  // cells and ask for none.
  std::int64_t last = -1;
  if (impl_->totalRows > 0 && frame().size.height > 0) {
    double top = contentOffset().y;
    // Rows showing only in part are included. With row height 2, offset 3 and frame height 5,
    // first is floor(1.5) = 1 and last is ceil(8 / 2) - 1 = 3.
    first = static_cast<std::int64_t>(std::floor(top / rowHeight_));
    last = static_cast<std::int64_t>(std::ceil((top + frame().size.height) / rowHeight_)) - 1;
    first = std::clamp<std::int64_t>(first, 0, impl_->totalRows - 1);
    last = std::clamp<std::int64_t>(last, first, impl_->totalRows - 1);
  }
  // Cells that left the range go to the pool before new rows are asked for, so that a row
  // scrolling in can take the cell of one that scrolled out.
  for (auto it = impl_->visible.begin(); it != impl_->visible.end();) {
    if (it->first < first || it->first > last) {
      auto cell = it->second;
      cell->removeFromSuperview();
      if (cell->reuseIdentifier()) impl_->reusePool[*cell->reuseIdentifier()].push_back(cell);
      it = impl_->visible.erase(it);
    } else {
      ++it;
    }
  }
  auto source = dataSource_.lock();
  for (std::int64_t i = first; source && i <= last; ++i) {
    auto found = impl_->visible.find(i);
    std::shared_ptr<TableViewCell> cell;
    if (found != impl_->visible.end()) {
      cell = found->second;
    } else {
      // first...last lie within the rows the last reload counted.
      auto indexPath = indexPathForFlatIndex(i);
      if (!TIDEWELL_ASSERT(indexPath)) continue;
      ++cellRequests_;
      cell = source->tableViewCellForRowAtIndexPath(*this, *indexPath);
      // A row without a cell is not recorded in `visible`, so it stays blank and the source is
      // asked for it again at the next layout.
      if (!cell) continue;
      impl_->visible[i] = cell;
      addSubview(cell);
    }
    // Frame, highlight and selection are set for kept and new cells alike, so a reused cell does
    // not carry over the state of its former row.
    cell->setFrame(Rect(0, static_cast<double>(i) * rowHeight_, width, rowHeight_));
    cell->setHighlighted(i == highlighted_);
    cell->setSelected((selected_ && flatIndex(*selected_) == i) || impl_->flashing == i, false);
  }
  impl_->inLayout = false;
}

std::shared_ptr<TableViewCell> TableView::cellForRowAtIndexPath(const IndexPath& indexPath) {
  foundation::assertMainThread();
  ensureLayout();
  // An index path that does not exist gives -1, which is not a key in `visible`, so it ends in
  // nullptr just like a row off screen.
  auto it = impl_->visible.find(flatIndex(indexPath));
  return it == impl_->visible.end() ? nullptr : it->second;
}

std::vector<IndexPath> TableView::indexPathsForVisibleRows() {
  foundation::assertMainThread();
  ensureLayout();
  std::vector<IndexPath> paths;
  for (auto& [index, cell] : impl_->visible)
    if (auto p = indexPathForFlatIndex(index)) paths.push_back(*p);
  return paths;
}

std::vector<std::shared_ptr<TableViewCell>> TableView::visibleCells() {
  foundation::assertMainThread();
  ensureLayout();
  std::vector<std::shared_ptr<TableViewCell>> cells;
  for (auto& [index, cell] : impl_->visible)
    cells.push_back(cell);
  return cells;
}

// Selecting replaces the earlier selection and does not tell the delegate; only tapRowAtIndexPath
// does that.
void TableView::selectRowAtIndexPath(const IndexPath& indexPath) {
  foundation::assertMainThread();
  if (flatIndex(indexPath) < 0) return;
  selected_ = indexPath;
  layoutVisibleCells();
  setNeedsDisplay();
}

void TableView::deselectRowAtIndexPath(const IndexPath& indexPath, bool animated) {
  foundation::assertMainThread();
  // A path other than the selected one is ignored, so a late deselect cannot clear a newer
  // selection.
  if (!selected_ || *selected_ != indexPath) return;
  std::int64_t index = flatIndex(indexPath);
  selected_.reset();
  if (animated && index >= 0) {
    // The row keeps its tap's highlight a moment longer, so that the tap is seen.
    impl_->flashing = index;
    // There is one timer and one flashing row: a second animated deselect within the 150 ms ends
    // the first row's flash early. The weak reference lets the table go away while the timer is
    // pending.
    impl_->flashTimer = std::make_unique<Timer>(kSelectionFlash, [weak = weakSelf<TableView>()] {
      auto self = weak.lock();
      if (!self) return;
      self->impl_->flashing.reset();
      self->layoutVisibleCells();
      self->setNeedsDisplay();
    });
  }
  layoutVisibleCells();
  setNeedsDisplay();
}

std::optional<IndexPath> TableView::highlightedIndexPath() const {
  return indexPathForFlatIndex(highlighted_);
}

void TableView::setHighlightedIndexPath(const IndexPath& indexPath) {
  foundation::assertMainThread();
  std::int64_t index = flatIndex(indexPath);
  if (index < 0) return;
  highlighted_ = index;
  scrollToFlatIndex(index);
  layoutVisibleCells();
  setNeedsDisplay();
}

void TableView::tapRowAtIndexPath(const IndexPath& indexPath) {
  foundation::assertMainThread();
  auto keepAlive = sharedSelf<TableView>();
  if (flatIndex(indexPath) < 0) return;
  // Held to the end of the call, as is the table, because the delegate's reaction to the tap may
  // release the screen that owns them.
  auto source = dataSource_.lock();
  // The row is selected before the delegate hears of it, so the delegate can deselect it in its
  // callback.
  selectRowAtIndexPath(indexPath);
  if (auto delegate = delegate_.lock()) delegate->tableViewDidSelectRowAtIndexPath(*this, indexPath);
}

std::optional<IndexPath> TableView::indexPathForRowAtPoint(Point point) const {
  if (point.y < 0 || point.x < 0 || point.x >= frame().size.width) return std::nullopt;
  // point.y counts from the top of the first row, not from the top of the visible part, so the
  // scroll offset is not added. A point below the last row yields nullopt.
  return indexPathForFlatIndex(static_cast<std::int64_t>(std::floor(point.y / rowHeight_)));
}

Rect TableView::rectForRowAtIndexPath(const IndexPath& indexPath) const {
  std::int64_t index = flatIndex(indexPath);
  if (index < 0) return Rect();
  return Rect(0, static_cast<double>(index) * rowHeight_, frame().size.width, rowHeight_);
}

// Scrolls just far enough to show the row, and not at all if it is fully visible. With row height
// 2, frame height 10 and offset 0, row 7 spans 14 to 16, so the offset becomes 16 - 10 = 6.
void TableView::scrollToFlatIndex(std::int64_t index) {
  double top = static_cast<double>(index) * rowHeight_;
  double bottom = top + rowHeight_;
  Point offset = contentOffset();
  if (top < offset.y) offset.y = top;
  if (bottom > offset.y + frame().size.height) offset.y = bottom - frame().size.height;
  Point clamped = clampedOffset(offset);
  if (clamped != contentOffset()) setBoundsOrigin(clamped);
}

void TableView::moveHighlightBy(std::int64_t rows) {
  if (impl_->totalRows > 0) {
    // Oversized steps are fine: moving by minus or plus totalRows from any row lands on the first
    // or last one, which is how g, G, Home and End work.
    highlighted_ = std::clamp<std::int64_t>(highlighted_ + rows, 0, impl_->totalRows - 1);
    scrollToFlatIndex(highlighted_);
    layoutVisibleCells();
    setNeedsDisplay();
  }
  // Sent even when the highlight could not move, and after the layout, so the listener finds the
  // cells in place.
  notifyDidScroll();
}

void TableView::scrollByRows(double rows) {
  // The content moves by whole table rows (at least `rows` screen lines' worth) from the row at
  // its top, so that a wheel notch never leaves the second half of a row (a lone date) at the
  // top; the highlight stays on a visible row.
  double top = contentOffset().y;
  // With row height 2, the top at 3 and 3 lines asked for, whole is ceil(1.5) * 2 = 4. Scrolling
  // down goes to 2 + 4 = 6 and scrolling up to 4 - 4 = 0, both on a row's edge.
  double whole = std::ceil(std::abs(rows) / rowHeight_) * rowHeight_;
  if (rows > 0)
    scrollContentTo(std::floor(top / rowHeight_) * rowHeight_ + whole);
  else if (rows < 0)
    scrollContentTo(std::ceil(top / rowHeight_) * rowHeight_ - whole);
  else
    scrollContentTo(top);
}

void TableView::scrollContentTo(double y) {
  Point target = clampedOffset(Point{contentOffset().x, y});
  if (target != contentOffset()) setBoundsOrigin(target);
  if (impl_->totalRows > 0) {
    // Unlike the layout, this counts only rows that are fully visible. With row height 2, offset 3
    // and frame height 8 these are rows 2 to 4, so a highlight on row 0 moves to 2.
    std::int64_t firstVisible = static_cast<std::int64_t>(std::ceil(contentOffset().y / rowHeight_));
    std::int64_t lastVisible =
        static_cast<std::int64_t>(std::floor((contentOffset().y + frame().size.height) / rowHeight_)) - 1;
    // When no row fits completely, lastVisible comes out below firstVisible, and std::clamp needs
    // its bounds in order.
    lastVisible = std::max(firstVisible, lastVisible);
    highlighted_ = std::clamp(highlighted_, std::min(firstVisible, impl_->totalRows - 1),
                              std::min(lastVisible, impl_->totalRows - 1));
  }
  layoutVisibleCells();
  setNeedsDisplay();
  notifyDidScroll();
}

bool TableView::keyPressed(const KeyEvent& event) {
  return takeUnclaimedKey(event) || ScrollView::keyPressed(event);
}

bool TableView::takeUnclaimedKey(const KeyEvent& event) {
  if (isHidden()) return false;
  auto keepAlive = sharedSelf<TableView>();
  // Brings the counts up to date first, since the moves below are limited by totalRows.
  ensureLayout();
  // A page is the number of whole rows that fit: 11 for a height of 23 at row height 2, and 1
  // where not even one fits.
  std::int64_t page = std::max<std::int64_t>(1, static_cast<std::int64_t>(frame().size.height / rowHeight_));
  switch (event.key) {
    case Key::character:
      // The keys of terminal pagers and mail readers: j/k a row, g/G the first and last row.
      if (event.isCharacter('j')) {
        moveHighlightBy(1);
        return true;
      }
      if (event.isCharacter('k')) {
        moveHighlightBy(-1);
        return true;
      }
      if (event.isCharacter('g')) {
        moveHighlightBy(-impl_->totalRows);
        return true;
      }
      if (event.isCharacter('G')) {
        moveHighlightBy(impl_->totalRows);
        return true;
      }
      return false;
    case Key::up:
      moveHighlightBy(-1);
      return true;
    case Key::down:
      moveHighlightBy(1);
      return true;
    case Key::pageUp:
      moveHighlightBy(-page);
      return true;
    case Key::pageDown:
      moveHighlightBy(page);
      return true;
    case Key::home:
      moveHighlightBy(-impl_->totalRows);
      return true;
    case Key::end:
      moveHighlightBy(impl_->totalRows);
      return true;
    case Key::enter:
      // Enter counts as handled even in an empty table, where there is no highlighted row to tap.
      if (auto path = highlightedIndexPath()) tapRowAtIndexPath(*path);
      return true;
    default:
      return false;
  }
}

bool TableView::mouseEvent(const MouseEvent& event, Point point) {
  if (event.action == MouseAction::click) {
    auto keepAlive = sharedSelf<TableView>();
    if (auto path = indexPathForRowAtPoint(point)) {
      // Set directly, without scrollToFlatIndex, so a row clicked while partly visible does not
      // shift under the pointer.
      highlighted_ = flatIndex(*path);
      layoutVisibleCells();
      tapRowAtIndexPath(*path);
    }
    // A click below the last row taps nothing but still counts as handled.
    return true;
  }
  return ScrollView::mouseEvent(event, point);
}

std::shared_ptr<View> TableView::hitTest(Point point) {
  // Clicks on a row go to the table itself, which knows the row; the cells only draw.
  if (!View::hitTest(point)) return nullptr;
  return sharedSelf<View>();
}

void TableView::setEmptyText(std::vector<std::string> lines) {
  foundation::assertMainThread();
  if (lines == emptyText_) return;
  emptyText_ = std::move(lines);
  setNeedsDisplay();
}

void TableView::drawContent(Canvas& canvas) {
  // Has to come first: until a pending reload has run, totalRows may be stale and the empty text
  // could be shown or left out wrongly.
  ensureLayout();
  if (impl_->totalRows > 0 || emptyText_.empty()) return;
  int width = static_cast<int>(frame().size.width);
  int height = static_cast<int>(frame().size.height);
  int lines = static_cast<int>(emptyText_.size());
  // Centres the block of lines: 3 lines in a height of 10 start at row 3. A block taller than the
  // table starts at 0 and is cut off at the bottom.
  int top = std::max(0, (height - lines) / 2);
  for (int i = 0; i < lines && top + i < height; ++i)
    canvas.drawText(0, top + i, width, emptyText_[static_cast<std::size_t>(i)], Color::blackColor(),
                    kAttributeNone, TextAlignment::center);
}

void TableView::drawOverlay(Canvas& canvas) {
  auto it = impl_->visible.find(highlighted_);
  if (it == impl_->visible.end()) return;
  // The same content coordinates as the cell's frame, rounded because a row height need not be a
  // whole number.
  int y = static_cast<int>(std::lround(static_cast<double>(highlighted_) * rowHeight_));
  // ▌ marks the keyboard's row; ">" where the screen takes no UTF-8.
  canvas.drawText(0, y, 1, glyph("\xE2\x96\x8C", ">"), kMarkerColor);
}

}  // namespace ui
