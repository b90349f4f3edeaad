#pragma once
// A subtitle row with a light green bar behind its two lines, as the episode list draws download
// progress: the toolkit demo shows it and the toolkit's benchmark draws screens of it.

#include <memory>
#include <optional>
#include <string>

#include "ui/Color.h"
#include "ui/TableViewCell.h"
#include "ui/View.h"

namespace uidemo {

class ProgressCell : public ui::TableViewCell {
 public:
  ProgressCell(ui::TableViewCellStyle, const std::optional<std::string>& reuseIdentifier)
      : ui::TableViewCell(ui::TableViewCellStyle::subtitle, reuseIdentifier) {
    ui::Size size = contentView()->bounds().size;
    textLabel()->setBackgroundColor(ui::Color::clearColor());
    detailTextLabel()->setBackgroundColor(ui::Color::clearColor());
    bar_ = ui::View::create(ui::Rect{0, 0, 0, size.height});
    bar_->setAutoresizingMask(ui::ViewAutoresizing::flexibleWidth);
    bar_->setBackgroundColor(ui::Color::colorWithRedGreenBlueAlpha(0.678f, 0.886f, 0.557f, 1.0f));
    contentView()->insertSubviewAtIndex(bar_, 0);
  }
  void setProgress(float progress) {
    ui::Rect frame = bar_->frame();
    frame.size.width = progress * contentView()->bounds().size.width;
    bar_->setFrame(frame);
  }

 private:
  std::shared_ptr<ui::View> bar_;
};

}  // namespace uidemo
