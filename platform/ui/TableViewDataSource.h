#pragma once
// What a table view asks of its data source. It asks for sections and row counts on
// reloadData, and for cells only for rows that are on screen. Called on the main thread.

#include <cstdint>
#include <memory>

#include "ui/IndexPath.h"

namespace ui {

class TableView;
class TableViewCell;

class TableViewDataSource {
 public:
  virtual ~TableViewDataSource() = default;
  // 0 means no section at all (nothing is drawn and no row exists).
  virtual std::int64_t numberOfSectionsInTableView(TableView& tableView) {
    (void)tableView;
    return 1;
  }
  virtual std::int64_t tableViewNumberOfRowsInSection(TableView& tableView, std::int64_t section) = 0;
  // Usually a cell from tableView.dequeueReusableCellWithIdentifier(identifier, indexPath).
  virtual std::shared_ptr<TableViewCell> tableViewCellForRowAtIndexPath(TableView& tableView,
                                                                        const IndexPath& indexPath) = 0;
  // The terminal offers no swipe-to-delete or drag-to-move; these are asked and respected.
  virtual bool tableViewCanEditRowAtIndexPath(TableView& tableView, const IndexPath& indexPath) {
    (void)tableView;
    (void)indexPath;
    return false;
  }
  virtual bool tableViewCanMoveRowAtIndexPath(TableView& tableView, const IndexPath& indexPath) {
    (void)tableView;
    (void)indexPath;
    return false;
  }
};

}  // namespace ui
