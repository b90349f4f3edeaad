#pragma once
// The application delegate: it accepts every life-cycle callback and leaves it alone, and keeps
// the completion handler the system hands over when it wakes the application for events of the
// background download session. The episode list's download code takes that handler (clears the
// slot, then calls it) once its session has no task left. Main thread only.

#include <functional>
#include <memory>
#include <string>

#include "foundation/Value.h"
#include "ui/Application.h"
#include "ui/Responder.h"
#include "ui/Window.h"

class KQAppDelegate : public ui::Responder, public ui::ApplicationDelegate {
 public:
  static std::shared_ptr<KQAppDelegate> create();

  const std::shared_ptr<ui::Window>& window() const { return window_; }
  void setWindow(std::shared_ptr<ui::Window> window) override { window_ = std::move(window); }

  // Empty until the first hand-off; a second hand-off replaces the first, which is released
  // without being called.
  const std::function<void()>& backgroundSessionCompletionHandler() const {
    return backgroundSessionCompletionHandler_;
  }
  void setBackgroundSessionCompletionHandler(std::function<void()> handler);

  bool applicationDidFinishLaunchingWithOptions(ui::Application& application,
                                                const foundation::Record& launchOptions) override;
  void applicationWillResignActive(ui::Application& application) override;
  void applicationDidEnterBackground(ui::Application& application) override;
  void applicationWillEnterForeground(ui::Application& application) override;
  void applicationDidBecomeActive(ui::Application& application) override;
  void applicationWillTerminate(ui::Application& application) override;
  void applicationHandleEventsForBackgroundURLSession(ui::Application& application,
                                                      const std::string& identifier,
                                                      std::function<void()> completionHandler) override;

 private:
  std::shared_ptr<ui::Window> window_;
  std::function<void()> backgroundSessionCompletionHandler_;
};
