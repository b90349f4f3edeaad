#pragma once
// The cell of one episode row: title and date in the subtitle layout, with a light green bar
// behind both texts whose width is `progress` times the content view's width. It knows nothing of
// downloads; it draws the number it is given, clamped to 0...1 (NaN draws no bar). Main thread only.

#include <memory>
#include <optional>
#include <string>

#include "ui/TableViewCell.h"
#include "ui/View.h"

class KQEpisodeCell : public ui::TableViewCell {
 public:
  // Any style asked for becomes the subtitle style, so every episode cell has a detail line.
  KQEpisodeCell(ui::TableViewCellStyle style, const std::optional<std::string>& reuseIdentifier);

  float progress() const { return progress_; }
  // Re-fits the bar only when the value changed.
  void setProgress(float progress);

  // The bar, for tests that check its frame.
  const std::shared_ptr<ui::View>& progressView() const { return progressView_; }

 private:
  void updateView();

  float progress_ = 0;
  std::shared_ptr<ui::View> progressView_;
};
