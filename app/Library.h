#pragma once
// The library of followed podcasts: one SQLite database in the container
// (`Library/Application Support/Library.sqlite3`) with each podcast's record as the store keeps
// it, its refresh state and the index of its episodes, and an OPML copy of what is followed
// (`Library.opml` beside it), written atomically after every change to what is followed.
//
// Two feed URLs that the episode list takes for one URL (URL::isEqual, after the feed: rewrite)
// are one podcast: the key of a podcast is MediaURLIndex's key of its load URL.
//
// A database that cannot be opened or read (no database, damaged, of a newer version, not a
// regular file) is never written: opening for writing moves it aside
// (`Library.sqlite3.unreadable-<time>`, with its WAL) and makes a new one that follows what the
// OPML copy names. Reading alone (readFollowed) writes nothing anywhere.
//
// One thread at a time: a Library holds one connection; another thread or process opens its own.
// Every change is one short transaction; none waits for the network.

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Listening.h"
#include "feed/FeedItem.h"
#include "feed/OPML.h"
#include "foundation/Date.h"
#include "foundation/Error.h"
#include "foundation/URL.h"
#include "foundation/Value.h"

namespace sqlite {
class Transaction;
}

struct FollowedPodcast {
  std::int64_t identifier = 0;
  std::string feedURL;  // as it was followed
  foundation::Record record;
  std::optional<std::string> pageURL;  // the podcast's web page, for the OPML's htmlUrl
  foundation::Date followedAt;
  std::optional<foundation::Date> lastSeenAt, lastSuccessAt, latestEpisodeDate;
  std::optional<std::string> lastFailure;
  std::int64_t newCount = 0;

  std::string title() const;  // the record's collectionName, else ""
  std::optional<std::string> author() const;
};

// One episode of a feed as the index keeps it.
struct IndexedEpisode {
  std::optional<std::string> guid, mediaURL, title;
  std::optional<foundation::Date> date;
  std::optional<std::int64_t> length;    // the enclosure's bytes
  std::optional<std::int64_t> duration;  // seconds
};

// An episode new since its podcast was last looked at, with what a row of it shows.
struct NewEpisode {
  // The podcast the episode is of; shared by its episodes' rows.
  struct Podcast {
    std::int64_t identifier = 0;
    std::string title;  // the record's collectionName, else ""
    std::string feedURL;
  };
  std::int64_t identifier = 0;
  std::shared_ptr<const Podcast> podcast;
  IndexedEpisode episode;
  foundation::Date firstSeenAt;
};

// An episode the index holds, with the feed URL of its podcast as it was followed.
struct KnownEpisode {
  std::string feedURL;
  IndexedEpisode episode;  // guid is the item's own (none where the index keeps the media URL)
  listening::EpisodeRef ref() const { return {feedURL, episode.guid, episode.mediaURL}; }
};

// What a follow is made of.
struct FollowRequest {
  enum class Origin {
    directory,  // a record chosen in the search: replaces the record of a podcast already followed
    feed,       // a record made from the feed or an OPML outline: a podcast already followed keeps its own
  };
  foundation::Record record;  // holds feedUrl
  Origin origin = Origin::directory;
  std::optional<std::string> pageURL;
  // What the load that made the record found (follow by URL); empty otherwise.
  std::vector<IndexedEpisode> episodes;
  bool loaded = false;  // the feed was loaded just now: its success is recorded

  // A record chosen in the search.
  static FollowRequest fromDirectory(foundation::Record record);
};

class Library {
 public:
  static std::string folderPath();    // <container>/Library/Application Support, not created
  static std::string databasePath();  // <folder>/Library.sqlite3
  static std::string opmlPath();      // <folder>/Library.opml

  // Opens the library for writing, making it (and its folder) when needed; see above for an
  // unreadable database. On a new library without an OPML copy the podcast stored under
  // KQPodcast, if any, is followed. A database moved aside is said in plain words in `note`, for
  // the status line.
  static foundation::Result<std::shared_ptr<Library>> open(std::string* note = nullptr);

  // What is followed, without writing anything: the database read-only, else the OPML copy (a
  // database that cannot be read is reported in `note`), else nothing.
  static foundation::Result<std::vector<FollowedPodcast>> readFollowed(std::string* note = nullptr);

  // Followed podcasts in the order they were followed.
  foundation::Result<std::vector<FollowedPodcast>> podcasts();
  // The followed podcast of `identifier`; nullopt when it is not followed (any longer).
  foundation::Result<std::optional<FollowedPodcast>> podcastWithIdentifier(std::int64_t identifier);

  // Follows one podcast; true when it was new. A record without a usable feedUrl is refused.
  foundation::Result<bool> follow(const FollowRequest& request);
  // Follows every request in one transaction (all or none); for each, whether it was new.
  foundation::Result<std::vector<bool>> followAll(const std::vector<FollowRequest>& requests);
  // Stops following the podcast of `feedURL`; false when it was not followed. Downloaded files
  // are not touched.
  foundation::Result<bool> unfollow(const foundation::URL& feedURL);

