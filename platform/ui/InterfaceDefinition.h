#pragma once
// The application's start-up resource: a function the application registers (usually from a
// static initializer) that builds the window, its root screen and outlets, and returns the
// window. UIApplicationMain calls it after didFinishLaunching, gives the window to the delegate
// and shows it. Main thread only (registration: any time before UIApplicationMain).

#include <functional>
#include <memory>

namespace ui {

class Application;
class Window;

class InterfaceDefinition {
 public:
  using Loader = std::function<std::shared_ptr<Window>(Application& application)>;

  // The last registration wins. Returns true, so `static bool r = registerLoader(...)` works.
  static bool registerLoader(Loader loader);
  static bool hasLoader();
  // Builds the interface; nullptr when nothing is registered.
  static std::shared_ptr<Window> load(Application& application);
};

}  // namespace ui
