#pragma once
// The real terminal: ncursesw's terminal description (terminfo) for cursor motion, the alternate
// screen and colours, with the frame diffed here so that only changed cells are sent, every
// capability through tputs (so its padding is obeyed, never printed). True colour when the
// description has the RGB capability or COLORTERM says truecolor/24bit, else the nearest of the
// 256 colours (the palette is never redefined), else the basic eight; no colour with NO_COLOR
// or on a description without colours. With few colours or none, a fill the terminal cannot
// show apart from what it covers shows as reverse video (Surface.h). Input is read raw and
// decoded: keys, bracketed paste, SGR and X10 mouse clicks and wheel. Where the locale's character
// set is not UTF-8, each cell goes out as its ASCII stand-in (Glyph.h). ISIG stays on, so Ctrl-C
// raises SIGINT even while the main thread is held; the application's handler writes
// restoreSequence() and the saved terminal modes back and exits (backend/Terminal.h holds the
// handlers). Main thread only, except
// restoreFromSignal, which is async-signal-safe.

#include <memory>
#include <string>

#include "ui/backend/Backend.h"

namespace ui {

class NcursesBackend : public Backend {
 public:
  // nullptr when standard input or output is not a terminal or the description cannot be read.
  static std::unique_ptr<NcursesBackend> create();
  // The same on given descriptors (a pseudo-terminal in tests), with the description of $TERM.
  static std::unique_ptr<NcursesBackend> createOnTerminal(int inputFd, int outputFd);
  ~NcursesBackend() override;

  int columns() const override;
  int rows() const override;
  void present(const Surface& surface) override;
  int inputFd() const override;
  void readInput(std::vector<InputEvent>& events) override;
  std::optional<std::chrono::milliseconds> pendingInputTimeout() const override;
  void flushPendingInput(std::vector<InputEvent>& events) override;
  // Takes the terminal (alternate screen, raw mode, mouse) and gives it back.
  void start();
  void stop();
  // Reads the terminal's size again (after SIGWINCH); true when it changed.
  bool updateSize();
  // After a stop and continue it did not see coming: sets its modes again and repaints the next
  // frame whole, keeping what was typed meanwhile.
  void retake();

  // From the locale at creation (localeTakesUTF8 in Glyph.h).
  bool takesUTF8() const override;
  bool usesTrueColor() const;
  ColorMode colorMode() const;
  // Puts the terminal back as it was, from a signal handler: only write(2) and tcsetattr(3).
  static void restoreFromSignal();
  // Takes the terminal again after restoreFromSignal (a stop and continue inside the signal
  // handler); the next present repaints everything once the application calls suspend/resume.
  // Async-signal-safe. False when there was nothing to take again.
  static bool retakeFromSignal();

  struct Impl;

 private:
  NcursesBackend();
  std::unique_ptr<Impl> impl_;
};

}  // namespace ui
