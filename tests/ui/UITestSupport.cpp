/*
 * Pads by display columns, not bytes; text wider than the screen gets no spaces.
 */
#include "UITestSupport.h"

#include "ui/TextLayout.h"

namespace uitest {

std::string UIFixture::padded(const std::string& text) const {
  int width = ui::TextLayout::displayWidth(text);
  return text + std::string(static_cast<std::size_t>(std::max(0, backend->columns() - width)), ' ');
}

}  // namespace uitest
