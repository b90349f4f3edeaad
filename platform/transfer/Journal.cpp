/*
 * Stores sessions and tasks through prepared statements on the one SQLite connection that Impl
 * holds. open() sets full sync and runs the migrations before a Journal exists, so the other
 * methods can count on the schema. Tasks are read through one shared column list, which readTask
 * decodes by position. A failed prepare or write goes to noteError, and the caller sees false,
 * nullopt or an empty list.
 */
#include "transfer/Journal.h"

#include <array>
#include <optional>
#include <utility>

#include "foundation/Log.h"
#include "sqlite/Database.h"
#include "sqlite/Migration.h"

namespace transfer {

namespace {

using sqlite::Statement;

// The first version is the schema of the journals made before it had a version (user_version 0
// with these tables): the step finds them in place and only gives the file its version.
constexpr const char* kSchema = R"sql(
CREATE TABLE IF NOT EXISTS sessions (
  identifier TEXT PRIMARY KEY,
  executable TEXT NOT NULL DEFAULT ''
);
CREATE TABLE IF NOT EXISTS tasks (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  session TEXT NOT NULL,
  key TEXT NOT NULL,
  url TEXT NOT NULL,
  state TEXT NOT NULL,
  written INTEGER NOT NULL DEFAULT 0,
  expected INTEGER NOT NULL DEFAULT -1,
  etag TEXT NOT NULL DEFAULT '',
  last_modified TEXT NOT NULL DEFAULT '',
  temp_path TEXT NOT NULL DEFAULT '',
  error_domain TEXT NOT NULL DEFAULT '',
  error_code INTEGER NOT NULL DEFAULT 0,
  error_message TEXT NOT NULL DEFAULT '',
  attempts INTEGER NOT NULL DEFAULT 0,
  UNIQUE (session, key)
);
CREATE INDEX IF NOT EXISTS tasks_by_state ON tasks (state);
)sql";

// readTask takes these by position, from id at 0 to failed_at at 14, so a column added or moved
// here needs the same change there.
constexpr const char* kColumns =
    "id, session, key, url, state, written, expected, etag, last_modified, temp_path, error_domain, "
    "error_code, error_message, attempts, failed_at";

// Indexed by the TaskState value, so the order must match the enum. The names are also what the
// state column holds: renaming one would make the rows already written with it unknown to
// taskStateNamed.
constexpr std::array<std::string_view, 8> kStateNames = {
    "waiting", "running", "downloaded", "failed", "delivered", "cancelled", "suspended", "failedTaken"};

// When each failure happened, so that a kept one is forgotten after a while.
constexpr const char* kFailedAt = "ALTER TABLE tasks ADD COLUMN failed_at INTEGER NOT NULL DEFAULT 0";

// The task of the statement's row; nullopt when its state is none this service writes.
std::optional<JournalTask> readTask(const Statement& statement) {
  // Settled before the rest is read: a row with an unknown state is logged and left out, not given
  // some default state, and it stays in the table.
  auto state = taskStateNamed(statement.columnText(4));
  if (!state) {
    foundation::NSLog("transfer journal: skipping task %lld of unknown state",
                      static_cast<long long>(statement.columnInt64(0)));
    return std::nullopt;
  }
  JournalTask task;
  task.id = statement.columnInt64(0);
  task.session = statement.columnText(1);
  task.key = statement.columnText(2);
  task.url = statement.columnText(3);
  task.state = *state;
  task.written = statement.columnInt64(5);
  task.expected = statement.columnInt64(6);
  task.etag = statement.columnText(7);
  task.lastModified = statement.columnText(8);
  task.tempPath = statement.columnText(9);
  task.errorDomain = statement.columnText(10);
  task.errorCode = statement.columnInt64(11);
  task.errorMessage = statement.columnText(12);
  task.attempts = statement.columnInt64(13);
  task.failedAt = statement.columnInt64(14);
  return task;
}

}  // namespace

