/*
 * Draws frames on a terminal as differences from the last one, reads its input, and gives the
 * terminal back on stop or from a signal handler. createOnTerminal loads the capabilities; start
 * saves the terminal modes, switches to raw input and fills gRestore, and until then present does
 * nothing. present compares each cell with front, gathers the escape sequences in output and sends
 * them at the end. readInput feeds raw bytes to the decoder, which can hold a half-read sequence
 * until flushPendingInput. The signal functions work from the global gRestore alone, so they need
 * no backend object.
 */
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

std::string capability(const char* name) {
  char* value = tigetstr(const_cast<char*>(name));
  // tigetstr gives null for a capability the terminal lacks and -1 for a name that is not a string
  // capability. Both become an empty string, which callers take as the sign to use a fixed
  // sequence or none.
  if (value == nullptr || value == reinterpret_cast<char*>(-1)) return {};
  return value;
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

// The xterm 256-colour palette from index 16 on (the 6x6x6 cube and the grey ramp): fixed on
// every terminal that has 256 colours, unlike the first 16, which themes change.
int nearest256(RGB c) {
  static const int levels[6] = {0, 95, 135, 175, 215, 255};
  auto cubeIndex = [](int v) {
    int best = 0;
    // The strict comparison keeps the lower level on a tie: 115 is 20 away from both 95 and 135
    // and gives index 1, level 95.
    for (int i = 1; i < 6; ++i)
      if (std::abs(levels[i] - v) < std::abs(levels[best] - v)) best = i;
    return best;
  };
  int r = cubeIndex(c.red), g = cubeIndex(c.green), b = cubeIndex(c.blue);
  auto distance = [&](int R, int G, int B) {
    int dr = R - c.red, dg = G - c.green, db = B - c.blue;
    // A weighted square distance in which green counts most and red least. Only comparisons
    // matter, so no root is taken.
    return dr * dr * 2 + dg * dg * 4 + db * db * 3;
  };
  // The colour (95, 135, 175) has cube indices 1, 2 and 3 and so becomes 16 + 36 + 12 + 3 = 67.
  int cube = 16 + 36 * r + 6 * g + b;
  int cubeDistance = distance(levels[r], levels[g], levels[b]);
  int average = (c.red + c.green + c.blue) / 3;
  // The ramp runs from 8 to 238 in steps of 10, and adding 5 rounds to the nearest step. An
  // average of 128 gives 125 / 10 = 12, level 128; an average of 255 would give 25 and is held at
  // 23.
  int grey = std::clamp((average - 8 + 5) / 10, 0, 23);
  int greyLevel = 8 + 10 * grey;
  int greyDistance = distance(greyLevel, greyLevel, greyLevel);
  // On a tie the cube wins. Black is exact in the cube and 8 off on the ramp, so it becomes 16.
  return greyDistance < cubeDistance ? 232 + grey : cube;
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

}  // namespace

// The capabilities, size, input decoder and last frame of one terminal. An empty capability string
// means that the terminal description has none.
struct NcursesBackend::Impl {
  int in = STDIN_FILENO;
  int out = STDOUT_FILENO;
  bool started = false;
  bool trueColor = false;
  int colors = 8;
  std::string enter;  // alternate screen etc.
  std::string leave;
  std::string cup;
  std::string civis;
  std::string cnorm;
  std::string sgr0;
  std::string setaf;
  std::string setab;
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

  void moveTo(int column, int row) {
    // cup takes the row first and counts from 0, while the fixed sequence counts from 1: column 4,
    // row 2 is sent as 3;5.
    if (!cup.empty())
      output += tiparm(cup.c_str(), row, column);
    else
      output += "\x1b[" + std::to_string(row + 1) + ";" + std::to_string(column + 1) + "H";
  }

  void colour(bool foreground, RGB c) {
    if (trueColor) {
      output += foreground ? "\x1b[38;2;" : "\x1b[48;2;";
      output += std::to_string(c.red) + ";" + std::to_string(c.green) + ";" + std::to_string(c.blue) + "m";
      return;
    }
    int index = nearest256(c);
    if (colors < 256) {
      // Few colours: the basic eight by brightness and hue.
      int bit = (c.red > 127 ? 1 : 0) | (c.green > 127 ? 2 : 0) | (c.blue > 127 ? 4 : 0);
      // Red is bit 0, green bit 1 and blue bit 2, so (200, 50, 200) gives 1 + 4 = 5.
      index = bit;
    }
    const std::string& cap = foreground ? setaf : setab;
    if (!cap.empty())
      output += tiparm(cap.c_str(), index);
    else
      output += std::string(foreground ? "\x1b[38;5;" : "\x1b[48;5;") + std::to_string(index) + "m";
  }

  // Sends only what differs from the pen last set in this frame; havePen is false until the first
  // cell, which therefore sends everything.
  void pen(const Cell& cell, bool& havePen, Cell& current) {
    bool attrsChanged = !havePen || cell.attributes != current.attributes;
    if (attrsChanged) {
      // Attributes are added one by one but taken away only by a full reset. The reset also drops
      // both colours, which is why attrsChanged forces them to be sent again below.
      output += sgr0.empty() ? std::string("\x1b[0m") : sgr0;
      if (cell.attributes & kAttributeBold) output += "\x1b[1m";
      if (cell.attributes & kAttributeDim) output += "\x1b[2m";
      if (cell.attributes & kAttributeUnderline) output += "\x1b[4m";
      if (cell.attributes & kAttributeReverse) output += "\x1b[7m";
    }
    if (attrsChanged || cell.foreground != current.foreground) colour(true, cell.foreground);
    if (attrsChanged || cell.background != current.background) colour(false, cell.background);
    current = cell;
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
  // With an error pointer given, setupterm returns on failure instead of ending the program.
  if (setupterm(nullptr, outputFd, &error) != OK) return nullptr;
  std::unique_ptr<NcursesBackend> backend(new NcursesBackend());
  Impl& d = *backend->impl_;
  d.in = inputFd;
  d.out = outputFd;
  d.cup = capability("cup");
  d.civis = capability("civis");
  d.cnorm = capability("cnorm");
  d.sgr0 = capability("sgr0");
  d.setaf = capability("setaf");
  d.setab = capability("setab");
  d.colors = tigetnum(const_cast<char*>("colors"));
  // tigetnum is negative when the description gives no number.
  if (d.colors < 0) d.colors = 8;
  const char* colorterm = std::getenv("COLORTERM");
  bool rgb = tigetflag(const_cast<char*>("RGB")) > 0;
  // Any one sign is enough: the RGB flag, at least 16777216 colours, or COLORTERM set to one of
  // two exact words.
  d.trueColor =
      rgb || d.colors >= (1 << 24) ||
      (colorterm && (std::strcmp(colorterm, "truecolor") == 0 || std::strcmp(colorterm, "24bit") == 0));
  // Where the description gives colours as RGB values, its setaf/setab take packed RGB, not an
  // index; the explicit sequences serve both cases.
  if (d.trueColor) d.setaf.clear(), d.setab.clear();
  d.enter = capability("smcup");
  d.leave = capability("rmcup");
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

bool NcursesBackend::usesTrueColor() const {
  return impl_->trueColor;
}

int NcursesBackend::inputFd() const {
  return impl_->in;
}

void NcursesBackend::start() {
  Impl& d = *impl_;
  if (d.started) return;
  termios saved{};
  // On failure started stays false, so present draws nothing and stop has nothing to undo.
  if (::tcgetattr(d.in, &saved) != 0) return;
  termios raw = saved;
  // Raw input, but ISIG stays on: Ctrl-C and Ctrl-Z are signals even while the main thread is
  // held by a synchronous load.
  raw.c_iflag &= ~static_cast<tcflag_t>(IXON | ICRNL | INLCR | IGNCR | ISTRIP | BRKINT);
  raw.c_lflag &= ~static_cast<tcflag_t>(ICANON | ECHO | IEXTEN);
  // With both at 0, read returns at once with whatever has arrived, even nothing, so readInput
  // does not block the main thread.
  raw.c_cc[VMIN] = 0;
  raw.c_cc[VTIME] = 0;
  std::string leave = "\x1b[?2004l\x1b[?1006l\x1b[?1000l" +
                      (d.sgr0.empty() ? std::string("\x1b[0m") : d.sgr0) +
                      (d.cnorm.empty() ? std::string("\x1b[?25h") : d.cnorm) + d.leave;
  // Kept at 0 while the fields change, so a signal in between does not use half-written data. It
  // becomes 1 before the modes are changed, so a signal just after that can already undo them.
  gRestore.active = 0;
  gRestore.in = d.in;
  gRestore.out = d.out;
  gRestore.saved = saved;
  // The buffer is fixed in size, so a longer sequence is cut at 512 bytes.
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
  // The enter sequence has just cleared the screen, so front no longer matches it.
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
  d.output.clear();
  // A frame of another size cannot be compared cell by cell, so it is handled like a first one.
  bool full = !d.frontValid || d.front.columns() != surface.columns() || d.front.rows() != surface.rows();
  if (full) {
    d.output += "\x1b[0m\x1b[2J";
    d.front.resize(surface.columns(), surface.rows());
  }
  bool havePen = false;
  Cell current;
  // -1 means the position is unknown, so the first changed cell always sends a move.
  int cursorColumn = -1;
  int cursorRow = -1;
  for (int row = 0; row < surface.rows(); ++row) {
    for (int column = 0; column < surface.columns(); ++column) {
      const Cell& cell = surface.at(column, row);
      // A wide character holds its text in the left cell and leaves the right one empty. One at
      // column 4 has an empty cell at column 5.
      bool wide =
          !cell.text.empty() && column + 1 < surface.columns() && surface.at(column + 1, row).text.empty();
      bool changed = full || !(cell == d.front.at(column, row));
      // A change in the right half alone still redraws the pair, since the terminal draws both
      // halves as one character.
      if (wide && !changed) changed = !(surface.at(column + 1, row) == d.front.at(column + 1, row));
      if (!changed) continue;
      if (cell.text.empty()) {
        // The right half of a wide character whose left half did not change: redraw the pair.
        if (column > 0 && !surface.at(column - 1, row).text.empty()) {
          d.front.at(column, row) = cell;
          continue;
        }
      }
      // Printing moves the cursor by itself, so a run of changed cells at columns 4, 5 and 6 needs
      // a single move.
      if (cursorRow != row || cursorColumn != column) d.moveTo(column, row);
      d.pen(cell, havePen, current);
      appendInert(d.output, cell.text);
      d.front.at(column, row) = cell;
      cursorColumn = column + 1;
      cursorRow = row;
      if (wide) {
        d.front.at(column + 1, row) = surface.at(column + 1, row);
        // The right half was drawn with the left, so the loop skips it. After a wide character at
        // column 4 the cursor stands at column 6.
        ++column;
        cursorColumn = column + 1;
      }
    }
  }
  // Placed after the cells, because drawing them moves the cursor.
  if (auto cursor = surface.cursor()) {
    d.moveTo(cursor->column, cursor->row);
    d.output += d.cnorm.empty() ? std::string("\x1b[?25h") : d.cnorm;
  } else {
    d.output += d.civis.empty() ? std::string("\x1b[?25l") : d.civis;
  }
  // Leaves the terminal with a plain pen; the next frame starts with havePen false and sets its
  // own.
  d.output += "\x1b[0m";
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
