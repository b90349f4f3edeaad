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

bool isContinuationByte(char c) {
  return (static_cast<unsigned char>(c) & 0xC0) == 0x80;
}

// The start of the code point before `at` (a code point and the combining marks after it would
// need a grapheme table; one code point per Backspace or arrow is what a shell's line editor does
// too).
std::size_t previousCodePoint(const std::string& text, std::size_t at) {
  if (at == 0) return 0;
  std::size_t i = at - 1;
  while (i > 0 && isContinuationByte(text[i]))
    --i;
  return i;
}

std::size_t nextCodePoint(const std::string& text, std::size_t at) {
  if (at >= text.size()) return text.size();
  std::size_t i = at + 1;
  while (i < text.size() && isContinuationByte(text[i]))
    ++i;
  return i;
}

bool isWordSpace(char c) {
  return c == ' ' || c == '\t';
}

// Where Ctrl-W's cut starts: the spaces before `at`, then the word before them, as in a shell.
std::size_t previousWordStart(const std::string& text, std::size_t at) {
  std::size_t i = at;
  while (i > 0 && isWordSpace(text[i - 1]))
    --i;
  while (i > 0 && !isWordSpace(text[i - 1]))
    --i;
  return i;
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
  cursor_ = text_ ? text_->size() : 0;
  setNeedsDisplay();
}

void SearchBar::setPlaceholder(const std::optional<std::string>& placeholder) {
  placeholder_ = placeholder;
  setNeedsDisplay();
}

void SearchBar::moveCursor(std::size_t cursor) {
  if (cursor == cursor_) return;
  cursor_ = cursor;
  setNeedsDisplay();
}

void SearchBar::changeText(std::string text, std::size_t cursor) {
  auto keepAlive = sharedSelf<SearchBar>();
  text_ = std::move(text);
  cursor_ = std::min(cursor, text_->size());
  setNeedsDisplay();
  if (auto delegate = delegate_.lock()) delegate->searchBarTextDidChange(*this, text_);
}

bool SearchBar::keyPressed(const KeyEvent& event) {
  if (!isFirstResponder()) return View::keyPressed(event);
  std::string current = text_.value_or("");
  std::size_t cursor = std::min(cursor_, current.size());
  // Everything but the arrows and Home/End changes the text, and each change is told.
  auto cut = [&](std::size_t from, std::size_t to) {
    if (from == to) return;
    current.erase(from, to - from);
    changeText(std::move(current), from);
  };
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
      added = std::string(foundation::truncateUTF8(added, kMaxTextBytes - current.size()));
      current.insert(cursor, added);
      changeText(std::move(current), cursor + added.size());
      return true;
    }
    case Key::backspace:
      cut(previousCodePoint(current, cursor), cursor);
      return true;
    case Key::left:
      moveCursor(previousCodePoint(current, cursor));
      return true;
    case Key::right:
      moveCursor(nextCodePoint(current, cursor));
      return true;
    case Key::home:
      moveCursor(0);
      return true;
    case Key::end:
      moveCursor(current.size());
      return true;
    case Key::control:
      // The shell's line editing: Ctrl-A and Ctrl-E to the ends, Ctrl-U cuts to the start,
      // Ctrl-W the word before the cursor.
      if (event.isControl('a')) {
        moveCursor(0);
      } else if (event.isControl('e')) {
        moveCursor(current.size());
      } else if (event.isControl('u')) {
        cut(0, cursor);
      } else if (event.isControl('w')) {
        cut(previousWordStart(current, cursor), cursor);
      } else {
        return View::keyPressed(event);
      }
      return true;
    default:
      // Enter goes on to the screen, which may pick the highlighted result.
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
    // The text before the cursor keeps its end in view; what follows the cursor gets the
    // columns left over, cut with "…".
    std::size_t cursor = std::min(cursor_, text_->size());
    auto cells = TextLayout::layoutTail(std::string_view(*text_).substr(0, cursor), textWidth);
    std::string shown;
    int used = 0;
    for (auto& c : cells) {
      shown += c.text;
      used += c.width;
    }
    // The cells are already fitted; draw them as they are.
    canvas.drawText(textX, y, used, shown, kTextColor);
    if (cursor < text_->size())
      canvas.drawText(textX + used, y, textWidth + 1 - used, std::string_view(*text_).substr(cursor),
                      kTextColor);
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
