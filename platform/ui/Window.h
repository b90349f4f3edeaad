#pragma once
// The screen: the root controller's view fills it, screens presented modally lie over it, and
// the progress overlay over everything. It keeps the first responder and routes input: a key
// goes to the progress overlay's responder (which swallows it) while it shows, else to the
// first responder and its chain (superviews, view controller, navigation controller, window);
// what that chain leaves is offered to the front screen's visible views (View::takeUnclaimedKey:
// tables, search bars), then to its innermost controller and its chain. A click goes to the view
// under it. With a status line (setStatusLine) the window keeps its last row for it, and the
// root screen and the modal screens fill the rows above. Main thread only.

#include <memory>
#include <vector>

#include "ui/Event.h"
#include "ui/View.h"
#include "ui/ViewController.h"

namespace ui {

class StatusLine;
class Surface;

class Window : public View {
 public:
  // A window as large as the application's screen.
  static std::shared_ptr<Window> create();
  static std::shared_ptr<Window> create(const Rect& frame);
  explicit Window(const Rect& frame);
  ~Window() override;

  const std::shared_ptr<ViewController>& rootViewController() const { return root_; }
  // The root screen gets the key command 'q' (terminate), which screens presented over it do not
  // reach.
  void setRootViewController(const std::shared_ptr<ViewController>& controller);
  // Becomes the application's key window and shows the root screen (its appearance calls run).
  void makeKeyAndVisible();
  bool isKeyWindow() const;

  Window* window() const override { return const_cast<Window*>(this); }

  Responder* firstResponder() const;
  // Used by Responder/View; nullptr clears.
  void setFirstResponder(const std::shared_ptr<Responder>& responder);

  // The line at the bottom (nullptr: none, the screens take every row). Setting one lays the
  // screens out again above it.
  const std::shared_ptr<StatusLine>& statusLine() const { return statusLine_; }
  void setStatusLine(const std::shared_ptr<StatusLine>& statusLine);
  // Where the screens go: the bounds without the status line's row.
  Rect contentRect() const;

  // The front-most screen: the top of the modal stack, else the root controller.
  ViewController* frontViewController() const;

  // Input entry points (the application calls them; tests may too).
  void sendKey(const KeyEvent& event);
  void sendMouse(const MouseEvent& event);

  // Draws the whole tree into `surface` (sized to the window).
  void renderInto(Surface& surface);

  // Modal screens, bottom to top (ViewController's presentation keeps them here).
  void presentModal(const std::shared_ptr<ViewController>& controller);
  void dismissModal(const ViewController* controller);

  void layoutSubviews() override;

 private:
  bool offerUnclaimedKey(const std::shared_ptr<View>& view, const KeyEvent& event);

  std::shared_ptr<ViewController> root_;
  std::weak_ptr<Responder> firstResponder_;
  std::vector<std::weak_ptr<ViewController>> modals_;
  std::shared_ptr<StatusLine> statusLine_;
};

}  // namespace ui
