/*
 * Keeps the tree of views and carries layout, drawing, pointer events and focus through it. A view
 * owns its subviews through shared pointers, while each subview points back with a raw pointer
 * that must be cleared whenever the two part. Changes only request a redraw; render later lays out
 * and paints from parent to child. A frame is in the superview's content coordinates, and the
 * bounds origin shifts a view's own content, so conversions add one and subtract the other at each
 * level.
 */
#include "ui/View.h"

#include <algorithm>
#include <cmath>

#include "foundation/Assert.h"
#include "foundation/Dispatch.h"
#include "ui/Application.h"
#include "ui/Canvas.h"
#include "ui/ViewController.h"
#include "ui/Window.h"

namespace ui {

namespace {

// Shares `delta` among the flexible parts of one axis in proportion to their sizes (equally
// when they are all zero), as autoresizing masks do.
void resizeAxis(double& origin, double& length, double oldSuper, double delta, bool flexMin, bool flexLength,
                bool flexMax) {
  int count = int(flexMin) + int(flexLength) + int(flexMax);
  if (count == 0 || delta == 0) return;
  double before = origin;
  double after = oldSuper - origin - length;
  // With origin 10, length 20, old superview 40 and all three parts flexible, the sum is 40; a
  // delta of 8 adds 2 to the origin and 4 to the length. The remaining 2 fall to the far margin,
  // which is never stored.
  double sum = (flexMin ? before : 0) + (flexLength ? length : 0) + (flexMax ? after : 0);
  auto share = [&](bool flexible, double size) {
    if (!flexible) return 0.0;
    return sum > 0 ? delta * size / sum : delta / count;
  };
  double dMin = share(flexMin, before);
  double dLength = share(flexLength, length);
  origin += dMin;
  length = std::max(0.0, length + dLength);
}

}  // namespace

std::shared_ptr<View> View::create(const Rect& frame) {
  return std::make_shared<View>(frame);
}

View::View(const Rect& frame) : frame_(frame) {}

View::~View() {
  // Subviews may outlive this view through other shared pointers; without this their walk up to
  // the window would follow a dangling pointer.
  for (auto& subview : subviews_)
    subview->superview_ = nullptr;
}

void View::setFrame(const Rect& requested) {
  // A frame from arithmetic on outside numbers may be NaN, infinite or negative; drawing takes
  // such parts as zero.
  auto finite = [](double v) { return std::isfinite(v) ? v : 0.0; };
  Rect frame(finite(requested.origin.x), finite(requested.origin.y),
             std::max(0.0, finite(requested.size.width)), std::max(0.0, finite(requested.size.height)));
  // Compared after cleaning, so a repeated NaN request equals the zero already stored and does no
  // work.
  if (frame == frame_) return;
  Size oldSize = frame_.size;
  frame_ = frame;
  if (oldSize != frame.size) {
    // Masks are applied first, so a layoutSubviews override sees the resized subviews and has the
    // last word on their frames. A plain move skips both steps.
    resizeSubviews(oldSize);
    layoutSubviews();
  }
  setNeedsDisplay();
}

void View::setBoundsOrigin(Point origin) {
  if (origin == boundsOrigin_) return;
  boundsOrigin_ = origin;
  setNeedsDisplay();
}

void View::resizeSubviews(Size oldSize) {
  double dw = frame_.size.width - oldSize.width;
  double dh = frame_.size.height - oldSize.height;
  // Iterates a copy because setFrame can run a layoutSubviews override that changes the list; the
  // copy also keeps each subview alive meanwhile.
  for (auto& subview : std::vector<std::shared_ptr<View>>(subviews_)) {
    ViewAutoresizing mask = subview->autoresizingMask_;
    if (mask == ViewAutoresizing::none) continue;
    Rect f = subview->frame_;
    resizeAxis(
        f.origin.x, f.size.width, oldSize.width, dw, hasFlag(mask, ViewAutoresizing::flexibleLeftMargin),
        hasFlag(mask, ViewAutoresizing::flexibleWidth), hasFlag(mask, ViewAutoresizing::flexibleRightMargin));
    resizeAxis(f.origin.y, f.size.height, oldSize.height, dh,
               hasFlag(mask, ViewAutoresizing::flexibleTopMargin),
               hasFlag(mask, ViewAutoresizing::flexibleHeight),
               hasFlag(mask, ViewAutoresizing::flexibleBottomMargin));
    subview->setFrame(f);
  }
}

void View::addSubview(const std::shared_ptr<View>& view) {
  insertSubviewAtIndex(view, static_cast<std::int64_t>(subviews_.size()));
}

void View::insertSubviewAtIndex(const std::shared_ptr<View>& view, std::int64_t index) {
  if (!TIDEWELL_ASSERT(view && view.get() != this)) return;
  // `view` may refer to the very handle in the old superview's list, which the move erases.
  std::shared_ptr<View> moving = view;
  Window* oldWindow = moving->window();
  if (moving->superview_) {
    auto& siblings = moving->superview_->subviews_;
    siblings.erase(std::remove(siblings.begin(), siblings.end(), moving), siblings.end());
    moving->superview_ = nullptr;
  }
  // The index counts the list after the view has left it. Moving A to index 2 in A, B, C gives B,
  // C, A; addSubview on a view already here passes 3, clamped to 2, which puts it last and so on
  // top.
  index = std::clamp<std::int64_t>(index, 0, static_cast<std::int64_t>(subviews_.size()));
  subviews_.insert(subviews_.begin() + index, moving);
  moving->superview_ = this;
  if (oldWindow != moving->window()) moving->notifyMovedToWindow();
  setNeedsDisplay();
}

void View::removeFromSuperview() {
  if (!superview_) return;
  // The superview's list may hold the last reference, so erasing it could destroy this view in the
  // middle of the method.
  auto keepAlive = sharedSelf<View>();
  Window* oldWindow = window();
  // Focus on this view or anything below it is dropped while the superview chain is intact, since
  // window() needs that chain. It is cleared directly rather than through resignFirstResponder,
  // which may refuse.
  if (oldWindow) {
    if (Responder* first = oldWindow->firstResponder()) {
      auto* firstView = dynamic_cast<View*>(first);
      if (firstView && firstView->isDescendantOfView(this)) oldWindow->setFirstResponder(nullptr);
    }
  }
  auto& siblings = superview_->subviews_;
  siblings.erase(std::remove(siblings.begin(), siblings.end(), keepAlive), siblings.end());
  superview_->setNeedsDisplay();
  superview_ = nullptr;
  if (oldWindow) notifyMovedToWindow();
}

bool View::isDescendantOfView(const View* view) const {
  for (const View* v = this; v; v = v->superview_)
    if (v == view) return true;
  return false;
}

void View::notifyMovedToWindow() {
  didMoveToWindow();
  for (auto& subview : std::vector<std::shared_ptr<View>>(subviews_))
    subview->notifyMovedToWindow();
}

void View::setBackgroundColor(const Color& color) {
  if (color == backgroundColor_) return;
  backgroundColor_ = color;
  setNeedsDisplay();
}

void View::setHidden(bool hidden) {
  if (hidden == hidden_) return;
  hidden_ = hidden;
  setNeedsDisplay();
}

Window* View::window() const {
  const View* top = this;
  while (top->superview_)
    top = top->superview_;
  if (top == this) return nullptr;  // Window overrides this for itself
  return top->window();
}

void View::setNeedsLayout() {
  needsLayout_ = true;
  setNeedsDisplay();
}

void View::layoutIfNeeded() {
  if (!needsLayout_) return;
  // Cleared before the call, so a setNeedsLayout made during layout stays pending for the next
  // render.
  needsLayout_ = false;
  layoutSubviews();
}

void View::setNeedsDisplay() {
  // Views change only on the main thread; a release build that breaks the rule skips the redraw
  // rather than touch the application from another thread.
  if (!TIDEWELL_ASSERT(foundation::isMainThread())) return;
  // A view outside a window requests nothing, so a tree can be built and changed before it is
  // attached.
  if (window()) Application::sharedApplication()->setNeedsDisplay();
}

// A hidden view returns before layout, so its pending layout waits until it is shown. The
// background fills the frame unscrolled, while content, subviews and overlay share the scrolled
// canvas: with frame y 3 and bounds origin y 10, content row 12 lands on the parent's row 5. The
// overlay comes last, over the subviews.
void View::render(Canvas& parent) {
  if (hidden_) return;
  layoutIfNeeded();
  Canvas mine = parent.child(frame_);
  mine.fillRect(Rect(0, 0, frame_.size.width, frame_.size.height), backgroundColor_);
  Canvas content = mine.offset(Point{-boundsOrigin_.x, -boundsOrigin_.y});
  drawContent(content);
  for (auto& subview : std::vector<std::shared_ptr<View>>(subviews_))
    subview->render(content);
  drawOverlay(content);
}

void View::drawContent(Canvas&) {}

void View::drawOverlay(Canvas&) {}

// Takes a point in this view's bounds coordinates. Subviews are tried last to first, the reverse
// of drawing, so the topmost one wins; a subview's part outside these bounds cannot be hit.
std::shared_ptr<View> View::hitTest(Point point) {
  if (hidden_ || !userInteractionEnabled_) return nullptr;
  if (!bounds().containsPoint(point)) return nullptr;
  for (auto it = subviews_.rbegin(); it != subviews_.rend(); ++it) {
    const auto& sub = *it;
    Point local{point.x - sub->frame_.origin.x + sub->boundsOrigin_.x,
                point.y - sub->frame_.origin.y + sub->boundsOrigin_.y};
    if (auto hit = sub->hitTest(local)) return hit;
  }
  return sharedSelf<View>();
}

bool View::mouseEvent(const MouseEvent& event, Point point) {
  if (!superview_) return false;
  // Undoes hitTest's conversion, so an event climbs in each superview's own coordinates until an
  // override takes it or the root returns false.
  Point up{point.x - boundsOrigin_.x + frame_.origin.x, point.y - boundsOrigin_.y + frame_.origin.y};
  return superview_->mouseEvent(event, up);
}

namespace {
Point toScreen(const View* view, Point p) {
  for (const View* v = view; v; v = v->superview()) {
    p.x += v->frame().origin.x - v->bounds().origin.x;
    p.y += v->frame().origin.y - v->bounds().origin.y;
  }
  return p;
}
}  // namespace

Point View::convertPointToView(Point point, const View* view) const {
  Point screen = toScreen(this, point);
  if (!view) return screen;
  // The screen position of the target's content origin already includes its scrolling, so one
  // subtraction gives a point in its bounds coordinates.
  Point origin = toScreen(view, Point{0, 0});
  return Point{screen.x - origin.x, screen.y - origin.y};
}

Point View::convertPointFromView(Point point, const View* view) const {
  Point screen = view ? toScreen(view, point) : point;
  Point origin = toScreen(this, Point{0, 0});
  return Point{screen.x - origin.x, screen.y - origin.y};
}

Rect View::screenRect() const {
  // Starting from the bounds origin cancels this view's own scrolling, which gives its visible top
  // left corner.
  Point origin = toScreen(this, boundsOrigin_);
  return Rect(origin, frame_.size);
}

Responder* View::nextResponder() const {
  if (viewController_) return viewController_;
  return superview_;
}

bool View::becomeFirstResponder() {
  if (!canBecomeFirstResponder()) return false;
  Window* w = window();
  if (!w) return false;
  if (w->firstResponder() == this) return true;
  if (Responder* current = w->firstResponder()) {
    // The current responder may refuse, and then focus stays where it was.
    if (!current->resignFirstResponder()) return false;
  }
  w->setFirstResponder(sharedSelf<Responder>());
  setNeedsDisplay();
  return true;
}

bool View::resignFirstResponder() {
  Window* w = window();
  if (w && w->firstResponder() == this) {
    w->setFirstResponder(nullptr);
    setNeedsDisplay();
  }
  return true;
}

bool View::isFirstResponder() const {
  Window* w = window();
  return w && w->firstResponder() == this;
}

}  // namespace ui
