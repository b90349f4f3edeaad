/*
 * Keeps in SQLite how far each episode was heard, which episodes are queued, and a log of actions
 * waiting to be sent to peers. Recording a playback or a mark works out the episode's identity,
 * reads its old state row, changes it in memory, writes the whole row back and appends to the log,
 * all in one transaction, so that state and log cannot disagree. The queue is ordered by a unique
 * rank, which need not be contiguous. For the upload, the pending actions are read oldest first
 * and come back again until they are marked as uploaded. Nothing is held between calls except what
 * the caller's database stores.
 */
#include "Listening.h"

#include <cmath>
#include <utility>

#include "Library.h"
#include "MediaURLIndex.h"
#include "foundation/URL.h"
#include "sqlite/Database.h"
#include "sqlite/Transaction.h"

namespace listening {

namespace {

using foundation::Date;
using foundation::ErrorRef;
using foundation::Result;

}  // namespace

// Times are milliseconds since 1970, positions and durations seconds. None of the tables refers
// to the podcasts' rows, so that unfollowing (which deletes a podcast's episodes) keeps them.
// media_key is the key of the media URL, for finding a state, an entry or an action by the URL a
// command or a peer names.
const char* const kSchemaSQL = R"(
CREATE TABLE listening_state (
  feed_key TEXT NOT NULL,
  episode_key TEXT NOT NULL,
  media_key TEXT,
  position REAL NOT NULL DEFAULT 0,
  duration REAL,
  played INTEGER NOT NULL DEFAULT 0,
  last_played_at INTEGER,
  updated_at INTEGER NOT NULL,
  PRIMARY KEY (feed_key, episode_key)
) WITHOUT ROWID;
CREATE INDEX listening_state_by_media_key ON listening_state(media_key);
CREATE TABLE queue (
  id INTEGER PRIMARY KEY,
  rank INTEGER NOT NULL UNIQUE,
  feed_key TEXT NOT NULL,
  episode_key TEXT NOT NULL,
  media_url TEXT NOT NULL,
  media_key TEXT NOT NULL,
  title TEXT,
  feed_url TEXT NOT NULL,
  UNIQUE (feed_key, episode_key)
);
CREATE INDEX queue_by_media_key ON queue(media_key);
CREATE TABLE episode_actions (
  id INTEGER PRIMARY KEY,
  feed_url TEXT NOT NULL,
  media_url TEXT NOT NULL,
  guid TEXT,
  action TEXT NOT NULL CHECK (action IN ('play', 'download', 'delete', 'new')),
  started INTEGER,
  position INTEGER,
  total INTEGER,
  timestamp INTEGER NOT NULL,
  uploaded INTEGER NOT NULL DEFAULT 0
);
CREATE INDEX episode_actions_pending ON episode_actions(id) WHERE uploaded = 0;
)";

