#include "ui/backend/NcursesBackend.h"

#include <curses.h>
#include <fcntl.h>
#include <sys/ioctl.h>
#include <term.h>
#include <termios.h>
#include <unistd.h>
// The terminal description's capability macros would shadow ordinary names below.
#undef columns
#undef lines
#undef tab

#include <algorithm>
#include <array>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <string>

#include "foundation/Text.h"
#include "ui/Glyph.h"
#include "ui/detail/TerminalInputDecoder.h"

namespace ui {

namespace {

// What the signal path needs: the saved terminal modes and the bytes that undo our setup,
// prepared in advance so that the handler only calls write(2) and tcsetattr(3).
struct SignalRestore {
  // 1 while the terminal is in our modes and the fields below are complete. The handler reads and
  // writes it, hence the volatile sig_atomic_t.
  volatile sig_atomic_t active = 0;
  int in = STDIN_FILENO;
  int out = STDOUT_FILENO;
  termios saved{};
  std::array<char, 512> sequence{};
  std::size_t length = 0;
  // To take the terminal again after a stop from the signal path.
  termios raw{};
  std::array<char, 512> enterSequence{};
  std::size_t enterLength = 0;
};
// One for the process: the most recent start decides which terminal the signal functions act on.
SignalRestore gRestore;

// tputs hands its output to a plain function, one byte at a time; this is where it goes.
std::string* gCapabilityOutput = nullptr;
int appendCapabilityByte(int c) {
  gCapabilityOutput->push_back(static_cast<char>(c));
  return c;
}

// Appends a capability string as the terminal wants it: tputs obeys or drops the padding
// ("$<5>") that the description asks for, so it is never written out as text.
void appendCapability(std::string& out, const char* value) {
  if (value == nullptr) return;
  // Without a padding mark tputs sends the text as it is: it is appended whole, since a move
  // and two colours go out for nearly every cell drawn.
  if (std::strstr(value, "$<") == nullptr) {
    out += value;
    return;
  }
  gCapabilityOutput = &out;
  tputs(value, 1, appendCapabilityByte);
  gCapabilityOutput = nullptr;
}

// The raw string of a capability (with its parameters and padding still in it), or "".
std::string rawCapability(const char* name) {
  char* value = tigetstr(const_cast<char*>(name));
  if (value == nullptr || value == reinterpret_cast<char*>(-1)) return {};
  return value;
}

// A capability without parameters, ready to send; `fallback` where the description has none.
std::string capability(const char* name, const char* fallback = "") {
  std::string raw = rawCapability(name);
  if (raw.empty()) return fallback;
  std::string out;
  appendCapability(out, raw.c_str());
  return out;
}

void writeAll(int fd, const char* data, std::size_t length) {
  // write may take only part of the data, so the loop goes on from where it stopped. A full
  // non-blocking descriptor is tried again after a millisecond; any other error drops the rest of
  // the output.
  while (length > 0) {
    ssize_t n = ::write(fd, data, length);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN) {
        usleep(1000);
        continue;
      }
      return;
    }
    data += n;
    length -= static_cast<std::size_t>(n);
  }
}

// Cells hold text the views made inert already; a control byte that got into one anyway is
// never sent.
void appendInert(std::string& out, const std::string& text) {
  // A cell without text must still overwrite its column, or the old character would stay on
  // screen.
  if (text.empty()) {
    out += ' ';
    return;
  }
  for (char c : text) {
    // Bytes from 0x80 up pass unchanged, which keeps UTF-8 sequences whole.
    auto byte = static_cast<unsigned char>(c);
    out += (byte < 0x20 || byte == 0x7f) ? '?' : c;
  }
}

