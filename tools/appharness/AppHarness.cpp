#include "AppHarness.h"

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>

#include "foundation/Dispatch.h"
#include "ui/InterfaceDefinition.h"
#include "ui/NavigationController.h"
#include "ui/ProgressHUD.h"

namespace apptest {

namespace {

// The transfer service wakes the program that started a session's transfers with
// "--background-events ID" when they end unattended. A test or benchmark binary has no such
// launch: it leaves at once instead of running again.
[[maybe_unused]] const bool kLeavesBackgroundLaunches = [] {
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  std::string arguments((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (arguments.find(std::string("\0--background-events\0", 21)) != std::string::npos) std::_Exit(0);
  return true;
}();

}  // namespace

AppHarness::AppHarness(int columns, int rows) {
  KQViewController::forgetBackgroundSession();
  application_ = ui::Application::sharedApplication();
  application_->resetForTesting();
  backend_ = std::make_shared<ui::HeadlessBackend>(columns, rows);
  application_->setBackend(backend_);
}

AppHarness::~AppHarness() {
  close();
}

bool AppHarness::launch() {
  delegate_ = KQAppDelegate::create();
  application_->setDelegate(delegate_);
  delegate_->applicationDidFinishLaunchingWithOptions(*application_, nullptr);
  window_ = ui::InterfaceDefinition::load(*application_);
  if (!window_) return false;
  delegate_->setWindow(window_);
  window_->makeKeyAndVisible();
  application_->displayNow();
  return true;
}

void AppHarness::close() {
  // Transfers still running would finish with no client connected, and the transfer service would
  // then wake the program that started them, this one, for their events.
  if (auto root = controller(); root && root->session()) root->session()->invalidateAndCancel();
  ui::ProgressHUD::reset();
  window_.reset();
  delegate_.reset();
  application_->resetForTesting();
  KQViewController::forgetBackgroundSession();
  // Blocks posted by the session's last reports go with the controller they were meant for.
  foundation::MainQueue::shared().drain();
}

std::shared_ptr<KQViewController> AppHarness::controller() const {
  if (!window_) return nullptr;
  auto navigation = std::dynamic_pointer_cast<ui::NavigationController>(window_->rootViewController());
  if (!navigation || navigation->viewControllers().empty()) return nullptr;
  return std::dynamic_pointer_cast<KQViewController>(navigation->viewControllers().front());
}

std::shared_ptr<KQSearchViewController> AppHarness::searchController() const {
  auto root = controller();
  if (!root) return nullptr;
  auto navigation = std::dynamic_pointer_cast<ui::NavigationController>(root->presentedViewController());
  if (!navigation || navigation->viewControllers().empty()) return nullptr;
  return std::dynamic_pointer_cast<KQSearchViewController>(navigation->viewControllers().front());
}

}  // namespace apptest