namespace {

// None both for a missing URL and for one that does not parse, so callers handle the two alike:
// the state is written without a new key, and the episode cannot be queued.
std::optional<std::string> mediaKeyOf(const std::optional<std::string>& mediaURL) {
  auto url = mediaURL ? foundation::URL::URLWithString(*mediaURL) : nullptr;
  if (!url) return std::nullopt;
  return MediaURLIndex::keyForURL(*url);
}

// Whole seconds for the protocol, which counts in them.
std::int64_t seconds(double value) {
  // Rounds to the nearest second: 12.4 gives 12 and 12.5 gives 13. NaN, infinities and negative
  // values give 0, which also keeps them away from llround, whose result for them is unspecified.
  return std::isfinite(value) && value > 0 ? static_cast<std::int64_t>(std::llround(value)) : 0;
}

// A duration of 0 counts as unknown, like NaN or a negative one. Otherwise it would replace a good
// stored duration, and at position 5 isPlayed would work with a remainder of -5 seconds.
std::optional<double> finiteOrNone(std::optional<double> value) {
  if (value && (!std::isfinite(*value) || *value <= 0)) return std::nullopt;
  return value;
}

// Has three outcomes: an error when the read failed, a success holding nothing when the episode
// has no row, and a success holding the state. Callers must test the Result first and the optional
// inside it second.
Result<std::optional<ListeningState>> selectState(sqlite::Database& database,
                                                  const EpisodeIdentity& identity) {
  auto select = database.prepare(
      "SELECT position, duration, played, last_played_at, updated_at FROM listening_state "
      "WHERE feed_key = ?1 AND episode_key = ?2");
  if (!select) return select.error();
  select->bind(1, identity.feedKey);
  select->bind(2, identity.episodeKey);
  auto step = select->step();
  if (step == sqlite::Statement::Step::error) return select->error();
  // The primary key allows one row at the most, so a single step settles it.
  if (step == sqlite::Statement::Step::done) return std::optional<ListeningState>();
  ListeningState state;
  state.position = select->columnDouble(0);
  // SQLite reads a NULL column as 0, so the null test is what keeps an unknown duration apart from
  // a number.
  if (!select->columnIsNull(1)) state.duration = select->columnDouble(1);
  state.played = select->columnInt64(2) != 0;
  if (!select->columnIsNull(3)) state.lastPlayedAt = Date::fromMillisecondsSince1970(select->columnInt64(3));
  state.updatedAt = Date::fromMillisecondsSince1970(select->columnInt64(4));
  return std::optional<ListeningState>(state);
}

// Inserts the row or overwrites all its values but one: a media key already stored survives when
// this episode comes without a usable media URL. Position, duration, played and the times are
// replaced as given, so callers start from the state selectState returned; starting from an empty
// one would erase the duration and the last play time.
ErrorRef writeState(sqlite::Database& database, const EpisodeIdentity& identity, const EpisodeRef& episode,
                    const ListeningState& state) {
  auto write = database.prepare(
      "INSERT INTO listening_state (feed_key, episode_key, media_key, position, duration, played, "
      "last_played_at, updated_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8) "
      "ON CONFLICT (feed_key, episode_key) DO UPDATE SET media_key = coalesce(excluded.media_key, "
      "media_key), "
      "position = excluded.position, duration = excluded.duration, played = excluded.played, "
      "last_played_at = excluded.last_played_at, updated_at = excluded.updated_at");
  if (!write) return write.error();
  write->bind(1, identity.feedKey);
  write->bind(2, identity.episodeKey);
  write->bind(3, mediaKeyOf(episode.mediaURL));
  write->bind(4, state.position);
  write->bind(5, state.duration);
  write->bind(6, state.played ? 1 : 0);
  write->bind(7, state.lastPlayedAt ? std::optional<std::int64_t>(state.lastPlayedAt->millisecondsSince1970())
                                    : std::nullopt);
  write->bind(8, state.updatedAt.millisecondsSince1970());
  return write->run();
}

// Whole seconds, as the log stores them. Values left empty are written as NULL, as for a download
// or a delete, which have no times.
struct ActionValues {
  ActionKind kind;
  std::optional<std::int64_t> started, position, total;
};

// Appends the action; nullopt (and nothing written) for an episode without a media URL, which the
// protocol cannot name.
Result<std::optional<std::int64_t>> appendAction(sqlite::Database& database, const EpisodeRef& episode,
                                                 const ActionValues& values, Date now) {
  if (!episode.mediaURL) return std::optional<std::int64_t>();
  auto insert = database.prepare(
      "INSERT INTO episode_actions (feed_url, media_url, guid, action, started, position, total, timestamp) "
      "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8)");
  if (!insert) return insert.error();
  insert->bind(1, episode.feedURL);
  insert->bind(2, *episode.mediaURL);
  insert->bind(3, episode.guid);
  insert->bind(4, actionName(values.kind));
  insert->bind(5, values.started);
  insert->bind(6, values.position);
  insert->bind(7, values.total);
  insert->bind(8, now.millisecondsSince1970());
  if (auto error = insert->run()) return error;
  // Must be read before anything else inserts on this connection, since SQLite keeps only the
  // latest row id.
  return std::optional<std::int64_t>(database.lastInsertRowId());
}

// Runs `change` in one transaction and commits it; the change's failure rolls all of it back.
template <class T, class Change>
Result<T> inTransaction(sqlite::Database& database, Change&& change) {
  // The early returns below leave the transaction uncommitted, and its end of scope then undoes
  // the change.
  auto transaction = sqlite::Transaction::begin(database);
  if (!transaction) return transaction.error();
  Result<T> result = change();
  // Tests whether the change succeeded, not the value it gave: a Result<bool> holding false, such
  // as enqueue's for an episode already queued, still goes on to the commit.
  if (!result) return result;
  if (auto error = transaction->commit()) return error;
  return result;
}

// The value of a change that has only success or failure to report, since inTransaction needs some
// type for its Result.
struct Nothing {};

// Turns such a Result into the form the public functions return, where null means success.
ErrorRef errorOf(const Result<Nothing>& result) {
  return result ? nullptr : result.error();
}

// For the functions that cannot work without an identity: turns its absence into an error they can
// pass on.
Result<EpisodeIdentity> identityOrError(const EpisodeRef& episode) {
  auto identity = EpisodeIdentity::of(episode);
  if (!identity)
    return foundation::Error::make(foundation::Error::kURLDomain, 0,
                                   "the episode has neither a guid nor a media URL");
  return *identity;
}

}  // namespace

