#pragma once
// The feed model: a feed's own information and its items, as the parser delivers them. Items are
// immutable once delivered and handed around as FeedItemRef. Thread-safe: values never change.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "feed/OptionalText.h"
#include "foundation/Date.h"
#include "foundation/URL.h"
#include "foundation/Value.h"

namespace feed {

struct FeedInfo {
  std::optional<std::string> title, link, summary;
  // The feed's own author, the first it names: itunes:author, Atom's author name, RSS 1.0's dc:creator.
  std::optional<std::string> author;
  foundation::URLRef url;  // the address the feed was loaded from (after the feed: rewrite)
};

// Where an item's markup (from `<item` to the end of `</item>`) lies in the text its parse read:
// offsets of that text, which become offsets of the parse's bytes through the parse's
// FeedParser::itemFraming(). Length 0 when the parse could not tell (the item began inside an
// entity's replacement text).
struct FeedItemSpan {
  std::uint64_t offset = 0;
  std::uint64_t length = 0;
};

struct FeedItem {
  // Absent or text, one pointer each: an empty item is 136 bytes.
  OptionalText identifier, title, link, summary, content, author;
  // itunes:duration as written: seconds ("3723") or a clock ("1:02:03").
  OptionalText duration;
  std::optional<foundation::Date> date, updated;
  // Every enclosure in document order, each an object record {"url": s, "type": s (only when
  // declared), "length": integer}; nullopt (never empty) when the item has none.
  std::optional<std::vector<foundation::Record>> enclosures;
  FeedItemSpan span;
};

using FeedItemRef = std::shared_ptr<const FeedItem>;

}  // namespace feed
