#include "ui/LineEditor.h"

#include <algorithm>

#include "foundation/Text.h"
#include "ui/Canvas.h"
#include "ui/TextLayout.h"

namespace ui {

namespace {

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

void LineEditor::setText(const std::string& text) {
  text_ = text.size() > kMaxTextBytes ? std::string(foundation::truncateUTF8(text, kMaxTextBytes)) : text;
  cursor_ = text_.size();
}

void LineEditor::changeText(std::string text, std::size_t cursor) {
  text_ = std::move(text);
  cursor_ = std::min(cursor, text_.size());
}

LineEditor::Outcome LineEditor::handleKey(const KeyEvent& event) {
  std::string current = text_;
  std::size_t cursor = std::min(cursor_, current.size());
  auto cut = [&](std::size_t from, std::size_t to) {
    if (from == to) return Outcome::moved;
    current.erase(from, to - from);
    changeText(std::move(current), from);
    return Outcome::changed;
  };
  auto move = [&](std::size_t to) {
    cursor_ = to;
    return Outcome::moved;
  };
  switch (event.key) {
    case Key::character:
    case Key::paste: {
      std::string added = event.text;
      if (event.key == Key::paste) {
        // One line: line breaks and tabs in a paste become spaces.
        for (char& c : added)
          if (c == '\n' || c == '\r' || c == '\t') c = ' ';
      }
      if (added.empty() || current.size() >= kMaxTextBytes) return Outcome::moved;
      added = std::string(foundation::truncateUTF8(added, kMaxTextBytes - current.size()));
      current.insert(cursor, added);
      changeText(std::move(current), cursor + added.size());
      return Outcome::changed;
    }
    case Key::backspace:
      return cut(previousCodePoint(current, cursor), cursor);
    case Key::left:
      return move(previousCodePoint(current, cursor));
    case Key::right:
      return move(nextCodePoint(current, cursor));
    case Key::home:
      return move(0);
    case Key::end:
      return move(current.size());
    case Key::control:
      if (event.isControl('a')) return move(0);
      if (event.isControl('e')) return move(current.size());
      if (event.isControl('u')) return cut(0, cursor);
      if (event.isControl('w')) return cut(previousWordStart(current, cursor), cursor);
      return Outcome::ignored;
    default:
      return Outcome::ignored;
  }
}

void LineEditor::draw(Canvas& canvas, int x, int y, int width, const Color& color, bool editing) const {
  if (width < 1) return;
  int textWidth = width - 1;  // one column kept for the cursor
  std::size_t cursor = std::min(cursor_, text_.size());
  auto cells = TextLayout::layoutTail(std::string_view(text_).substr(0, cursor), textWidth);
  std::string shown;
  int used = 0;
  for (auto& c : cells) {
    shown += c.text;
    used += c.width;
  }
  // The cells are already fitted; draw them as they are.
  if (used > 0) canvas.drawText(x, y, used, shown, color);
  if (cursor < text_.size())
    canvas.drawText(x + used, y, width - used, std::string_view(text_).substr(cursor), color);
  if (editing) {
    canvas.addAttributes(x + used, y, kAttributeReverse);
    canvas.placeCursor(x + used, y);
  }
}

}  // namespace ui