// NO_COLOR (set and not empty) asks for no colour; else true colour where the description has
// RGB (or 2^24 colours) or COLORTERM says so, the 256 colours, the basic eight, or none where the
// description offers fewer.
ColorMode colorModeOfDescription() {
  const char* noColor = std::getenv("NO_COLOR");
  if (noColor && *noColor) return ColorMode::none;
  int colors = tigetnum(const_cast<char*>("colors"));
  const char* colorterm = std::getenv("COLORTERM");
  bool rgb = tigetflag(const_cast<char*>("RGB")) > 0;
  if (rgb || colors >= (1 << 24) ||
      (colorterm && (std::strcmp(colorterm, "truecolor") == 0 || std::strcmp(colorterm, "24bit") == 0)))
    return ColorMode::trueColor;
  if (colors >= 256) return ColorMode::palette256;
  if (colors >= 8) return ColorMode::basic;
  return ColorMode::none;
}

std::size_t codePoints(const std::string& text) {
  std::size_t count = 0;
  for (char c : text)
    count += (static_cast<unsigned char>(c) & 0xC0) != 0x80 ? 1 : 0;
  return count;
}

// What the terminal was last told to draw with.
struct Pen {
  std::uint8_t attributes = kAttributeNone;
  RGB foreground;
  RGB background;
};

// On eight colours, text whose colour comes out as its background's would vanish: it is shown
// black or white instead, whichever stands out from that background.
RGB readableBasicForeground(RGB foreground, RGB background) {
  if (foreground == background || nearestBasicColor(foreground) != nearestBasicColor(background))
    return foreground;
  int shown = nearestBasicColor(background);
  bool light = shown == 7 || shown == 3 || shown == 6 || shown == 2;  // white, yellow, cyan, green
  return light ? RGB{0, 0, 0} : RGB{255, 255, 255};
}

}  // namespace

struct NcursesBackend::Impl {
  int in = STDIN_FILENO;
  int out = STDOUT_FILENO;
  bool started = false;
  bool utf8 = true;
  ColorMode mode = ColorMode::basic;
  std::string enter;  // alternate screen etc.
  std::string leave;
  std::string cup;    // raw: parameters are filled in per use
  std::string setaf;  // raw
  std::string setab;  // raw
  std::string civis;
  std::string cnorm;
  std::string sgr0;
  std::string bold;
  std::string dim;
  std::string underline;
  std::string reverse;
  int columns = 80;
  int rows = 24;
  // Means something only while frontValid is true; whatever disturbs the screen clears that flag,
  // and the next present repaints everything.
  Surface front;  // what the terminal shows
  bool frontValid = false;
  detail::TerminalInputDecoder decoder;
  TERMINAL* term = nullptr;  // the loaded description, freed with the backend
  std::string output;

  void readSize() {
    winsize ws{};
    // When the call fails or reports a zero size, the former values stay, at first 80 by 24.
    if (::ioctl(out, TIOCGWINSZ, &ws) == 0 && ws.ws_col > 0 && ws.ws_row > 0) {
      columns = ws.ws_col;
      rows = ws.ws_row;
    }
  }

  // tputs reads the padding rules of the current description: ours, even when another was
  // loaded since.
  void useDescription() const {
    if (term != nullptr && cur_term != term) set_curterm(term);
  }

  void moveTo(int column, int row) {
    if (!cup.empty())
      appendCapability(output, tiparm(cup.c_str(), row, column));
    else
      output += "\x1b[" + std::to_string(row + 1) + ";" + std::to_string(column + 1) + "H";
  }

  void colour(bool foreground, RGB c) {
    if (mode == ColorMode::trueColor) {
      output += foreground ? "\x1b[38;2;" : "\x1b[48;2;";
      output += std::to_string(c.red) + ";" + std::to_string(c.green) + ";" + std::to_string(c.blue) + "m";
      return;
    }
    int index = mode == ColorMode::basic ? nearestBasicColor(c) : nearestPaletteColor(c);
    const std::string& cap = foreground ? setaf : setab;
    if (!cap.empty())
      appendCapability(output, tiparm(cap.c_str(), index));
    else
      output += std::string(foreground ? "\x1b[38;5;" : "\x1b[48;5;") + std::to_string(index) + "m";
  }