// The feed's key plus a guid or, failing that, the key of the media URL. The prefixes keep the two
// kinds apart, so a guid that happens to read like a media key does not match it: guid "ep-7"
// gives "g ep-7", while an episode without a guid gives "u " and its media key. Both parts are
// stored as keys in the state and queue tables, so a change of form here would leave existing rows
// unfound. None when the feed URL does not parse.
std::optional<EpisodeIdentity> EpisodeIdentity::of(const EpisodeRef& episode) {
  auto feedURL = foundation::URL::URLWithString(episode.feedURL);
  if (!feedURL) return std::nullopt;
  std::string feedKey = Library::keyForFeedURL(*feedURL);
  // A guid that merely repeats the media URL is passed over, so that the episode gets the same
  // identity whether or not the guid was given along with the URL.
  if (episode.guid && !episode.guid->empty() && episode.guid != episode.mediaURL)
    return EpisodeIdentity{std::move(feedKey), "g " + *episode.guid};
  if (auto mediaKey = mediaKeyOf(episode.mediaURL))
    return EpisodeIdentity{std::move(feedKey), "u " + *mediaKey};
  return std::nullopt;
}

// A report while playing never counts as played and the end of the file always does; only a stop
// is judged by what was left. Stopping at 1790 of 1800 seconds leaves 10, which is compared with
// kPlayedWithinSeconds. Without a usable duration a stop does not count. Position 0 is ruled out
// so that a very short episode, stopped before it began, is not taken as heard.
bool isPlayed(PlaybackProgress progress, double position, std::optional<double> duration) {
  switch (progress) {
    case PlaybackProgress::playing:
      return false;
    case PlaybackProgress::endOfFile:
      return true;
    case PlaybackProgress::stopped:
      break;
  }
  duration = finiteOrNone(duration);
  return duration && std::isfinite(position) && position > 0 && *duration - position <= kPlayedWithinSeconds;
}

// These words are stored in episode_actions, whose CHECK constraint admits no others, and
// pendingActions matches them back to kinds. A new kind needs a name here, a place in that
// constraint and one in that loop.
const char* actionName(ActionKind kind) {
  switch (kind) {
    case ActionKind::play:
      return "play";
    case ActionKind::download:
      return "download";
    case ActionKind::remove:
      return "delete";
    case ActionKind::markedNew:
      return "new";
  }
  return "play";
}

