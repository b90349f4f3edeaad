#pragma once
// The address of one table row: its row within its section. Written {row, section}, so that
// IndexPath{5, 0} is the sixth row of the first section. A plain value.

#include <compare>
#include <cstdint>

namespace ui {

struct IndexPath {
  std::int64_t row = 0;
  std::int64_t section = 0;

  static IndexPath indexPathForRowInSection(std::int64_t row, std::int64_t section) { return {row, section}; }

  bool operator==(const IndexPath&) const = default;
  // Orders by section first, then row: the order the rows appear in.
  std::strong_ordering operator<=>(const IndexPath& other) const {
    if (auto c = section <=> other.section; c != 0) return c;
    return row <=> other.row;
  }
};

}  // namespace ui
