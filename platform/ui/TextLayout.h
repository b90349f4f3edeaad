#pragma once
// Outside text made fit for a terminal cell grid, one grapheme cluster a cell (what a reader
// sees as one character: a letter with its accents, a joined emoji such as a family, a flag),
// measured and cut by cluster with utf8proc's rules and widths (wide East Asian characters and
// emoji take two columns, combining marks none). A cell holds at most kMaxCellBytes: the
// combining marks past that are dropped, so a letter under a million marks stays a small cell.
// Control characters (C0, DEL, C1), private-use characters and invalid UTF-8 become visible
// placeholders, so text from a feed can never move the cursor or retitle the window. Each text
// is isolated as to direction: the bidirectional controls that open or close a run (embeddings,
// overrides, isolates) are dropped, so no field leaves a run open that would reorder the rest of
// its terminal line; the marks LRM, RLM and ALM, which open nothing, are kept with the cell
// before them. Laying out stops at the width asked for, so a megabyte of title
// costs no more than a screenful (and the marks of one cluster, which are read to find its end).
// Thread-safe: pure functions.

#include <string>
#include <string_view>
#include <vector>

namespace ui {

struct TextCell {
  std::string text;  // one grapheme cluster, at most TextLayout::kMaxCellBytes
  int width = 1;     // 1 or 2 columns
};

class TextLayout {
 public:
  // The bytes one cell may hold; the longest emoji sequences take about 35.
  static constexpr std::size_t kMaxCellBytes = 64;

  // Columns a code point takes: 0 (combining), 1 or 2. Placeholders are counted as what they
  // show.
  static int codePointWidth(char32_t codePoint);
  // The inert form of one code point: the code point itself, its visible placeholder, or nothing
  // (a bidirectional run control).
  static std::u32string inertForm(char32_t codePoint);

  // Lays out text on one line of at most `maxColumns` columns; cut with "…" when it does not fit.
  static std::vector<TextCell> layoutLine(std::string_view utf8, int maxColumns);
  // The end of the text that fits in `maxColumns`, cut at the start with "…" (a text field
  // shows the end, where the cursor is).
  static std::vector<TextCell> layoutTail(std::string_view utf8, int maxColumns);
  // The same, as a string (for tests and for backends that print plain lines).
  static std::string fitLine(std::string_view utf8, int maxColumns);
  // Display width of the whole text on one line (inert form).
  static int displayWidth(std::string_view utf8);
};

}  // namespace ui
