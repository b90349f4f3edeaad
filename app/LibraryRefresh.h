#pragma once
// Loads every followed podcast again and records what each load found: its new episodes
// (against the episodes index, by guid, else media URL), the date of its latest episode, and its
// success or its failure in plain words. Each load is a FeedParser of its own on a thread of its
// own, with the kept copy's validators (a 304 parses the copy, unless the copy was received
// before the podcast's last success and so is indexed already), bounded by the feed load limits;
// at most `maxLoads` run at once and at most `maxLoadsPerHost` against one host (the host name
// as the URL writes it). Each podcast's result is one short transaction of the Library the
// caller gives, made on the calling thread, so that a kill at any moment leaves each podcast's
// state either old or new.
//
// Thread rule: run() blocks the thread that calls it and makes every progress callback on it; a
// screen calls it on a serial queue of its own, with a Library opened there, and posts the
// progress to the main queue (a command's main thread may call it, having no screen to keep
// alive). stop() may come from any thread.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "Library.h"
#include "feed/FeedItem.h"
#include "feed/FeedParser.h"
#include "foundation/Error.h"

// One podcast's refresh.
struct RefreshResult {
  std::int64_t identifier = 0;
  std::string feedURL;
  std::string title;                        // the record's title, else the feed's
  std::vector<IndexedEpisode> newEpisodes;  // in the feed's order
  // Why the load failed, in the status line's plain words ("HTTP status 404", "timed out"); none
  // on success.
  std::optional<std::string> failure;
};

struct RefreshProgress {
  std::size_t done = 0, total = 0;
  const RefreshResult* result = nullptr;  // the podcast just recorded
};

struct RefreshOptions {
  std::size_t maxLoads = 8;
  std::size_t maxLoadsPerHost = 2;
  feed::FeedLoadLimits limits;
};

class LibraryRefresh {
 public:
  explicit LibraryRefresh(RefreshOptions options = {});

  // Refreshes `podcasts` (as `library.podcasts()` gave them) and records each in `library`;
  // `progress` is called once per podcast after its transaction. The results in the order the
  // loads ended; an error only when the library could not be written (the loads are stopped then).
  foundation::Result<std::vector<RefreshResult>> run(
      Library& library, const std::vector<FollowedPodcast>& podcasts,
      const std::function<void(const RefreshProgress&)>& progress);
  // Ends the loads under way and starts no more; what the loads still under way found is not
  // recorded (the podcasts keep their state).
  void stop();

 private:
  RefreshOptions options_;
  std::atomic<bool> stopped_{false};
};

// The episode the index keeps for a feed item: its guid, the address of its first enclosure,
// title, date, length and duration.
IndexedEpisode indexedEpisodeForItem(const feed::FeedItemRef& item);

// Why a load (parse() answered `parsed`, the delegate was given `error`) failed, in the words a
// refresh records: the error's plain words, or the kept copy's when the server could not be
// reached and the copy was read instead; none for a load from the network or a 304. Any thread.
std::optional<std::string> failureOfLoad(const feed::FeedParser& parser, bool parsed,
                                         const foundation::ErrorRef& error);
