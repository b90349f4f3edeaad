#pragma once
// What both screens share: the user-defaults key of the chosen podcast, and the lookup of a
// table row in the list a screen draws from.

#include <cstddef>
#include <optional>
#include <vector>

#include "ui/IndexPath.h"

// The one user-defaults key: the search screen writes the chosen podcast's record under it, the
// episode list observes it.
inline constexpr const char* kPodcastKey = "KQPodcast";

// The element of `list` that the row of `indexPath` shows; nullptr when there is no list or the
// list holds no such row (the table asked before a reload).
template <class T>
const T* elementForRow(const std::optional<std::vector<T>>& list, const ui::IndexPath& indexPath) {
  if (!list || indexPath.row < 0 || static_cast<std::size_t>(indexPath.row) >= list->size()) return nullptr;
  return &(*list)[static_cast<std::size_t>(indexPath.row)];
}