  // The feed's own names, as its load read them. A podcast followed from an outline has a
  // record without them (an outline may have no title, and never an author): a successful load
  // fills in the members its record lacks, in the same transaction, and never replaces a name the
  // record has (a record chosen in the search, or the title the outline gave).
  struct FeedNames {
    std::optional<std::string> title, author;
  };

  // Records one load of a followed podcast in one transaction. A success (no failure) indexes
  // the episodes the feed holds and gives those the index did not know (by guid, else media URL;
  // their number is added to the podcast's new count), and sets the last success and the latest
  // episode date; the first load of a podcast that has none indexed yet (one imported or
  // recovered from the OPML copy) makes the index without calling its episodes new. A failure
  // is kept as the last failure, the rest untouched. A podcast no longer followed gets nothing.
  // A success also fills in from `names` what the record lacks (see FeedNames).
  foundation::Result<std::vector<IndexedEpisode>> recordLoad(std::int64_t identifier,
                                                             const std::vector<IndexedEpisode>& episodes,
                                                             const std::optional<std::string>& failure,
                                                             const FeedNames& names = {});

  // The episodes new across the library, newest first: by date, else by when they were first seen.
  // With `after`, those that come after that one in this order (a read in parts, which a later
  // new episode, sorted before it, does not shift); at most `limit` of them when one is given.
  foundation::Result<std::vector<NewEpisode>> newEpisodes(const NewEpisode* after = nullptr,
                                                          std::optional<std::size_t> limit = std::nullopt);
  // The podcast of `feedURL` was looked at (its episode list shown): none of its episodes is new
  // any more. Answers how many stopped being new; 0 for a podcast not followed.
  foundation::Result<std::int64_t> markPodcastSeen(const foundation::URL& feedURL);
  // The episode of `mediaURL` was downloaded or played: it stops being new in every podcast that
  // holds an equal media URL (MediaURLIndex's key). Answers how many stopped being new.
  foundation::Result<std::int64_t> markEpisodeSeen(const foundation::URL& mediaURL);

  // The episodes of every followed podcast whose media URL equals `mediaURL` (MediaURLIndex's
  // key), in the order their podcasts were followed.
  foundation::Result<std::vector<KnownEpisode>> episodesWithMediaURL(const foundation::URL& mediaURL);

  // Listening (Listening.h): the state of episodes, the queue and the actions for sync. The
  // library of a read-only open (openForReading) only reads.
  //
  // A report of a play (every few seconds while it plays, and at its end) with its action.
  foundation::Result<listening::PlaybackRecorded> recordPlayback(const listening::EpisodeRef& episode,
                                                                 const listening::Playback& playback);
  // Played (position back to the start) or not, all in one transaction; `durations` by position.
  foundation::ErrorRef markPlayed(const std::vector<listening::EpisodeRef>& episodes,
                                  const std::vector<std::optional<double>>& durations = {});
  foundation::ErrorRef markUnplayed(const std::vector<listening::EpisodeRef>& episodes);
  // A download or a deletion of the episode's file, kept for sync.
  foundation::ErrorRef recordEpisodeAction(const listening::EpisodeRef& episode, listening::ActionKind kind);
  foundation::Result<std::optional<listening::ListeningState>> listeningState(
      const listening::EpisodeIdentity& identity);
  foundation::Result<std::map<listening::EpisodeIdentity, listening::ListeningState>> listeningStates(
      const std::vector<listening::EpisodeIdentity>& identities);
  foundation::Result<bool> enqueue(const listening::EpisodeRef& episode,
                                   const std::optional<std::string>& title);
  foundation::Result<bool> dequeue(const listening::EpisodeIdentity& identity);
  foundation::Result<bool> moveInQueue(const listening::EpisodeIdentity& identity, listening::Move move);
  foundation::Result<std::vector<listening::QueueEntry>> queue();
  foundation::Result<std::vector<listening::EpisodeAction>> pendingEpisodeActions(std::size_t limit = 1000);
  foundation::ErrorRef markEpisodeActionsUploaded(const std::vector<std::int64_t>& identifiers);

  // The library opened read-only, for a command that only reads: nullptr when there is none yet,
  // or it is of a version before the listening state (so it holds none). Writes nothing.
  static foundation::Result<std::shared_ptr<Library>> openForReading();

  // The library as OPML 2.0 (the bytes of the copy beside the database).
  foundation::Result<std::string> exportOPML();

  // The key under which feed URLs are one podcast.
  static std::string keyForFeedURL(const foundation::URL& feedURL);
  // The record a podcast followed by URL or OPML gets, of the store's form.
  static foundation::Record recordForFeed(const std::string& feedURL, const std::optional<std::string>& title,
                                          const std::optional<std::string>& author);
  static FollowRequest requestForOutline(const feed::OPMLOutline& outline);
  static std::string opmlForPodcasts(const std::vector<FollowedPodcast>& podcasts);

  ~Library();
  struct Impl;
  explicit Library(std::unique_ptr<Impl> impl);

 private:
  foundation::ErrorRef writeOPMLCopy();
  foundation::ErrorRef repairOPMLCopy();
  foundation::ErrorRef commitWithCopy(sqlite::Transaction& transaction);
  std::unique_ptr<Impl> impl_;
};
