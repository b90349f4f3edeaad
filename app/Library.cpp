#include "Library.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <limits>
#include <type_traits>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "AppShared.h"
#include "MediaURLIndex.h"
#include "feed/FeedParser.h"
#include "foundation/Container.h"
#include "foundation/JSONSerialization.h"
#include "foundation/Log.h"
#include "foundation/Posix.h"
#include "foundation/UserDefaults.h"
#include "sqlite/Database.h"
#include "sqlite/Migration.h"
#include "sqlite/Transaction.h"

namespace {

using foundation::Date;
using foundation::ErrorRef;
using foundation::Record;
using foundation::Result;
using foundation::Value;

constexpr const char* kOPMLTitle = "Tidewell podcasts";

// Version 1. Times are milliseconds since 1970 (foundation::Date's own unit). feed_key is the
// podcast's identity; feed_url stays as the user or the directory wrote it.
constexpr const char* kSchemaV1 = R"(
CREATE TABLE podcasts (
  id INTEGER PRIMARY KEY,
  feed_url TEXT NOT NULL,
  feed_key TEXT NOT NULL UNIQUE,
  record TEXT NOT NULL,
  page_url TEXT,
  followed_at INTEGER NOT NULL,
  last_seen_at INTEGER,
  last_success_at INTEGER,
  last_failure TEXT,
  latest_episode_date INTEGER,
  new_count INTEGER NOT NULL DEFAULT 0
);
CREATE INDEX podcasts_by_latest_episode ON podcasts(latest_episode_date DESC);
CREATE TABLE episodes (
  id INTEGER PRIMARY KEY,
  podcast_id INTEGER NOT NULL REFERENCES podcasts(id) ON DELETE CASCADE,
  guid TEXT NOT NULL,
  media_url TEXT,
  media_key TEXT,
  title TEXT,
  date INTEGER,
  length INTEGER,
  duration INTEGER,
  first_seen_at INTEGER NOT NULL,
  UNIQUE (podcast_id, guid)
);
CREATE INDEX episodes_by_podcast_date ON episodes(podcast_id, date DESC);
CREATE INDEX episodes_by_first_seen ON episodes(first_seen_at DESC);
CREATE INDEX episodes_by_media_key ON episodes(media_key);
)";

// Version 2: what is new. An episode is new from when a refresh first indexes it until it is seen
// (its podcast's list shown, or it downloaded or played); a podcast's new_count is the number of
// its episodes flagged new, changed in the transaction that changes the flags. A version-1
// library kept only the count: the newest first seen of each podcast take the flags, so that the
// count and the flags agree from the start.
constexpr const char* kSchemaV2 = R"(
ALTER TABLE episodes ADD COLUMN is_new INTEGER NOT NULL DEFAULT 0;
UPDATE episodes SET is_new = 1 WHERE id IN (
  SELECT id FROM (
    SELECT e.id AS id, p.new_count AS wanted,
           row_number() OVER (PARTITION BY e.podcast_id ORDER BY e.first_seen_at DESC, e.id DESC) AS n
    FROM episodes e JOIN podcasts p ON p.id = e.podcast_id WHERE p.new_count > 0)
  WHERE n <= wanted);
UPDATE podcasts SET new_count =
  (SELECT count(*) FROM episodes WHERE episodes.podcast_id = podcasts.id AND episodes.is_new = 1);
CREATE INDEX episodes_new ON episodes(coalesce(date, first_seen_at) DESC, id DESC) WHERE is_new = 1;
CREATE INDEX episodes_new_by_podcast ON episodes(podcast_id) WHERE is_new = 1;
)";
// Version 3: the listening state, the queue and the episode actions (Listening.h); new tables only.
constexpr std::int64_t kSchemaVersion = 3;

// A podcast's count of new episodes, from the flags; inside the transaction that changed them.
constexpr const char* kRecountNew =
    "UPDATE podcasts SET new_count = (SELECT count(*) FROM episodes WHERE podcast_id = ?1 AND is_new = 1) "
    "WHERE id = ?1";

constexpr const char* kSelectPodcasts =
    "SELECT id, feed_url, record, page_url, followed_at, last_seen_at, last_success_at, last_failure, "
    "latest_episode_date, new_count FROM podcasts ORDER BY id";
constexpr const char* kSelectPodcast =
    "SELECT id, feed_url, record, page_url, followed_at, last_seen_at, last_success_at, last_failure, "
    "latest_episode_date, new_count FROM podcasts WHERE id = ?1";

std::optional<Date> dateColumn(const sqlite::Statement& statement, int column) {
  if (statement.columnIsNull(column)) return std::nullopt;
  return Date::fromMillisecondsSince1970(statement.columnInt64(column));
}
std::optional<std::string> textColumn(const sqlite::Statement& statement, int column) {
  if (statement.columnIsNull(column)) return std::nullopt;
  return statement.columnText(column);
}
std::optional<std::int64_t> milliseconds(const std::optional<Date>& date) {
  if (!date) return std::nullopt;
  return date->millisecondsSince1970();
}

ErrorRef recountNew(sqlite::Database& database, std::int64_t podcast) {
  auto recount = database.prepare(kRecountNew);
  if (!recount) return recount.error();
  recount->bind(1, podcast);
  return recount->run();
}

