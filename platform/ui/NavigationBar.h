#pragma once
// The one line at the top of a navigation controller's screen: the top controller's title
// centred (inert, cut with "…"), its bar buttons at the ends. A click on a button sends its
// action. Main thread only.

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "ui/BarButtonItem.h"
#include "ui/View.h"

namespace ui {

class NavigationItem;

class NavigationBar : public View {
 public:
  static std::shared_ptr<NavigationBar> create(const Rect& frame = Rect{});
  explicit NavigationBar(const Rect& frame = Rect{});

  // What the bar shows; set by the navigation controller.
  // A title longer than kMaxTitleBytes is kept cut (no screen is that wide).
  static constexpr std::size_t kMaxTitleBytes = 4096;
  void setContent(const std::optional<std::string>& title, std::shared_ptr<BarButtonItem> left,
                  std::shared_ptr<BarButtonItem> right);
  const std::optional<std::string>& title() const { return title_; }
  // Called before each draw, so that a title or button set at any time shows in the next frame.
  void setContentProvider(std::function<void()> provider) { provider_ = std::move(provider); }

  // Screen-independent hit areas (local columns) of the buttons, for clicks and tests.
  Rect leftButtonRect() const;
  Rect rightButtonRect() const;

  void drawContent(Canvas& canvas) override;
  bool mouseEvent(const MouseEvent& event, Point point) override;

 private:
  std::optional<std::string> title_;
  std::shared_ptr<BarButtonItem> left_;
  std::shared_ptr<BarButtonItem> right_;
  std::function<void()> provider_;
};

}  // namespace ui
