/*
 * Keeps a stack of view controllers and shows the last one under a one-row bar. Push and pop
 * change controllers_ first and then call showTop, which takes the top from it, lays out that
 * controller's view and ends by refreshing the bar. Before the view is loaded showTop returns at
 * once, so earlier pushes reach the screen when loadView calls it.
 */
#include "ui/NavigationController.h"

#include <algorithm>

#include "foundation/Assert.h"
#include "foundation/Dispatch.h"

namespace ui {

std::shared_ptr<NavigationController> NavigationController::create(
    const std::shared_ptr<ViewController>& rootViewController) {
  auto nav = std::make_shared<NavigationController>();
  if (rootViewController) {
    nav->controllers_.push_back(rootViewController);
    rootViewController->setParentViewController(nav.get());
  }
  return nav;
}

NavigationController::NavigationController() = default;

std::shared_ptr<ViewController> NavigationController::topViewController() const {
  return controllers_.empty() ? nullptr : controllers_.back();
}

const std::shared_ptr<NavigationBar>& NavigationController::navigationBar() {
  // Called for its effect: bar_ is null until loadView has run.
  view();
  return bar_;
}

void NavigationController::loadView() {
  auto container = View::create(Rect(0, 0, 80, 24));
  container->setBackgroundColor(Color::whiteColor());
  bar_ = NavigationBar::create(Rect(0, 0, 80, 1));
  bar_->setAutoresizingMask(ViewAutoresizing::flexibleWidth);
  container->addSubview(bar_);
  bar_->setContentProvider([this] { childNavigationDidChange(); });  // the bar lives no longer than this
  // Set before showTop, which does nothing while isViewLoaded() is false.
  setView(container);
  showTop();
}

void NavigationController::showTop() {
  if (!isViewLoaded()) return;
  const auto& container = view();
  // isViewLoaded() is asked first so that view() is not called on a covered controller that has
  // none yet.
  for (auto& controller : controllers_) {
    if (controller->isViewLoaded() && controller->view()->superview() == container.get())
      controller->view()->removeFromSuperview();
  }
  if (auto top = topViewController()) {
    const auto& v = top->view();
    Size size = container->bounds().size;
    // Row 0 belongs to the bar: an 80 by 24 container gives the view 80 by 23 from row 1, and a
    // container of height 0 gives height 0, not -1.
    v->setFrame(Rect(0, 1, size.width, std::max(0.0, size.height - 1)));
    v->setAutoresizingMask(ViewAutoresizing::flexibleWidth | ViewAutoresizing::flexibleHeight);
    container->addSubview(v);
  }
  childNavigationDidChange();
}

void NavigationController::pushViewControllerAnimated(const std::shared_ptr<ViewController>& controller,
                                                      bool animated) {
  foundation::assertMainThread();
  if (!TIDEWELL_ASSERT(controller)) return;
  auto previous = topViewController();
  if (previous && isViewLoaded()) previous->beginDisappearance(animated);
  controllers_.push_back(controller);
  controller->setParentViewController(this);
  showTop();
  if (previous && isViewLoaded()) previous->endDisappearance(animated);
  if (isViewLoaded() && view()->window()) {
    controller->beginAppearance(animated);
    controller->endAppearance(animated);
  }
}

std::shared_ptr<ViewController> NavigationController::popViewControllerAnimated(bool animated) {
  foundation::assertMainThread();
  // The root stays: with one controller or none there is nothing to pop.
  if (controllers_.size() < 2) return nullptr;
  // This reference keeps the controller alive after pop_back, for the calls below and for the
  // caller.
  auto popped = controllers_.back();
  popped->beginDisappearance(animated);
  controllers_.pop_back();
  showTop();
  popped->endDisappearance(animated);
  popped->setParentViewController(nullptr);
  return popped;
}

std::vector<ViewController*> NavigationController::visibleChildren() const {
  if (controllers_.empty()) return {};
  return {controllers_.back().get()};
}

void NavigationController::childNavigationDidChange() {
  if (!bar_) return;
  auto top = topViewController();
  if (!top) {
    bar_->setContent(title(), navigationItem().leftBarButtonItem(), navigationItem().rightBarButtonItem());
    return;
  }
  // The item's title wins once it is set, even to an empty string, since the test is on the
  // optional and not on its text.
  NavigationItem& item = top->navigationItem();
  // A reference, not a copy: a title from outside may be long.
  const std::optional<std::string>& title = item.title() ? item.title() : top->title();
  bar_->setContent(title, item.leftBarButtonItem(), item.rightBarButtonItem());
}

}  // namespace ui
