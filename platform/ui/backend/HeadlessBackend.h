#pragma once
// The view tree drawn into an in-memory grid of cells of a chosen size, with injected keys and
// clicks: for tests and for headless launches. Injected input goes through the main queue, so a
// test injects and then runs the main loop until the screen shows what it expects. Main thread.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "ui/backend/Backend.h"

namespace ui {

class HeadlessBackend : public Backend {
 public:
  HeadlessBackend(int columns, int rows);

  int columns() const override { return surface_.columns(); }
  int rows() const override { return surface_.rows(); }
  void present(const Surface& surface) override;
  // A screen that takes UTF-8 (the default) keeps each frame as drawn; one that does not keeps
  // each cell as its ASCII stand-in, as a terminal in such a locale gets it.
  bool takesUTF8() const override { return utf8_; }
  void setTakesUTF8(bool utf8) { utf8_ = utf8; }

  // The last frame presented.
  const Surface& surface() const { return surface_; }
  const Cell& cellAt(int column, int row) const { return surface_.at(column, row); }
  std::string rowText(int row) const { return surface_.rowText(row); }
  std::vector<std::string> screenText() const;
  std::uint64_t framesPresented() const { return frames_; }

  // Changes the screen size as a terminal resize would (the application lays out again).
  void resize(int columns, int rows);

  void injectKey(const KeyEvent& event);
  void injectKey(Key key) { injectKey(KeyEvent::named(key)); }
  // One character event per character of `text`.
  void injectText(std::string_view text);
  void injectPaste(std::string text) { injectKey(KeyEvent::paste(std::move(text))); }
  void injectMouse(const MouseEvent& event);
  void injectClick(int column, int row) { injectMouse({MouseAction::click, column, row}); }

 private:
  Surface surface_;
  std::uint64_t frames_ = 0;
  bool utf8_ = true;
};

}  // namespace ui
