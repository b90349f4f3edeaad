#pragma once
// The application: one per process, made by UIApplicationMain, which also makes the delegate
// from its class name, calls didFinishLaunching, loads the interface definition, shows the
// window and runs the main loop (RunLoop.h) until the user quits. The application registers its
// backend's input descriptor with the loop, dispatches each event to the key window and redraws
// what changed, once per turn. Main thread only (UIApplicationMain, the loop and every method
// here).

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <typeinfo>
#include <vector>

#include "foundation/MainThreadWait.h"
#include "ui/ApplicationDelegate.h"
#include "ui/Event.h"
#include "ui/Geometry.h"
#include "ui/Responder.h"

namespace ui {

class Backend;
class Notifier;
class Surface;
class Terminal;
class Timer;
class Window;

enum class ApplicationState { active, inactive, background };

class Application : public Responder {
 public:
  // The process's application; made on first use with a headless 80x24 screen until
  // UIApplicationMain (or a test) gives it a backend.
  static std::shared_ptr<Application> sharedApplication();

  std::shared_ptr<ApplicationDelegate> delegate() const { return delegate_; }
  void setDelegate(std::shared_ptr<ApplicationDelegate> delegate) { delegate_ = std::move(delegate); }
  std::shared_ptr<Window> keyWindow() const { return keyWindow_; }
  void setKeyWindow(std::shared_ptr<Window> window);
  ApplicationState applicationState() const { return state_; }

  const std::shared_ptr<Backend>& backend() const { return backend_; }
  // Replaces the screen (tests give a HeadlessBackend); the key window takes its size.
  void setBackend(std::shared_ptr<Backend> backend);
  Size screenSize() const;
  // The backend's size changed: lay the window out again and redraw.
  void screenDidResize();

  // Asks for a redraw on the next turn of the loop (coalesced).
  void setNeedsDisplay();
  // Draws now and sends the frame to the backend, for callers that then hold the main thread.
  void displayNow();
  std::uint64_t frameCount() const { return frames_; }

  // Routes one input event to the key window (backends call it on the main thread).
  void dispatchEvent(const InputEvent& event);

  // Ends the main loop after sending will-terminate (once).
  void terminate();
  bool isTerminating() const { return terminating_; }

  // Life-cycle transitions (the loop calls them for Ctrl-Z and fg; tests may too).
  void enterBackground();
  void enterForeground();

  // Runs the loop until terminate(); returns the exit status.
  int run();

  // The main thread's wait while code on it is held (a synchronous feed load; the application
  // registers it as the foundation::MainThreadWait pump): waits for one of `fds` while the
  // overlay's spinner turns, a resize redraws at the new size (through the notifiers that serve
  // while held, such as the terminal's), and Esc ends the wait as cancelled. Other input is
  // swallowed, as the overlay does; nothing of the main queue runs.
  foundation::MainThreadWaitResult waitWhileHeld(const std::vector<int>& fds);
  bool isHeld() const { return held_; }
  // Runs `fn` with the terminal given back as it was before the launch (modes, screen, signal
  // handlers), as a mail reader does around an editor, so that a program `fn` runs in the
  // foreground may use it; then takes it again and draws the frame whole at the size it has then.
  // On a headless screen `fn` just runs.
  void runWithTerminal(const std::function<void()>& fn);
  // The terminal UIApplicationMain runs the interface in (nullptr: none). A back-pointer to a
  // terminal that outlives the loop.
  void setTerminal(Terminal* terminal) { terminal_ = terminal; }

  // Lets go of the window and the delegate (UIApplicationMain does so before it returns).
  void releaseInterface();

  // Forgets the key window, the delegate and the overlay, and goes back to a headless screen
  // (tests call it between cases).
  void resetForTesting();

  Application();
  ~Application() override;

 private:
  std::shared_ptr<ApplicationDelegate> delegate_;
  std::shared_ptr<Window> keyWindow_;
  std::shared_ptr<Backend> backend_;
  Terminal* terminal_ = nullptr;  // back-pointer, see setTerminal
  // Registers the backend's input descriptor with the run loop.
  void watchInput();
  void readInput(short events);
  void readInputWhileHeld(short events);

  std::unique_ptr<Surface> frame_;
  std::unique_ptr<Notifier> input_;
  std::unique_ptr<Timer> pendingInput_;
  ApplicationState state_ = ApplicationState::active;
  bool displayPending_ = false;
  bool terminating_ = false;
  std::uint64_t frames_ = 0;
  // The held wait's state: whether one runs, whether Esc came, when a lone Esc counts as one.
  bool held_ = false;
  bool heldCancel_ = false;
  std::optional<std::chrono::steady_clock::time_point> heldPendingInputDue_;
};

namespace detail {
using DelegateFactory = std::function<std::shared_ptr<ApplicationDelegate>()>;
// Remembers how to make the delegate class named `name`; returns the name.
std::string registerDelegateClass(const std::type_info& type, DelegateFactory factory);
std::shared_ptr<ApplicationDelegate> makeDelegate(const std::string& name);
}  // namespace detail

// The name of class T, registered so that UIApplicationMain can make an instance of it
// (T::create() when T has one, else std::make_shared<T>()).
template <class T>
std::string NSStringFromClass() {
  return detail::registerDelegateClass(typeid(T), []() -> std::shared_ptr<ApplicationDelegate> {
    if constexpr (requires { T::create(); })
      return T::create();
    else
      return std::make_shared<T>();
  });
}

// The toolkit's entry (ApplicationMain.cpp). `principalClassName` nullptr means the default
// application class (the only one). Without arguments it takes the terminal and runs the
// interface; --background-events IDENTIFIER is a headless launch that hands the delegate the
// events of that background session and ends when its completion handler is called, or after a
// time limit; any other argument is refused with status 2 (the application reads its own
// commands before it calls this). Returns the process exit status.
int UIApplicationMain(int argc, char* argv[], const char* principalClassName,
                      const std::string& delegateClassName);

}  // namespace ui
