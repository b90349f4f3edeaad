#pragma once
// One line of text. The text is outside text as often as not (titles, names), so it is drawn
// inert: control and escape characters appear as visible placeholders and never reach the
// terminal; wide characters take their real width; text that does not fit is cut with "…".
// An absent text shows an empty label. The text is laid out once for each text and width, not
// at every frame. Main thread only.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "ui/Canvas.h"
#include "ui/TextLayout.h"
#include "ui/View.h"

namespace ui {

class Label : public View {
 public:
  static std::shared_ptr<Label> create(const Rect& frame = Rect{});
  explicit Label(const Rect& frame = Rect{});

  const std::optional<std::string>& text() const { return text_; }
  void setText(const std::optional<std::string>& text);
  Color textColor() const { return textColor_; }
  void setTextColor(const Color& color);
  TextAlignment textAlignment() const { return alignment_; }
  void setTextAlignment(TextAlignment alignment);
  std::uint8_t attributes() const { return attributes_; }
  void setAttributes(std::uint8_t attributes);

  void drawContent(Canvas& canvas) override;

 private:
  std::optional<std::string> text_;
  Color textColor_ = Color::blackColor();
  TextAlignment alignment_ = TextAlignment::left;
  std::uint8_t attributes_ = kAttributeNone;
  // The text laid out for `layoutWidth_` columns; -1: not laid out for the current text.
  std::vector<TextCell> layout_;
  int layoutWidth_ = -1;
};

}  // namespace ui
