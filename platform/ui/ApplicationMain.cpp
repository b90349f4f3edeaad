// UIApplicationMain: the toolkit's entry, with the terminal launch and the headless launch for
// background-session events; and the registry of delegate classes it makes the delegate from.
#include <cxxabi.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string_view>

#include "foundation/Dispatch.h"
#include "foundation/Log.h"
#include "foundation/Posix.h"
#include "ui/Application.h"
#include "ui/InterfaceDefinition.h"
#include "ui/RunLoop.h"
#include "ui/Window.h"
#include "ui/backend/HeadlessBackend.h"
#include "ui/backend/Terminal.h"

namespace ui {

namespace {

constexpr int kHeadlessColumns = 80;
constexpr int kHeadlessRows = 24;
constexpr std::chrono::milliseconds kDefaultBackgroundEventsLimit{60000};

std::map<std::string, detail::DelegateFactory>& delegateClasses() {
  static std::map<std::string, detail::DelegateFactory> classes;
  return classes;
}

std::chrono::milliseconds backgroundEventsLimit() {
  if (auto value = foundation::environmentInteger("TIDEWELL_BACKGROUND_EVENTS_TIMEOUT_MS", 1))
    return std::chrono::milliseconds(*value);
  return kDefaultBackgroundEventsLimit;
}

// A launch for background-session events: no terminal; ends when the delegate calls the
// completion handler, or when the time limit passes.
int runBackgroundEvents(Application& app, const std::shared_ptr<ApplicationDelegate>& delegate,
                        const std::string& identifier) {
  auto launchOptions = foundation::makeObject(
      {{"UIApplicationLaunchOptionsURLSessionKey", foundation::Value::string(identifier)}});
  delegate->applicationDidFinishLaunchingWithOptions(app, launchOptions);
  if (auto window = InterfaceDefinition::load(app)) {
    delegate->setWindow(window);
    window->makeKeyAndVisible();
  }
  auto completed = std::make_shared<bool>(false);
  std::function<void()> handler = [completed] {
    // Callable from any thread; the loop ends on the main queue.
    foundation::dispatch_async(foundation::dispatch_get_main_queue(), [completed] {
      *completed = true;
      Application::sharedApplication()->terminate();
    });
  };
  delegate->applicationHandleEventsForBackgroundURLSession(app, identifier, std::move(handler));
  {
    Timer limit(backgroundEventsLimit(), [identifier] {
      foundation::NSLog("The background events of %@ were not handled in time.", identifier);
      Application::sharedApplication()->terminate();
    });
    app.run();
  }
  app.releaseInterface();
  return *completed ? 0 : 1;
}

// The full-screen launch: the terminal is taken before the delegate hears of the launch and
// given back (modes and signal handlers) when the loop ends.
int runInTerminal(Application& app, const std::shared_ptr<ApplicationDelegate>& delegate,
                  const char* program) {
  std::unique_ptr<Terminal> terminal = Terminal::create();
  if (!terminal) {
    std::fprintf(stderr, "%s: the interface needs a terminal on standard input and output\n", program);
    return 1;
  }
  app.setBackend(terminal->backend());
  // From here on the screen belongs to the interface: log lines go to the log file only, and
  // every way out gives the terminal back.
  foundation::Log::setMirrorToStandardError(false);
  terminal->take();
  app.setTerminal(terminal.get());
  app.screenDidResize();

  delegate->applicationDidFinishLaunchingWithOptions(app, foundation::Value::object({}));
  if (auto window = InterfaceDefinition::load(app)) {
    delegate->setWindow(window);
    window->makeKeyAndVisible();
  }
  app.displayNow();
  int status = app.run();

  app.setTerminal(nullptr);
  terminal->giveBack();
  foundation::Log::setMirrorToStandardError(true);
  app.releaseInterface();
  return status;
}

}  // namespace

namespace detail {

std::string registerDelegateClass(const std::type_info& type, DelegateFactory factory) {
  int status = 0;
  char* demangled = abi::__cxa_demangle(type.name(), nullptr, nullptr, &status);
  std::string name = (status == 0 && demangled) ? demangled : type.name();
  std::free(demangled);
  delegateClasses()[name] = std::move(factory);
  return name;
}

std::shared_ptr<ApplicationDelegate> makeDelegate(const std::string& name) {
  auto it = delegateClasses().find(name);
  if (it == delegateClasses().end() || !it->second) return nullptr;
  return it->second();
}

}  // namespace detail

int UIApplicationMain(int argc, char* argv[], const char* principalClassName,
                      const std::string& delegateClassName) {
  const char* program = argc > 0 && argv[0] ? argv[0] : "tidewell";
  if (const char* slash = std::strrchr(program, '/')) program = slash + 1;
  std::string_view command = argc > 1 && argv[1] ? argv[1] : "";

  if (principalClassName) {
    std::fprintf(stderr, "%s: only the default application class is available\n", program);
    return 70;
  }
  bool background = command == "--background-events";
  if (background && (argc != 3 || !argv[2] || !*argv[2])) {
    std::fprintf(stderr, "%s: --background-events needs a session identifier\n", program);
    return 2;
  }
  if (!command.empty() && !background) {
    std::fprintf(stderr, "%s: unknown argument '%s'\n", program, std::string(command).c_str());
    return 2;
  }

  auto delegate = detail::makeDelegate(delegateClassName);
  if (!delegate) {
    std::fprintf(stderr, "%s: no application delegate class named '%s'\n", program,
                 delegateClassName.c_str());
    return 70;
  }
  auto app = Application::sharedApplication();
  app->setDelegate(delegate);

  if (background) {
    app->setBackend(std::make_shared<HeadlessBackend>(kHeadlessColumns, kHeadlessRows));
    return runBackgroundEvents(*app, delegate, argv[2]);
  }
  return runInTerminal(*app, delegate, program);
}

}  // namespace ui