  void pen(const Cell& cell, bool& havePen, Pen& current) {
    Pen wanted{cell.shownAttributes(mode), cell.foreground, cell.background};
    if (mode == ColorMode::basic)
      wanted.foreground = readableBasicForeground(cell.foreground, cell.background);
    bool attrsChanged = !havePen || wanted.attributes != current.attributes;
    if (attrsChanged) {
      output += sgr0;
      if (wanted.attributes & kAttributeBold) output += bold;
      if (wanted.attributes & kAttributeDim) output += dim;
      if (wanted.attributes & kAttributeUnderline) output += underline;
      if (wanted.attributes & kAttributeReverse) output += reverse;
    }
    // Without colour, the terminal's own colours (which sgr0 gives back) are all there is.
    if (mode != ColorMode::none) {
      if (attrsChanged || wanted.foreground != current.foreground) colour(true, wanted.foreground);
      if (attrsChanged || wanted.background != current.background) colour(false, wanted.background);
    }
    current = wanted;
    havePen = true;
  }
};

std::unique_ptr<NcursesBackend> NcursesBackend::create() {
  return createOnTerminal(STDIN_FILENO, STDOUT_FILENO);
}

std::unique_ptr<NcursesBackend> NcursesBackend::createOnTerminal(int inputFd, int outputFd) {
  if (!::isatty(inputFd) || !::isatty(outputFd)) return nullptr;
  int error = 0;
  TERMINAL* previous = cur_term;  // a description loaded before stays loaded
  if (setupterm(nullptr, outputFd, &error) != OK) return nullptr;
  std::unique_ptr<NcursesBackend> backend(new NcursesBackend());
  Impl& d = *backend->impl_;
  d.in = inputFd;
  d.out = outputFd;
  d.cup = rawCapability("cup");
  d.setaf = rawCapability("setaf");
  d.setab = rawCapability("setab");
  d.civis = capability("civis", "\x1b[?25l");
  d.cnorm = capability("cnorm", "\x1b[?25h");
  d.sgr0 = capability("sgr0", "\x1b[0m");
  d.bold = capability("bold", "\x1b[1m");
  d.dim = capability("dim", "\x1b[2m");
  d.underline = capability("smul", "\x1b[4m");
  d.reverse = capability("rev", "\x1b[7m");
  d.enter = capability("smcup");
  d.leave = capability("rmcup");
  d.mode = colorModeOfDescription();
  d.utf8 = localeTakesUTF8();
  // Where the description gives colours as RGB values, its setaf/setab take packed RGB, not an
  // index; the explicit sequences serve both cases.
  if (d.mode == ColorMode::trueColor) d.setaf.clear(), d.setab.clear();
  d.readSize();
  d.term = cur_term;
  (void)previous;
  return backend;
}

NcursesBackend::NcursesBackend() : impl_(std::make_unique<Impl>()) {}

NcursesBackend::~NcursesBackend() {
  // The terminal goes back to its saved modes before the description and the state are freed.
  stop();
  if (impl_->term) del_curterm(impl_->term);
}

int NcursesBackend::columns() const {
  return impl_->columns;
}

int NcursesBackend::rows() const {
  return impl_->rows;
}

bool NcursesBackend::takesUTF8() const {
  return impl_->utf8;
}

bool NcursesBackend::usesTrueColor() const {
  return impl_->mode == ColorMode::trueColor;
}

ColorMode NcursesBackend::colorMode() const {
  return impl_->mode;
}

int NcursesBackend::inputFd() const {
  return impl_->in;
}

