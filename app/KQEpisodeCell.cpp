#include "KQEpisodeCell.h"

#include <algorithm>
#include <cmath>

#include "foundation/Dispatch.h"
#include "ui/Color.h"
#include "ui/Glyph.h"
#include "ui/TextLayout.h"

namespace {
const ui::Color kFailedColor = ui::Color::colorWithRedGreenBlueAlpha(0.70f, 0.0f, 0.0f, 1.0f);
}  // namespace

KQEpisodeCell::KQEpisodeCell(ui::TableViewCellStyle, const std::optional<std::string>& reuseIdentifier)
    : ui::TableViewCell(ui::TableViewCellStyle::subtitle, reuseIdentifier) {
  ui::Size size = contentView()->bounds().size;
  textLabel()->setBackgroundColor(ui::Color::clearColor());
  detailTextLabel()->setBackgroundColor(ui::Color::clearColor());
  progressView_ = ui::View::create(ui::Rect{0, 0, size.width, size.height});
  progressView_->setAutoresizingMask(ui::ViewAutoresizing::flexibleWidth);
  progressView_->setBackgroundColor(ui::Color::colorWithRedGreenBlueAlpha(0.678f, 0.886f, 0.557f, 1.0f));
  contentView()->insertSubviewAtIndex(progressView_, 0);
  stateLabel_ = ui::Label::create();
  stateLabel_->setBackgroundColor(ui::Color::clearColor());
  stateLabel_->setTextAlignment(ui::TextAlignment::right);
  contentView()->addSubview(stateLabel_);
  layoutSubviews();
  updateView();
}

void KQEpisodeCell::setState(const KQEpisodeState& state) {
  foundation::assertMainThread();
  // A countdown's text moves with the time alone: drawn again, it reads afresh.
  if (state == state_ && !state.countsDown()) return;
  std::string text = state.text(ui::screenTakesUTF8());
  if (state == state_ && stateLabel_->text().value_or("") == text) return;
  state_ = state;
  stateLabel_->setText(text.empty() ? std::nullopt : std::optional<std::string>(text));
  bool failed = state_.kind == KQEpisodeState::Kind::failed;
  stateLabel_->setTextColor(failed ? kFailedColor : ui::Color::blackColor());
  stateLabel_->setAttributes(failed ? ui::kAttributeBold : ui::kAttributeNone);
  layoutSubviews();
  setNeedsDisplay();
}

void KQEpisodeCell::layoutSubviews() {
  ui::TableViewCell::layoutSubviews();
  if (!stateLabel_) return;
  // The state keeps its whole text at the right end of the first line and a column apart from the
  // title, which is cut with "…" to the room left.
  ui::Rect title = textLabel()->frame();
  int stateWidth = stateLabel_->text() ? ui::TextLayout::displayWidth(*stateLabel_->text()) : 0;
  stateWidth = std::min(stateWidth, static_cast<int>(title.size.width));
  double gap = stateWidth > 0 && title.size.width > stateWidth ? 1 : 0;
  stateLabel_->setFrame(
      ui::Rect(title.origin.x + title.size.width - stateWidth, title.origin.y, stateWidth, 1));
  title.size.width = std::max(0.0, title.size.width - stateWidth - gap);
  textLabel()->setFrame(title);
}

void KQEpisodeCell::setProgress(float progress) {
  foundation::assertMainThread();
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
