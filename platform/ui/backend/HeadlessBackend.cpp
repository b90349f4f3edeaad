#include "ui/backend/HeadlessBackend.h"

#include <algorithm>

#include "foundation/Dispatch.h"
#include "ui/Application.h"
#include "ui/Glyph.h"

namespace ui {

HeadlessBackend::HeadlessBackend(int columns, int rows) : surface_(columns, rows) {}

void HeadlessBackend::present(const Surface& surface) {
  surface_ = surface;
  if (!utf8_) {
    for (int row = 0; row < surface_.rows(); ++row)
      for (int column = 0; column < surface_.columns(); ++column) {
        Cell& cell = surface_.at(column, row);
        // A wide cell is followed by its empty right half, which stays empty.
        if (cell.text.empty() && column > 0) continue;
        bool wide = column + 1 < surface_.columns() && surface_.at(column + 1, row).text.empty();
        cell.text = asciiStandIn(cell.text, wide ? 2 : 1);
      }
  }
  ++frames_;
}

std::vector<std::string> HeadlessBackend::screenText() const {
  std::vector<std::string> lines;
  for (int row = 0; row < surface_.rows(); ++row)
    lines.push_back(surface_.rowText(row));
  return lines;
}

void HeadlessBackend::resize(int columns, int rows) {
  // The grid has its new size at once, while the application hears of it on a later turn of the
  // main queue.
  surface_.resize(columns, rows);
  foundation::dispatch_async(foundation::dispatch_get_main_queue(),
                             [] { Application::sharedApplication()->screenDidResize(); });
}

void HeadlessBackend::injectKey(const KeyEvent& event) {
  foundation::dispatch_async(foundation::dispatch_get_main_queue(),
                             [event] { Application::sharedApplication()->dispatchEvent(event); });
}

void HeadlessBackend::injectText(std::string_view text) {
  // One event per code point, as a terminal delivers typing.
  std::size_t i = 0;
  // The lead byte gives the length: 0xC3 >> 5 is 6, so two bytes. A stray continuation byte goes
  // out alone.
  while (i < text.size()) {
    auto lead = static_cast<unsigned char>(text[i]);
    std::size_t length = lead < 0x80         ? 1
                         : (lead >> 5) == 6  ? 2
                         : (lead >> 4) == 14 ? 3
                         : (lead >> 3) == 30 ? 4
                                             : 1;
    // A sequence cut off at the end of the text is sent as the bytes that remain.
    length = std::min(length, text.size() - i);
    injectKey(KeyEvent::character(std::string(text.substr(i, length))));
    i += length;
  }
}

void HeadlessBackend::injectMouse(const MouseEvent& event) {
  foundation::dispatch_async(foundation::dispatch_get_main_queue(),
                             [event] { Application::sharedApplication()->dispatchEvent(event); });
}

}  // namespace ui