void NcursesBackend::start() {
  Impl& d = *impl_;
  if (d.started) return;
  termios saved{};
  if (::tcgetattr(d.in, &saved) != 0) return;
  termios raw = saved;
  // Raw input, but ISIG stays on: Ctrl-C and Ctrl-Z are signals even while the main thread is
  // held by a synchronous load.
  raw.c_iflag &= ~static_cast<tcflag_t>(IXON | ICRNL | INLCR | IGNCR | ISTRIP | BRKINT);
  raw.c_lflag &= ~static_cast<tcflag_t>(ICANON | ECHO | IEXTEN);
  raw.c_cc[VMIN] = 0;
  raw.c_cc[VTIME] = 0;
  std::string leave = "\x1b[?2004l\x1b[?1006l\x1b[?1000l" + d.sgr0 + d.cnorm + d.leave;
  gRestore.active = 0;
  gRestore.in = d.in;
  gRestore.out = d.out;
  gRestore.saved = saved;
  gRestore.length = std::min(leave.size(), gRestore.sequence.size());
  std::memcpy(gRestore.sequence.data(), leave.data(), gRestore.length);
  std::string enter = d.enter + "\x1b[?1000h\x1b[?1006h\x1b[?2004h" + d.civis + "\x1b[2J";
  gRestore.raw = raw;
  gRestore.enterLength = std::min(enter.size(), gRestore.enterSequence.size());
  std::memcpy(gRestore.enterSequence.data(), enter.data(), gRestore.enterLength);
  gRestore.active = 1;
  ::tcsetattr(d.in, TCSAFLUSH, &raw);
  writeAll(d.out, enter.data(), enter.size());
  d.started = true;
  d.frontValid = false;
  d.readSize();
}

void NcursesBackend::stop() {
  Impl& d = *impl_;
  if (!d.started) return;
  d.started = false;
  // Cleared before the write, so a signal arriving during it does not restore a second time.
  gRestore.active = 0;
  writeAll(d.out, gRestore.sequence.data(), gRestore.length);
  ::tcsetattr(d.in, TCSAFLUSH, &gRestore.saved);
}

void NcursesBackend::restoreFromSignal() {
  // Does nothing when the terminal has already been given back, or was never taken.
  if (!gRestore.active) return;
  gRestore.active = 0;
  std::size_t done = 0;
  while (done < gRestore.length) {
    ssize_t n = ::write(gRestore.out, gRestore.sequence.data() + done, gRestore.length - done);
    // Unlike writeAll this does not wait on a full descriptor: only an interrupted write is
    // repeated, and the modes are restored even if the sequence went out in part.
    if (n <= 0) {
      if (n < 0 && errno == EINTR) continue;
      break;
    }
    done += static_cast<std::size_t>(n);
  }
  ::tcsetattr(gRestore.in, TCSAFLUSH, &gRestore.saved);
}

// TCSANOW keeps input typed in the meantime, which the TCSAFLUSH in start would discard.
void NcursesBackend::retake() {
  Impl& d = *impl_;
  if (!d.started) return;
  ::tcsetattr(d.in, TCSANOW, &gRestore.raw);
  writeAll(d.out, gRestore.enterSequence.data(), gRestore.enterLength);
  gRestore.active = 1;
  d.frontValid = false;
}

bool NcursesBackend::retakeFromSignal() {
  // False while the terminal is still ours, or when no start has prepared the enter sequence yet.
  // On success frontValid is not touched from here; retake is what marks front as stale.
  if (gRestore.active || gRestore.enterLength == 0) return false;
  ::tcsetattr(gRestore.in, TCSANOW, &gRestore.raw);
  std::size_t done = 0;
  while (done < gRestore.enterLength) {
    ssize_t n = ::write(gRestore.out, gRestore.enterSequence.data() + done, gRestore.enterLength - done);
    if (n <= 0) {
      if (n < 0 && errno == EINTR) continue;
      break;
    }
    done += static_cast<std::size_t>(n);
  }
  gRestore.active = 1;
  return true;
}

bool NcursesBackend::updateSize() {
  int columns = impl_->columns;
  int rows = impl_->rows;
  impl_->readSize();
  if (columns == impl_->columns && rows == impl_->rows) return false;
  // The terminal may have moved or cut its contents on the resize, so the next frame is drawn
  // whole.
  impl_->frontValid = false;
  return true;
}