// Saves the state and logs the play. The first report of a play comes without an action and
// appends one; its id is returned, and a caller that passes it back with later reports keeps the
// whole play in a single row of the log.
Result<PlaybackRecorded> recordPlayback(sqlite::Database& database, const EpisodeRef& episode,
                                        const Playback& playback) {
  auto identity = identityOrError(episode);
  if (!identity) return identity.error();
  return inTransaction<PlaybackRecorded>(database, [&]() -> Result<PlaybackRecorded> {
    auto before = selectState(database, *identity);
    if (!before) return before.error();
    Date now = Date::now();
    ListeningState state = before->value_or(ListeningState{});
    // NaN, infinite and negative positions are taken as the beginning.
    double position = std::isfinite(playback.position) && playback.position > 0 ? playback.position : 0;
    // A report without a usable duration keeps the one stored earlier, and isPlayed below then
    // judges by that.
    if (auto duration = finiteOrNone(playback.duration)) state.duration = duration;
    bool played = isPlayed(playback.progress, position, state.duration);
    // A play heard to its end starts again from the beginning next time; another end, and a report
    // while playing, keep where it is (a played episode heard again stays played).
    state.played = state.played || played;
    state.position = played ? 0 : position;
    state.lastPlayedAt = now;
    state.updatedAt = now;
    if (auto error = writeState(database, *identity, episode, state)) return error;

    // Takes the position reported, not state.position, which is already 0 for a play that reached
    // its end. For an episode of 1800 seconds, a stop at 600 stores and logs 600, while the end of
    // the file stores 0 and logs 1800 of 1800.
    ActionValues values{
        ActionKind::play, seconds(playback.started), seconds(position),
        state.duration ? std::optional<std::int64_t>(seconds(*state.duration)) : std::nullopt};
    // Heard to the end: the action says the whole, as a peer reads a play that reached it.
    if (played && values.total) values.position = values.total;
    PlaybackRecorded recorded{state, std::nullopt};
    if (playback.action) {
      // Only a play not yet uploaded may be changed, since an uploaded row is not sent again and
      // the new position would stay here. The start time keeps its first value.
      auto update = database.prepare(
          "UPDATE episode_actions SET position = ?2, total = ?3, timestamp = ?4 "
          "WHERE id = ?1 AND uploaded = 0 AND action = 'play'");
      if (!update) return update.error();
      update->bind(1, *playback.action);
      update->bind(2, values.position);
      update->bind(3, values.total);
      update->bind(4, now.millisecondsSince1970());
      if (auto error = update->run()) return error;
      // No changed row means the id is unknown, already uploaded or not a play. The action then
      // stays empty and the block below appends a fresh one.
      if (database.changes() > 0) recorded.action = playback.action;
    }
    if (!recorded.action) {
      auto appended = appendAction(database, episode, values, now);
      if (!appended) return appended.error();
      // Still empty for an episode without a media URL: its state is saved, but nothing is logged.
      recorded.action = *appended;
    }
    return recorded;
  });
}

// Marks all the episodes or none: one without an identity fails the call and rolls back those
// before it. The durations go with the episodes by index. The last play time is left alone, since
// a mark is not a play.
ErrorRef markPlayed(sqlite::Database& database, const std::vector<EpisodeRef>& episodes,
                    const std::vector<std::optional<double>>& durations) {
  return errorOf(inTransaction<Nothing>(database, [&]() -> Result<Nothing> {
    Date now = Date::now();
    for (std::size_t i = 0; i < episodes.size(); ++i) {
      auto identity = identityOrError(episodes[i]);
      if (!identity) return identity.error();
      auto before = selectState(database, *identity);
      if (!before) return before.error();
      ListeningState state = before->value_or(ListeningState{});
      // The list of durations may be shorter than the list of episodes; a missing or unusable
      // entry leaves the stored duration in place.
      if (auto duration = finiteOrNone(i < durations.size() ? durations[i] : std::nullopt))
        state.duration = duration;
      state.played = true;
      state.position = 0;
      state.updatedAt = now;
      if (auto error = writeState(database, *identity, episodes[i], state)) return error;
      // A peer knows a heard episode by a play that reached its total; without a duration there
      // is no total to name, and the mark stays on this device.
      if (!state.duration) continue;
      // Position and total are the same rounded number, so they match exactly: 1799.6 seconds is
      // logged as a play from 0 to 1800 of 1800.
      std::int64_t total = seconds(*state.duration);
      auto appended = appendAction(database, episodes[i], {ActionKind::play, 0, total, total}, now);
      if (!appended) return appended.error();
    }
    return Nothing{};
  }));
}

