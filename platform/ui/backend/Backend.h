#pragma once
// Where frames go and input comes from: the terminal (NcursesBackend) or an in-memory grid
// (HeadlessBackend). The application sends it whole frames; the backend sends on only the cells
// that changed. Taking and giving back the terminal is not part of it: that is the Terminal's
// (backend/Terminal.h), which holds the NcursesBackend. Main thread only.

#include <chrono>
#include <optional>
#include <vector>

#include "ui/Event.h"
#include "ui/Surface.h"

namespace ui {

class Backend {
 public:
  virtual ~Backend() = default;

  virtual int columns() const = 0;
  virtual int rows() const = 0;
  // Shows a frame of columns() x rows() cells.
  virtual void present(const Surface& surface) = 0;
  // Whether the screen shows UTF-8; where it does not, every cell goes out as its ASCII stand-in
  // (Glyph.h).
  virtual bool takesUTF8() const { return true; }

  // A descriptor to poll for input, or -1 when input does not come that way.
  virtual int inputFd() const { return -1; }
  // Reads what input is available and decodes it.
  virtual void readInput(std::vector<InputEvent>& events) { (void)events; }
  // How long to wait before a half-read sequence (a lone Esc) is taken as it is.
  virtual std::optional<std::chrono::milliseconds> pendingInputTimeout() const { return std::nullopt; }
  virtual void flushPendingInput(std::vector<InputEvent>& events) { (void)events; }
};

}  // namespace ui
