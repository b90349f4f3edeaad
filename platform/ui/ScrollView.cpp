/*
 * Moves a view's content by shifting the bounds origin. Each path clamps the new offset first,
 * then moves the bounds and lays out again. setContentOffset tells the delegate after a real
 * change, scrollByRows tells it regardless, and setContentSize does not tell it itself.
 */
#include "ui/ScrollView.h"

#include <algorithm>

namespace ui {

std::shared_ptr<ScrollView> ScrollView::create(const Rect& frame) {
  return std::make_shared<ScrollView>(frame);
}

ScrollView::ScrollView(const Rect& frame) : View(frame) {}

Point ScrollView::clampedOffset(Point offset) const {
  // Content 100 high in a view 20 high allows 0 to 80; smaller content pins the offset at 0.
  double maxX = std::max(0.0, contentSize_.width - frame().size.width);
  double maxY = std::max(0.0, contentSize_.height - frame().size.height);
  return Point{std::clamp(offset.x, 0.0, maxX), std::clamp(offset.y, 0.0, maxY)};
}

void ScrollView::setContentOffset(Point offset) {
  Point clamped = clampedOffset(offset);
  if (clamped == contentOffset()) return;
  setBoundsOrigin(clamped);
  layoutSubviews();
  notifyDidScroll();
}

void ScrollView::setContentSize(Size size) {
  contentSize_ = size;
  Point clamped = clampedOffset(contentOffset());
  if (clamped != contentOffset()) {
    // Moved before the layout, because TableView's layoutSubviews calls setContentSize again; that
    // nested call then finds the offset in range.
    setBoundsOrigin(clamped);
    layoutSubviews();
  }
}

void ScrollView::scrollByRows(double rows) {
  Point target = clampedOffset(Point{contentOffset().x, contentOffset().y + rows});
  if (target != contentOffset()) {
    setBoundsOrigin(target);
    layoutSubviews();
  }
  notifyDidScroll();
}

void ScrollView::notifyDidScroll() {
  auto keepAlive = sharedSelf<ScrollView>();
  if (auto delegate = scrollDelegate_.lock()) delegate->scrollViewDidScroll(*this);
}

bool ScrollView::mouseEvent(const MouseEvent& event, Point point) {
  if (event.action == MouseAction::wheelUp) {
    scrollByRows(-3);
    return true;
  }
  if (event.action == MouseAction::wheelDown) {
    scrollByRows(3);
    return true;
  }
  return View::mouseEvent(event, point);
}

}  // namespace ui
