#pragma once
// A fixture for toolkit tests: a fresh application on a headless screen, and helpers that wait
// for the screen to show something (with a deadline, never a sleep).

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "TestSupport.h"
#include "foundation/Dispatch.h"
#include "ui/Application.h"
#include "ui/backend/HeadlessBackend.h"

namespace uitest {

// Turns the run loop (RunLoop::runOnce, so that notifiers are polled) until `done` holds or five
// seconds pass; false on the time-out.
bool turnRunLoopUntil(const std::function<bool()>& done);

class UIFixture : public ::testing::Test {
 protected:
  void SetUp() override { useScreen(40, 8); }
  void TearDown() override {
    ui::Application::sharedApplication()->resetForTesting();
    foundation::MainQueue::shared().drain();
  }

  void useScreen(int columns, int rows) {
    ui::Application::sharedApplication()->resetForTesting();
    backend = std::make_shared<ui::HeadlessBackend>(columns, rows);
    ui::Application::sharedApplication()->setBackend(backend);
  }

  // Runs the main loop until `done` holds (5 s at most), drawing as the loop would.
  bool waitFor(const std::function<bool()>& done) {
    return testsupport::runMainLoopUntil(
        [&] {
          if (done()) return true;
          return false;
        },
        std::chrono::milliseconds(5000));
  }
  // Lets queued work run, then draws the frame now.
  void settle() {
    foundation::MainQueue::shared().drain();
    ui::Application::sharedApplication()->displayNow();
  }
  std::string row(int r) const { return backend->rowText(r); }
  const ui::Cell& cell(int c, int r) const { return backend->cellAt(c, r); }
  // Pads `text` with spaces to the screen width, for whole-row comparisons.
  std::string padded(const std::string& text) const;

  std::shared_ptr<ui::HeadlessBackend> backend;
};

}  // namespace uitest
