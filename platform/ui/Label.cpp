/*
 * Draws one line of text and keeps its laid-out cells between frames. A new text discards them;
 * colour, alignment and attributes are applied at drawing, so changing those only asks for a
 * redraw.
 */
#include "ui/Label.h"

namespace ui {

std::shared_ptr<Label> Label::create(const Rect& frame) {
  return std::make_shared<Label>(frame);
}

Label::Label(const Rect& frame) : View(frame) {}

void Label::setText(const std::optional<std::string>& text) {
  if (text == text_) return;
  text_ = text;
  layoutWidth_ = -1;
  setNeedsDisplay();
}

void Label::setTextColor(const Color& color) {
  textColor_ = color;
  setNeedsDisplay();
}

void Label::setTextAlignment(TextAlignment alignment) {
  alignment_ = alignment;
  setNeedsDisplay();
}

void Label::setAttributes(std::uint8_t attributes) {
  attributes_ = attributes;
  setNeedsDisplay();
}

void Label::drawContent(Canvas& canvas) {
  if (!text_ || text_->empty() || frame().size.height < 1) return;
  // Rounds to the nearest column: 10.5 gives 11, 10.4 gives 10.
  int width = static_cast<int>(frame().size.width + 0.5);
  if (width != layoutWidth_) {
    layout_ = TextLayout::layoutLine(*text_, width);
    layoutWidth_ = width;
  }
  canvas.drawCells(0, 0, width, layout_, textColor_, attributes_, alignment_);
}

}  // namespace ui
