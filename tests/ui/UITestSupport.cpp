#include "UITestSupport.h"

#include "ui/RunLoop.h"
#include "ui/TextLayout.h"

namespace uitest {

bool turnRunLoopUntil(const std::function<bool()>& done) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    // A timer keeps each wait short, so that the deadline is checked.
    ui::Timer tick(std::chrono::milliseconds(10), [] {});
    ui::RunLoop::runOnce();
  }
  return true;
}

std::string UIFixture::padded(const std::string& text) const {
  int width = ui::TextLayout::displayWidth(text);
  return text + std::string(static_cast<std::size_t>(std::max(0, backend->columns() - width)), ' ');
}

}  // namespace uitest
