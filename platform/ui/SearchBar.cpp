#include "ui/SearchBar.h"

#include "foundation/Text.h"
#include "ui/Canvas.h"
#include "ui/TextLayout.h"

namespace ui {

namespace {
const Color kBarColor = Color::colorWithWhiteAlpha(0.90f, 1.0f);
const Color kFieldColor = Color::whiteColor();
const Color kPlaceholderColor = Color::colorWithWhiteAlpha(0.55f, 1.0f);
const Color kTextColor = Color::blackColor();

// Removes the last character (a code point and the combining marks after it would need a
// grapheme table; one code point per Backspace is what a terminal line editor does too).
void popLastCodePoint(std::string& text) {
  if (text.empty()) return;
  std::size_t i = text.size() - 1;
  while (i > 0 && (static_cast<unsigned char>(text[i]) & 0xC0) == 0x80)
    --i;
  text.erase(i);
}
}  // namespace

std::shared_ptr<SearchBar> SearchBar::create(const Rect& frame) {
  return std::make_shared<SearchBar>(frame);
}

SearchBar::SearchBar(const Rect& frame) : View(frame) {
  setBackgroundColor(kBarColor);
}

void SearchBar::setText(const std::optional<std::string>& text) {
  if (text && text->size() > kMaxTextBytes)
    text_ = std::string(foundation::truncateUTF8(*text, kMaxTextBytes));
  else
    text_ = text;
  setNeedsDisplay();
}

void SearchBar::setPlaceholder(const std::optional<std::string>& placeholder) {
  placeholder_ = placeholder;
  setNeedsDisplay();
}

void SearchBar::changeText(std::string text) {
  auto keepAlive = sharedSelf<SearchBar>();
  text_ = std::move(text);
  setNeedsDisplay();
  if (auto delegate = delegate_.lock()) delegate->searchBarTextDidChange(*this, text_);
}

bool SearchBar::keyPressed(const KeyEvent& event) {
  if (!isFirstResponder()) return View::keyPressed(event);
  std::string current = text_.value_or("");
  switch (event.key) {
    case Key::character:
    case Key::paste: {
      std::string added = event.text;
      if (event.key == Key::paste) {
        // A search is one line: line breaks and tabs in a paste become spaces.
        for (char& c : added)
          if (c == '\n' || c == '\r' || c == '\t') c = ' ';
      }
      if (added.empty()) return true;
      if (current.size() >= kMaxTextBytes) return true;
      current += std::string(foundation::truncateUTF8(added, kMaxTextBytes - current.size()));
      changeText(std::move(current));
      return true;
    }
    case Key::backspace:
      if (current.empty()) return true;
      popLastCodePoint(current);
      changeText(std::move(current));
      return true;
    case Key::enter:
      return true;  // the keyboard's search button starts nothing
    default:
      return View::keyPressed(event);
  }
}

bool SearchBar::takeUnclaimedKey(const KeyEvent& event) {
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
  int textWidth = fieldWidth - 3;  // one column kept for the cursor
  bool editing = isFirstResponder();
  if (text_ && !text_->empty()) {
    auto cells = TextLayout::layoutTail(*text_, textWidth);
    std::string shown;
    int used = 0;
    for (auto& c : cells) {
      shown += c.text;
      used += c.width;
    }
    // The cells are already fitted; draw them as they are.
    canvas.drawText(textX, y, used, shown, kTextColor);
    if (editing) {
      canvas.addAttributes(textX + used, y, kAttributeReverse);
      canvas.placeCursor(textX + used, y);
    }
  } else {
    if (placeholder_) canvas.drawText(textX, y, textWidth, *placeholder_, kPlaceholderColor);
    if (editing) {
      canvas.addAttributes(textX, y, kAttributeReverse);
      canvas.placeCursor(textX, y);
    }
  }
}

}  // namespace ui