// Clears the mark and the position but keeps the duration and the last play time. An episode
// without a state gets a row too. Unlike markPlayed, this needs no duration for its action, only a
// media URL. As there, one failure undoes the whole list.
ErrorRef markUnplayed(sqlite::Database& database, const std::vector<EpisodeRef>& episodes) {
  return errorOf(inTransaction<Nothing>(database, [&]() -> Result<Nothing> {
    Date now = Date::now();
    for (const auto& episode : episodes) {
      auto identity = identityOrError(episode);
      if (!identity) return identity.error();
      auto before = selectState(database, *identity);
      if (!before) return before.error();
      ListeningState state = before->value_or(ListeningState{});
      state.played = false;
      state.position = 0;
      state.updatedAt = now;
      if (auto error = writeState(database, *identity, episode, state)) return error;
      auto appended = appendAction(database, episode, {ActionKind::markedNew, {}, {}, {}}, now);
      if (!appended) return appended.error();
    }
    return Nothing{};
  }));
}

// Writes to the log alone and leaves the listening state as it is. An episode without a media URL
// succeeds with nothing written.
ErrorRef recordAction(sqlite::Database& database, const EpisodeRef& episode, ActionKind kind) {
  return errorOf(inTransaction<Nothing>(database, [&]() -> Result<Nothing> {
    auto appended = appendAction(database, episode, {kind, {}, {}, {}}, Date::now());
    if (!appended) return appended.error();
    return Nothing{};
  }));
}

// An episode that was never recorded is a success holding nothing, not an error.
Result<std::optional<ListeningState>> listeningState(sqlite::Database& database,
                                                     const EpisodeIdentity& identity) {
  return selectState(database, identity);
}

// Episodes without a stored state are left out of the map, so a caller takes a missing entry as
// never heard. Must not be called inside an open transaction, because SQLite refuses a second
// BEGIN.
Result<std::map<EpisodeIdentity, ListeningState>> listeningStates(
    sqlite::Database& database, const std::vector<EpisodeIdentity>& identities) {
  // One snapshot for the whole list, each row by its primary key.
  if (auto error = database.exec("BEGIN")) return error;
  // The reads run in a lambda so that a failure comes back here and the transaction is still
  // ended. Returning straight out of the function would leave it open, and the next BEGIN on this
  // connection would fail.
  auto states = [&]() -> Result<std::map<EpisodeIdentity, ListeningState>> {
    std::map<EpisodeIdentity, ListeningState> found;
    for (const auto& identity : identities) {
      auto state = selectState(database, identity);
      if (!state) return state.error();
      if (*state) found.emplace(identity, **state);
    }
    return found;
  }();
  // A failed commit is reported, but a failed rollback is not, so that the caller gets the read
  // error that led to it.
  if (auto error = database.exec(states ? "COMMIT" : "ROLLBACK"); error && states) return error;
  return states;
}

