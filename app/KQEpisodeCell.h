#pragma once
// The cell of one episode row: title and date in the subtitle layout, with a light green bar
// behind both texts whose width is `progress` times the content view's width, and the row's
// state in text right-aligned on the first line ("38 %  1.2/3.1 MB", "✓ 31 MB", "failed"); the
// title is cut so that the state fits. It knows nothing of downloads; it draws the number and the
// state it is given, the number clamped to 0...1 (NaN draws no bar). Main thread only.

#include <memory>
#include <optional>
#include <string>

#include "KQEpisodeState.h"
#include "ui/Label.h"
#include "ui/TableViewCell.h"
#include "ui/View.h"

class KQEpisodeCell : public ui::TableViewCell {
 public:
  // Any style asked for becomes the subtitle style, so every episode cell has a detail line.
  KQEpisodeCell(ui::TableViewCellStyle style, const std::optional<std::string>& reuseIdentifier);

  float progress() const { return progress_; }
  // Re-fits the bar only when the value changed.
  void setProgress(float progress);

  const KQEpisodeState& state() const { return state_; }
  void setState(const KQEpisodeState& state);

  // The bar, for tests that check its frame.
  const std::shared_ptr<ui::View>& progressView() const { return progressView_; }
  // The state's text, right-aligned on the first line.
  const std::shared_ptr<ui::Label>& stateLabel() const { return stateLabel_; }

  void layoutSubviews() override;

 private:
  void updateView();

  float progress_ = 0;
  KQEpisodeState state_;
  std::shared_ptr<ui::View> progressView_;
  std::shared_ptr<ui::Label> stateLabel_;
};
