#pragma once
// A one-line text field for a search. While it is the first responder ("the keyboard is up") it
// takes typed characters, Backspace and pastes, shows the text cursor, and tells its delegate of
// every change; otherwise it shows its text or placeholder. A click on it makes it the first
// responder. setText changes the text without telling the delegate. The delegate is held
// weakly. Main thread only.

#include <memory>
#include <optional>
#include <string>

#include "ui/SearchBarDelegate.h"
#include "ui/View.h"

namespace ui {

class SearchBar : public View {
 public:
  // Longest text the bar holds, in bytes; a paste beyond it is cut at a character boundary.
  static constexpr std::size_t kMaxTextBytes = 4096;

  static std::shared_ptr<SearchBar> create(const Rect& frame = Rect{});
  explicit SearchBar(const Rect& frame = Rect{});

  const std::optional<std::string>& text() const { return text_; }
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
  void changeText(std::string text);

  std::optional<std::string> text_;
  std::optional<std::string> placeholder_;
  std::weak_ptr<SearchBarDelegate> delegate_;
};

}  // namespace ui