// Adds the episode at the end of the queue. True when it was added, false when it was there
// already, in which case its place and title stay as they were.
Result<bool> enqueue(sqlite::Database& database, const EpisodeRef& episode,
                     const std::optional<std::string>& title) {
  auto identity = identityOrError(episode);
  if (!identity) return identity.error();
  // Asked for on top of the identity, since an episode known by its guid alone has an identity but
  // nothing to play.
  auto mediaKey = mediaKeyOf(episode.mediaURL);
  if (!mediaKey)
    return foundation::Error::make(foundation::Error::kURLDomain, 0, "the episode has no media URL to play");
  return inTransaction<bool>(database, [&]() -> Result<bool> {
    // The new rank is one above the highest: 1 in an empty queue, 4 after ranks 1 and 3. Gaps are
    // not filled, as that would put the episode ahead of others.
    auto insert = database.prepare(
        "INSERT INTO queue (rank, feed_key, episode_key, media_url, media_key, title, feed_url) "
        "VALUES ((SELECT coalesce(max(rank), 0) + 1 FROM queue), ?1, ?2, ?3, ?4, ?5, ?6) "
        "ON CONFLICT (feed_key, episode_key) DO NOTHING");
    if (!insert) return insert.error();
    insert->bind(1, identity->feedKey);
    insert->bind(2, identity->episodeKey);
    insert->bind(3, *episode.mediaURL);
    insert->bind(4, *mediaKey);
    insert->bind(5, title);
    insert->bind(6, episode.feedURL);
    if (auto error = insert->run()) return error;
    return database.changes() > 0;
  });
}

// True when an entry was removed, false when the episode was not queued. The other ranks are not
// closed up: reading and moving depend only on their order.
Result<bool> dequeue(sqlite::Database& database, const EpisodeIdentity& identity) {
  return inTransaction<bool>(database, [&]() -> Result<bool> {
    auto remove = database.prepare("DELETE FROM queue WHERE feed_key = ?1 AND episode_key = ?2");
    if (!remove) return remove.error();
    remove->bind(1, identity.feedKey);
    remove->bind(2, identity.episodeKey);
    if (auto error = remove->run()) return error;
    return database.changes() > 0;
  });
}

// Swaps the entry with its nearest neighbour in the given direction. False, with nothing changed,
// when the episode is not queued or already stands at that end.
Result<bool> moveInQueue(sqlite::Database& database, const EpisodeIdentity& identity, Move move) {
  return inTransaction<bool>(database, [&]() -> Result<bool> {
    // The neighbour is found by the closest rank, not by adding or subtracting 1, because dequeue
    // leaves gaps: with ranks 1, 2 and 5, moving 5 up finds 2. At the end of the queue the inner
    // select gives NULL, which equals no rank, so no row comes back.
    auto find = database.prepare(
        move == Move::up ? "SELECT q.id, q.rank, n.id, n.rank FROM queue q JOIN queue n ON n.rank = "
                           "(SELECT max(rank) FROM queue WHERE rank < q.rank) "
                           "WHERE q.feed_key = ?1 AND q.episode_key = ?2"
                         : "SELECT q.id, q.rank, n.id, n.rank FROM queue q JOIN queue n ON n.rank = "
                           "(SELECT min(rank) FROM queue WHERE rank > q.rank) "
                           "WHERE q.feed_key = ?1 AND q.episode_key = ?2");
    if (!find) return find.error();
    find->bind(1, identity.feedKey);
    find->bind(2, identity.episodeKey);
    auto step = find->step();
    if (step == sqlite::Statement::Step::error) return find->error();
    if (step == sqlite::Statement::Step::done) return false;
    std::int64_t entry = find->columnInt64(0), rank = find->columnInt64(1);
    std::int64_t neighbour = find->columnInt64(2), neighbourRank = find->columnInt64(3);
    // The ranks are unique: the entry steps aside to a free rank while the neighbour takes its place.
    auto setRank = database.prepare("UPDATE queue SET rank = ?2 WHERE id = ?1");
    if (!setRank) return setRank.error();
    // With the entry at 5 and its neighbour at 2, the entry goes to -1, the neighbour to 5 and the
    // entry to 2. Writing 2 first would break the UNIQUE constraint. The rank -1 is free because
    // enqueue numbers from 1 and a swap only exchanges ranks in use.
    for (auto [id, newRank] :
         {std::pair{entry, std::int64_t{-1}}, std::pair{neighbour, rank}, std::pair{entry, neighbourRank}}) {
      // SQLite does not accept new bindings on a statement that has run until it is reset.
      setRank->reset();
      setRank->bind(1, id);
      setRank->bind(2, newRank);
      if (auto error = setRank->run()) return error;
    }
    return true;
  });
}