// Every podcast, or the one of `identifier`.
Result<std::vector<FollowedPodcast>> selectPodcasts(sqlite::Database& database,
                                                    std::optional<std::int64_t> identifier = std::nullopt) {
  auto statement = database.prepare(identifier ? kSelectPodcast : kSelectPodcasts);
  if (!statement) return statement.error();
  if (identifier) statement->bind(1, *identifier);
  std::vector<FollowedPodcast> podcasts;
  for (;;) {
    auto step = statement->step();
    if (step == sqlite::Statement::Step::error) return statement->error();
    if (step == sqlite::Statement::Step::done) break;
    FollowedPodcast podcast;
    podcast.identifier = statement->columnInt64(0);
    podcast.feedURL = statement->columnText(1);
    podcast.record = foundation::JSONSerialization::JSONObjectWithData(statement->columnText(2));
    if (!podcast.record || !podcast.record->isObject())
      podcast.record = Library::recordForFeed(podcast.feedURL, std::nullopt, std::nullopt);
    podcast.pageURL = textColumn(*statement, 3);
    podcast.followedAt = Date::fromMillisecondsSince1970(statement->columnInt64(4));
    podcast.lastSeenAt = dateColumn(*statement, 5);
    podcast.lastSuccessAt = dateColumn(*statement, 6);
    podcast.lastFailure = textColumn(*statement, 7);
    podcast.latestEpisodeDate = dateColumn(*statement, 8);
    podcast.newCount = statement->columnInt64(9);
    podcasts.push_back(std::move(podcast));
  }
  return podcasts;
}

// The feed URL a record names, when the episode list could load it.
foundation::URLRef usableFeedURL(const Record& record) {
  auto text = record && record->isObject() ? record->stringForKey("feedUrl") : std::nullopt;
  auto url = text ? foundation::URL::URLWithString(*text) : nullptr;
  return url && isUsableFeedURL(*url) ? url : nullptr;
}

ErrorRef invalidRecord(std::string why) {
  return foundation::Error::make(foundation::Error::kURLDomain, 0, std::move(why));
}

// Inserts or updates one podcast inside an open transaction; true when it was new.
Result<bool> followIn(sqlite::Database& database, const FollowRequest& request, Date now) {
  auto url = usableFeedURL(request.record);
  if (!url) return invalidRecord("not an http or https feed URL");
  std::string key = Library::keyForFeedURL(*url);
  std::string recordText = foundation::JSONSerialization::dataWithJSONObject(*request.record);

  auto find = database.prepare("SELECT id FROM podcasts WHERE feed_key = ?1");
  if (!find) return find.error();
  find->bind(1, key);
  auto found = find->step();
  if (found == sqlite::Statement::Step::error) return find->error();
  std::optional<std::int64_t> identifier;
  if (found == sqlite::Statement::Step::row) identifier = find->columnInt64(0);

  bool isNew = !identifier;
  if (isNew) {
    auto insert = database.prepare(
        "INSERT INTO podcasts (feed_url, feed_key, record, page_url, followed_at, last_seen_at) "
        "VALUES (?1, ?2, ?3, ?4, ?5, ?5)");
    if (!insert) return insert.error();
    insert->bind(1, url->absoluteString());
    insert->bind(2, key);
    insert->bind(3, recordText);
    insert->bind(4, request.pageURL);
    insert->bind(5, now.millisecondsSince1970());
    if (auto error = insert->run()) return error;
    identifier = database.lastInsertRowId();
  } else if (request.origin == FollowRequest::Origin::directory) {
    // The directory's record is the one the search screen writes into the store: it replaces a
    // record made from the feed, and an older record of the directory.
    auto update = database.prepare("UPDATE podcasts SET record = ?2, feed_url = ?3 WHERE id = ?1");
    if (!update) return update.error();
    update->bind(1, *identifier);
    update->bind(2, recordText);
    update->bind(3, url->absoluteString());
    if (auto error = update->run()) return error;
  }

  if (request.loaded) {
    auto insert = database.prepare(
        "INSERT OR IGNORE INTO episodes (podcast_id, guid, media_url, media_key, title, date, length, "
        "duration, first_seen_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9)");
    if (!insert) return insert.error();
    std::optional<Date> latest;
    for (const auto& episode : request.episodes) {
      // An item is known by its guid, else by its media URL; one with neither cannot be told
      // from the next and is not indexed.
      auto mediaURL = episode.mediaURL ? foundation::URL::URLWithString(*episode.mediaURL) : nullptr;
      std::optional<std::string> guid = episode.guid ? episode.guid : episode.mediaURL;
      if (!guid) continue;
      insert->reset();
      insert->bind(1, *identifier);
      insert->bind(2, *guid);
      insert->bind(3, episode.mediaURL);
      insert->bind(4,
                   mediaURL ? std::optional<std::string>(MediaURLIndex::keyForURL(*mediaURL)) : std::nullopt);
      insert->bind(5, episode.title);
      insert->bind(6, milliseconds(episode.date));
      insert->bind(7, episode.length);
      insert->bind(8, episode.duration);
      insert->bind(9, now.millisecondsSince1970());
      if (auto error = insert->run()) return error;
      if (episode.date && (!latest || *latest < *episode.date)) latest = episode.date;
    }
    // SQLite's max() of a NULL is NULL: a load that dates nothing keeps the date known.
    auto state = database.prepare(
        "UPDATE podcasts SET last_success_at = ?2, last_failure = NULL, "
        "latest_episode_date = coalesce(max(latest_episode_date, ?3), latest_episode_date, ?3) "
        "WHERE id = ?1");
    if (!state) return state.error();
    state->bind(1, *identifier);
    state->bind(2, now.millisecondsSince1970());
    state->bind(3, milliseconds(latest));
    if (auto error = state->run()) return error;
  }
  return isNew;
}

