#pragma once
// The main thread's face of the library of followed podcasts, shared by the screens (the episode
// list, the library screen, the details): a snapshot of what is followed and of the refresh under
// way, and the changes a screen asks for. No call waits: the database is opened once and used on
// a serial queue of the model's own, the refresh runs on a second queue with its own connection
// (it holds its thread for as long as it lasts, and a follow or an unfollow must not wait for
// it), and a follow by URL loads its feed on a third. What each finds comes back by a post onto
// the main queue, where the snapshot changes and the observers hear of it.
//
// The model's end (the application's quit) stops a refresh and a feed load under way; what was
// recorded stays recorded (each podcast's load is a transaction of its own).
//
// Thread rule: main thread only, except the free functions below, which any thread may call.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "Library.h"
#include "feed/FeedItem.h"
#include "foundation/Error.h"
#include "foundation/Object.h"
#include "foundation/URL.h"
#include "foundation/Value.h"

namespace feed {
class FeedParser;
}

class LibraryModel;
struct RefreshResult;

// Told of every change of the snapshot (what is followed, a podcast's state, the refresh's
// progress), on the main thread. Held weakly.
class LibraryModelObserver {
 public:
  virtual ~LibraryModelObserver() = default;
  virtual void libraryModelDidChange(LibraryModel& model) { (void)model; }
};

// The refresh as the screens show it.
struct LibraryRefreshState {
  bool running = false;
  std::size_t done = 0, total = 0;  // of the refresh under way, else of the last one
  std::size_t failed = 0;           // loads of it that failed so far
  bool ended = false;               // the last refresh ran to its end (and was not stopped)
  bool stopped = false;             // it was stopped, or could not run
  // Why the library could not be written during it, in plain words.
  std::optional<std::string> failure;
  // The podcasts whose refresh is asked for and not yet recorded.
  std::set<std::int64_t> refreshing;
};

// What a follow did.
struct LibraryFollowOutcome {
  bool isNew = false;
  FollowedPodcast podcast;  // as the library keeps it now
};

class LibraryModel : public foundation::Object {
 public:
  using FollowCompletion = std::function<void(const foundation::Result<LibraryFollowOutcome>&)>;
  using Completion = std::function<void(const foundation::ErrorRef&)>;

  static std::shared_ptr<LibraryModel> create();
  ~LibraryModel() override;

  // Opens the library on the queue (the first call only: a new library follows the podcast stored
  // under KQPodcast, an unreadable one is moved aside) and reads what is followed.
  void open();
  // Whether a first read has come back (successful or not).
  bool isLoaded() const { return loaded_; }
  // Why the library could not be opened or read, in plain words; nullopt when it could.
  const std::optional<std::string>& failure() const { return failure_; }
  // Once, what the status line should say of the library's open: a database that could not be
  // read and was moved aside, or a first read that failed.
  std::optional<std::string> takeNotice() { return std::exchange(notice_, std::nullopt); }

  // The followed podcasts in the order they were followed.
  const std::vector<FollowedPodcast>& podcasts() const { return podcasts_; }
  // The followed podcast whose feed URL is one with `feedURL` (the library's key), else nullptr.
  const FollowedPodcast* podcastForFeedURL(const foundation::URL& feedURL) const;
  const FollowedPodcast* podcastWithIdentifier(std::int64_t identifier) const;
  const LibraryRefreshState& refreshState() const { return refresh_; }
  bool isRefreshing(std::int64_t identifier) const { return refresh_.refreshing.count(identifier) > 0; }

  void addObserver(std::weak_ptr<LibraryModelObserver> observer);
  void removeObserver(const LibraryModelObserver* observer);

