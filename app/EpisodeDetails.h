#pragma once
// What the details screen shows of one episode: what a list or the library's index knows of it,
// and its whole item (description, content, link, author) read from its podcast's kept copy
// (Library/Caches/Feeds) only when the screen opens, so that no list holds the texts of its rows.
//
// The whole item is found in the copy in one of two ways. A list's load gives each item its span
// and the load's framing: that one item is parsed again where the span puts it, and taken only
// when it is the very episode the list showed (guid, title, link, date and media URL equal),
// since a later load may have replaced the copy. Otherwise (no span, a copy replaced, an episode
// of the index) one pass over the copy looks for it: the item equal in all of those fields, or
// in guid, media URL and title; else the first with its guid; else the first with its media URL. A copy that
// is missing or no longer holds the episode gives no whole item, and the screen says "No description kept".
//
// Any thread: reads only the kept copy; the feed parser's callbacks come on the calling thread.

#include <optional>

#include "Library.h"
#include "feed/FeedItem.h"
#include "feed/FeedParser.h"
#include "foundation/URL.h"

struct EpisodeDetails {
  enum class Source {
    span,    // the item parsed again where the list's load found it
    search,  // a pass over the copy found it
    none,    // no copy, or the copy no longer holds the episode
  };

  // What the list showed (title, date, guid, link, enclosures, duration); never null.
  feed::FeedItemRef known;
  // The item as the copy holds it now, with its description and content; null for Source::none.
  feed::FeedItemRef whole;
  Source source = Source::none;

  // An episode of the list whose load of `feedURL` delivered `known` (`framing` is that load's
  // FeedParser::itemFraming()).
  static EpisodeDetails load(const foundation::URL& feedURL, feed::FeedItemRef known,
                             const std::optional<feed::FeedItemFraming>& framing);
  // An episode of the library's index, of the podcast followed at `feedURL`.
  static EpisodeDetails load(const foundation::URL& feedURL, const IndexedEpisode& episode);

  // The item the index's fields make (guid, title, date, the media URL with its length, the
  // duration in seconds): what the screen shows when the copy has nothing more.
  static feed::FeedItemRef itemForIndexedEpisode(const IndexedEpisode& episode);
};
