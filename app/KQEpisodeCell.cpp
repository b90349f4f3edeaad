#include "KQEpisodeCell.h"

#include <algorithm>
#include <cmath>

#include "ui/Color.h"

KQEpisodeCell::KQEpisodeCell(ui::TableViewCellStyle, const std::optional<std::string>& reuseIdentifier)
    : ui::TableViewCell(ui::TableViewCellStyle::subtitle, reuseIdentifier) {
  ui::Size size = contentView()->bounds().size;
  textLabel()->setBackgroundColor(ui::Color::clearColor());
  detailTextLabel()->setBackgroundColor(ui::Color::clearColor());
  progressView_ = ui::View::create(ui::Rect{0, 0, size.width, size.height});
  progressView_->setAutoresizingMask(ui::ViewAutoresizing::flexibleWidth);
  progressView_->setBackgroundColor(ui::Color::colorWithRedGreenBlueAlpha(0.678f, 0.886f, 0.557f, 1.0f));
  contentView()->insertSubviewAtIndex(progressView_, 0);
  updateView();
}

void KQEpisodeCell::setProgress(float progress) {
  // A NaN never equals itself; treating two NaNs as the same value keeps a NaN from re-fitting
  // the bar on every report.
  if (progress == progress_ || (std::isnan(progress) && std::isnan(progress_))) return;
  progress_ = progress;
  updateView();
}

void KQEpisodeCell::updateView() {
  auto width = static_cast<float>(contentView()->bounds().size.width);
  // A download of unknown size can report a negative or undefined fraction; the bar never leaves
  // the content view and never takes a NaN width.
  float fraction = std::isnan(progress_) ? 0.0f : std::clamp(progress_, 0.0f, 1.0f);
  ui::Rect frame = progressView_->frame();
  frame.size.width = fraction * width;
  progressView_->setFrame(frame);
}
