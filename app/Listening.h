#pragma once
// The listening state of episodes, the queue (Up next) and the episode actions kept for sync: the
// rules and the tables behind Library's listening calls. The state is the episode's, not the
// file's: it is keyed by the podcast's feed key and the item's guid, else its media URL
// (MediaURLIndex's key, so equal URLs are one episode), so that the stream and the download of an
// episode share it. It is not tied to the podcast's rows: unfollowing deletes the podcast's index,
// never its listening state, and following the same feed again finds it.
//
// The feed key is part of the identity because a guid is unique within its feed only: two feeds
// whose items are numbered alike ("1", "2", …) never share a position.
//
// Every change is one transaction, and a change of state and the action that says it for sync
// land in the same one. One thread at a time, the thread of the database.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "foundation/Date.h"
#include "foundation/Error.h"

namespace sqlite {
class Database;
}

namespace listening {

// What names an episode: the podcast's feed URL as it was followed, the item's guid and its media
// URL, as the feed gives them. Actions for sync carry all three.
struct EpisodeRef {
  std::string feedURL;
  std::optional<std::string> guid;
  std::optional<std::string> mediaURL;
};

// The key of an episode's listening state. A guid that is the media URL itself is read as the
// media URL, so that an index row (which holds the media URL where an item has no guid) and its
// item make the same identity.
struct EpisodeIdentity {
  std::string feedKey;
  std::string episodeKey;  // "g " + guid, or "u " + the media URL's key

  // nullopt for an episode with neither a guid nor a usable feed or media URL.
  static std::optional<EpisodeIdentity> of(const EpisodeRef& episode);
  auto operator<=>(const EpisodeIdentity&) const = default;
};

struct ListeningState {
  double position = 0;             // seconds from the start; where a play resumes
  std::optional<double> duration;  // seconds, as the player or the feed said
  bool played = false;
  std::optional<foundation::Date> lastPlayedAt;  // UTC
  foundation::Date updatedAt;
};

// How a report of a play came: while it plays (every few seconds), or at its end.
enum class PlaybackProgress {
  playing,    // a position saved while playing: never makes the episode played
  endOfFile,  // the player reached the end of the file
  stopped,    // any other end (quit, stop, an error, a killed player): the position is kept
};

// Seconds before the end within which an end of the player counts as having heard the episode.
inline constexpr double kPlayedWithinSeconds = 30;

// The played rule: an end of file is played; another end is played when the duration is known and
// the position, past the start, is within kPlayedWithinSeconds of it. A report while playing never
// is.
bool isPlayed(PlaybackProgress progress, double position, std::optional<double> duration);

struct Playback {
  double started = 0;  // the position this play began at
  double position = 0;
  std::optional<double> duration;
  PlaybackProgress progress = PlaybackProgress::playing;
  // The play action the last report of this play answered: a report of the same play updates it
  // while it waits for upload, instead of adding one action per saved position.
  std::optional<std::int64_t> action;
};

struct PlaybackRecorded {
  ListeningState state;
  std::optional<std::int64_t> action;  // the play action; none for an episode without a media URL
};

struct QueueEntry {
  EpisodeIdentity identity;
  std::string mediaURL;
  std::optional<std::string> title;
  std::string feedURL;
};

enum class ActionKind { play, download, remove, markedNew };
// The words of the sync protocol: "play", "download", "delete", "new".
const char* actionName(ActionKind kind);

struct EpisodeAction {
  std::int64_t identifier = 0;
  std::string feedURL, mediaURL;
  std::optional<std::string> guid;
  ActionKind kind = ActionKind::play;
  // Seconds; play actions only.
  std::optional<std::int64_t> started, position, total;
  foundation::Date timestamp;  // UTC
};

enum class Move { up, down };

// The schema step that makes the tables (version 3 of the library).
extern const char* const kSchemaSQL;

// The calls below work inside a transaction of their own on `database`.
foundation::Result<PlaybackRecorded> recordPlayback(sqlite::Database& database, const EpisodeRef& episode,
                                                    const Playback& playback);
// Each of `episodes` played (position back to the start) or not; one transaction for all.
// `durations` (by position in `episodes`) gives the duration a played action names.
foundation::ErrorRef markPlayed(sqlite::Database& database, const std::vector<EpisodeRef>& episodes,
                                const std::vector<std::optional<double>>& durations);
foundation::ErrorRef markUnplayed(sqlite::Database& database, const std::vector<EpisodeRef>& episodes);
// A download or a deletion of the episode's file, for sync.
foundation::ErrorRef recordAction(sqlite::Database& database, const EpisodeRef& episode, ActionKind kind);

foundation::Result<std::optional<ListeningState>> listeningState(sqlite::Database& database,
                                                                 const EpisodeIdentity& identity);
// The states of those of `identities` that have one, read in one snapshot.
foundation::Result<std::map<EpisodeIdentity, ListeningState>> listeningStates(
    sqlite::Database& database, const std::vector<EpisodeIdentity>& identities);

// Adds at the end; false when the episode was queued already (it keeps its place).
foundation::Result<bool> enqueue(sqlite::Database& database, const EpisodeRef& episode,
                                 const std::optional<std::string>& title);
// false when it was not queued.
foundation::Result<bool> dequeue(sqlite::Database& database, const EpisodeIdentity& identity);
// false when it was not queued or is at that end already.
foundation::Result<bool> moveInQueue(sqlite::Database& database, const EpisodeIdentity& identity, Move move);
foundation::Result<std::vector<QueueEntry>> queue(sqlite::Database& database);

// The actions not yet uploaded, oldest first; at most `limit`.
foundation::Result<std::vector<EpisodeAction>> pendingActions(sqlite::Database& database, std::size_t limit);
// The actions of `identifiers` were uploaded: they stay, marked, and are never offered again.
foundation::ErrorRef markActionsUploaded(sqlite::Database& database,
                                         const std::vector<std::int64_t>& identifiers);

}  // namespace listening
