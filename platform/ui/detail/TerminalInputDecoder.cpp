#include "ui/detail/TerminalInputDecoder.h"

#include <cstdio>
#include <cstdlib>
#include <utility>

namespace ui::detail {

namespace {
// A paste cut at the size limit may end inside a character; that part goes.
void dropIncompleteTail(std::string& text) {
  std::size_t i = text.size();
  std::size_t back = 0;
  while (i > 0 && back < 4 && (static_cast<unsigned char>(text[i - 1]) & 0xC0) == 0x80) {
    --i;
    ++back;
  }
  if (i == 0) return;
  auto lead = static_cast<unsigned char>(text[i - 1]);
  std::size_t length = lead < 0x80         ? 1
                       : (lead >> 5) == 6  ? 2
                       : (lead >> 4) == 14 ? 3
                       : (lead >> 3) == 30 ? 4
                                           : 1;
  if (length > back + 1) text.erase(i - 1);
}

// A mouse report's button code, at a zero-based cell: a press of the first button is a click, the
// wheel scrolls, anything else is dropped. Built in place in the event list: moving a finished
// event into it makes GCC's optimiser see an uninitialised key text that is never there.
void addMouseEvent(std::vector<InputEvent>& events, int button, int column, int row) {
  if (button & 64)
    events.emplace_back(
        std::in_place_type<MouseEvent>,
        MouseEvent{(button & 1) ? MouseAction::wheelDown : MouseAction::wheelUp, column, row});
  else if ((button & 3) == 0 && !(button & 32))
    events.emplace_back(std::in_place_type<MouseEvent>, MouseEvent{MouseAction::click, column, row});
}
}  // namespace

// Decodes one event from the front of `input`; returns the bytes used, or 0 when more bytes are
// needed (never when `final`). Unknown sequences are used up and dropped.
std::size_t TerminalInputDecoder::decodeOne(std::string_view input, bool final,
                                            std::vector<InputEvent>& events) {
  auto c = static_cast<unsigned char>(input[0]);
  if (c == 0x1b) {
    if (input.size() == 1) {
      if (!final) return 0;
      events.push_back(KeyEvent::named(Key::escape));
      return 1;
    }
    char kind = input[1];
    if (kind == '[' || kind == 'O') {
      if (kind == '[' && input.size() >= 3 && input[2] == 'M') {
        // X10 mouse: ESC [ M b x y, each offset by 32.
        if (input.size() < 6) return final ? input.size() : 0;
        addMouseEvent(events, static_cast<unsigned char>(input[3]) - 32,
                      static_cast<unsigned char>(input[4]) - 33, static_cast<unsigned char>(input[5]) - 33);
        return 6;
      }
      std::size_t i = 2;
      while (i < input.size() &&
             (static_cast<unsigned char>(input[i]) < 0x40 || static_cast<unsigned char>(input[i]) > 0x7e))
        ++i;
      if (i >= input.size()) {
        if (!final && input.size() < 64) return 0;
        return input.size();  // a broken sequence is dropped whole
      }
      char finalByte = input[i];
      std::string params(input.substr(2, i - 2));
      std::size_t used = i + 1;
      if (!params.empty() && params[0] == '<') {
        // SGR mouse: ESC [ < b ; x ; y (M press | m release).
        int b = 0, x = 0, y = 0;
        if (std::sscanf(params.c_str() + 1, "%d;%d;%d", &b, &x, &y) == 3 && finalByte == 'M')
          addMouseEvent(events, b, x - 1, y - 1);
        return used;
      }
      int number = params.empty() ? 0 : std::atoi(params.c_str());
      switch (finalByte) {
        case 'A':
          events.push_back(KeyEvent::named(Key::up));
          break;
        case 'B':
          events.push_back(KeyEvent::named(Key::down));
          break;
        case 'C':
          events.push_back(KeyEvent::named(Key::right));
          break;
        case 'D':
          events.push_back(KeyEvent::named(Key::left));
          break;
        case 'H':
          events.push_back(KeyEvent::named(Key::home));
          break;
        case 'F':
          events.push_back(KeyEvent::named(Key::end));
          break;
        case 'M':
          if (kind == 'O') events.push_back(KeyEvent::named(Key::enter));
          break;
        case 'P':
          // F1: SS3 P (xterm), CSI P or CSI 1;mods P.
          events.push_back(KeyEvent::named(Key::f1));
          break;
        case '~':
          switch (number) {
            case 1:
            case 7:
              events.push_back(KeyEvent::named(Key::home));
              break;
            case 4:
            case 8:
              events.push_back(KeyEvent::named(Key::end));
              break;
            case 5:
              events.push_back(KeyEvent::named(Key::pageUp));
              break;
            case 6:
              events.push_back(KeyEvent::named(Key::pageDown));
              break;
            case 11:  // F1 of rxvt and of the vt220 keypad
              events.push_back(KeyEvent::named(Key::f1));
              break;
            case 200:
              pasting_ = true;
              break;
            default:
              break;
          }
          break;
        default:
          break;
      }
      return used;
    }
    // Esc followed by something else: Esc, then that key.
    events.push_back(KeyEvent::named(Key::escape));
    return 1;
  }
  if (c == '\r' || c == '\n') {
    events.push_back(KeyEvent::named(Key::enter));
    return 1;
  }
  if (c == 0x7f || c == 0x08) {
    events.push_back(KeyEvent::named(Key::backspace));
    return 1;
  }
  if (c == '\t') {
    events.push_back(KeyEvent::named(Key::tab));
    return 1;
  }
  if (c >= 0x01 && c <= 0x1a) {
    // Ctrl with a letter (the line editor's Ctrl-A, E, U, W); Ctrl-C and Ctrl-Z are signals.
    events.push_back(KeyEvent::control(static_cast<char>('a' + c - 1)));
    return 1;
  }
  if (c < 0x20) return 1;  // other control keys do nothing
  std::size_t length = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 1;
  if (input.size() < length) return final ? input.size() : 0;
  events.push_back(KeyEvent::character(std::string(input.substr(0, length))));
  return length;
}

void TerminalInputDecoder::decodeAvailable(bool final, std::vector<InputEvent>& events) {
  std::size_t pos = 0;
  while (pos < input_.size()) {
    if (pasting_) {
      // Everything up to the end marker is the paste's text.
      static constexpr std::string_view kEnd = "\x1b[201~";
      std::size_t end = input_.find(kEnd, pos);
      std::size_t take;
      if (end == std::string::npos) {
        // Keep what could be the start of a split end marker for the next read.
        std::size_t keep = final ? 0 : std::min(kEnd.size() - 1, input_.size() - pos);
        take = input_.size() - pos - keep;
      } else {
        take = end - pos;
      }
      if (paste_.size() < kMaxPasteBytes)
        paste_.append(input_, pos, std::min(take, kMaxPasteBytes - paste_.size()));
      pos += take;
      if (end == std::string::npos) break;
      pos += kEnd.size();
      pasting_ = false;
      dropIncompleteTail(paste_);
      events.push_back(KeyEvent::paste(std::move(paste_)));
      paste_.clear();
      continue;
    }
    // Sequences are short; a window of the input is enough for one.
    std::string_view window = std::string_view(input_).substr(pos, 64);
    std::size_t used = decodeOne(window, final, events);
    if (used == 0) break;
    pos += used;
  }
  input_.erase(0, pos);
}

void TerminalInputDecoder::feed(std::string_view bytes, std::vector<InputEvent>& events) {
  input_.append(bytes);
  decodeAvailable(false, events);
}

void TerminalInputDecoder::flush(std::vector<InputEvent>& events) {
  if (pasting_) return;
  decodeAvailable(true, events);
  input_.clear();
}

}  // namespace ui::detail
