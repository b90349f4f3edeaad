#pragma once
// The rows of the episode list by media URL, built while the feed is parsed, so that a download's
// report finds every row of its URL at once instead of walking the list. Rows whose URLs are equal
// as URL::isEqual has it (scheme and host in any case, "http://h:80/x" and "http://h:080/x")
// share one entry. A row costs one allocation at most: the keys are written one after another
// into large blocks, and an entry holds its first row itself. Main thread only, like the list it
// indexes.

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "foundation/URL.h"

class MediaURLIndex {
 public:
  // The key of a row as the index keeps it: one pointer, valid until clear().
  using KeyRef = const std::string_view*;
  // Answers the row's key.
  KeyRef addRow(const foundation::URL& mediaURL, std::size_t row);
  // The rows whose media URL equals `mediaURL` (whose key is `key`), in list order; empty when
  // there is none.
  std::vector<std::size_t> rowsForURL(const foundation::URL& mediaURL) const;
  std::vector<std::size_t> rowsForKey(std::string_view key) const;
  void clear();

  // A text that two URLs share exactly when URL::isEqual says they are equal; the second form
  // writes it into `key`, reusing its buffer.
  static std::string keyForURL(const foundation::URL& url);
  static void writeKeyForURL(const foundation::URL& url, std::string& key);

 private:
  struct Rows {
    std::size_t first;
    std::vector<std::size_t> more;  // empty (no allocation) for the usual URL of one row
  };
  // Copies `key` into the blocks; the view stays valid until clear().
  std::string_view keep(std::string_view key);

  std::unordered_map<std::string_view, Rows> rows_;
  std::vector<std::unique_ptr<char[]>> blocks_;
  std::size_t blockUsed_ = 0;
  std::size_t blockSize_ = 0;
  // The key of the URL being looked up, kept so that its buffer is reused.
  mutable std::string scratch_;
};