// The followed podcasts the OPML copy names; an absent copy names none.
Result<std::vector<FollowRequest>> requestsFromOPMLCopy() {
  auto bytes = foundation::readRegularFile(Library::opmlPath(), feed::kMaxOPMLBytes + 1);
  if (!bytes) {
    if (bytes.error()->code() == ENOENT) return std::vector<FollowRequest>{};
    return bytes.error();
  }
  auto outlines = feed::readOPML(*bytes);
  if (!outlines) return outlines.error();
  std::vector<FollowRequest> requests;
  for (const auto& outline : *outlines)
    requests.push_back(Library::requestForOutline(outline));
  return requests;
}

bool pathExists(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

// Moves the database (and its WAL and shared memory, which belong to it) out of the way under a
// name no earlier move took. The side files go first and the main file last, and a failed rename
// puts back what already moved: a main file gone from its name with its WAL still there would let
// the new database made at the name meet the old WAL, and SQLite deletes a WAL it finds beside an
// empty database, with every change it held.
ErrorRef moveAside(const std::string& path, const std::string& why, std::string* asideName) {
  std::time_t now = std::time(nullptr);
  std::tm utc{};
  ::gmtime_r(&now, &utc);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y%m%dT%H%M%SZ", &utc);
  auto taken = [&](const std::string& name) {
    for (const char* suffix : {"", "-wal", "-shm", "-journal"})
      if (pathExists(name + suffix)) return true;
    return false;
  };
  std::string aside = path + ".unreadable-" + stamp;
  for (int n = 2; taken(aside); ++n)
    aside = path + ".unreadable-" + stamp + "-" + std::to_string(n);

  std::vector<std::string> moved;  // suffixes, in the order they moved
  auto putBack = [&] {
    for (auto it = moved.rbegin(); it != moved.rend(); ++it)
      if (::rename((aside + *it).c_str(), (path + *it).c_str()) != 0)
        foundation::NSLog("Library %@ could not be put back from %@: %s", path + *it, aside + *it,
                          std::strerror(errno));
  };
  for (const char* suffix : {"-wal", "-shm", "-journal", ""}) {
    std::string from = path + suffix;
    if (*suffix && !pathExists(from)) continue;
    if (::rename(from.c_str(), (aside + suffix).c_str()) != 0) {
      int error = errno;
      putBack();
      foundation::NSLog("Library %@ cannot be read (%@) and %@ could not be moved aside: %s", path, why, from,
                        std::strerror(error));
      return foundation::Error::posix(error, "the library cannot be read (" + why + ") nor moved aside");
    }
    moved.emplace_back(suffix);
  }
  foundation::NSLog(
      "Library %@ cannot be read (%@); moved aside to %@, following the podcasts of its OPML copy", path, why,
      aside);
  *asideName = std::filesystem::path(aside).filename().string();
  return nullptr;
}

bool isUnreadable(const ErrorRef& error) {
  auto kind = sqlite::errorKind(error);
  return kind == sqlite::ErrorKind::corrupt || kind == sqlite::ErrorKind::newerVersion ||
         kind == sqlite::ErrorKind::permission;
}

// Step 1 also follows what the library followed before it was made: the OPML copy of a library
// that was moved aside (or lost), else the podcast chosen before there was a library.
ErrorRef seedNewLibrary(sqlite::Database& database) {
  auto requests = requestsFromOPMLCopy();
  if (!requests) {
    foundation::NSLog("Library's OPML copy %@ cannot be read (%@); starting with the chosen podcast only",
                      Library::opmlPath(), requests.error()->localizedDescription());
    requests = std::vector<FollowRequest>{};
  }
  if (requests->empty()) {
    Record chosen = foundation::UserDefaults::standardUserDefaults()->objectForKey(kPodcastKey);
    if (usableFeedURL(chosen)) requests->push_back(FollowRequest::fromDirectory(chosen));
  }
  Date now = Date::now();
  for (const auto& request : *requests)
    if (auto isNew = followIn(database, request, now); !isNew) return isNew.error();
  return nullptr;
}

Result<sqlite::Database> openAndMigrate(const std::string& path, bool* made) {
  // Database::open refuses a FIFO, folder or link at the name at once, as a database that cannot
  // be read.
  auto database = sqlite::Database::open(path);
  if (!database) return database.error();
  const sqlite::Migration steps[] = {{kSchemaV1, seedNewLibrary}, {kSchemaV2}, {listening::kSchemaSQL}};
  static_assert(std::extent_v<decltype(steps)> == kSchemaVersion);
  auto migrated = sqlite::migrate(*database, steps);
  if (!migrated) return migrated.error();
  *made = migrated->from == 0;
  // A damaged page past the header shows at the first read, not at the open.
  if (auto check = selectPodcasts(*database); !check) return check.error();
  return database;
}

}  // namespace

