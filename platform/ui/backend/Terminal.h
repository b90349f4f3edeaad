#pragma once
// The terminal as the full-screen interface holds it: the ncurses backend and the process's
// signal handling. take() sets the backend's modes and installs the handlers of SIGWINCH,
// SIGTSTP, SIGCONT, SIGTERM, SIGHUP and SIGINT; giveBack() restores the modes and the handlers
// that were there before. The handlers only set flags and write a byte to a pipe that this
// object registers with the run loop, where the flags become the application's life cycle:
// Ctrl-Z suspends (see suspend()), SIGTERM and SIGHUP terminate, SIGWINCH resizes, and a
// continue after a stop from outside sets the terminal's modes again and repaints whole. Two
// signals are acted on in the handler itself, with async-signal-safe calls only: Ctrl-C gives
// the terminal back and exits with status 130, and a Ctrl-Z, SIGTERM or SIGHUP that comes while
// the main thread has been held for more than 0.2 s (a synchronous feed load) stops the process
// (terminal given back, taken again on continue) or ends it (status 128 + the signal); an exit
// from a handler first removes the files held by foundation::SignalHeldFile. One
// terminal at a time holds the handlers. Main thread only.

#include <signal.h>

#include <cstdint>
#include <memory>

#include "ui/backend/NcursesBackend.h"

namespace ui {

class Notifier;

class Terminal {
 public:
  // nullptr when standard input or output is not a terminal.
  static std::unique_ptr<Terminal> create();
  // The same on given descriptors (a pseudo-terminal in tests).
  static std::unique_ptr<Terminal> createOnTerminal(int inputFd, int outputFd);
  ~Terminal();
  Terminal(const Terminal&) = delete;
  Terminal& operator=(const Terminal&) = delete;

  const std::shared_ptr<NcursesBackend>& backend() const { return backend_; }
  bool isTaken() const { return taken_; }

  void take();
  void giveBack();
  // Ctrl-Z: will-resign-active and did-enter-background, the terminal given back, the process
  // stopped; after the shell's fg the terminal is taken again, will-enter-foreground and
  // did-become-active are sent and the frame is drawn whole.
  void suspend();

 private:
  explicit Terminal(std::shared_ptr<NcursesBackend> backend);
  void handleSignals();
  void handleSignalsWhileHeld();

  std::shared_ptr<NcursesBackend> backend_;
  std::unique_ptr<Notifier> signals_;
  std::uint64_t loopObserver_ = 0;
  bool taken_ = false;
  struct sigaction previous_[6] = {};
};

}  // namespace ui
