/*
 * Shows text as scroll content one row tall per line, so line i sits at content row i. Setting the
 * lines sizes the content and returns it to the top; drawing starts from the content offset, and
 * keys become a signed row count handed to the scroll view.
 */
#include "ui/TextView.h"

#include <algorithm>

#include "ui/Canvas.h"

namespace ui {

namespace {
const Color kTextColor = Color::blackColor();
}  // namespace

std::shared_ptr<TextView> TextView::create(const Rect& frame) {
  return std::make_shared<TextView>(frame);
}

TextView::TextView(const Rect& frame) : ScrollView(frame) {
  setBackgroundColor(Color::whiteColor());
}

void TextView::setLines(std::vector<TextViewLine> lines) {
  lines_ = std::move(lines);
  setContentSize(Size{frame().size.width, static_cast<double>(lines_.size())});
  setContentOffset(Point{0, 0});
  setNeedsDisplay();
}

void TextView::drawContent(Canvas& canvas) {
  // Only the rows on screen are laid out, however long the text.
  int width = static_cast<int>(frame().size.width + 0.5);
  auto first = static_cast<std::size_t>(std::max(0.0, contentOffset().y));
  auto end = std::min(lines_.size(), first + static_cast<std::size_t>(frame().size.height + 1));
  for (std::size_t i = first; i < end; ++i)
    canvas.drawText(1, static_cast<int>(i), std::max(0, width - 2), lines_[i].text, kTextColor,
                    lines_[i].attributes);
}

bool TextView::takeUnclaimedKey(const KeyEvent& event) {
  if (isHidden()) return false;
  // A page leaves one line of the previous screen in view (height 10 moves 9) and is at least one
  // row, so a tiny view still scrolls.
  double page = std::max(1.0, frame().size.height - 1);
  double all = static_cast<double>(lines_.size());
  double rows = 0;
  if (event.key == Key::up || event.isCharacter('k'))
    rows = -1;
  else if (event.key == Key::down || event.isCharacter('j'))
    rows = 1;
  else if (event.key == Key::pageUp)
    rows = -page;
  else if (event.key == Key::pageDown || event.isCharacter(' '))
    rows = page;
  else if (event.key == Key::home || event.isCharacter('g'))
    rows = -all;
  else if (event.key == Key::end || event.isCharacter('G'))
    rows = all;
  else
    return false;
  scrollByRows(rows);
  setNeedsDisplay();
  return true;
}

}  // namespace ui
