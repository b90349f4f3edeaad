#include "ui/Window.h"

#include <algorithm>
#include <functional>

#include "foundation/Dispatch.h"
#include "ui/Application.h"
#include "ui/Canvas.h"
#include "ui/ProgressHUD.h"
#include "ui/StatusLine.h"
#include "ui/Surface.h"

namespace ui {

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
  foundation::assertMainThread();
  const KeyEvent quit = KeyEvent::character("q");
  if (root_) {
    root_->removeKeyCommand(quit);
    if (root_->isViewLoaded()) root_->view()->removeFromSuperview();
  }
  root_ = controller;
  if (!root_) return;
  // 'q' quits from the root screen: screens presented over it are not in its chain.
  root_->addKeyCommand(quit, [] { Application::sharedApplication()->terminate(); });
  const auto& v = root_->view();
  v->setFrame(contentRect());
  v->setAutoresizingMask(ViewAutoresizing::flexibleWidth | ViewAutoresizing::flexibleHeight);
  insertSubviewAtIndex(v, 0);
  setNeedsDisplay();
}

void Window::makeKeyAndVisible() {
  foundation::assertMainThread();
  auto app = Application::sharedApplication();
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

Rect Window::contentRect() const {
  Rect content = bounds();
  if (statusLine_) content.size.height = std::max(0.0, content.size.height - 1);
  return content;
}

void Window::setStatusLine(const std::shared_ptr<StatusLine>& statusLine) {
  foundation::assertMainThread();
  if (statusLine_) statusLine_->removeFromSuperview();
  statusLine_ = statusLine;
  Rect content = contentRect();
  if (statusLine_) {
    statusLine_->setFrame(
        Rect(0, content.size.height, bounds().size.width, bounds().size.height > 0 ? 1 : 0));
    statusLine_->setAutoresizingMask(ViewAutoresizing::flexibleWidth | ViewAutoresizing::flexibleTopMargin);
    addSubview(statusLine_);
  }
  if (root_ && root_->isViewLoaded()) root_->view()->setFrame(content);
  for (const auto& weak : modals_)
    if (auto modal = weak.lock(); modal && modal->isViewLoaded()) modal->view()->setFrame(content);
  setNeedsDisplay();
}

Responder* Window::firstResponder() const {
  return firstResponder_.lock().get();
}

void Window::setFirstResponder(const std::shared_ptr<Responder>& responder) {
  foundation::assertMainThread();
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
  foundation::assertMainThread();
  // What lies under a full-screen modal screen cannot keep the keyboard.
  if (Responder* first = firstResponder()) first->resignFirstResponder();
  const auto& v = controller->view();
  v->setFrame(contentRect());
  v->setAutoresizingMask(ViewAutoresizing::flexibleWidth | ViewAutoresizing::flexibleHeight);
  addSubview(v);
  modals_.push_back(controller);
  setNeedsDisplay();
}

void Window::dismissModal(const ViewController* controller) {
  foundation::assertMainThread();
  auto it = std::find_if(modals_.begin(), modals_.end(),
                         [&](const auto& weak) { return weak.lock().get() == controller; });
  if (it == modals_.end()) return;
  if (auto strong = it->lock(); strong && strong->isViewLoaded()) strong->view()->removeFromSuperview();
  modals_.erase(it);
  setNeedsDisplay();
}

void Window::sendKey(const KeyEvent& event) {
  foundation::assertMainThread();
  auto keepAlive = sharedSelf<Window>();
  if (Responder* overlay = ProgressHUD::inputResponder()) {
    overlay->keyPressed(event);
    return;
  }
  if (auto first = firstResponder_.lock()) {
    if (first->keyPressed(event)) return;
  }
  ViewController* front = frontViewController();
  if (!front) return;
  auto frontKeep = front->sharedSelf<ViewController>();
  if (offerUnclaimedKey(front->view(), event)) return;
  // Then the front screen's innermost visible controller and its chain up to the window.
  ViewController* screen = front;
  for (auto children = screen->visibleChildren(); !children.empty() && children.front();
       children = screen->visibleChildren())
    screen = children.front();
  auto screenKeep = screen->sharedSelf<ViewController>();
  screen->keyPressed(event);
}

bool Window::offerUnclaimedKey(const std::shared_ptr<View>& view, const KeyEvent& event) {
  if (!view || view->isHidden()) return false;
  if (view->takeUnclaimedKey(event)) return true;
  auto subviews = view->subviews();  // a copy: a key may change the tree
  for (const auto& sub : subviews)
    if (offerUnclaimedKey(sub, event)) return true;
  return false;
}

void Window::sendMouse(const MouseEvent& event) {
  foundation::assertMainThread();
  auto keepAlive = sharedSelf<Window>();
  if (ProgressHUD::catchesInput()) return;
  Point point{static_cast<double>(event.column), static_cast<double>(event.row)};
  auto hit = hitTest(point);
  if (!hit) return;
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
