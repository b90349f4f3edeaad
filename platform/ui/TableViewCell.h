#pragma once
// One row of a table: a content view filling the cell, and on it a text label and (in the
// subtitle style) a detail text label on the line below. A subclass may insert its own views
// into the content view under the labels; a label with a clear background lets them show
// through, its text drawn over them. A cell is born as wide as the table that makes it (or 80
// columns on its own) and as tall as its style's lines. Its background shows the selection
// highlight (a tap's flash) and the keyboard's highlighted row. Main thread only.

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "ui/Label.h"
#include "ui/View.h"

namespace ui {

enum class TableViewCellStyle {
  defaultStyle = 0,  // one line: the text label
  value1 = 1,        // laid out like the default style here
  value2 = 2,        // laid out like the default style here
  subtitle = 3,      // two lines: the text label, and the detail text label under it
};

class TableViewCell : public View {
 public:
  static std::shared_ptr<TableViewCell> create(TableViewCellStyle style,
                                               const std::optional<std::string>& reuseIdentifier);
  TableViewCell(TableViewCellStyle style, const std::optional<std::string>& reuseIdentifier);

  TableViewCellStyle style() const { return style_; }
  const std::optional<std::string>& reuseIdentifier() const { return reuseIdentifier_; }

  const std::shared_ptr<View>& contentView() const { return contentView_; }
  const std::shared_ptr<Label>& textLabel() const { return textLabel_; }
  // Present in every style so that setting its text never fails; shown only in the subtitle
  // style.
  const std::shared_ptr<Label>& detailTextLabel() const { return detailTextLabel_; }

  bool isSelected() const { return selected_; }
  void setSelected(bool selected, bool animated);
  bool isHighlighted() const { return highlighted_; }
  void setHighlighted(bool highlighted);

  // Called before the table hands the cell out again; the default clears the selection state.
  virtual void prepareForReuse();

  void layoutSubviews() override;
  void drawContent(Canvas& canvas) override;
  void drawOverlay(Canvas& canvas) override;

  // Rows a cell of this style takes.
  static int heightForStyle(TableViewCellStyle style);

  // The frame new cells are born with while `scope` runs (the table sets its row size).
  static void withInitialFrame(const Rect& frame, const std::function<void()>& scope);

 private:
  TableViewCellStyle style_;
  std::optional<std::string> reuseIdentifier_;
  std::shared_ptr<View> contentView_;
  std::shared_ptr<Label> textLabel_;
  std::shared_ptr<Label> detailTextLabel_;
  bool selected_ = false;
  bool highlighted_ = false;
};

}  // namespace ui
