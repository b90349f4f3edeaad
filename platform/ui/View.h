#pragma once
// A rectangle of the screen with a background colour and subviews, drawn back to front (a
// subview at index 0 lies below its later siblings). Frames are in the superview's coordinates,
// bounds in the view's own; both in cells as floating-point numbers, drawn rounded to whole
// cells. When a view's size changes, each subview with an autoresizing mask follows it: a
// flexible width or height takes up the change, flexible margins move the subview. A view owns
// its subviews; its superview is a back-pointer. Main thread only.

#include <cstdint>
#include <memory>
#include <vector>

#include "ui/Color.h"
#include "ui/Event.h"
#include "ui/Geometry.h"
#include "ui/Responder.h"

namespace ui {

class Canvas;
class ViewController;
class Window;

enum class ViewAutoresizing : unsigned {
  none = 0,
  flexibleLeftMargin = 1 << 0,
  flexibleWidth = 1 << 1,
  flexibleRightMargin = 1 << 2,
  flexibleTopMargin = 1 << 3,
  flexibleHeight = 1 << 4,
  flexibleBottomMargin = 1 << 5,
};
constexpr ViewAutoresizing operator|(ViewAutoresizing a, ViewAutoresizing b) {
  return static_cast<ViewAutoresizing>(static_cast<unsigned>(a) | static_cast<unsigned>(b));
}
constexpr bool hasFlag(ViewAutoresizing mask, ViewAutoresizing flag) {
  return (static_cast<unsigned>(mask) & static_cast<unsigned>(flag)) != 0;
}

class View : public Responder {
 public:
  static std::shared_ptr<View> create(const Rect& frame = Rect{});
  explicit View(const Rect& frame = Rect{});
  ~View() override;

  Rect frame() const { return frame_; }
  // Non-finite parts become 0 and negative sizes 0.
  void setFrame(const Rect& frame);
  // Origin (0, 0) unless the view scrolls its content; size equals the frame's.
  Rect bounds() const { return Rect{boundsOrigin_, frame_.size}; }
  void setBoundsOrigin(Point origin);

  View* superview() const { return superview_; }
  const std::vector<std::shared_ptr<View>>& subviews() const { return subviews_; }
  void addSubview(const std::shared_ptr<View>& view);
  // Index 0 is the back; an index past the end appends. The view leaves its old superview first.
  void insertSubviewAtIndex(const std::shared_ptr<View>& view, std::int64_t index);
  void removeFromSuperview();
  bool isDescendantOfView(const View* view) const;

  Color backgroundColor() const { return backgroundColor_; }
  void setBackgroundColor(const Color& color);
  ViewAutoresizing autoresizingMask() const { return autoresizingMask_; }
  void setAutoresizingMask(ViewAutoresizing mask) { autoresizingMask_ = mask; }
  bool isHidden() const { return hidden_; }
  void setHidden(bool hidden);
  bool isUserInteractionEnabled() const { return userInteractionEnabled_; }
  void setUserInteractionEnabled(bool enabled) { userInteractionEnabled_ = enabled; }

  // The window this view is in, or nullptr.
  virtual Window* window() const;
  // The controller whose view this is, or nullptr (a back-pointer set by the controller).
  ViewController* viewController() const { return viewController_; }
  void setViewController(ViewController* controller) { viewController_ = controller; }

  // Lays out subviews after a size change; the default does nothing beyond autoresizing.
  virtual void layoutSubviews() {}
  void setNeedsLayout();
  void layoutIfNeeded();
  // Asks for a new frame (drawing is cheap and whole, so any change redraws the window).
  void setNeedsDisplay();

  // Draws the background, then drawContent, then the subviews, each clipped to its frame.
  void render(Canvas& canvas);
  // The view's own content above its background; the default draws nothing.
  virtual void drawContent(Canvas& canvas);
  // Drawn after the subviews, over them (markers that must stay on top); the default draws
  // nothing.
  virtual void drawOverlay(Canvas& canvas);

  // The deepest visible, interactive view containing `point` (in this view's bounds coordinates).
  virtual std::shared_ptr<View> hitTest(Point point);
  // A click or wheel at `point` in this view's bounds coordinates; true when handled. The
  // default passes it to the superview (in its coordinates).
  virtual bool mouseEvent(const MouseEvent& event, Point point);

  Point convertPointToView(Point point, const View* view) const;
  Point convertPointFromView(Point point, const View* view) const;
  // This view's bounds in screen cells.
  Rect screenRect() const;

  Responder* nextResponder() const override;
  // A key that the first responder's chain left: a view of the front screen may take it without
  // being first responder (a table moves its highlight, a search bar takes '/'). The window
  // offers it to the screen's visible views in tree order. True when taken.
  virtual bool takeUnclaimedKey(const KeyEvent& event) {
    (void)event;
    return false;
  }
  bool becomeFirstResponder() override;
  bool resignFirstResponder() override;
  bool isFirstResponder() const override;

  // Called when the view joins or leaves a window (after the change).
  virtual void didMoveToWindow() {}

 private:
  void resizeSubviews(Size oldSize);
  void notifyMovedToWindow();

  Rect frame_;
  Point boundsOrigin_;
  View* superview_ = nullptr;                 // back-pointer: the superview owns this view
  ViewController* viewController_ = nullptr;  // back-pointer: the controller owns this view
  std::vector<std::shared_ptr<View>> subviews_;
  Color backgroundColor_;
  ViewAutoresizing autoresizingMask_ = ViewAutoresizing::none;
  bool hidden_ = false;
  bool userInteractionEnabled_ = true;
  bool needsLayout_ = false;
};

}  // namespace ui
