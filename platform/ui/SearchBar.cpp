/*
 * Feeds keys to a LineEditor while the bar is first responder and draws the text as a field on the
 * bar's middle row. The editor holds the text and cursor being worked on; text_ is the copy that
 * readers see, with nullopt for a text not set, and is refreshed from the editor after each
 * change. Keys the editor ignores go on to View::keyPressed.
 */
#include "ui/SearchBar.h"

#include <algorithm>

#include "foundation/Text.h"
#include "ui/Canvas.h"
#include "ui/TextLayout.h"

namespace ui {

namespace {
const Color kBarColor = Color::colorWithWhiteAlpha(0.90f, 1.0f);
const Color kFieldColor = Color::whiteColor();
const Color kPlaceholderColor = Color::colorWithWhiteAlpha(0.55f, 1.0f);
const Color kTextColor = Color::blackColor();

}  // namespace

std::shared_ptr<SearchBar> SearchBar::create(const Rect& frame) {
  return std::make_shared<SearchBar>(frame);
}

SearchBar::SearchBar(const Rect& frame) : View(frame) {
  setBackgroundColor(kBarColor);
}

void SearchBar::setText(const std::optional<std::string>& text) {
  editor_.setText(text.value_or(""));
  // Read back from the editor, not from the argument, so that text_ is what the editor kept and
  // cursorOffset() fits it.
  text_ = text ? std::optional<std::string>(editor_.text()) : std::nullopt;
  setNeedsDisplay();
}

void SearchBar::setPlaceholder(const std::optional<std::string>& placeholder) {
  placeholder_ = placeholder;
  setNeedsDisplay();
}

bool SearchBar::keyPressed(const KeyEvent& event) {
  if (!isFirstResponder()) return View::keyPressed(event);
  // The delegate told below may let go of this bar.
  auto keepAlive = sharedSelf<SearchBar>();
  // Enter goes on to the screen, which may pick the highlighted result.
  switch (editor_.handleKey(event)) {
    case LineEditor::Outcome::ignored:
      return View::keyPressed(event);
    case LineEditor::Outcome::moved:
      setNeedsDisplay();
      return true;
    case LineEditor::Outcome::changed:
      // Every change of the text is told.
      text_ = editor_.text();
      setNeedsDisplay();
      // Told after text_ is updated, so a delegate that reads text() sees the new value.
      if (auto delegate = delegate_.lock()) delegate->searchBarTextDidChange(*this, text_);
      return true;
  }
  return true;
}

bool SearchBar::takeUnclaimedKey(const KeyEvent& event) {
  // While the bar is being edited a slash is ordinary text; here it only moves the focus and is
  // not inserted.
  if (isFirstResponder() || !event.isCharacter('/')) return false;
  becomeFirstResponder();
  return true;
}

bool SearchBar::mouseEvent(const MouseEvent& event, Point point) {
  if (event.action == MouseAction::click) {
    becomeFirstResponder();
    return true;
  }
  return View::mouseEvent(event, point);
}

void SearchBar::drawContent(Canvas& canvas) {
  int width = static_cast<int>(frame().size.width + 0.5);
  int y = static_cast<int>(frame().size.height) / 2;
  if (width < 4) return;
  // A field inset by one column, with a magnifier-like prompt.
  int fieldX = 1;
  int fieldWidth = width - 2;
  canvas.fillRect(Rect(fieldX, y, fieldWidth, 1), kFieldColor);
  canvas.drawText(fieldX, y, 2, "/", kPlaceholderColor);
  int textX = fieldX + 2;
  // At width 80 the field covers columns 1 to 78 and the text starts at 3 with 75 columns; the
  // editor gets 76, so the cursor can stand after the last one.
  int textWidth = fieldWidth - 3;  // one column kept for the cursor
  bool editing = isFirstResponder();
  if (text_ && !text_->empty()) {
    editor_.draw(canvas, textX, y, textWidth + 1, kTextColor, editing);
  } else {
    if (placeholder_) canvas.drawText(textX, y, textWidth, *placeholder_, kPlaceholderColor);
    // The editor draws nothing for an empty text, so the cursor is shown here, over the
    // placeholder's first cell.
    if (editing) {
      canvas.addAttributes(textX, y, kAttributeReverse);
      canvas.placeCursor(textX, y);
    }
  }
}

}  // namespace ui
