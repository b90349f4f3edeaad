#include "ui/ViewController.h"

#include "foundation/Assert.h"
#include "foundation/Dispatch.h"
#include "foundation/Log.h"
#include "ui/Application.h"
#include "ui/BarButtonItem.h"
#include "ui/NavigationController.h"
#include "ui/Window.h"

namespace ui {

std::shared_ptr<ViewController> ViewController::create() {
  return std::make_shared<ViewController>();
}

ViewController::ViewController() = default;

ViewController::~ViewController() {
  if (view_ && view_->viewController() == this) view_->setViewController(nullptr);
  if (presented_) presented_->presenting_ = nullptr;
}

const std::shared_ptr<View>& ViewController::view() {
  // The flag is set before loading, so a loadView or viewDidLoad that calls view() gets the
  // current pointer instead of recursing. A view set beforehand skips loadView but still gets
  // viewDidLoad.
  if (!didLoad_) {
    didLoad_ = true;
    if (!view_) loadView();
    if (!view_) setView(View::create(Rect(0, 0, 80, 24)));
    viewDidLoad();
  }
  return view_;
}

void ViewController::setView(std::shared_ptr<View> view) {
  // Cleared only while it still names this controller: a view that another controller has taken
  // over keeps its new pointer.
  if (view_ && view_->viewController() == this) view_->setViewController(nullptr);
  view_ = std::move(view);
  if (view_) view_->setViewController(this);
}

void ViewController::loadView() {
  setView(View::create(Rect(0, 0, 80, 24)));
}

void ViewController::setTitle(const std::optional<std::string>& title) {
  title_ = title;
  for (ViewController* p = parent_; p; p = p->parent_)
    p->childNavigationDidChange();
  if (view_) view_->setNeedsDisplay();
}

NavigationController* ViewController::navigationController() const {
  for (ViewController* p = parent_; p; p = p->parent_)
    if (auto* nav = dynamic_cast<NavigationController*>(p)) return nav;
  return nullptr;
}

ViewController* ViewController::presentingViewController() const {
  // For a child of a container that A presented, the child's own presenting_ is null and the
  // container's is A, so A is returned.
  for (const ViewController* c = this; c; c = c->parent_)
    if (c->presenting_) return c->presenting_;
  return nullptr;
}

void ViewController::presentViewControllerAnimated(const std::shared_ptr<ViewController>& controller,
                                                   bool animated, std::function<void()> completion) {
  foundation::assertMainThread();
  if (!TIDEWELL_ASSERT(controller)) return;
  if (presented_) {
    foundation::NSLog("A screen is already presented; the new one is not shown.");
    return;
  }
  auto window = Application::sharedApplication()->keyWindow();
  if (!window) {
    foundation::NSLog("No window to present a screen in.");
    return;
  }
  auto keepAlive = sharedSelf<ViewController>();
  presented_ = controller;
  controller->presenting_ = this;
  controller->view();
  controller->beginAppearance(animated);
  window->presentModal(controller);
  controller->endAppearance(animated);
  if (completion) completion();
}

void ViewController::dismissViewControllerAnimated(bool animated, std::function<void()> completion) {
  foundation::assertMainThread();
  if (!presented_) {
    // The presenter has presented_ set, so the forwarded call takes the closing path below.
    if (ViewController* presenter = presentingViewController())
      presenter->dismissViewControllerAnimated(animated, std::move(completion));
    return;
  }
  auto keepAlive = sharedSelf<ViewController>();
  auto controller = presented_;
  // Screens stacked on the presented one close first, from the top down, because each call
  // recurses before it removes its own screen.
  if (controller->presented_) controller->dismissViewControllerAnimated(false, nullptr);
  controller->beginDisappearance(animated);
  if (auto window = Application::sharedApplication()->keyWindow()) window->dismissModal(controller.get());
  controller->endDisappearance(animated);
  controller->presenting_ = nullptr;
  presented_.reset();
  // The dismissed screen may be the caller (a Cancel action); it goes on the next turn.
  foundation::dispatch_async(foundation::dispatch_get_main_queue(), [controller] {});
  if (completion) completion();
}

bool ViewController::performKeyCommand(const KeyEvent& event) {
  if (Responder::performKeyCommand(event)) return true;
  for (const auto& item : {navigationItem_.leftBarButtonItem(), navigationItem_.rightBarButtonItem()}) {
    if (item && item->matchesKey(event)) {
      auto keep = item;
      keep->sendAction();
      return true;
    }
  }
  return false;
}

Responder* ViewController::nextResponder() const {
  // The chain climbs through the views around this screen before it reaches the parent controller.
  if (view_ && view_->superview()) return view_->superview();
  return parent_;
}

void ViewController::beginAppearance(bool animated) {
  view();
  viewWillAppear(animated);
  for (ViewController* child : visibleChildren())
    child->beginAppearance(animated);
}

void ViewController::endAppearance(bool animated) {
  viewDidAppear(animated);
  for (ViewController* child : visibleChildren())
    child->endAppearance(animated);
}

void ViewController::beginDisappearance(bool animated) {
  viewWillDisappear(animated);
  for (ViewController* child : visibleChildren())
    child->beginDisappearance(animated);
}

void ViewController::endDisappearance(bool animated) {
  viewDidDisappear(animated);
  for (ViewController* child : visibleChildren())
    child->endDisappearance(animated);
}

}  // namespace ui