// The array needs a name for each enum value, since the value is the index: waiting is 0 and
// failedTaken is 7.
std::string_view taskStateName(TaskState state) {
  return kStateNames[static_cast<std::size_t>(state)];
}

// The match is exact, and the position found becomes the enum value: "failed" at index 3 gives
// TaskState::failed.
std::optional<TaskState> taskStateNamed(std::string_view name) {
  for (std::size_t i = 0; i < kStateNames.size(); ++i)
    if (kStateNames[i] == name) return static_cast<TaskState>(i);
  return std::nullopt;
}

struct Journal::Impl {
  sqlite::Database db;
};

Journal::Journal(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
// Defined here, where Impl is complete, because unique_ptr needs the full type to delete it.
Journal::~Journal() = default;

foundation::Result<std::shared_ptr<Journal>> Journal::open(const std::string& path) {
  // The journal names every download of the user: only the user reads it (FileAccess::userOnly,
  // the default). Every change of state is synced when it returns; progress writes relax that
  // one at a time (updateTask).
  sqlite::OpenOptions options;
  options.synchronous = sqlite::Synchronous::full;
  auto db = sqlite::Database::open(path, options);
  if (!db) return sqlite::withContext(db.error(), "cannot open the journal", sqlite::Detail::inDescription);
  // The order matters: kFailedAt alters the tasks table that kSchema creates. failed_at is not
  // part of kSchema, so a new journal gets it from the second step as well.
  const sqlite::Migration steps[] = {{kSchema}, {kFailedAt}};
  auto migrated = sqlite::migrate(*db, steps);
  if (!migrated)
    return sqlite::withContext(migrated.error(), "cannot prepare the journal", sqlite::Detail::inDescription);
  return std::shared_ptr<Journal>(new Journal(std::make_unique<Impl>(Impl{std::move(*db)})));
}

// Keeps just the latest failure, and a later success does not clear it, so both values are
// meaningful only right after a call has failed.
void Journal::noteError(const foundation::ErrorRef& error) {
  lastError_ = sqlite::describe(error);
  lastErrorWasFull_ = sqlite::errorKind(error) == sqlite::ErrorKind::noSpace;
}

bool Journal::recordSession(const std::string& identifier, const std::string& executable) {
  // A known identifier keeps its row and takes the new executable; "excluded" stands for the
  // values the insert would have written.
  auto statement = impl_->db.prepare(
      "INSERT INTO sessions (identifier, executable) VALUES (?1, ?2) "
      "ON CONFLICT (identifier) DO UPDATE SET executable = excluded.executable");
  if (!statement) {
    noteError(statement.error());
    return false;
  }
  statement->bind(1, identifier);
  statement->bind(2, executable);
  if (auto error = statement->run()) {
    noteError(error);
    return false;
  }
  return true;
}

std::optional<std::string> Journal::sessionExecutable(const std::string& identifier) {
  auto statement = impl_->db.prepare("SELECT executable FROM sessions WHERE identifier = ?1");
  if (!statement) {
    noteError(statement.error());
    return std::nullopt;
  }
  statement->bind(1, identifier);
  // Anything but a row gives nullopt, whereas a session recorded with an empty executable gives an
  // empty string.
  if (statement->step() != Statement::Step::row) return std::nullopt;
  return statement->columnText(0);
}

std::optional<JournalTask> Journal::findOrInsertTask(const std::string& session, const std::string& key,
                                                     const std::string& url) {
  {
    // UNIQUE (session, key) turns a repeated request into a no-op, so a task that exists keeps its
    // url, state and progress even when the caller passes another url.
    auto insert = impl_->db.prepare(
        "INSERT INTO tasks (session, key, url, state) VALUES (?1, ?2, ?3, ?4) "
        "ON CONFLICT (session, key) DO NOTHING");
    if (!insert) {
      noteError(insert.error());
      return std::nullopt;
    }
    insert->bind(1, session);
    insert->bind(2, key);
    insert->bind(3, url);
    insert->bind(4, taskStateName(TaskState::waiting));
    if (auto error = insert->run()) {
      noteError(error);
      return std::nullopt;
    }
  }
  // Read back in both cases: a new row's id and column defaults (expected -1, attempts 0) come
  // from the database, and an older row may be far along.
  auto select =
      impl_->db.prepare(std::string("SELECT ") + kColumns + " FROM tasks WHERE session = ?1 AND key = ?2");
  if (!select) {
    noteError(select.error());
    return std::nullopt;
  }
  select->bind(1, session);
  select->bind(2, key);
  if (select->step() != Statement::Step::row) return std::nullopt;
  return readTask(*select);
}

bool Journal::updateTask(const JournalTask& task, Sync sync) {
  // The connection is synchronous=FULL; a progress write alone goes without the sync.
  struct Relaxed {
    sqlite::Database& db;
    explicit Relaxed(sqlite::Database& d) : db(d) { (void)db.setSynchronous(sqlite::Synchronous::normal); }
    ~Relaxed() { (void)db.setSynchronous(sqlite::Synchronous::full); }
  };
  // Stays empty for a durable write. For a progress write it lives until the function returns, so
  // the failure paths set the connection back to full too. Being declared before the statement, it
  // is destroyed after it.
  std::optional<Relaxed> relaxed;
  if (sync == Sync::progress) relaxed.emplace(impl_->db);
  // session, key and url stay as inserted. All other columns are overwritten, so the caller must
  // pass a task it has read and changed, not one with fields left at their defaults. An id without
  // a row changes nothing and still returns true.
  auto statement = impl_->db.prepare(
      "UPDATE tasks SET state = ?2, written = ?3, expected = ?4, etag = ?5, last_modified = ?6, temp_path = "
      "?7, "
      "error_domain = ?8, error_code = ?9, error_message = ?10, attempts = ?11, failed_at = ?12 WHERE id = "
      "?1");
  if (!statement) {
    noteError(statement.error());
    return false;
  }
  statement->bind(1, task.id);
  statement->bind(2, taskStateName(task.state));
  statement->bind(3, task.written);
  statement->bind(4, task.expected);
  statement->bind(5, task.etag);
  statement->bind(6, task.lastModified);
  statement->bind(7, task.tempPath);
  statement->bind(8, task.errorDomain);
  statement->bind(9, task.errorCode);
  statement->bind(10, task.errorMessage);
  statement->bind(11, task.attempts);
  statement->bind(12, task.failedAt);
  if (auto error = statement->run()) {
    noteError(error);
    foundation::NSLog("transfer journal write failed: %s", lastError_);
    return false;
  }
  return true;
}

std::vector<JournalTask> Journal::pendingTasks() {
  std::vector<JournalTask> tasks;
  // Suspended, downloaded, failed and failedTaken tasks come back along with the unfinished ones,
  // so the caller has to look at each state.
  auto statement = impl_->db.prepare(std::string("SELECT ") + kColumns +
                                     " FROM tasks WHERE state NOT IN (?1, ?2) ORDER BY id");
  if (!statement) {
    noteError(statement.error());
    return tasks;
  }
  statement->bind(1, taskStateName(TaskState::delivered));
  statement->bind(2, taskStateName(TaskState::cancelled));
  // A row that readTask refuses is passed over and the loop goes on, so it does not hide the tasks
  // after it.
  while (statement->step() == Statement::Step::row)
    if (auto task = readTask(*statement)) tasks.push_back(std::move(*task));
  return tasks;
}

std::optional<JournalTask> Journal::task(std::int64_t id) {
  // No filter on the state here: a delivered or cancelled task is found as well.
  auto statement = impl_->db.prepare(std::string("SELECT ") + kColumns + " FROM tasks WHERE id = ?1");
  if (!statement) {
    noteError(statement.error());
    return std::nullopt;
  }
  statement->bind(1, id);
  if (statement->step() != Statement::Step::row) return std::nullopt;
  return readTask(*statement);
}

}  // namespace transfer
