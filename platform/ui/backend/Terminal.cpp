#include "ui/backend/Terminal.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <ctime>

#include "foundation/Dispatch.h"
#include "foundation/Posix.h"
#include "ui/Application.h"
#include "ui/RunLoop.h"

namespace ui {

namespace {

// Signals reach the loop through these flags and one byte on a pipe; the handlers do nothing
// else (SIGINT, and the signals that come while the main thread is held, aside).
volatile sig_atomic_t gResize = 0;
volatile sig_atomic_t gSuspend = 0;
volatile sig_atomic_t gContinued = 0;
volatile sig_atomic_t gTerminate = 0;
volatile sig_atomic_t gContinuedWhileBusy = 0;
// Set by every SIGCONT and cleared by every SIGTSTP: whether the shell's fg has come since the
// last Ctrl-Z, so that a suspend that comes late never stops the process for good.
volatile sig_atomic_t gContinuedSinceStop = 0;
// The terminal's descriptor while it is taken, for telling whose the terminal is.
volatile sig_atomic_t gTerminalFd = -1;
// Made once and kept for the process: a handler running on another thread may still write to it.
int gSignalPipe[2] = {-1, -1};
// When the main thread last left its wait for input (0 while it waits): a Ctrl-Z, SIGTERM or
// SIGHUP that comes while it has been busy for a while is acted on at once in the handler;
// otherwise the loop handles it with the life-cycle callbacks.
std::atomic<std::int64_t> gBusySinceMs{0};
static_assert(std::atomic<std::int64_t>::is_always_lock_free);
constexpr std::int64_t kBusyMs = 200;

constexpr int kSignals[] = {SIGWINCH, SIGTSTP, SIGCONT, SIGTERM, SIGHUP, SIGINT};

std::int64_t monotonicMs() {
  timespec ts{};
  ::clock_gettime(CLOCK_MONOTONIC, &ts);  // async-signal-safe
  return static_cast<std::int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

bool heldTooLong() {
  std::int64_t busySince = gBusySinceMs.load();
  return busySince != 0 && monotonicMs() - busySince > kBusyMs;
}

// Stops the process as a job-control program does, with SIGTSTP at its default action; only
// async-signal-safe calls. While this process's group has the terminal, the whole group is
// stopped, so that a shell that has not seen the Ctrl-Z yet (or a `make` or script between the
// shell and this process, when the stop came from elsewhere) stops too and the shell's fg
// continues everyone. Once the shell has the terminal again, the rest of the job is stopped
// already and only this process is left to stop. A continue that came before the stop (the
// user typed fg while the terminal was still being given back) means there is nothing to stop.
void stopLikeAJob() {
  if (gContinuedSinceStop) return;
  int fd = gTerminalFd;
  bool foreground = fd >= 0 && ::tcgetpgrp(fd) == ::getpgrp();
  if (foreground)
    ::kill(0, SIGTSTP);
  else
    ::raise(SIGTSTP);
}

void installHandler(int signal, void (*handler)(int)) {
  struct sigaction action {};
  action.sa_handler = handler;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  ::sigaction(signal, &action, nullptr);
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
  stopLikeAJob();  // stopped here until SIGCONT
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
    case SIGTSTP:
      gContinuedSinceStop = 0;
      if (heldTooLong())
        suspendFromSignal();
      else
        gSuspend = 1;
      break;
    case SIGCONT:
      gContinued = 1;
      gContinuedSinceStop = 1;
      break;
    default:
      // SIGTERM and SIGHUP: the loop ends with will-terminate; while the main thread is held
      // (a feed load can take minutes) the process ends now, as for Ctrl-C.
      if (heldTooLong()) {
        NcursesBackend::restoreFromSignal();
        foundation::removeSignalHeldFiles();
        ::_exit(128 + signal);
      }
      gTerminate = 1;
      break;
  }
  wakeFromSignal();
  errno = saved;
}

// Ctrl-C quits at once, even while the main thread is held by a synchronous load: the terminal
// is put back with async-signal-safe calls only, and the process exits.
void onInterrupt(int) {
  NcursesBackend::restoreFromSignal();
  foundation::removeSignalHeldFiles();  // the temporary file of a load under way
  ::_exit(130);
}

void drainSignalPipe() {
  if (gSignalPipe[0] < 0) return;
  char buffer[64];
  while (::read(gSignalPipe[0], buffer, sizeof buffer) > 0) {
  }
}

}  // namespace

std::unique_ptr<Terminal> Terminal::create() {
  std::shared_ptr<NcursesBackend> backend = NcursesBackend::create();
  if (!backend) return nullptr;
  return std::unique_ptr<Terminal>(new Terminal(std::move(backend)));
}

std::unique_ptr<Terminal> Terminal::createOnTerminal(int inputFd, int outputFd) {
  std::shared_ptr<NcursesBackend> backend = NcursesBackend::createOnTerminal(inputFd, outputFd);
  if (!backend) return nullptr;
  return std::unique_ptr<Terminal>(new Terminal(std::move(backend)));
}

Terminal::Terminal(std::shared_ptr<NcursesBackend> backend) : backend_(std::move(backend)) {}

Terminal::~Terminal() {
  giveBack();
}

void Terminal::take() {
  foundation::assertMainThread();
  if (taken_) return;
  taken_ = true;
  // The interface loads (and may hold the thread) before the loop first waits.
  gBusySinceMs = monotonicMs();
  loopObserver_ = RunLoop::addObserver([](RunLoop::Activity activity) {
    gBusySinceMs = activity == RunLoop::Activity::beforeWaiting ? 0 : monotonicMs();
    // A suspend or terminate that came while the main thread was held, and that the held wait
    // left for the loop, is taken up now.
    if (activity == RunLoop::Activity::beforeWaiting && (gSuspend || gTerminate)) wakeFromSignal();
  });
  if (gSignalPipe[0] < 0 && ::pipe2(gSignalPipe, O_NONBLOCK | O_CLOEXEC) != 0)
    gSignalPipe[0] = gSignalPipe[1] = -1;
  signals_ =
      std::make_unique<Notifier>(gSignalPipe[0], Notifier::readable, [this](short) { handleSignals(); });
  signals_->setCallbackWhileHeld([this](short) { handleSignalsWhileHeld(); });
  for (std::size_t i = 0; i < std::size(kSignals); ++i) {
    struct sigaction action {};
    action.sa_handler = kSignals[i] == SIGINT ? onInterrupt : onSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    ::sigaction(kSignals[i], &action, &previous_[i]);
  }
  gTerminalFd = backend_->inputFd();
  backend_->start();
}

void Terminal::giveBack() {
  if (!taken_) return;
  taken_ = false;
  backend_->stop();
  gTerminalFd = -1;
  for (std::size_t i = 0; i < std::size(kSignals); ++i)
    ::sigaction(kSignals[i], &previous_[i], nullptr);
  signals_.reset();
  RunLoop::removeObserver(loopObserver_);
  gBusySinceMs = 0;
  for (volatile sig_atomic_t* flag :
       {&gResize, &gSuspend, &gContinued, &gTerminate, &gContinuedWhileBusy, &gContinuedSinceStop})
    *flag = 0;
  drainSignalPipe();
}

void Terminal::suspend() {
  auto app = Application::sharedApplication();
  app->enterBackground();
  backend_->stop();
  // Stop for real now that the terminal is back in its old state; the shell's fg continues here.
  // The job's other processes (a make, a script) stopped at the Ctrl-Z itself, and the shell may
  // have taken the terminal and even continued the job meanwhile: stopLikeAJob sorts that out.
  // SIGTSTP is unblocked for the stop, since a handler of it may be what called this.
  installHandler(SIGTSTP, SIG_DFL);
  sigset_t tstp;
  sigemptyset(&tstp);
  sigaddset(&tstp, SIGTSTP);
  sigset_t mask;
  ::pthread_sigmask(SIG_UNBLOCK, &tstp, &mask);
  stopLikeAJob();
  ::pthread_sigmask(SIG_SETMASK, &mask, nullptr);
  installHandler(SIGTSTP, onSignal);
  backend_->start();
  gContinued = 0;
  gResize = 1;
  app->enterForeground();
}

void Terminal::handleSignalsWhileHeld() {
  // While code on the main thread holds it, only what keeps the screen right is done: a resize
  // redraws at the new size, a continue (the handler stopped the process) takes the terminal's
  // modes again and repaints whole. The life cycle waits for the loop: the flags stay, and the
  // loop observer wakes the pipe again before the loop next waits.
  drainSignalPipe();
  auto app = Application::sharedApplication();
  bool redraw = false;
  if (gContinuedWhileBusy || gContinued) {
    gContinuedWhileBusy = 0;
    gContinued = 0;
    backend_->retake();
    gResize = 1;
  }
  if (gResize) {
    gResize = 0;
    backend_->updateSize();
    app->screenDidResize();
    redraw = true;
  }
  if (redraw) app->displayNow();
}

void Terminal::handleSignals() {
  drainSignalPipe();
  auto app = Application::sharedApplication();
  if (gTerminate) {
    gTerminate = 0;
    app->terminate();
    return;
  }
  if (gSuspend) {
    gSuspend = 0;
    suspend();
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
    app->setNeedsDisplay();
  }
  if (gResize) {
    gResize = 0;
    backend_->updateSize();
    app->screenDidResize();
  }
}

}  // namespace ui
