#pragma once
// Read-only lines of text that scroll (a help page, an episode's details): one line a row, each
// drawn inert and cut with "…" at the width. It takes the scroll keys no one before it took
// (Up/Down and j/k by a line, PgUp/PgDn and space by a page, Home/End and g/G to the ends) and
// the wheel. Main thread only.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "ui/ScrollView.h"
#include "ui/Surface.h"

namespace ui {

struct TextViewLine {
  std::string text;
  std::uint8_t attributes = kAttributeNone;
};

class TextView : public ScrollView {
 public:
  static std::shared_ptr<TextView> create(const Rect& frame = Rect{});
  explicit TextView(const Rect& frame = Rect{});

  const std::vector<TextViewLine>& lines() const { return lines_; }
  // Replaces the text and scrolls to its top.
  void setLines(std::vector<TextViewLine> lines);

  void drawContent(Canvas& canvas) override;
  bool takeUnclaimedKey(const KeyEvent& event) override;

 private:
  std::vector<TextViewLine> lines_;
};

}  // namespace ui