  // Reads what is followed again (another process may have changed it).
  void reload();
  // Follows a podcast chosen in the search (the record written under KQPodcast); its record
  // replaces that of a podcast already followed. A failure is logged.
  void follow(const foundation::Record& record, FollowCompletion done = {});
  // Follows a podcast by its feed URL as `tidewell follow` does: a feed already followed is not
  // loaded; a new one is loaded once, and its title and author make the record. `done` gets the
  // load's failure in plain words.
  void followURL(const foundation::URL& feedURL, FollowCompletion done = {});
  // Stops following the podcast; its downloaded files are kept.
  void unfollow(const FollowedPodcast& podcast, Completion done = {});
  // Refreshes one podcast, or every followed one; a podcast whose refresh is asked for already is
  // not asked again. Asked before the first read, the refresh starts once it is there.
  void refresh(std::int64_t identifier);
  void refreshAll();
  // refreshAll, but the podcasts whose feed URLs are one with those of `except` (the ones the
  // episode list loaded a moment ago at start) are left out.
  void refreshAllExcept(const std::vector<foundation::URLRef>& except);
  // Makes the podcast current: its record is written under KQPodcast (the store write the episode
  // list observes and reloads on).
  void makeCurrent(const FollowedPodcast& podcast);

  // The episodes new across the library, newest first, read on the library's queue in two parts
  // (the first screenfuls at once, then the rest): `part` gets each on the main thread, `last`
  // true with the last one. A failure ends the read.
  using NewEpisodesPart =
      std::function<void(foundation::Result<std::vector<NewEpisode>> episodes, bool last)>;
  void readNewEpisodes(NewEpisodesPart part);
  // The episode of `mediaURL` was downloaded or played, the podcast of `feedURL` shown: what they
  // mark stops being new, and what is followed is read again so that the new counts follow. A
  // failure is logged.
  void markEpisodeSeen(const foundation::URL& mediaURL);
  void markPodcastSeen(const foundation::URL& feedURL);
  // The episode list's own load of the podcast of `feedURL` ended: it is recorded as a refresh of
  // that podcast records its load (`failure` none: the index made from `items`, the date, the
  // success; else the failure), on the library's queue after everything asked before (such as
  // the follow of a podcast just chosen), and the podcast's row is read again. A podcast not
  // followed records nothing. A markPodcastSeen asked after it comes after it, so that what the
  // list shows is never counted new.
  void recordListLoad(const foundation::URL& feedURL, std::vector<feed::FeedItemRef> items,
                      std::optional<std::string> failure);

  // Runs `work` on the library's queue with the open library (nullptr when it could not be
  // opened), after everything asked before; then `done` on the main thread. For models built on
  // this one.
  void performWithLibrary(std::function<void(Library*)> work, std::function<void()> done = {});

  LibraryModel();

 private:
  struct Worker;
  void notify();
  void applyPodcasts(foundation::Result<std::vector<FollowedPodcast>> podcasts);
  void applyPodcast(const FollowedPodcast& podcast);
  void startRefresh(std::vector<FollowedPodcast> podcasts);
  void podcastRefreshed(const RefreshResult& result, const std::optional<FollowedPodcast>& podcast);
  void refreshEnded(bool completed, const std::optional<std::string>& failure);

  std::shared_ptr<Worker> worker_;
  bool opened_ = false;
  bool loaded_ = false;
  std::optional<std::string> failure_;
  std::optional<std::string> notice_;
  std::vector<FollowedPodcast> podcasts_;
  LibraryRefreshState refresh_;
  std::size_t refreshRuns_ = 0;  // refreshes queued or under way
  // A refresh asked for before the first read: every podcast but those of these feed URLs.
  std::optional<std::vector<foundation::URLRef>> pendingRefreshAllExcept_;
  std::vector<std::int64_t> pendingRefreshes_;
  std::vector<std::weak_ptr<LibraryModelObserver>> observers_;
};

// The request of a podcast followed by URL: its feed loaded once with the feed parser (the
// calling thread is held meanwhile), the record made from the feed's title and author and the
// index from its items. `started` gets the parser before it loads, so that another thread may
// stop it. Any thread.
foundation::Result<FollowRequest> followRequestFromFeed(
    const foundation::URL& feedURL,
    const std::function<void(const std::shared_ptr<feed::FeedParser>&)>& started = {});

// The podcast of `podcasts` whose feed URL is one with `feedURL`, else nullptr. Any thread.
const FollowedPodcast* followedPodcastForURL(const std::vector<FollowedPodcast>& podcasts,
                                             const foundation::URL& feedURL);
