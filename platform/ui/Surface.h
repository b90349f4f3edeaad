#pragma once
// The picture of one frame: a grid of cells, each with the text it shows (one character, or
// empty for the right half of a wide character), a foreground and a background colour and
// attributes, plus where the text cursor shows, if anywhere. Views draw into it through a
// Canvas; a backend sends it to a terminal or keeps it for tests. Main thread only.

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

struct Cell {
  std::string text = " ";  // empty: the right half of the wide character to its left
  RGB foreground{0, 0, 0};
  RGB background{255, 255, 255};
  std::uint8_t attributes = kAttributeNone;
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
