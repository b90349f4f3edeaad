#pragma once
// A container that shows a navigation bar (the top controller's title and bar buttons) on the
// first line and the top controller's view below it, filling the rest. Owns its controllers.
// Main thread only.

#include <memory>
#include <vector>

#include "ui/NavigationBar.h"
#include "ui/ViewController.h"

namespace ui {

class NavigationController : public ViewController {
 public:
  static std::shared_ptr<NavigationController> create(
      const std::shared_ptr<ViewController>& rootViewController);
  NavigationController();

  const std::vector<std::shared_ptr<ViewController>>& viewControllers() const { return controllers_; }
  std::shared_ptr<ViewController> topViewController() const;
  void pushViewControllerAnimated(const std::shared_ptr<ViewController>& controller, bool animated);
  std::shared_ptr<ViewController> popViewControllerAnimated(bool animated);

  const std::shared_ptr<NavigationBar>& navigationBar();

  void loadView() override;
  std::vector<ViewController*> visibleChildren() const override;
  void childNavigationDidChange() override;

 private:
  void showTop();

  std::vector<std::shared_ptr<ViewController>> controllers_;
  std::shared_ptr<NavigationBar> bar_;
};

}  // namespace ui
