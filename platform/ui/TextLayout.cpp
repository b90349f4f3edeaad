#include "ui/TextLayout.h"

#include <utf8proc.h>

#include <algorithm>

#include "foundation/Text.h"

namespace ui {

namespace {

// Characters that hide text or break lines, where the terminal would act on them.
bool isFormatControl(char32_t c) {
  return c == 0x2028 || c == 0x2029 || (c >= 0xFFF9 && c <= 0xFFFB);
}

// The bidirectional controls that open or close a run (LRE, RLE, PDF, LRO, RLO; LRI, RLI, FSI,
// PDI). A terminal that orders text by direction does so for its whole line, which holds more
// than one field (a title, then a row's state; a status message), so a run one field leaves open
// would reorder the next. They are dropped, which leaves none open at the end of a field; the
// text itself stays in its logical order and a terminal orders its letters as it would anyway.
bool isDirectionalRunControl(char32_t c) {
  return (c >= 0x202A && c <= 0x202E) || (c >= 0x2066 && c <= 0x2069);
}

// LRM, RLM and ALM: zero-width strong characters that close nothing and open nothing, so they
// are kept (real Hebrew and Arabic titles carry them), with the cell before them.
bool isDirectionalMark(char32_t c) {
  return c == 0x200E || c == 0x200F || c == 0x061C;
}

constexpr char32_t kReplacement = 0xFFFD;

// Decodes one code point at `i`, advancing it; an invalid sequence gives U+FFFD for one byte.
char32_t decode(std::string_view s, std::size_t& i) {
  auto byte = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char b0 = byte(i);
  if (b0 < 0x80) {
    ++i;
    return b0;
  }
  int length = 0;
  char32_t cp = 0;
  // The smallest code point that needs this many bytes. Anything lower is an overlong form, such
  // as C0 AF for "/", and is rejected below.
  char32_t minimum = 0;
  if ((b0 & 0xE0) == 0xC0) {
    length = 2;
    cp = b0 & 0x1F;
    minimum = 0x80;
  } else if ((b0 & 0xF0) == 0xE0) {
    length = 3;
    cp = b0 & 0x0F;
    minimum = 0x800;
  } else if ((b0 & 0xF8) == 0xF0) {
    length = 4;
    cp = b0 & 0x07;
    minimum = 0x10000;
  } else {
    ++i;
    return kReplacement;
  }
  // A sequence cut off by the end of the text. Only the lead byte is consumed, so a final E2 82
  // gives two replacement characters.
  if (i + length > s.size()) {
    ++i;
    return kReplacement;
  }
  for (int k = 1; k < length; ++k) {
    unsigned char b = byte(i + k);
    // Stepping past just the lead byte lets the byte that broke the sequence be decoded afresh, so
    // a plain letter after a stray lead byte is kept.
    if ((b & 0xC0) != 0x80) {
      ++i;
      return kReplacement;
    }
    cp = (cp << 6) | (b & 0x3F);
  }
  // Surrogates and values above U+10FFFF are not valid in UTF-8 even when the bytes are well
  // formed.
  if (cp < minimum || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
    ++i;
    return kReplacement;
  }
  i += length;
  return cp;
}

std::size_t utf8Length(char32_t c) {
  return c < 0x80 ? 1 : c < 0x800 ? 2 : c < 0x10000 ? 3 : 4;
}

// Walks the text as display cells, one grapheme cluster each; `visit` returns false to stop.
// A cluster is as wide as its code points together, at least one column and at most two (a
// joined emoji is one picture); what a cell would hold past kMaxCellBytes is dropped. A
// zero-width cluster (a zero-width space, a mark after a control) stays with the cell before
// it, and one with no cell before it sits on a blank.
template <class Visit>
void forEachCell(std::string_view utf8, Visit&& visit) {
  std::size_t i = 0;
  TextCell pending;
  bool havePending = false;
  int columns = 0;  // of the pending cluster's code points together
  utf8proc_int32_t state = 0;
  char32_t previous = 0;
  auto finish = [&] {
    pending.width = std::clamp(columns, 1, 2);
    return visit(pending);
  };
  while (i < utf8.size()) {
    std::u32string inert = TextLayout::inertForm(decode(utf8, i));
    if (inert.empty()) continue;
    char32_t c = inert.front();
    int width = TextLayout::codePointWidth(c);
    // A mark with no letter before it in this text has nothing to mark on the grid.
    if (isDirectionalMark(c) && !havePending) continue;
    bool boundary =
        !havePending || utf8proc_grapheme_break_stateful(static_cast<utf8proc_int32_t>(previous),
                                                         static_cast<utf8proc_int32_t>(c), &state);
    previous = c;
    if (boundary && !(havePending && width == 0)) {
      if (havePending && !finish()) return;
      pending.text = width == 0 ? " " : "";
      columns = 0;
      havePending = true;
    }
    if (pending.text.size() + utf8Length(c) <= TextLayout::kMaxCellBytes)
      foundation::appendUTF8(pending.text, c);
    columns += width;
  }
  if (havePending) finish();
}

const TextCell kEllipsis{"\xE2\x80\xA6", 1};

}  // namespace

int TextLayout::codePointWidth(char32_t c) {
  if (c < 0x20 || (c >= 0x7F && c < 0xA0)) return 1;  // shown as placeholders
  return std::clamp(static_cast<int>(utf8proc_charwidth(static_cast<utf8proc_int32_t>(c))), 0, 2);
}

std::u32string TextLayout::inertForm(char32_t c) {
  if (c < 0x20) return std::u32string(1, 0x2400 + c);  // the Control Pictures block: ␀ … ␟, ␛ for Esc
  if (c == 0x7F) return std::u32string(1, 0x2421);     // ␡
  if (c >= 0x80 && c < 0xA0) return std::u32string(1, kReplacement);
  if (isDirectionalRunControl(c)) return std::u32string();
  if (isFormatControl(c)) return std::u32string(1, kReplacement);
  if ((c >= 0xE000 && c <= 0xF8FF) || c >= 0xF0000) return std::u32string(1, kReplacement);  // private use
  return std::u32string(1, c);
}

// A width of zero or less gives no cells, not even the ellipsis. Text that exactly fills the width
// is left uncut, since only a cell that would overflow sets cut.
std::vector<TextCell> TextLayout::layoutLine(std::string_view utf8, int maxColumns) {
  std::vector<TextCell> cells;
  if (maxColumns <= 0) return cells;
  int used = 0;
  bool cut = false;
  forEachCell(utf8, [&](const TextCell& cell) {
    if (used + cell.width > maxColumns) {
      cut = true;
      return false;
    }
    cells.push_back(cell);
    used += cell.width;
    return true;
  });
  if (cut) {
    // Makes room for the one-column ellipsis. "abcdef" in 5 columns drops "e" and gives "abcd…".
    // Three wide characters in 4 columns keep one, giving 3 columns in all, so a cut line can be
    // narrower than asked.
    while (!cells.empty() && used + 1 > maxColumns) {
      used -= cells.back().width;
      cells.pop_back();
    }
    cells.push_back(kEllipsis);
  }
  return cells;
}

// Reads the whole text, since whether to cut depends on the total width, so the cost grows with
// the text's length.
std::vector<TextCell> TextLayout::layoutTail(std::string_view utf8, int maxColumns) {
  std::vector<TextCell> all;
  if (maxColumns <= 0) return all;
  int total = 0;
  forEachCell(utf8, [&](const TextCell& cell) {
    all.push_back(cell);
    total += cell.width;
    return true;
  });
  if (total <= maxColumns) return all;
  std::vector<TextCell> tail;
  int used = 1;  // the ellipsis
  // Collects cells from the end and stops at the first that does not fit, which keeps the tail
  // unbroken. "abcdef" in 4 columns takes f, e and d, then gives "…def" once reversed.
  for (auto it = all.rbegin(); it != all.rend() && used + it->width <= maxColumns; ++it) {
    tail.push_back(*it);
    used += it->width;
  }
  tail.push_back(kEllipsis);
  std::reverse(tail.begin(), tail.end());
  return tail;
}

std::string TextLayout::fitLine(std::string_view utf8, int maxColumns) {
  std::string out;
  for (const auto& cell : layoutLine(utf8, maxColumns))
    out += cell.text;
  return out;
}

// Has no column limit, so it walks the text to its end. Empty text gives 0.
int TextLayout::displayWidth(std::string_view utf8) {
  int total = 0;
  forEachCell(utf8, [&](const TextCell& cell) {
    total += cell.width;
    return true;
  });
  return total;
}

}  // namespace ui
