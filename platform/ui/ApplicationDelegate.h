#pragma once
// What the application tells its delegate: launch, the life cycle (Ctrl-Z sends will-resign-
// active and did-enter-background; fg sends will-enter-foreground and did-become-active;
// quitting sends will-terminate), and a headless launch for background-session events. Every
// callback has a default; launch returns true. Called on the main thread.

#include <functional>
#include <memory>
#include <string>

#include "foundation/Value.h"

namespace ui {

class Application;
class Window;

class ApplicationDelegate {
 public:
  virtual ~ApplicationDelegate() = default;
  virtual bool applicationDidFinishLaunchingWithOptions(Application& application,
                                                        const foundation::Record& launchOptions) {
    (void)application;
    (void)launchOptions;
    return true;
  }
  virtual void applicationWillResignActive(Application& application) { (void)application; }
  virtual void applicationDidEnterBackground(Application& application) { (void)application; }
  virtual void applicationWillEnterForeground(Application& application) { (void)application; }
  virtual void applicationDidBecomeActive(Application& application) { (void)application; }
  virtual void applicationWillTerminate(Application& application) { (void)application; }
  virtual void applicationHandleEventsForBackgroundURLSession(Application& application,
                                                              const std::string& identifier,
                                                              std::function<void()> completionHandler) {
    (void)application;
    (void)identifier;
    (void)completionHandler;
  }
  // The platform hands over the window it made from the interface definition.
  virtual void setWindow(std::shared_ptr<Window> window) { (void)window; }
};

}  // namespace ui