struct Library::Impl {
  sqlite::Database database;
};

Library::Library(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Library::~Library() = default;

FollowRequest FollowRequest::fromDirectory(Record record) {
  FollowRequest request;
  request.record = std::move(record);
  request.origin = Origin::directory;
  return request;
}

std::string FollowedPodcast::title() const {
  return record ? record->stringForKey("collectionName").value_or("") : "";
}
std::optional<std::string> FollowedPodcast::author() const {
  return record ? record->stringForKey("artistName") : std::nullopt;
}

std::string Library::folderPath() {
  return foundation::Container::homePathWithoutCreating() + "/Library/Application Support";
}
std::string Library::databasePath() {
  return folderPath() + "/Library.sqlite3";
}
std::string Library::opmlPath() {
  return folderPath() + "/Library.opml";
}

std::string Library::keyForFeedURL(const foundation::URL& feedURL) {
  auto load = feed::feedLoadURL(feedURL);
  return MediaURLIndex::keyForURL(load ? *load : feedURL);
}

Record Library::recordForFeed(const std::string& feedURL, const std::optional<std::string>& title,
                              const std::optional<std::string>& author) {
  Value::Members members;
  if (title) members.emplace_back("collectionName", Value::string(*title));
  if (author) members.emplace_back("artistName", Value::string(*author));
  members.emplace_back("feedUrl", Value::string(feedURL));
  return Value::object(std::move(members));
}

FollowRequest Library::requestForOutline(const feed::OPMLOutline& outline) {
  FollowRequest request;
  request.record = recordForFeed(
      outline.feedURL, outline.title.empty() ? std::nullopt : std::optional<std::string>(outline.title),
      std::nullopt);
  request.origin = FollowRequest::Origin::feed;
  request.pageURL = outline.htmlURL;
  return request;
}

std::string Library::opmlForPodcasts(const std::vector<FollowedPodcast>& podcasts) {
  std::vector<feed::OPMLOutline> outlines;
  outlines.reserve(podcasts.size());
  for (const auto& podcast : podcasts)
    outlines.push_back({podcast.feedURL, podcast.title(), podcast.title(), podcast.pageURL});
  return feed::writeOPML(outlines, kOPMLTitle);
}

Result<std::shared_ptr<Library>> Library::open(std::string* note) {
  foundation::makeDirectories(folderPath());
  std::string path = databasePath();
  bool made = false;
  auto database = openAndMigrate(path, &made);
  // Only a file that is there is moved: a folder that cannot be written is no reason to.
  if (!database && isUnreadable(database.error()) && pathExists(path)) {
    std::string why = sqlite::describe(database.error()), asideName;
    if (auto error = moveAside(path, why, &asideName)) return error;
    if (note)
      *note = "The library could not be read (" + database.error()->localizedDescription() +
              "): it was moved aside as " + asideName + " and the podcasts of its OPML copy are followed";
    database = openAndMigrate(path, &made);
  }
  if (!database) return sqlite::withContext(database.error(), "cannot open the library");
  auto library = std::make_shared<Library>(std::make_unique<Impl>(Impl{std::move(*database)}));
  // The copy a new library was made from is written again, and the first copy of a new one; an
  // older copy is put right.
  if (auto error = made ? library->writeOPMLCopy() : library->repairOPMLCopy())
    foundation::NSLog("Library's OPML copy could not be written: %@", error->localizedDescription());
  return library;
}

// The copy is written before the commit of the change it names, so a kill between the two leaves
// it one change ahead of the database (an import or unfollow that did not happen), and a database
// lost later would come back from it so. It is compared under the write lock, where no other
// process's change is between its copy and its commit.
ErrorRef Library::repairOPMLCopy() {
  auto transaction = sqlite::Transaction::begin(impl_->database);
  if (!transaction) return transaction.error();
  auto text = exportOPML();
  if (!text) return text.error();
  auto copy = foundation::readRegularFile(opmlPath(), feed::kMaxOPMLBytes + 1);
  if (copy && *copy == *text) return nullptr;
  return writeOPMLCopy();
}

Result<std::vector<FollowedPodcast>> Library::readFollowed(std::string* note) {
  std::string path = databasePath();
  std::string why;
  if (pathExists(path)) {
    auto check = foundation::openRegularFile(path, O_RDONLY);
    if (!check) {
      why = check.error()->localizedDescription();
    } else {
      check->reset();
      sqlite::OpenOptions options;
      options.mode = sqlite::OpenMode::readOnly;
      auto database = sqlite::Database::open(path, options);
      if (database) {
        auto version = sqlite::userVersion(*database);
        // A version-1 library not yet migrated holds the same podcasts' columns.
        if (version && *version >= 1 && *version <= kSchemaVersion) {
          auto podcasts = selectPodcasts(*database);
          if (podcasts || !isUnreadable(podcasts.error())) return podcasts;
          why = sqlite::describe(podcasts.error());
        } else if (version && *version == 0) {
          return std::vector<FollowedPodcast>{};
        } else {
          why = version ? sqlite::reason(sqlite::ErrorKind::newerVersion) : sqlite::describe(version.error());
        }
      } else if (!isUnreadable(database.error())) {
        return database.error();
      } else {
        why = sqlite::describe(database.error());
      }
    }
  }
  if (!why.empty() && note) *note = "the library cannot be read (" + why + "); showing its OPML copy";
  auto requests = requestsFromOPMLCopy();
  if (!requests) return requests.error();
  std::vector<FollowedPodcast> podcasts;
  for (const auto& request : *requests) {
    FollowedPodcast podcast;
    podcast.feedURL = request.record->stringForKey("feedUrl").value_or("");
    podcast.record = request.record;
    podcast.pageURL = request.pageURL;
    podcasts.push_back(std::move(podcast));
  }
  return podcasts;
}

Result<std::vector<FollowedPodcast>> Library::podcasts() {
  return selectPodcasts(impl_->database);
}

Result<std::optional<FollowedPodcast>> Library::podcastWithIdentifier(std::int64_t identifier) {
  auto podcasts = selectPodcasts(impl_->database, identifier);
  if (!podcasts) return podcasts.error();
  if (podcasts->empty()) return std::optional<FollowedPodcast>();
  return std::optional<FollowedPodcast>(std::move(podcasts->front()));
}

Result<bool> Library::follow(const FollowRequest& request) {
  auto added = followAll({request});
  if (!added) return added.error();
  return bool(added->front());
}

Result<std::vector<bool>> Library::followAll(const std::vector<FollowRequest>& requests) {
  auto transaction = sqlite::Transaction::begin(impl_->database);
  if (!transaction) return transaction.error();
  std::vector<bool> added;
  Date now = Date::now();
  for (const auto& request : requests) {
    auto isNew = followIn(impl_->database, request, now);
    if (!isNew) return isNew.error();
    added.push_back(*isNew);
  }
  // A directory record replacing another changes the copy's names as well.
  if (auto error = commitWithCopy(*transaction)) return error;
  return added;
}

Result<bool> Library::unfollow(const foundation::URL& feedURL) {
  auto transaction = sqlite::Transaction::begin(impl_->database);
  if (!transaction) return transaction.error();
  auto remove = impl_->database.prepare("DELETE FROM podcasts WHERE feed_key = ?1");
  if (!remove) return remove.error();
  remove->bind(1, keyForFeedURL(feedURL));
  if (auto error = remove->run()) return error;
  bool removed = impl_->database.changes() > 0;
  if (auto error = commitWithCopy(*transaction)) return error;
  return removed;
}

// The copy is written while the transaction still holds the write lock, so that two processes'
// copies land in the order of their changes and the last copy names the last state. A commit
// that fails after it puts the copy back to what the database holds.
ErrorRef Library::commitWithCopy(sqlite::Transaction& transaction) {
  if (auto error = writeOPMLCopy()) return error;
  if (auto error = transaction.commit()) {
    if (impl_->database.inTransaction()) (void)impl_->database.exec("ROLLBACK");
    if (auto again = writeOPMLCopy())
      foundation::NSLog("Library's OPML copy could not be put back: %@", again->localizedDescription());
    return error;
  }
  return nullptr;
}

namespace {

// Fills in the names the podcast's record lacks from its feed's; whether the record changed.
Result<bool> fillInFeedNames(sqlite::Database& database, std::int64_t identifier,
                             const Library::FeedNames& names) {
  if (!names.title && !names.author) return false;
  auto read = database.prepare("SELECT record FROM podcasts WHERE id = ?1");
  if (!read) return read.error();
  read->bind(1, identifier);
  auto step = read->step();
  if (step == sqlite::Statement::Step::error) return read->error();
  if (step == sqlite::Statement::Step::done) return false;
  Record record = foundation::JSONSerialization::JSONObjectWithData(read->columnText(0));
  const Value::Members* members = record && record->isObject() ? record->members() : nullptr;
  if (!members) return false;
  Value::Members filled = *members;
  bool changed = false;
  auto fill = [&](const char* key, const std::optional<std::string>& name) {
    if (!name || name->empty()) return;
    auto have = record->stringForKey(key);
    if (have && !have->empty()) return;
    std::erase_if(filled, [&](const auto& member) { return member.first == key; });
    filled.emplace_back(key, Value::string(*name));
    changed = true;
  };
  fill("collectionName", names.title);
  fill("artistName", names.author);
  if (!changed) return false;
  auto update = database.prepare("UPDATE podcasts SET record = ?2 WHERE id = ?1");
  if (!update) return update.error();
  update->bind(1, identifier);
  update->bind(2, foundation::JSONSerialization::dataWithJSONObject(*Value::object(std::move(filled))));
  if (auto error = update->run()) return error;
  return true;
}

}  // namespace

Result<std::vector<IndexedEpisode>> Library::recordLoad(std::int64_t identifier,
                                                        const std::vector<IndexedEpisode>& episodes,
                                                        const std::optional<std::string>& failure,
                                                        const FeedNames& names) {
  auto& database = impl_->database;
  auto transaction = sqlite::Transaction::begin(database);
  if (!transaction) return transaction.error();
  std::int64_t now = Date::now().millisecondsSince1970();
  std::vector<IndexedEpisode> found;
  if (failure) {
    auto update = database.prepare("UPDATE podcasts SET last_failure = ?2 WHERE id = ?1");
    if (!update) return update.error();
    update->bind(1, identifier);
    update->bind(2, *failure);
    if (auto error = update->run()) return error;
    if (auto error = transaction->commit()) return error;
    return found;
  }
  auto state = database.prepare(
      "SELECT last_success_at IS NOT NULL OR EXISTS (SELECT 1 FROM episodes WHERE podcast_id = ?1) "
      "FROM podcasts WHERE id = ?1");
  if (!state) return state.error();
  state->bind(1, identifier);
  auto step = state->step();
  if (step == sqlite::Statement::Step::error) return state->error();
  if (step == sqlite::Statement::Step::done) return found;
  bool indexedBefore = state->columnInt64(0) != 0;

  // What the index knows of the podcast, read once: an unchanged feed (most of a refresh) then
  // costs one read and no write per episode, and a load that delivered none (its copy indexed
  // already) no read.
  std::unordered_set<std::string> knownGuids, knownMediaKeys;
  auto known = database.prepare("SELECT guid, media_key FROM episodes WHERE podcast_id = ?1");
  if (!known) return known.error();
  known->bind(1, identifier);
  while (!episodes.empty()) {
    auto row = known->step();
    if (row == sqlite::Statement::Step::error) return known->error();
    if (row == sqlite::Statement::Step::done) break;
    knownGuids.insert(known->columnText(0));
    if (!known->columnIsNull(1)) knownMediaKeys.insert(known->columnText(1));
  }
  auto insert = database.prepare(
      "INSERT OR IGNORE INTO episodes (podcast_id, guid, media_url, media_key, title, date, length, "
      "duration, first_seen_at, is_new) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10)");
  if (!insert) return insert.error();
  std::optional<Date> latest;
  for (const auto& episode : episodes) {
    if (episode.date && (!latest || *latest < *episode.date)) latest = episode.date;
    // An item is known by its guid, else by its media URL; one with neither cannot be told from
    // the next and is not indexed.
    std::optional<std::string> guid = episode.guid ? episode.guid : episode.mediaURL;
    if (!guid) continue;
    auto mediaURL = episode.mediaURL ? foundation::URL::URLWithString(*episode.mediaURL) : nullptr;
    auto mediaKey = mediaURL ? std::optional<std::string>(MediaURLIndex::keyForURL(*mediaURL)) : std::nullopt;
    // The same guid twice in one feed is one episode, and so is a guid that changed while the
    // media URL stayed.
    if (knownGuids.count(*guid) || (mediaKey && knownMediaKeys.count(*mediaKey))) continue;
    knownGuids.insert(*guid);
    if (mediaKey) knownMediaKeys.insert(*mediaKey);
    insert->reset();
    insert->bind(1, identifier);
    insert->bind(2, *guid);
    insert->bind(3, episode.mediaURL);
    insert->bind(4, mediaKey);
    insert->bind(5, episode.title);
    insert->bind(6, milliseconds(episode.date));
    insert->bind(7, episode.length);
    insert->bind(8, episode.duration);
    insert->bind(9, now);
    insert->bind(10, indexedBefore ? 1 : 0);
    if (auto error = insert->run()) return error;
    if (indexedBefore) found.push_back(episode);
  }
  auto update = database.prepare(
      "UPDATE podcasts SET last_success_at = ?2, last_failure = NULL, "
      "latest_episode_date = coalesce(max(latest_episode_date, ?3), latest_episode_date, ?3) WHERE id = ?1");
  if (!update) return update.error();
  update->bind(1, identifier);
  update->bind(2, now);
  update->bind(3, milliseconds(latest));
  if (auto error = update->run()) return error;
  if (!found.empty())
    if (auto error = recountNew(database, identifier)) return error;
  auto named = fillInFeedNames(database, identifier, names);
  if (!named) return named.error();
  // A title filled in changes what the OPML copy names.
  if (*named) {
    if (auto error = commitWithCopy(*transaction)) return error;
  } else if (auto error = transaction->commit()) {
    return error;
  }
  return found;
}

Result<std::vector<NewEpisode>> Library::newEpisodes(const NewEpisode* after,
                                                     std::optional<std::size_t> limit) {
  auto& database = impl_->database;
  // One snapshot for both reads, so that every episode finds its podcast.
  if (auto error = database.exec("BEGIN")) return error;
  auto episodes = [&]() -> Result<std::vector<NewEpisode>> {
    std::unordered_map<std::int64_t, std::shared_ptr<const NewEpisode::Podcast>> podcasts;
    auto named = database.prepare(
        "SELECT id, feed_url, record FROM podcasts WHERE id IN "
        "(SELECT podcast_id FROM episodes WHERE is_new = 1)");
    if (!named) return named.error();
    for (;;) {
      auto step = named->step();
      if (step == sqlite::Statement::Step::error) return named->error();
      if (step == sqlite::Statement::Step::done) break;
      auto podcast = std::make_shared<NewEpisode::Podcast>();
      podcast->identifier = named->columnInt64(0);
      podcast->feedURL = named->columnText(1);
      auto record = foundation::JSONSerialization::JSONObjectWithData(named->columnText(2));
      if (record && record->isObject()) podcast->title = record->stringForKey("collectionName").value_or("");
      podcasts.emplace(podcast->identifier, std::move(podcast));
    }
    // The order is the one the episodes_new index keeps, so the read walks it and sorts nothing.
    auto select = database.prepare(
        "SELECT id, podcast_id, guid, media_url, title, date, length, duration, first_seen_at FROM episodes "
        "WHERE is_new = 1 AND (coalesce(date, first_seen_at), id) < (?1, ?2) "
        "ORDER BY coalesce(date, first_seen_at) DESC, id DESC LIMIT ?3");
    if (!select) return select.error();
    select->bind(1, after ? after->episode.date.value_or(after->firstSeenAt).millisecondsSince1970()
                          : std::numeric_limits<std::int64_t>::max());
    select->bind(2, after ? after->identifier : std::numeric_limits<std::int64_t>::max());
    // A negative limit is none.
    select->bind(3, limit ? static_cast<std::int64_t>(*limit) : std::int64_t{-1});
    std::vector<NewEpisode> found;
    for (;;) {
      auto step = select->step();
      if (step == sqlite::Statement::Step::error) return select->error();
      if (step == sqlite::Statement::Step::done) break;
      // Every podcast of a new episode was read in this snapshot, as the foreign key holds; a
      // file changed by other hands may not hold it, and such an episode is left out.
      auto podcast = podcasts.find(select->columnInt64(1));
      if (podcast == podcasts.end()) continue;
      NewEpisode row;
      row.identifier = select->columnInt64(0);
      row.podcast = podcast->second;
      row.episode.guid = textColumn(*select, 2);
      row.episode.mediaURL = textColumn(*select, 3);
      row.episode.title = textColumn(*select, 4);
      row.episode.date = dateColumn(*select, 5);
      if (!select->columnIsNull(6)) row.episode.length = select->columnInt64(6);
      if (!select->columnIsNull(7)) row.episode.duration = select->columnInt64(7);
      row.firstSeenAt = Date::fromMillisecondsSince1970(select->columnInt64(8));
      found.push_back(std::move(row));
    }
    return found;
  }();
  if (auto error = database.exec(episodes ? "COMMIT" : "ROLLBACK"); error && episodes) return error;
  return episodes;
}

Result<std::int64_t> Library::markPodcastSeen(const foundation::URL& feedURL) {
  auto& database = impl_->database;
  auto transaction = sqlite::Transaction::begin(database);
  if (!transaction) return transaction.error();
  auto seen = database.prepare(
      "UPDATE episodes SET is_new = 0 WHERE is_new = 1 AND podcast_id = "
      "(SELECT id FROM podcasts WHERE feed_key = ?1)");
  if (!seen) return seen.error();
  std::string key = keyForFeedURL(feedURL);
  seen->bind(1, key);
  if (auto error = seen->run()) return error;
  std::int64_t marked = database.changes();
  auto podcast = database.prepare("UPDATE podcasts SET new_count = 0, last_seen_at = ?2 WHERE feed_key = ?1");
  if (!podcast) return podcast.error();
  podcast->bind(1, key);
  podcast->bind(2, Date::now().millisecondsSince1970());
  if (auto error = podcast->run()) return error;
  if (auto error = transaction->commit()) return error;
  return marked;
}

Result<std::int64_t> Library::markEpisodeSeen(const foundation::URL& mediaURL) {
  auto& database = impl_->database;
  auto transaction = sqlite::Transaction::begin(database);
  if (!transaction) return transaction.error();
  auto seen = database.prepare(
      "UPDATE episodes SET is_new = 0 WHERE media_key = ?1 AND is_new = 1 RETURNING podcast_id");
  if (!seen) return seen.error();
  seen->bind(1, MediaURLIndex::keyForURL(mediaURL));
  std::vector<std::int64_t> podcasts;
  for (;;) {
    auto step = seen->step();
    if (step == sqlite::Statement::Step::error) return seen->error();
    if (step == sqlite::Statement::Step::done) break;
    podcasts.push_back(seen->columnInt64(0));
  }
  auto marked = static_cast<std::int64_t>(podcasts.size());
  std::sort(podcasts.begin(), podcasts.end());
  podcasts.erase(std::unique(podcasts.begin(), podcasts.end()), podcasts.end());
  for (std::int64_t podcast : podcasts)
    if (auto error = recountNew(database, podcast)) return error;
  if (auto error = transaction->commit()) return error;
  return marked;
}

Result<std::string> Library::exportOPML() {
  auto podcasts = selectPodcasts(impl_->database);
  if (!podcasts) return podcasts.error();
  return opmlForPodcasts(*podcasts);
}

ErrorRef Library::writeOPMLCopy() {
  auto text = exportOPML();
  if (!text) return text.error();
  std::string target = opmlPath();
  std::string temp = target + ".tmp-" + std::to_string(::getpid());
  auto failed = [&](int error, const std::string& why) {
    ::unlink(temp.c_str());
    // A full disk in the words the database's own failure uses, which a script looks for.
    if (error == ENOSPC || error == EDQUOT)
      return foundation::Error::make(foundation::Error::kPOSIXDomain, error,
                                     "cannot write the library's OPML copy: no space left");
    return foundation::Error::posix(error, "cannot write the library's OPML copy: " + why);
  };
  auto fail = [&](const char* step) { return failed(errno, step); };
  auto opened = foundation::openRegularFile(temp, O_WRONLY | O_CREAT | O_TRUNC);
  if (!opened)
    return failed(static_cast<int>(opened.error()->code()), opened.error()->localizedDescription());
  foundation::SignalHeldFile held(temp);
  foundation::FileDescriptor fd = std::move(*opened);
  if (!foundation::writeAll(fd.get(), *text)) return fail("write");
  if (::fdatasync(fd.get()) != 0) return fail("fdatasync");
  if (fd.close() != 0) return fail("close");
  if (::rename(temp.c_str(), target.c_str()) != 0) return fail("rename");
  foundation::FileDescriptor dir(::open(folderPath().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir) ::fsync(dir.get());
  return nullptr;
}

Result<std::vector<KnownEpisode>> Library::episodesWithMediaURL(const foundation::URL& mediaURL) {
  auto select = impl_->database.prepare(
      "SELECT p.feed_url, e.guid, e.media_url, e.title, e.date, e.length, e.duration FROM episodes e "
      "JOIN podcasts p ON p.id = e.podcast_id WHERE e.media_key = ?1 ORDER BY p.id, e.id");
  if (!select) return select.error();
  select->bind(1, MediaURLIndex::keyForURL(mediaURL));
  std::vector<KnownEpisode> found;
  for (;;) {
    auto step = select->step();
    if (step == sqlite::Statement::Step::error) return select->error();
    if (step == sqlite::Statement::Step::done) break;
    KnownEpisode known;
    known.feedURL = select->columnText(0);
    known.episode.mediaURL = textColumn(*select, 2);
    // The index keeps the media URL where an item has no guid.
    if (auto guid = textColumn(*select, 1); guid != known.episode.mediaURL) known.episode.guid = guid;
    known.episode.title = textColumn(*select, 3);
    known.episode.date = dateColumn(*select, 4);
    if (!select->columnIsNull(5)) known.episode.length = select->columnInt64(5);
    if (!select->columnIsNull(6)) known.episode.duration = select->columnInt64(6);
    found.push_back(std::move(known));
  }
  return found;
}

Result<listening::PlaybackRecorded> Library::recordPlayback(const listening::EpisodeRef& episode,
                                                            const listening::Playback& playback) {
  return listening::recordPlayback(impl_->database, episode, playback);
}

ErrorRef Library::markPlayed(const std::vector<listening::EpisodeRef>& episodes,
                             const std::vector<std::optional<double>>& durations) {
  return listening::markPlayed(impl_->database, episodes, durations);
}

ErrorRef Library::markUnplayed(const std::vector<listening::EpisodeRef>& episodes) {
  return listening::markUnplayed(impl_->database, episodes);
}

ErrorRef Library::recordEpisodeAction(const listening::EpisodeRef& episode, listening::ActionKind kind) {
  return listening::recordAction(impl_->database, episode, kind);
}

Result<std::optional<listening::ListeningState>> Library::listeningState(
    const listening::EpisodeIdentity& identity) {
  return listening::listeningState(impl_->database, identity);
}

Result<std::map<listening::EpisodeIdentity, listening::ListeningState>> Library::listeningStates(
    const std::vector<listening::EpisodeIdentity>& identities) {
  return listening::listeningStates(impl_->database, identities);
}

Result<bool> Library::enqueue(const listening::EpisodeRef& episode, const std::optional<std::string>& title) {
  return listening::enqueue(impl_->database, episode, title);
}

Result<bool> Library::dequeue(const listening::EpisodeIdentity& identity) {
  return listening::dequeue(impl_->database, identity);
}

Result<bool> Library::moveInQueue(const listening::EpisodeIdentity& identity, listening::Move move) {
  return listening::moveInQueue(impl_->database, identity, move);
}

Result<std::vector<listening::QueueEntry>> Library::queue() {
  return listening::queue(impl_->database);
}

Result<std::vector<listening::EpisodeAction>> Library::pendingEpisodeActions(std::size_t limit) {
  return listening::pendingActions(impl_->database, limit);
}

ErrorRef Library::markEpisodeActionsUploaded(const std::vector<std::int64_t>& identifiers) {
  return listening::markActionsUploaded(impl_->database, identifiers);
}

Result<std::shared_ptr<Library>> Library::openForReading() {
  std::string path = databasePath();
  if (!pathExists(path)) return std::shared_ptr<Library>();
  // A FIFO or a folder at the name is refused before SQLite would open it.
  auto check = foundation::openRegularFile(path, O_RDONLY);
  if (!check) return sqlite::withContext(check.error(), "cannot read the library");
  check->reset();
  sqlite::OpenOptions options;
  options.mode = sqlite::OpenMode::readOnly;
  auto database = sqlite::Database::open(path, options);
  if (!database) return sqlite::withContext(database.error(), "cannot read the library");
  auto version = sqlite::userVersion(*database);
  if (!version) return sqlite::withContext(version.error(), "cannot read the library");
  if (*version > kSchemaVersion)
    return sqlite::withContext(sqlite::makeError(sqlite::ErrorKind::newerVersion, "user_version"),
                               "cannot read the library");
  if (*version < 3) return std::shared_ptr<Library>();
  return std::make_shared<Library>(std::make_unique<Impl>(Impl{std::move(*database)}));
}
