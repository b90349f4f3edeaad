#pragma once
// The picture of one frame: a grid of cells, each with the text it shows (one grapheme cluster,
// or empty for the right half of a wide character), a foreground and a background colour and
// attributes, plus where the text cursor shows, if anywhere. Views draw into it through a
// Canvas; a backend sends it to a terminal or keeps it for tests. Main thread only.
//
// A terminal of few colours cannot show every fill apart from the screen's background (a light
// green bar over a white row is white on eight colours, and nothing at all without colour). So each cell
// also says in which of those colour modes it is shown in reverse video instead: the Canvas
// works that out when it fills, and the backend applies the bit of its own mode.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "ui/Color.h"

namespace ui {

enum CellAttribute : std::uint8_t {
  kAttributeNone = 0,
  kAttributeBold = 1,
  kAttributeUnderline = 2,
  kAttributeReverse = 4,
  kAttributeDim = 8,
};

// The colour modes of few colours, as bits of Cell::reversedIn.
enum ReverseFallback : std::uint8_t {
  kReversedInBasicColors = 1,  // ColorMode::basic
  kReversedWithoutColor = 2,   // ColorMode::none
};

struct Cell {
  std::string text = " ";  // empty: the right half of the wide character to its left
  RGB foreground{0, 0, 0};
  RGB background{255, 255, 255};
  std::uint8_t attributes = kAttributeNone;
  std::uint8_t reversedIn = 0;  // ReverseFallback bits: where the background shows as reverse video

  // The attributes a terminal in `mode` shows the cell with: the reverse fallback of that mode
  // toggles kAttributeReverse; true colour and 256 colours show the attributes as they are.
  std::uint8_t shownAttributes(ColorMode mode) const {
    std::uint8_t bit = mode == ColorMode::basic  ? kReversedInBasicColors
                       : mode == ColorMode::none ? kReversedWithoutColor
                                                 : 0;
    return (reversedIn & bit) ? static_cast<std::uint8_t>(attributes ^ kAttributeReverse) : attributes;
  }
  bool operator==(const Cell&) const = default;
};

struct CursorPosition {
  int column = 0;
  int row = 0;
  bool operator==(const CursorPosition&) const = default;
};

class Surface {
 public:
  Surface() = default;
  Surface(int columns, int rows);

  int columns() const { return columns_; }
  int rows() const { return rows_; }
  void resize(int columns, int rows);
  void clear(const Cell& fill = Cell{});

  Cell& at(int column, int row) { return cells_[static_cast<std::size_t>(row) * columns_ + column]; }
  const Cell& at(int column, int row) const {
    return cells_[static_cast<std::size_t>(row) * columns_ + column];
  }
  bool contains(int column, int row) const {
    return column >= 0 && row >= 0 && column < columns_ && row < rows_;
  }

  // The row's text as shown, right halves of wide characters left out.
  std::string rowText(int row) const;

  const std::optional<CursorPosition>& cursor() const { return cursor_; }
  void setCursor(std::optional<CursorPosition> cursor) { cursor_ = cursor; }

  bool operator==(const Surface&) const = default;

 private:
  int columns_ = 0;
  int rows_ = 0;
  std::vector<Cell> cells_;
  std::optional<CursorPosition> cursor_;
};

}  // namespace ui
