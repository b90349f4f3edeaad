#pragma once
// A view that shows a part of larger content, moved by its content offset (the bounds origin).
// A scroll gesture (an arrow key, PgUp/PgDn, Home/End, the wheel) tells the delegate through
// scrollViewDidScroll, also at an edge where the offset cannot move (the terminal's form of a
// bounce), since a drag is a drag. The delegate is held weakly. Main thread only.

#include <memory>

#include "ui/ScrollViewDelegate.h"
#include "ui/View.h"

namespace ui {

class ScrollView : public View {
 public:
  static std::shared_ptr<ScrollView> create(const Rect& frame = Rect{});
  explicit ScrollView(const Rect& frame = Rect{});

  Point contentOffset() const { return bounds().origin; }
  // Clamped to the content; tells the delegate when the offset changed.
  void setContentOffset(Point offset);
  Size contentSize() const { return contentSize_; }
  void setContentSize(Size size);

  std::shared_ptr<ScrollViewDelegate> scrollDelegate() const { return scrollDelegate_.lock(); }
  void setScrollDelegate(std::weak_ptr<ScrollViewDelegate> delegate) {
    scrollDelegate_ = std::move(delegate);
  }

  // Scrolls by `rows` (negative: up) as a user's scroll; tells the delegate even when the offset
  // is already at its limit.
  virtual void scrollByRows(double rows);

  bool mouseEvent(const MouseEvent& event, Point point) override;

 protected:
  Point clampedOffset(Point offset) const;
  void notifyDidScroll();

 private:
  Size contentSize_;
  std::weak_ptr<ScrollViewDelegate> scrollDelegate_;
};

}  // namespace ui
