#pragma once
// What a table view tells its delegate: a tap on a row (Enter on the highlighted row, or a
// click), and, as a scroll view delegate, every scroll. Defaults do nothing. Main thread.

#include "ui/IndexPath.h"
#include "ui/ScrollViewDelegate.h"

namespace ui {

class TableView;

class TableViewDelegate : public ScrollViewDelegate {
 public:
  virtual void tableViewDidSelectRowAtIndexPath(TableView& tableView, const IndexPath& indexPath) {
    (void)tableView;
    (void)indexPath;
  }
};

}  // namespace ui
