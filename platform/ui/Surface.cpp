/*
 * Stores the frame's cells row by row in one vector; resizing or clearing drops both the old
 * picture and the cursor.
 */
#include "ui/Surface.h"

namespace ui {

Surface::Surface(int columns, int rows) {
  resize(columns, rows);
}

void Surface::resize(int columns, int rows) {
  // A negative size counts as 0, which leaves an empty grid.
  columns_ = columns > 0 ? columns : 0;
  rows_ = rows > 0 ? rows : 0;
  cells_.assign(static_cast<std::size_t>(columns_) * rows_, Cell{});
  cursor_.reset();
}

void Surface::clear(const Cell& fill) {
  std::fill(cells_.begin(), cells_.end(), fill);
  cursor_.reset();
}

std::string Surface::rowText(int row) const {
  std::string text;
  if (row < 0 || row >= rows_) return text;
  for (int column = 0; column < columns_; ++column)
    text += at(column, row).text;
  return text;
}

}  // namespace ui