// The whole queue in playing order, empty when nothing is queued. A failed step drops what was
// read so far, so a caller does not mistake part of the queue for all of it.
Result<std::vector<QueueEntry>> queue(sqlite::Database& database) {
  auto select =
      database.prepare("SELECT feed_key, episode_key, media_url, title, feed_url FROM queue ORDER BY rank");
  if (!select) return select.error();
  std::vector<QueueEntry> entries;
  for (;;) {
    auto step = select->step();
    if (step == sqlite::Statement::Step::error) return select->error();
    if (step == sqlite::Statement::Step::done) break;
    QueueEntry entry;
    // Filled by position, so the select must keep the feed key before the episode key.
    entry.identity = {select->columnText(0), select->columnText(1)};
    entry.mediaURL = select->columnText(2);
    if (!select->columnIsNull(3)) entry.title = select->columnText(3);
    entry.feedURL = select->columnText(4);
    entries.push_back(std::move(entry));
  }
  return entries;
}

// Up to `limit` actions not yet uploaded, oldest first. Reading does not mark them: the same ones
// come back until markActionsUploaded gets their identifiers.
Result<std::vector<EpisodeAction>> pendingActions(sqlite::Database& database, std::size_t limit) {
  auto select = database.prepare(
      "SELECT id, feed_url, media_url, guid, action, started, position, total, timestamp FROM "
      "episode_actions "
      "WHERE uploaded = 0 ORDER BY id LIMIT ?1");
  if (!select) return select.error();
  // A limit too large for the signed type turns negative, which SQLite takes as no limit.
  select->bind(1, static_cast<std::int64_t>(limit));
  std::vector<EpisodeAction> actions;
  // Keeps NULL apart from 0: a play started at 0 has a start, while a download has none.
  auto optionalInt = [&](int column) {
    return select->columnIsNull(column) ? std::nullopt
                                        : std::optional<std::int64_t>(select->columnInt64(column));
  };
  for (;;) {
    auto step = select->step();
    if (step == sqlite::Statement::Step::error) return select->error();
    if (step == sqlite::Statement::Step::done) break;
    EpisodeAction action;
    action.identifier = select->columnInt64(0);
    action.feedURL = select->columnText(1);
    action.mediaURL = select->columnText(2);
    if (!select->columnIsNull(3)) action.guid = select->columnText(3);
    std::string name = select->columnText(4);
    // The reverse of actionName, done by comparing with its words so that they are written only
    // once in the code.
    for (auto kind : {ActionKind::play, ActionKind::download, ActionKind::remove, ActionKind::markedNew})
      if (name == actionName(kind)) action.kind = kind;
    action.started = optionalInt(5);
    action.position = optionalInt(6);
    action.total = optionalInt(7);
    action.timestamp = Date::fromMillisecondsSince1970(select->columnInt64(8));
    actions.push_back(std::move(action));
  }
  return actions;
}

// Takes the identifiers pendingActions gave, once their upload has succeeded. The rows stay in the
// table and only leave the pending ones; a play marked here gets a new row at its next report. An
// unknown identifier changes nothing and is no error, while a failed write unmarks the whole list.
ErrorRef markActionsUploaded(sqlite::Database& database, const std::vector<std::int64_t>& identifiers) {
  return errorOf(inTransaction<Nothing>(database, [&]() -> Result<Nothing> {
    auto mark = database.prepare("UPDATE episode_actions SET uploaded = 1 WHERE id = ?1");
    if (!mark) return mark.error();
    for (std::int64_t identifier : identifiers) {
      // One prepared statement serves all the identifiers, so it is reset before each new binding.
      mark->reset();
      mark->bind(1, identifier);
      if (auto error = mark->run()) return error;
    }
    return Nothing{};
  }));
}

}  // namespace listening
