/*
 * Connects a screen backend, the key window and the main queue. Input from the backend's
 * descriptor is sent to the key window and followed by a display request; such requests fold into
 * one queued frame, which draws the window and the progress display into a shared surface and
 * presents it. While code holds the main thread, a separate wait loop takes over: it keeps the
 * spinner moving and watches for Esc alone. Public calls assert the main thread, so the state
 * needs no lock.
 */
#include "ui/Application.h"

#include "foundation/Dispatch.h"
#include "ui/ProgressHUD.h"
#include "ui/RunLoop.h"
#include "ui/Surface.h"
#include "ui/Window.h"
#include "ui/backend/HeadlessBackend.h"
#include "ui/backend/Terminal.h"
#include "ui/detail/ProgressHUDDrawing.h"

namespace ui {

namespace {

constexpr int kHeadlessColumns = 80;
constexpr int kHeadlessRows = 24;
// The spinner's pace while the main thread is held, the same as its timer's.
constexpr std::chrono::milliseconds kHeldSpinnerInterval{100};

bool containsEscape(const std::vector<InputEvent>& events) {
  for (const auto& event : events)
    if (const auto* key = std::get_if<KeyEvent>(&event); key && key->key == Key::escape) return true;
  return false;
}

}  // namespace

Application::Application()
    : backend_(std::make_shared<HeadlessBackend>(kHeadlessColumns, kHeadlessRows)),
      frame_(std::make_unique<Surface>()) {}

Application::~Application() = default;

std::shared_ptr<Application> Application::sharedApplication() {
  // The main queue is made first so that it outlives the application (statics end in reverse).
  static std::shared_ptr<Application> application = [] {
    foundation::MainQueue::shared();
    auto made = std::make_shared<Application>();
    // Code that holds the main thread (a synchronous load) waits through the application, which
    // keeps the screen alive meanwhile.
    foundation::MainThreadWait::setPump(
        [weak = std::weak_ptr<Application>(made)](const std::vector<int>& fds) {
          if (auto self = weak.lock()) return self->waitWhileHeld(fds);
          // With no application left the wait still has to be served, so it is repeated without a
          // timeout until a descriptor is ready.
          while (!RunLoop::waitWhileHeld(fds, std::chrono::milliseconds(-1))) {
          }
          return foundation::MainThreadWaitResult::ready;
        });
    return made;
  }();
  return application;
}

void Application::setKeyWindow(std::shared_ptr<Window> window) {
  foundation::assertMainThread();
  keyWindow_ = std::move(window);
  if (keyWindow_) {
    Size size = screenSize();
    keyWindow_->setFrame(Rect(0, 0, size.width, size.height));
  }
  setNeedsDisplay();
}

void Application::setBackend(std::shared_ptr<Backend> backend) {
  foundation::assertMainThread();
  backend_ =
      backend ? std::move(backend) : std::make_shared<HeadlessBackend>(kHeadlessColumns, kHeadlessRows);
  watchInput();
  screenDidResize();
}

Size Application::screenSize() const {
  return Size{static_cast<double>(backend_->columns()), static_cast<double>(backend_->rows())};
}

void Application::screenDidResize() {
  foundation::assertMainThread();
  if (keyWindow_) {
    Size size = screenSize();
    keyWindow_->setFrame(Rect(0, 0, size.width, size.height));
  }
  setNeedsDisplay();
}

void Application::setNeedsDisplay() {
  foundation::assertMainThread();
  // Requests made before the next frame fold into one: the flag stays up until displayNow() lowers
  // it.
  if (displayPending_) return;
  displayPending_ = true;
  foundation::dispatch_async(foundation::dispatch_get_main_queue(), [weak = weakSelf<Application>()] {
    if (auto self = weak.lock()) {
      // A frame drawn directly in the meantime has lowered the flag, and this block then has
      // nothing to do.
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
  foundation::assertMainThread();
  // A handler may drop the last outside reference to the application or replace the key window.
  // This reference and the window copy below keep both alive until the event is delivered.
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
  foundation::assertMainThread();
  if (terminating_) return;
  // Raised before the delegate is called, so a delegate that calls terminate() again returns at
  // once. run() ends after its current turn.
  terminating_ = true;
  auto keepAlive = sharedSelf<Application>();
  if (auto delegate = delegate_) delegate->applicationWillTerminate(*this);
}

void Application::enterBackground() {
  foundation::assertMainThread();
  auto keepAlive = sharedSelf<Application>();
  if (state_ == ApplicationState::background) return;
  // The copy keeps the delegate alive if a callback replaces it. Each state is set before its
  // callback: inactive for applicationWillResignActive, background for
  // applicationDidEnterBackground.
  auto delegate = delegate_;
  state_ = ApplicationState::inactive;
  if (delegate) delegate->applicationWillResignActive(*this);
  state_ = ApplicationState::background;
  if (delegate) delegate->applicationDidEnterBackground(*this);
}

void Application::enterForeground() {
  foundation::assertMainThread();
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
  while (!terminating_)
    RunLoop::runOnce();
  return 0;
}

void Application::watchInput() {
  // The timer for a half-read sequence goes along with the old notifier, so it cannot fire later
  // and flush a different backend.
  pendingInput_.reset();
  input_.reset();
  if (backend_->inputFd() < 0) return;
  input_ = std::make_unique<Notifier>(backend_->inputFd(), Notifier::readable,
                                      [this](short events) { readInput(events); });
  input_->setCallbackWhileHeld([this](short events) { readInputWhileHeld(events); });
}

// Blocks until one of the descriptors is ready or Esc is pressed. Between waits it redraws the
// spinner and settles half-read input; events are not dispatched to the window, since the caller
// is still in the middle of its own work.
foundation::MainThreadWaitResult Application::waitWhileHeld(const std::vector<int>& fds) {
  foundation::assertMainThread();
  auto keepAlive = sharedSelf<Application>();
  using Clock = std::chrono::steady_clock;
  // Remembered so that a wait nested in another leaves the flag up for the outer one.
  bool outer = held_;
  held_ = true;
  heldCancel_ = false;
  heldPendingInputDue_.reset();
  auto nextFrame = Clock::now() + kHeldSpinnerInterval;
  auto result = foundation::MainThreadWaitResult::ready;
  for (;;) {
    std::optional<Clock::time_point> due;
    if (ProgressHUD::isVisible()) due = nextFrame;
    // The nearer deadline sets the timeout: a spinner frame due in 80 ms and a half-read Esc due
    // in 30 ms give 30 ms. With neither, the timeout stays -1 and the wait has no limit.
    if (heldPendingInputDue_ && (!due || *heldPendingInputDue_ < *due)) due = heldPendingInputDue_;
    auto timeout = std::chrono::milliseconds(-1);
    // Rounded up, so 0.4 ms left becomes a wait of 1 ms and not a busy round of 0; a deadline
    // already past gives 0.
    if (due)
      timeout = std::max(std::chrono::milliseconds(0),
                         std::chrono::ceil<std::chrono::milliseconds>(*due - Clock::now()));
    bool ready = RunLoop::waitWhileHeld(fds, timeout);
    auto now = Clock::now();
    if (heldPendingInputDue_ && now >= *heldPendingInputDue_) {
      // A lone Esc is an Esc once nothing followed it in time.
      heldPendingInputDue_.reset();
      std::vector<InputEvent> flushed;
      backend_->flushPendingInput(flushed);
      if (containsEscape(flushed)) heldCancel_ = true;
    }
    // Tested before readiness, so Esc wins when a descriptor becomes ready in the same round.
    if (heldCancel_) {
      result = foundation::MainThreadWaitResult::cancelled;
      break;
    }
    if (ready) break;
    if (now >= nextFrame) {
      nextFrame = now + kHeldSpinnerInterval;
      // Draws at once, because a queued frame would have to wait for the main thread, which is
      // held here.
      if (detail::advanceSpinnerWhileHeld()) displayNow();
    }
  }
  heldCancel_ = false;
  heldPendingInputDue_.reset();
  held_ = outer;
  return result;
}

void Application::readInputWhileHeld(short events) {
  std::vector<InputEvent> input;
  backend_->readInput(input);
  // The terminal went away: the wait ends, and the loop terminates when it sees the same.
  if ((events & (Notifier::hangUp | Notifier::error)) && input.empty()) heldCancel_ = true;
  // Other keys read during the wait are dropped with the local list.
  if (containsEscape(input)) heldCancel_ = true;
  heldPendingInputDue_.reset();
  if (auto pending = backend_->pendingInputTimeout())
    heldPendingInputDue_ = std::chrono::steady_clock::now() + *pending;
}

void Application::readInput(short events) {
  auto keepAlive = sharedSelf<Application>();
  std::vector<InputEvent> input;
  backend_->readInput(input);
  // A hang-up terminates the application only when nothing was left to read; input that arrived
  // with it is still dispatched.
  if ((events & (Notifier::hangUp | Notifier::error)) && input.empty()) {
    // The terminal went away.
    terminate();
    return;
  }
  pendingInput_.reset();
  if (auto pending = backend_->pendingInputTimeout()) {
    // A half-read sequence (a lone Esc) is taken as it is when nothing follows in time.
    pendingInput_ = std::make_unique<Timer>(*pending, [weak = weakSelf<Application>()] {
      auto self = weak.lock();
      if (!self) return;
      std::vector<InputEvent> flushed;
      self->backend_->flushPendingInput(flushed);
      for (const auto& event : flushed)
        self->dispatchEvent(event);
    });
  }
  for (const auto& event : input)
    dispatchEvent(event);
}

void Application::runWithTerminal(const std::function<void()>& fn) {
  foundation::assertMainThread();
  if (!terminal_ || !terminal_->isTaken()) {
    fn();
    return;
  }
  terminal_->giveBack();
  fn();
  terminal_->take();
  // The function may have written over the screen, and the terminal may have changed size
  // meanwhile, so the window is fitted again and redrawn.
  screenDidResize();
}

void Application::releaseInterface() {
  foundation::assertMainThread();
  // The screens and the delegate go while everything they use still exists, not among the
  // static destructors after main returns.
  ProgressHUD::reset();
  keyWindow_.reset();
  delegate_.reset();
  foundation::MainQueue::shared().drain();
}

void Application::resetForTesting() {
  foundation::assertMainThread();
  ProgressHUD::reset();
  keyWindow_.reset();
  delegate_.reset();
  terminal_ = nullptr;
  // Without this, run() would return at once after an earlier terminate().
  terminating_ = false;
  state_ = ApplicationState::active;
  backend_ = std::make_shared<HeadlessBackend>(kHeadlessColumns, kHeadlessRows);
  watchInput();
  frame_ = std::make_unique<Surface>();
}

}  // namespace ui
