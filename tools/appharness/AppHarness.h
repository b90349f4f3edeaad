#pragma once
// The application on a headless screen: the real interface definition with the real controllers,
// launched as the platform launches it, and taken down so that the next launch in the same
// process starts afresh. Shared by the application's tests and its benchmark. Main thread only.
//
// A program that links this leaves at once, before main, when the transfer service starts it
// with "--background-events ID" for transfers that ended unattended: a test or benchmark binary
// has no such launch, and would otherwise run all over again.

#include <memory>

#include "KQAppDelegate.h"
#include "KQSearchViewController.h"
#include "KQViewController.h"
#include "ui/Application.h"
#include "ui/Window.h"
#include "ui/backend/HeadlessBackend.h"

namespace apptest {

class AppHarness {
 public:
  // Resets the shared application and gives it a headless screen of this size.
  AppHarness(int columns, int rows);
  // close().
  ~AppHarness();
  AppHarness(const AppHarness&) = delete;
  AppHarness& operator=(const AppHarness&) = delete;

  // Loads the interface definition and shows the window; false when the definition gave none.
  bool launch();
  // Cancels the session's transfers, forgets the window, the delegate and the background
  // session, and runs the blocks their last reports posted. Safe to call twice.
  void close();

  // The episode list, the first controller of the window's navigation; null before launch.
  std::shared_ptr<KQViewController> controller() const;
  // The search screen while it is presented over the episode list, else null.
  std::shared_ptr<KQSearchViewController> searchController() const;
  ui::Application& application() const { return *application_; }
  ui::HeadlessBackend& screen() const { return *backend_; }
  const std::shared_ptr<KQAppDelegate>& appDelegate() const { return delegate_; }

 private:
  std::shared_ptr<ui::Application> application_;
  std::shared_ptr<ui::HeadlessBackend> backend_;
  std::shared_ptr<KQAppDelegate> delegate_;
  std::shared_ptr<ui::Window> window_;
};

}  // namespace apptest
