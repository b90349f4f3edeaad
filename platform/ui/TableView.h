#pragma once
// A scrolling list of rows in sections. Asks its data source only for visible rows, so a frame
// costs the same for 20 rows or 100,000; row counts are read on reloadData. Cells come from the
// class registered for a reuse identifier, made by a factory taking (style, reuseIdentifier),
// and are reused as rows scroll out of view; the table owns its cells and its reuse pool, so
// never keep a dequeued cell. The keyboard's highlighted row starts on the first row; Up/Down,
// PgUp/PgDn, Home/End and the wheel scroll (and tell the delegate), Enter or a click taps a row
// (the delegate's didSelect). The data source and delegate are held weakly. Main thread only.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "ui/IndexPath.h"
#include "ui/ScrollView.h"
#include "ui/TableViewCell.h"
#include "ui/TableViewDataSource.h"
#include "ui/TableViewDelegate.h"

namespace ui {

class TableView : public ScrollView {
 public:
  using CellFactory =
      std::function<std::shared_ptr<TableViewCell>(TableViewCellStyle, const std::optional<std::string>&)>;

  static std::shared_ptr<TableView> create(const Rect& frame = Rect{});
  explicit TableView(const Rect& frame = Rect{});
  ~TableView() override;

  std::shared_ptr<TableViewDataSource> dataSource() const { return dataSource_.lock(); }
  void setDataSource(std::weak_ptr<TableViewDataSource> dataSource);
  std::shared_ptr<TableViewDelegate> delegate() const { return delegate_.lock(); }
  void setDelegate(std::weak_ptr<TableViewDelegate> delegate);

  // Cells for `identifier` are made as `Cell(style, identifier)`; `style` is what the table asks
  // for (a subclass may override it, as the episode cell does).
  template <class Cell>
  void registerClass(const std::string& identifier,
                     TableViewCellStyle style = TableViewCellStyle::defaultStyle) {
    registerCellFactory(
        identifier,
        [](TableViewCellStyle s, const std::optional<std::string>& id) -> std::shared_ptr<TableViewCell> {
          return std::make_shared<Cell>(s, id);
        },
        style);
  }
  void registerCellFactory(const std::string& identifier, CellFactory factory,
                           TableViewCellStyle style = TableViewCellStyle::defaultStyle);

  // Always a ready cell of the registered class, new or reused (prepareForReuse called). An
  // identifier that was never registered gets a plain cell of the default style, and a log line.
  std::shared_ptr<TableViewCell> dequeueReusableCellWithIdentifier(const std::string& identifier,
                                                                   const IndexPath& indexPath);
  // The cell showing `indexPath`, or nullptr when that row is not visible.
  std::shared_ptr<TableViewCell> cellForRowAtIndexPath(const IndexPath& indexPath);
  std::vector<IndexPath> indexPathsForVisibleRows();
  std::vector<std::shared_ptr<TableViewCell>> visibleCells();

  // Asks the data source again for sections and rows; visible cells are asked for afresh. The
  // highlight and the scroll position stay where they were (clamped to the new rows).
  void reloadData();
  // The same for a list that is new as a whole (another podcast, new results): the highlight
  // goes to the first row and the content to the top. Not a user's scroll: the delegate is not
  // told.
  void reloadDataFromFirstRow();
  std::int64_t numberOfSections();
  std::int64_t numberOfRowsInSection(std::int64_t section);

  // Selection: a tap selects the row (its flash) before didSelect; deselect removes it, after a
  // short flash when animated.
  std::optional<IndexPath> indexPathForSelectedRow() const { return selected_; }
  void selectRowAtIndexPath(const IndexPath& indexPath);
  void deselectRowAtIndexPath(const IndexPath& indexPath, bool animated);

  // The keyboard's row; nullopt while the table has no rows.
  std::optional<IndexPath> highlightedIndexPath() const;
  void setHighlightedIndexPath(const IndexPath& indexPath);
  // Enter: taps the highlighted row.
  void tapRowAtIndexPath(const IndexPath& indexPath);

  double rowHeight() const { return rowHeight_; }
  void setRowHeight(double rows);
  // The row at a point in this view's bounds coordinates (content coordinates), if any.
  std::optional<IndexPath> indexPathForRowAtPoint(Point point) const;
  Rect rectForRowAtIndexPath(const IndexPath& indexPath) const;

  // Up/Down and j/k, PgUp/PgDn, Home/End and g/G move the highlight (each a scroll); Enter taps
  // its row. The wheel scrolls by whole rows.
  bool takeUnclaimedKey(const KeyEvent& event) override;
  bool keyPressed(const KeyEvent& event) override;
  bool mouseEvent(const MouseEvent& event, Point point) override;
  void scrollByRows(double rows) override;
  void layoutSubviews() override;
  void drawContent(Canvas& canvas) override;
  void drawOverlay(Canvas& canvas) override;
  std::shared_ptr<View> hitTest(Point point) override;

  // Lines drawn centred in the table's body while it has no rows (why the list is empty, what to
  // press); none by default. Each line is cut with "…" to the width.
  void setEmptyText(std::vector<std::string> lines);
  const std::vector<std::string>& emptyText() const { return emptyText_; }

  // How many times the data source was asked for a cell (tests and benchmarks read it).
  std::uint64_t cellRequestCount() const { return cellRequests_; }

 private:
  struct Impl;
  std::int64_t flatIndex(const IndexPath& indexPath) const;
  std::optional<IndexPath> indexPathForFlatIndex(std::int64_t index) const;
  void layoutVisibleCells();
  void ensureLayout();
  void moveHighlightBy(std::int64_t rows);
  void scrollToFlatIndex(std::int64_t index);
  // Moves the content's top to line `y` (clamped) as a user's scroll.
  void scrollContentTo(double y);

  std::weak_ptr<TableViewDataSource> dataSource_;
  std::weak_ptr<TableViewDelegate> delegate_;
  std::unique_ptr<Impl> impl_;
  double rowHeight_ = 2;
  std::optional<IndexPath> selected_;
  std::int64_t highlighted_ = 0;
  std::uint64_t cellRequests_ = 0;
  std::vector<std::string> emptyText_;
};

}  // namespace ui
