#pragma once
// Turns the bytes a terminal sends into key and mouse events: UTF-8 characters, Enter,
// Backspace, Tab, Esc, the cursor and paging keys and F1 in their CSI and SS3 forms, SGR (1006) and
// X10 mouse reports (a press of the first button is a click; the wheel scrolls), and bracketed
// paste as one event. A sequence split across reads waits for the rest; a lone Esc is taken as
// the key once no more bytes come within kEscapeTimeout (the caller calls flush). Unknown
// sequences and other control bytes are dropped. Main thread only (one decoder per terminal).

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "ui/Event.h"

namespace ui::detail {

class TerminalInputDecoder {
 public:
  static constexpr std::chrono::milliseconds kEscapeTimeout{40};
  // Longest paste kept; the rest of a larger paste is dropped.
  static constexpr std::size_t kMaxPasteBytes = 1 << 20;

  void feed(std::string_view bytes, std::vector<InputEvent>& events);
  // Bytes that wait for more (a lone Esc, half a sequence), outside a paste.
  bool hasPendingInput() const { return !input_.empty() && !pasting_; }
  // Takes what waits as it is: a lone Esc becomes the Esc key.
  void flush(std::vector<InputEvent>& events);

 private:
  std::size_t decodeOne(std::string_view input, bool final, std::vector<InputEvent>& events);
  void decodeAvailable(bool final, std::vector<InputEvent>& events);

  std::string input_;
  bool pasting_ = false;
  std::string paste_;
};

}  // namespace ui::detail
