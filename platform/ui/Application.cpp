#include "ui/Application.h"

#include <cxxabi.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <map>
#include <string_view>

#include "foundation/Dispatch.h"
#include "foundation/Log.h"
#include "ui/InterfaceDefinition.h"
#include "ui/ProgressHUD.h"
#include "ui/Surface.h"
#include "ui/Window.h"
#include "ui/backend/HeadlessBackend.h"
#include "ui/backend/NcursesBackend.h"
#include "ui/detail/ProgressHUDDrawing.h"

namespace ui {

namespace {

constexpr int kHeadlessColumns = 80;
constexpr int kHeadlessRows = 24;
constexpr std::chrono::milliseconds kDefaultBackgroundEventsLimit{60000};

// Signals reach the loop through these flags and one byte on a pipe; the handlers do nothing
// else (SIGINT, which restores the terminal and exits, aside).
volatile sig_atomic_t gResize = 0;
volatile sig_atomic_t gSuspend = 0;
volatile sig_atomic_t gContinued = 0;
volatile sig_atomic_t gTerminate = 0;
volatile sig_atomic_t gContinuedWhileBusy = 0;
int gSignalPipe[2] = {-1, -1};
// When the main thread last left its wait for input (0 while it waits): a Ctrl-Z, SIGTERM or
// SIGHUP that comes while it has been busy for a while (a synchronous feed load) is acted on at
// once in the handler; otherwise the loop handles it with the life-cycle callbacks.
std::atomic<std::int64_t> gBusySinceMs{0};
static_assert(std::atomic<std::int64_t>::is_always_lock_free);
constexpr std::int64_t kBusyMs = 200;

std::int64_t monotonicMs() {
  timespec ts{};
  ::clock_gettime(CLOCK_MONOTONIC, &ts);  // async-signal-safe
  return static_cast<std::int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

// Stops the process now with the terminal given back, and takes it again on continue; only
// async-signal-safe calls.
void suspendFromSignal() {
  NcursesBackend::restoreFromSignal();
  struct sigaction fallback {};
  fallback.sa_handler = SIG_DFL;
  sigemptyset(&fallback.sa_mask);
  struct sigaction previous {};
  ::sigaction(SIGTSTP, &fallback, &previous);
  sigset_t tstp;
  sigemptyset(&tstp);
  sigaddset(&tstp, SIGTSTP);
  sigset_t mask;
  ::pthread_sigmask(SIG_UNBLOCK, &tstp, &mask);
  ::raise(SIGTSTP);  // stopped here until SIGCONT
  ::pthread_sigmask(SIG_SETMASK, &mask, nullptr);
  ::sigaction(SIGTSTP, &previous, nullptr);
  NcursesBackend::retakeFromSignal();
  gContinuedWhileBusy = 1;
}

void wakeFromSignal() {
  if (gSignalPipe[1] >= 0) {
    char byte = 1;
    [[maybe_unused]] auto n = ::write(gSignalPipe[1], &byte, 1);
  }
}

void onSignal(int signal) {
  int saved = errno;
  switch (signal) {
    case SIGWINCH:
      gResize = 1;
      break;
    case SIGTSTP: {
      std::int64_t busySince = gBusySinceMs.load();
      if (busySince != 0 && monotonicMs() - busySince > kBusyMs)
        suspendFromSignal();
      else
        gSuspend = 1;
      break;
    }
    case SIGCONT:
      gContinued = 1;
      break;
    default: {
      // SIGTERM and SIGHUP: the loop ends with will-terminate; while the main thread is held
      // (a feed load can take minutes) the process ends now, as for Ctrl-C.
      std::int64_t busySince = gBusySinceMs.load();
      if (busySince != 0 && monotonicMs() - busySince > kBusyMs) {
        NcursesBackend::restoreFromSignal();
        ::_exit(128 + signal);
      }
      gTerminate = 1;
      break;
    }
  }
  wakeFromSignal();
  errno = saved;
}

// Ctrl-C quits at once, even while the main thread is held by a synchronous load: the terminal
// is put back with async-signal-safe calls only, and the process exits.
void onInterrupt(int) {
  NcursesBackend::restoreFromSignal();
  ::_exit(130);
}

void installHandler(int signal, void (*handler)(int)) {
  struct sigaction action {};
  action.sa_handler = handler;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  ::sigaction(signal, &action, nullptr);
}

void installSignalHandlers() {
  gBusySinceMs = monotonicMs();  // the interface loads (and may hold the thread) before the loop
  if (gSignalPipe[0] < 0 && ::pipe2(gSignalPipe, O_NONBLOCK | O_CLOEXEC) != 0)
    gSignalPipe[0] = gSignalPipe[1] = -1;
  installHandler(SIGWINCH, onSignal);
  installHandler(SIGTSTP, onSignal);
  installHandler(SIGCONT, onSignal);
  installHandler(SIGTERM, onSignal);
  installHandler(SIGHUP, onSignal);
  installHandler(SIGINT, onInterrupt);
}

void restoreSignalHandlers() {
  for (int signal : {SIGWINCH, SIGTSTP, SIGCONT, SIGTERM, SIGHUP, SIGINT})
    installHandler(signal, SIG_DFL);
}

void drainSignalPipe() {
  if (gSignalPipe[0] < 0) return;
  char buffer[64];
  while (::read(gSignalPipe[0], buffer, sizeof buffer) > 0) {
  }
}

std::map<std::string, detail::DelegateFactory>& delegateClasses() {
  static std::map<std::string, detail::DelegateFactory> classes;
  return classes;
}

std::chrono::milliseconds backgroundEventsLimit() {
  if (const char* text = std::getenv("TIDEWELL_BACKGROUND_EVENTS_TIMEOUT_MS")) {
    char* end = nullptr;
    long long value = std::strtoll(text, &end, 10);
    if (end != text && *end == '\0' && value > 0) return std::chrono::milliseconds(value);
  }
  return kDefaultBackgroundEventsLimit;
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

Application::Application()
    : backend_(std::make_shared<HeadlessBackend>(kHeadlessColumns, kHeadlessRows)),
      frame_(std::make_unique<Surface>()) {}

Application::~Application() = default;

std::shared_ptr<Application> Application::sharedApplication() {
  // The main queue is made first so that it outlives the application (statics end in reverse).
  static std::shared_ptr<Application> application =
      (foundation::MainQueue::shared(), std::make_shared<Application>());
  return application;
}

void Application::setKeyWindow(std::shared_ptr<Window> window) {
  keyWindow_ = std::move(window);
  if (keyWindow_) {
    Size size = screenSize();
    keyWindow_->setFrame(Rect(0, 0, size.width, size.height));
  }
  setNeedsDisplay();
}

void Application::setBackend(std::shared_ptr<Backend> backend) {
  backend_ =
      backend ? std::move(backend) : std::make_shared<HeadlessBackend>(kHeadlessColumns, kHeadlessRows);
  screenDidResize();
}

Size Application::screenSize() const {
  return Size{static_cast<double>(backend_->columns()), static_cast<double>(backend_->rows())};
}

void Application::screenDidResize() {
  if (keyWindow_) {
    Size size = screenSize();
    keyWindow_->setFrame(Rect(0, 0, size.width, size.height));
  }
  setNeedsDisplay();
}

void Application::setNeedsDisplay() {
  if (displayPending_) return;
  displayPending_ = true;
  foundation::dispatch_async(foundation::dispatch_get_main_queue(), [weak = weakSelf<Application>()] {
    if (auto self = weak.lock()) {
      if (self->displayPending_) self->displayNow();
    }
  });
}

void Application::displayNow() {
  foundation::assertMainThread();
  displayPending_ = false;
  Surface& surface = *frame_;
  if (keyWindow_) {
    keyWindow_->renderInto(surface);
  } else {
    if (surface.columns() != backend_->columns() || surface.rows() != backend_->rows())
      surface.resize(backend_->columns(), backend_->rows());
    surface.clear();
  }
  detail::drawProgressHUD(surface);
  // Drawing may have asked for another frame (a table loading its rows); this one shows it.
  displayPending_ = false;
  backend_->present(surface);
  ++frames_;
}

void Application::dispatchEvent(const InputEvent& event) {
  auto keepAlive = sharedSelf<Application>();
  if (!keyWindow_) return;
  auto window = keyWindow_;
  if (const auto* key = std::get_if<KeyEvent>(&event))
    window->sendKey(*key);
  else if (const auto* mouse = std::get_if<MouseEvent>(&event))
    window->sendMouse(*mouse);
  setNeedsDisplay();
}

void Application::terminate() {
  if (terminating_) return;
  terminating_ = true;
  auto keepAlive = sharedSelf<Application>();
  if (auto delegate = delegate_) delegate->applicationWillTerminate(*this);
}

void Application::enterBackground() {
  auto keepAlive = sharedSelf<Application>();
  if (state_ == ApplicationState::background) return;
  auto delegate = delegate_;
  state_ = ApplicationState::inactive;
  if (delegate) delegate->applicationWillResignActive(*this);
  state_ = ApplicationState::background;
  if (delegate) delegate->applicationDidEnterBackground(*this);
}

void Application::enterForeground() {
  auto keepAlive = sharedSelf<Application>();
  if (state_ != ApplicationState::background) return;
  auto delegate = delegate_;
  state_ = ApplicationState::inactive;
  if (delegate) delegate->applicationWillEnterForeground(*this);
  state_ = ApplicationState::active;
  if (delegate) delegate->applicationDidBecomeActive(*this);
}

int Application::run() {
  foundation::assertMainThread();
  auto keepAlive = sharedSelf<Application>();
  auto& queue = foundation::MainQueue::shared();
  std::vector<InputEvent> events;
  while (!terminating_) {
    if (gTerminate) {
      gTerminate = 0;
      terminate();
      break;
    }
    if (gSuspend) {
      gSuspend = 0;
      enterBackground();
      backend_->suspend();
      // Stop for real now that the terminal is back in its old state; the shell's fg continues
      // here.
      installHandler(SIGTSTP, SIG_DFL);
      ::raise(SIGTSTP);
      installHandler(SIGTSTP, onSignal);
      backend_->resume();
      gContinued = 0;
      gResize = 1;
      enterForeground();
    }
    if (gContinuedWhileBusy) {
      // Stopped and continued while the main thread was held: the terminal is ours again, and
      // the frame is drawn whole.
      gContinuedWhileBusy = 0;
      gContinued = 1;
    }
    if (gContinued) {
      // Stopped from outside (SIGSTOP), or from the handler while the thread was held, and
      // continued: the terminal may have been used meanwhile.
      gContinued = 0;
      backend_->retake();
      gResize = 1;
      setNeedsDisplay();
    }
    if (gResize) {
      gResize = 0;
      backend_->updateSize();
      screenDidResize();
    }

    int timeout = -1;
    if (auto due = queue.timeUntilNextTimer()) timeout = static_cast<int>(due->count());
    if (auto pending = backend_->pendingInputTimeout()) {
      int p = static_cast<int>(pending->count());
      timeout = timeout < 0 ? p : std::min(timeout, p);
    }
    pollfd fds[3];
    nfds_t count = 0;
    fds[count++] = pollfd{queue.wakeFd(), POLLIN, 0};
    int inputIndex = -1;
    if (backend_->inputFd() >= 0) {
      inputIndex = static_cast<int>(count);
      fds[count++] = pollfd{backend_->inputFd(), POLLIN, 0};
    }
    if (gSignalPipe[0] >= 0) fds[count++] = pollfd{gSignalPipe[0], POLLIN, 0};
    gBusySinceMs = 0;
    int ready = ::poll(fds, count, timeout);
    gBusySinceMs = monotonicMs();
    drainSignalPipe();

    events.clear();
    if (ready > 0 && inputIndex >= 0 && (fds[inputIndex].revents & (POLLIN | POLLHUP | POLLERR))) {
      backend_->readInput(events);
      if ((fds[inputIndex].revents & (POLLHUP | POLLERR)) && events.empty()) {
        // The terminal went away.
        terminate();
        break;
      }
    } else if (ready == 0 && backend_->pendingInputTimeout()) {
      backend_->flushPendingInput(events);
    }
    for (const auto& event : events)
      dispatchEvent(event);
    queue.drain();
  }
  return 0;
}

void Application::releaseInterface() {
  // The screens and the delegate go while everything they use still exists, not among the
  // static destructors after main returns.
  ProgressHUD::reset();
  keyWindow_.reset();
  delegate_.reset();
  foundation::MainQueue::shared().drain();
}

void Application::resetForTesting() {
  ProgressHUD::reset();
  keyWindow_.reset();
  delegate_.reset();
  terminating_ = false;
  state_ = ApplicationState::active;
  backend_ = std::make_shared<HeadlessBackend>(kHeadlessColumns, kHeadlessRows);
  frame_ = std::make_unique<Surface>();
}

namespace {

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
  auto limit = backgroundEventsLimit();
  auto timer = foundation::MainQueue::shared().asyncAfter(limit, [identifier] {
    foundation::NSLog("The background events of %@ were not handled in time.", identifier);
    Application::sharedApplication()->terminate();
  });
  app.run();
  foundation::MainQueue::shared().cancelTimer(timer);
  app.releaseInterface();
  return *completed ? 0 : 1;
}

}  // namespace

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

  std::shared_ptr<NcursesBackend> terminal = NcursesBackend::create();
  if (!terminal) {
    std::fprintf(stderr, "%s: the interface needs a terminal on standard input and output\n", program);
    return 1;
  }
  app->setBackend(terminal);
  // From here on the screen belongs to the interface: log lines go to the log file only, and
  // every way out gives the terminal back.
  foundation::Log::setMirrorToStandardError(false);
  installSignalHandlers();
  terminal->start();
  app->screenDidResize();

  delegate->applicationDidFinishLaunchingWithOptions(*app, foundation::Value::object({}));
  if (auto window = InterfaceDefinition::load(*app)) {
    delegate->setWindow(window);
    window->makeKeyAndVisible();
  }
  app->displayNow();
  int status = app->run();

  terminal->stop();
  restoreSignalHandlers();
  foundation::Log::setMirrorToStandardError(true);
  app->releaseInterface();
  return status;
}

}  // namespace ui