void NcursesBackend::present(const Surface& surface) {
  Impl& d = *impl_;
  if (!d.started) return;
  d.useDescription();
  d.output.clear();
  bool full = !d.frontValid || d.front.columns() != surface.columns() || d.front.rows() != surface.rows();
  if (full) {
    d.output += d.sgr0 + "\x1b[2J";
    d.front.resize(surface.columns(), surface.rows());
  }
  bool havePen = false;
  Pen current;
  int cursorColumn = -1;
  int cursorRow = -1;
  for (int row = 0; row < surface.rows(); ++row) {
    bool restOfRow = false;  // sent again after a cluster (see below)
    for (int column = 0; column < surface.columns(); ++column) {
      const Cell& cell = surface.at(column, row);
      bool wide =
          !cell.text.empty() && column + 1 < surface.columns() && surface.at(column + 1, row).text.empty();
      bool changed = full || restOfRow || !(cell == d.front.at(column, row));
      if (wide && !changed) changed = !(surface.at(column + 1, row) == d.front.at(column + 1, row));
      if (!changed) continue;
      if (cell.text.empty()) {
        // The right half of a wide character whose left half did not change: redraw the pair.
        if (column > 0 && !surface.at(column - 1, row).text.empty()) {
          d.front.at(column, row) = cell;
          continue;
        }
      }
      if (cursorRow != row || cursorColumn != column) d.moveTo(column, row);
      d.pen(cell, havePen, current);
      // Terminals disagree on how wide a cluster of several code points is (a joined emoji is
      // two columns in one, six in another). So its columns are blanked first, the cursor is
      // placed again after it, and the rest of the row is sent again over whatever it spilled
      // into: the row stays right whatever width the terminal chose.
      // ASCII stand-ins are as wide as their cells on every terminal.
      bool cluster = d.utf8 && cell.text.size() > 1 && codePoints(cell.text) > 1;
      if (cluster && wide) {
        d.output += "  ";
        d.moveTo(column, row);
      }
      if (d.utf8)
        appendInert(d.output, cell.text);
      else
        d.output += asciiStandIn(cell.text, wide ? 2 : 1);
      d.front.at(column, row) = cell;
      cursorColumn = column + 1;
      cursorRow = row;
      if (wide) {
        d.front.at(column + 1, row) = surface.at(column + 1, row);
        ++column;
        cursorColumn = column + 1;
      }
      if (cluster) {
        cursorColumn = -1;
        restOfRow = true;
      }
    }
  }
  if (auto cursor = surface.cursor()) {
    d.moveTo(cursor->column, cursor->row);
    d.output += d.cnorm;
  } else {
    d.output += d.civis;
  }
  d.output += d.sgr0;
  d.frontValid = true;
  writeAll(d.out, d.output.data(), d.output.size());
}

void NcursesBackend::readInput(std::vector<InputEvent>& events) {
  Impl& d = *impl_;
  char buffer[4096];
  for (;;) {
    ssize_t n = ::read(d.in, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    // Nothing waiting, end of input and a read error all end the loop without an event of their
    // own.
    if (n <= 0) break;
    d.decoder.feed(std::string_view(buffer, static_cast<std::size_t>(n)), events);
    // A read that does not fill the buffer has emptied the input, which saves one more call.
    if (n < static_cast<ssize_t>(sizeof buffer)) break;
  }
}

std::optional<std::chrono::milliseconds> NcursesBackend::pendingInputTimeout() const {
  // Without a half-read sequence there is nothing to flush, so the caller need not wake up for
  // one.
  if (!impl_->decoder.hasPendingInput()) return std::nullopt;
  return detail::TerminalInputDecoder::kEscapeTimeout;
}

void NcursesBackend::flushPendingInput(std::vector<InputEvent>& events) {
  impl_->decoder.flush(events);
}

}  // namespace ui
