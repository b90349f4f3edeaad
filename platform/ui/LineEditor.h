#pragma once
// One line of text being typed, edited as a shell's line editor edits: typing and pastes go in
// at the cursor (a paste's line breaks and tabs become spaces), Backspace removes the code point
// before it, Left/Right move by a code point, Home/End and Ctrl-A/Ctrl-E to the ends, Ctrl-U
// cuts to the start and Ctrl-W the word before the cursor. At most kMaxTextBytes, cut at a
// character boundary. Plain data shared by the search bar and the status line's text question;
// draws itself into a canvas row. Main thread only.

#include <cstddef>
#include <string>

#include "ui/Color.h"
#include "ui/Event.h"

namespace ui {

class Canvas;

class LineEditor {
 public:
  static constexpr std::size_t kMaxTextBytes = 4096;

  enum class Outcome {
    ignored,  // not an editing key: it goes on to whoever is next
    moved,    // the cursor moved (or nothing changed, but the key was an editing key)
    changed,  // the text changed
  };

  const std::string& text() const { return text_; }
  // Where typing goes: a byte offset at a code point boundary of text() (its end after setText).
  std::size_t cursor() const { return cursor_; }
  // Replaces the text (cut to the limit) and puts the cursor at its end.
  void setText(const std::string& text);

  Outcome handleKey(const KeyEvent& event);

  // Draws the text in `width` columns at (x, y): the text before the cursor keeps its end in view
  // and what follows gets the columns left, cut with "…"; one column is kept for the cursor,
  // which is shown (reverse, and the terminal's cursor placed there) when `editing`.
  void draw(Canvas& canvas, int x, int y, int width, const Color& color, bool editing) const;

 private:
  void changeText(std::string text, std::size_t cursor);

  std::string text_;
  std::size_t cursor_ = 0;
};

}  // namespace ui
