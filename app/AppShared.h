#pragma once
// What the screens, the library and the commands share: the user-defaults key of the chosen
// podcast, the rule of a usable feed address, and the lookup of a table row in the list a screen
// draws from.

#include <cstddef>
#include <optional>
#include <vector>

#include "foundation/URL.h"
#include "ui/IndexPath.h"

// The one user-defaults key: the search screen writes the chosen podcast's record under it, the
// episode list observes it.
inline constexpr const char* kPodcastKey = "KQPodcast";

// A feed address the parser may fetch: http or https, also after the feed: rewrite. Any thread.
bool isUsableFeedURL(const foundation::URL& url);

// The element of `list` that the row of `indexPath` shows; nullptr when there is no list or the
// list holds no such row (the table asked before a reload).
template <class T>
const T* elementForRow(const std::optional<std::vector<T>>& list, const ui::IndexPath& indexPath) {
  if (!list || indexPath.row < 0 || static_cast<std::size_t>(indexPath.row) >= list->size()) return nullptr;
  return &(*list)[static_cast<std::size_t>(indexPath.row)];
}
