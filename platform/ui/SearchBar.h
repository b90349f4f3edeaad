#pragma once
// A one-line text field for a search. While it is the first responder ("the keyboard is up") it
// takes typed characters, Backspace and pastes at its cursor, moves the cursor with Left/Right,
// Home/End and Ctrl-A/Ctrl-E, cuts to the start with Ctrl-U and the word before the cursor with
// Ctrl-W (as a shell's line editor does), shows the text cursor, and tells its delegate of every
// change of the text; Enter and Down go on up the responder chain. Otherwise it shows its text or
// placeholder. A click on it makes it the first
// responder. setText changes the text without telling the delegate. The delegate is held
// weakly. Main thread only.

#include <memory>
#include <optional>
#include <string>

#include "ui/LineEditor.h"
#include "ui/SearchBarDelegate.h"
#include "ui/View.h"

namespace ui {

class SearchBar : public View {
 public:
  // Longest text the bar holds, in bytes; a paste beyond it is cut at a character boundary.
  static constexpr std::size_t kMaxTextBytes = LineEditor::kMaxTextBytes;

  static std::shared_ptr<SearchBar> create(const Rect& frame = Rect{});
  explicit SearchBar(const Rect& frame = Rect{});

  const std::optional<std::string>& text() const { return text_; }
  // Where typing goes: a byte offset into text() (its end after setText).
  std::size_t cursorOffset() const { return editor_.cursor(); }
  void setText(const std::optional<std::string>& text);
  const std::optional<std::string>& placeholder() const { return placeholder_; }
  void setPlaceholder(const std::optional<std::string>& placeholder);

  std::shared_ptr<SearchBarDelegate> delegate() const { return delegate_.lock(); }
  void setDelegate(std::weak_ptr<SearchBarDelegate> delegate) { delegate_ = std::move(delegate); }

  bool canBecomeFirstResponder() const override { return true; }
  bool keyPressed(const KeyEvent& event) override;
  // '/' while it is not first responder makes it first responder.
  bool takeUnclaimedKey(const KeyEvent& event) override;
  bool mouseEvent(const MouseEvent& event, Point point) override;
  void drawContent(Canvas& canvas) override;

 private:
  // The text as typed (nullopt until set or typed) and its editing.
  std::optional<std::string> text_;
  LineEditor editor_;
  std::optional<std::string> placeholder_;
  std::weak_ptr<SearchBarDelegate> delegate_;
};

}  // namespace ui
