#pragma once
// One screen. Its view is made on first use (loadView, then viewDidLoad); a subclass that
// builds its views in code overrides loadView or sets the view before it is asked for. The
// title shows in whatever navigation controller holds the screen. A controller presents another
// modally over the whole window and owns it until it is dismissed; dismissal from the presented
// controller (or from any controller inside it) closes it. Main thread only.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "ui/NavigationItem.h"
#include "ui/Responder.h"
#include "ui/View.h"

namespace ui {

class NavigationController;

class ViewController : public Responder {
 public:
  static std::shared_ptr<ViewController> create();
  ViewController();
  ~ViewController() override;

  // Loads the view on first use.
  const std::shared_ptr<View>& view();
  bool isViewLoaded() const { return view_ != nullptr; }
  void setView(std::shared_ptr<View> view);
  // Makes the view; the default is a plain, clear view.
  virtual void loadView();
  virtual void viewDidLoad() {}
  virtual void viewWillAppear(bool animated) { (void)animated; }
  virtual void viewDidAppear(bool animated) { (void)animated; }
  virtual void viewWillDisappear(bool animated) { (void)animated; }
  virtual void viewDidDisappear(bool animated) { (void)animated; }

  const std::optional<std::string>& title() const { return title_; }
  virtual void setTitle(const std::optional<std::string>& title);
  NavigationItem& navigationItem() { return navigationItem_; }

  // The navigation controller that holds this screen, or nullptr.
  NavigationController* navigationController() const;
  ViewController* parentViewController() const { return parent_; }
  // The controller this one (or one of its ancestors) was presented from, or nullptr.
  ViewController* presentingViewController() const;
  const std::shared_ptr<ViewController>& presentedViewController() const { return presented_; }

  // Shows `controller` over the window; `completion` runs once it is on screen. Animation is a
  // no-op on a terminal. Ignored (with a log line) while this controller already presents one.
  void presentViewControllerAnimated(const std::shared_ptr<ViewController>& controller, bool animated,
                                     std::function<void()> completion);
  // Closes the screen presented by this controller, or, when it presents none, the presented
  // screen this controller belongs to; `completion` runs after. Nothing presented: nothing.
  void dismissViewControllerAnimated(bool animated, std::function<void()> completion);

  Responder* nextResponder() const override;
  // The controller's own key commands, then the keys of its bar buttons (Esc for Cancel, '/'
  // and 's' for Search, or what setKeyEquivalents gave them).
  bool performKeyCommand(const KeyEvent& event) override;

  // Called by containers and the window (not by application code).
  void setParentViewController(ViewController* parent) { parent_ = parent; }
  void beginAppearance(bool animated);
  void endAppearance(bool animated);
  void beginDisappearance(bool animated);
  void endDisappearance(bool animated);
  // Children in front-to-back order for appearance calls (a container's visible child).
  virtual std::vector<ViewController*> visibleChildren() const { return {}; }
  // A screen's title or bar changed: containers redraw their bar.
  virtual void childNavigationDidChange() {}

 private:
  std::shared_ptr<View> view_;
  bool didLoad_ = false;
  std::optional<std::string> title_;
  NavigationItem navigationItem_;
  ViewController* parent_ = nullptr;      // back-pointer: the container owns this controller
  ViewController* presenting_ = nullptr;  // back-pointer: the presenter owns this controller
  std::shared_ptr<ViewController> presented_;
};

}  // namespace ui
