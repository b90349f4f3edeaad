#pragma once
// The rows of the episode list by media URL, built while the feed is parsed, so that a download's
// report finds every row of its URL at once instead of walking the list. Rows whose URLs are equal
// as URL::isEqual has it (scheme and host in any case, "http://h:80/x" and "http://h:080/x")
// share one entry. Main thread only, like the list it indexes.

#include <cstddef>
#include <string>
#include <unordered_map>
#include <vector>

#include "foundation/URL.h"

class MediaURLIndex {
 public:
  void addRow(const foundation::URL& mediaURL, std::size_t row);
  // The rows whose media URL equals `mediaURL`, in list order; empty when there is none.
  const std::vector<std::size_t>& rowsForURL(const foundation::URL& mediaURL) const;
  void clear() { rows_.clear(); }

  // A text that two URLs share exactly when URL::isEqual says they are equal.
  static std::string keyForURL(const foundation::URL& url);

 private:
  std::unordered_map<std::string, std::vector<std::size_t>> rows_;
};
