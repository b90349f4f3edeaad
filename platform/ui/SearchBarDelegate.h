#pragma once
// What a search bar tells its delegate. Defaults do nothing. Main thread.

#include <optional>
#include <string>

namespace ui {

class SearchBar;

class SearchBarDelegate {
 public:
  virtual ~SearchBarDelegate() = default;
  // Once per change: each typed character, each Backspace, a paste as one change.
  virtual void searchBarTextDidChange(SearchBar& searchBar, const std::optional<std::string>& searchText) {
    (void)searchBar;
    (void)searchText;
  }
};

}  // namespace ui
