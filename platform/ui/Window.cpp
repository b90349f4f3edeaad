/*
 * Holds the root screen and a stack of modal screens, routes keys and clicks to them, and draws
 * the tree into a surface. A key is offered to one receiver after another, from the first
 * responder to the built-in '/' and 'q', and stops at the first that handles it; a click goes to
 * the view that hitTest finds. The window owns the root controller but refers weakly to modals and
 * the first responder, so their lifetime is decided elsewhere.
 */
#include "ui/Window.h"

#include <algorithm>
#include <functional>

#include "ui/Application.h"
#include "ui/BarButtonItem.h"
#include "ui/Canvas.h"
#include "ui/NavigationController.h"
#include "ui/ProgressHUD.h"
#include "ui/SearchBar.h"
#include "ui/Surface.h"
#include "ui/TableView.h"

namespace ui {

namespace {
// Depth-first from back to front, the view itself included. A hidden view ends the search of its
// whole subtree, so a hidden table gets no keys.
template <class T>
T* findFirst(View* view) {
  if (!view || view->isHidden()) return nullptr;
  if (auto* found = dynamic_cast<T*>(view)) return found;
  for (auto& sub : view->subviews())
    if (auto* found = findFirst<T>(sub.get())) return found;
  return nullptr;
}
}  // namespace

std::shared_ptr<Window> Window::create() {
  Size size = Application::sharedApplication()->screenSize();
  return create(Rect(0, 0, size.width, size.height));
}

std::shared_ptr<Window> Window::create(const Rect& frame) {
  return std::make_shared<Window>(frame);
}

Window::Window(const Rect& frame) : View(frame) {
  setBackgroundColor(Color::whiteColor());
}

Window::~Window() = default;

void Window::setRootViewController(const std::shared_ptr<ViewController>& controller) {
  // The isViewLoaded test keeps view() from loading the old screen just to remove it.
  if (root_ && root_->isViewLoaded()) root_->view()->removeFromSuperview();
  root_ = controller;
  if (!root_) return;
  const auto& v = root_->view();
  v->setFrame(bounds());
  v->setAutoresizingMask(ViewAutoresizing::flexibleWidth | ViewAutoresizing::flexibleHeight);
  // Index 0 keeps the root view below modal views that are already up.
  insertSubviewAtIndex(v, 0);
  setNeedsDisplay();
}

void Window::makeKeyAndVisible() {
  auto app = Application::sharedApplication();
  // Read before setKeyWindow changes the answer. Calling this again on the key window only redraws
  // and does not repeat the root's appearance calls.
  bool wasKey = app->keyWindow().get() == this;
  app->setKeyWindow(sharedSelf<Window>());
  if (!wasKey && root_) {
    root_->beginAppearance(false);
    root_->endAppearance(false);
  }
  app->setNeedsDisplay();
}

bool Window::isKeyWindow() const {
  return Application::sharedApplication()->keyWindow().get() == this;
}

Responder* Window::firstResponder() const {
  return firstResponder_.lock().get();
}

void Window::setFirstResponder(const std::shared_ptr<Responder>& responder) {
  firstResponder_ = responder;
  setNeedsDisplay();
}

ViewController* Window::frontViewController() const {
  // The last entry is the top of the stack; entries whose controller is gone are skipped.
  for (auto it = modals_.rbegin(); it != modals_.rend(); ++it)
    if (auto controller = it->lock()) return controller.get();
  return root_.get();
}

void Window::presentModal(const std::shared_ptr<ViewController>& controller) {
  // What lies under a full-screen modal screen cannot keep the keyboard.
  if (Responder* first = firstResponder()) first->resignFirstResponder();
  const auto& v = controller->view();
  v->setFrame(bounds());
  v->setAutoresizingMask(ViewAutoresizing::flexibleWidth | ViewAutoresizing::flexibleHeight);
  addSubview(v);
  modals_.push_back(controller);
  setNeedsDisplay();
}

void Window::dismissModal(const ViewController* controller) {
  // A controller that was never presented here, or was already removed, is not found and nothing
  // changes.
  auto it = std::find_if(modals_.begin(), modals_.end(),
                         [&](const auto& weak) { return weak.lock().get() == controller; });
  if (it == modals_.end()) return;
  if (auto strong = it->lock(); strong && strong->isViewLoaded()) strong->view()->removeFromSuperview();
  modals_.erase(it);
  setNeedsDisplay();
}

void Window::sendKey(const KeyEvent& event) {
  // A handler may close or replace this window, so it is held until routing ends.
  auto keepAlive = sharedSelf<Window>();
  if (ProgressHUD::catchesInput()) return;
  if (auto first = firstResponder_.lock()) {
    if (first->keyPressed(event)) return;
  }
  ViewController* front = frontViewController();
  if (!front) return;
  auto frontKeep = front->sharedSelf<ViewController>();
  // The front screen's bar buttons.
  if (auto* nav = dynamic_cast<NavigationController*>(front)) {
    if (auto top = nav->topViewController()) {
      for (const auto& item :
           {top->navigationItem().leftBarButtonItem(), top->navigationItem().rightBarButtonItem()}) {
        if (item && item->matchesKey(event)) {
          // The action may change the navigation item that owns the button, so the loop's
          // reference alone is not enough.
          auto keep = item;
          keep->sendAction();
          return;
        }
      }
    }
  }
  // Reached only when the first responder and the bar buttons left the key unhandled.
  View* frontView = front->view().get();
  if (auto* table = findFirst<TableView>(frontView)) {
    auto keep = table->sharedSelf<TableView>();
    if (table->keyPressed(event)) return;
  }
  // Then the front screen's controller and its chain (a screen's own keys).
  ViewController* screen = front;
  // Inside a navigation controller the top screen is asked, not the container.
  if (auto* nav = dynamic_cast<NavigationController*>(front))
    if (auto top = nav->topViewController()) screen = top.get();
  if (screen->keyPressed(event)) return;
  if (event.isCharacter('/')) {
    if (auto* bar = findFirst<SearchBar>(frontView)) {
      bar->becomeFirstResponder();
      return;
    }
  }
  // With a modal in front, front differs from the root and 'q' does nothing here.
  if (event.isCharacter('q') && front == root_.get()) Application::sharedApplication()->terminate();
}

void Window::sendMouse(const MouseEvent& event) {
  auto keepAlive = sharedSelf<Window>();
  if (ProgressHUD::catchesInput()) return;
  Point point{static_cast<double>(event.column), static_cast<double>(event.row)};
  auto hit = hitTest(point);
  if (!hit) return;
  // The hit view expects its own bounds coordinates, not the window's.
  Point local = hit->convertPointFromView(point, this);
  hit->mouseEvent(event, local);
}

void Window::renderInto(Surface& surface) {
  // Adding 0.5 before the cut rounds to the nearest cell: 79.6 becomes 80, 79.4 becomes 79.
  int columns = static_cast<int>(frame().size.width + 0.5);
  int rows = static_cast<int>(frame().size.height + 0.5);
  if (surface.columns() != columns || surface.rows() != rows) surface.resize(columns, rows);
  surface.clear();
  Canvas canvas(surface);
  render(canvas);
}

void Window::layoutSubviews() {}

}  // namespace ui
