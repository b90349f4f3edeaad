#include "transfer/Journal.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>

#include <array>
#include <cerrno>
#include <optional>
#include <utility>

#include "foundation/Log.h"
#include "foundation/Posix.h"

namespace transfer {

namespace {

struct DatabaseCloser {
  void operator()(sqlite3* db) const { sqlite3_close_v2(db); }
};
struct StatementFinalizer {
  void operator()(sqlite3_stmt* statement) const { sqlite3_finalize(statement); }
};
using Statement = std::unique_ptr<sqlite3_stmt, StatementFinalizer>;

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

constexpr const char* kColumns =
    "id, session, key, url, state, written, expected, etag, last_modified, temp_path, error_domain, "
    "error_code, error_message, attempts";

constexpr std::array<std::string_view, 7> kStateNames = {"waiting",   "running",   "downloaded", "failed",
                                                         "delivered", "cancelled", "suspended"};

std::string text(sqlite3_stmt* statement, int column) {
  const unsigned char* value = sqlite3_column_text(statement, column);
  return value ? reinterpret_cast<const char*>(value) : "";
}

// The task of the statement's row; nullopt when its state is none this service writes.
std::optional<JournalTask> readTask(sqlite3_stmt* statement) {
  auto state = taskStateNamed(text(statement, 4));
  if (!state) {
    foundation::NSLog("transfer journal: skipping task %lld of unknown state",
                      static_cast<long long>(sqlite3_column_int64(statement, 0)));
    return std::nullopt;
  }
  JournalTask task;
  task.id = sqlite3_column_int64(statement, 0);
  task.session = text(statement, 1);
  task.key = text(statement, 2);
  task.url = text(statement, 3);
  task.state = *state;
  task.written = sqlite3_column_int64(statement, 5);
  task.expected = sqlite3_column_int64(statement, 6);
  task.etag = text(statement, 7);
  task.lastModified = text(statement, 8);
  task.tempPath = text(statement, 9);
  task.errorDomain = text(statement, 10);
  task.errorCode = sqlite3_column_int64(statement, 11);
  task.errorMessage = text(statement, 12);
  task.attempts = sqlite3_column_int64(statement, 13);
  return task;
}

void bindText(sqlite3_stmt* statement, int index, std::string_view value) {
  sqlite3_bind_text(statement, index, value.data(), static_cast<int>(value.size()), SQLITE_TRANSIENT);
}

}  // namespace

std::string_view taskStateName(TaskState state) {
  return kStateNames[static_cast<std::size_t>(state)];
}

std::optional<TaskState> taskStateNamed(std::string_view name) {
  for (std::size_t i = 0; i < kStateNames.size(); ++i)
    if (kStateNames[i] == name) return static_cast<TaskState>(i);
  return std::nullopt;
}

struct Journal::Impl {
  std::unique_ptr<sqlite3, DatabaseCloser> db;

  Statement prepare(const std::string& sql, std::string& error) {
    sqlite3_stmt* statement = nullptr;
    if (sqlite3_prepare_v2(db.get(), sql.c_str(), -1, &statement, nullptr) != SQLITE_OK) {
      error = sqlite3_errmsg(db.get());
      return nullptr;
    }
    return Statement(statement);
  }
};

Journal::Journal(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Journal::~Journal() = default;

foundation::Result<std::shared_ptr<Journal>> Journal::open(const std::string& path) {
  // The journal names every download of the user: only the user reads it. SQLite gives its WAL and
  // shared-memory files the mode of the database file, so making that one 0600 covers all three.
  // Looked at first as a regular file: SQLite would wait for ever reading a FIFO at the name.
  auto opened = foundation::openRegularFile(path, O_RDWR | O_CREAT);
  if (!opened)
    return foundation::Error::make(foundation::Error::kPOSIXDomain, opened.error()->code(),
                                   "cannot open the journal: " + opened.error()->localizedDescription());
  foundation::FileDescriptor fd = std::move(*opened);
  struct stat st {};
  bool privateMode = ::fstat(fd.get(), &st) == 0 && (st.st_mode & 077) == 0;
  if (!privateMode && ::fchmod(fd.get(), 0600) != 0) {
    int error = errno;
    fd.reset();
    return foundation::Error::posix(error, "cannot make the journal private");
  }
  fd.reset();  // SQLite opens the file itself
  sqlite3* raw = nullptr;
  int rc = sqlite3_open_v2(path.c_str(), &raw,
                           SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX, nullptr);
  auto impl = std::make_unique<Impl>();
  impl->db.reset(raw);
  if (rc != SQLITE_OK) {
    std::string message = raw ? sqlite3_errmsg(raw) : "out of memory";
    return foundation::Error::make(foundation::Error::kTransferDomain, rc,
                                   "cannot open the journal: " + message);
  }
  sqlite3_busy_timeout(raw, 5000);
  char* error = nullptr;
  std::string setup = std::string("PRAGMA journal_mode=WAL; PRAGMA synchronous=FULL; ") + kSchema;
  if (sqlite3_exec(raw, setup.c_str(), nullptr, nullptr, &error) != SQLITE_OK) {
    std::string message = error ? error : "unknown error";
    sqlite3_free(error);
    return foundation::Error::make(foundation::Error::kTransferDomain, SQLITE_ERROR,
                                   "cannot prepare the journal: " + message);
  }
  return std::shared_ptr<Journal>(new Journal(std::move(impl)));
}

void Journal::noteWriteError() {
  sqlite3* db = impl_->db.get();
  lastError_ = sqlite3_errmsg(db);
  lastErrorWasFull_ = (sqlite3_errcode(db) & 0xff) == SQLITE_FULL || sqlite3_system_errno(db) == ENOSPC ||
                      sqlite3_system_errno(db) == EDQUOT;
}

bool Journal::recordSession(const std::string& identifier, const std::string& executable) {
  auto statement = impl_->prepare(
      "INSERT INTO sessions (identifier, executable) VALUES (?1, ?2) "
      "ON CONFLICT (identifier) DO UPDATE SET executable = excluded.executable",
      lastError_);
  if (!statement) return false;
  bindText(statement.get(), 1, identifier);
  bindText(statement.get(), 2, executable);
  if (sqlite3_step(statement.get()) != SQLITE_DONE) {
    lastError_ = sqlite3_errmsg(impl_->db.get());
    return false;
  }
  return true;
}

std::optional<std::string> Journal::sessionExecutable(const std::string& identifier) {
  auto statement = impl_->prepare("SELECT executable FROM sessions WHERE identifier = ?1", lastError_);
  if (!statement) return std::nullopt;
  bindText(statement.get(), 1, identifier);
  if (sqlite3_step(statement.get()) != SQLITE_ROW) return std::nullopt;
  return text(statement.get(), 0);
}

std::optional<JournalTask> Journal::findOrInsertTask(const std::string& session, const std::string& key,
                                                     const std::string& url) {
  {
    auto insert = impl_->prepare(
        "INSERT INTO tasks (session, key, url, state) VALUES (?1, ?2, ?3, ?4) "
        "ON CONFLICT (session, key) DO NOTHING",
        lastError_);
    if (!insert) return std::nullopt;
    bindText(insert.get(), 1, session);
    bindText(insert.get(), 2, key);
    bindText(insert.get(), 3, url);
    bindText(insert.get(), 4, taskStateName(TaskState::waiting));
    if (sqlite3_step(insert.get()) != SQLITE_DONE) {
      noteWriteError();
      return std::nullopt;
    }
  }
  auto select = impl_->prepare(
      std::string("SELECT ") + kColumns + " FROM tasks WHERE session = ?1 AND key = ?2", lastError_);
  if (!select) return std::nullopt;
  bindText(select.get(), 1, session);
  bindText(select.get(), 2, key);
  if (sqlite3_step(select.get()) != SQLITE_ROW) return std::nullopt;
  return readTask(select.get());
}

bool Journal::updateTask(const JournalTask& task, Sync sync) {
  // The connection is synchronous=FULL; a progress write alone goes without the sync.
  struct Relaxed {
    sqlite3* db;
    explicit Relaxed(sqlite3* d) : db(d) {
      sqlite3_exec(db, "PRAGMA synchronous=NORMAL", nullptr, nullptr, nullptr);
    }
    ~Relaxed() { sqlite3_exec(db, "PRAGMA synchronous=FULL", nullptr, nullptr, nullptr); }
  };
  std::optional<Relaxed> relaxed;
  if (sync == Sync::progress) relaxed.emplace(impl_->db.get());
  auto statement = impl_->prepare(
      "UPDATE tasks SET state = ?2, written = ?3, expected = ?4, etag = ?5, last_modified = ?6, temp_path = "
      "?7, "
      "error_domain = ?8, error_code = ?9, error_message = ?10, attempts = ?11 WHERE id = ?1",
      lastError_);
  if (!statement) return false;
  sqlite3_bind_int64(statement.get(), 1, task.id);
  bindText(statement.get(), 2, taskStateName(task.state));
  sqlite3_bind_int64(statement.get(), 3, task.written);
  sqlite3_bind_int64(statement.get(), 4, task.expected);
  bindText(statement.get(), 5, task.etag);
  bindText(statement.get(), 6, task.lastModified);
  bindText(statement.get(), 7, task.tempPath);
  bindText(statement.get(), 8, task.errorDomain);
  sqlite3_bind_int64(statement.get(), 9, task.errorCode);
  bindText(statement.get(), 10, task.errorMessage);
  sqlite3_bind_int64(statement.get(), 11, task.attempts);
  if (sqlite3_step(statement.get()) != SQLITE_DONE) {
    noteWriteError();
    foundation::NSLog("transfer journal write failed: %s", lastError_);
    return false;
  }
  return true;
}

std::vector<JournalTask> Journal::pendingTasks() {
  std::vector<JournalTask> tasks;
  auto statement = impl_->prepare(
      std::string("SELECT ") + kColumns + " FROM tasks WHERE state NOT IN (?1, ?2) ORDER BY id", lastError_);
  if (!statement) return tasks;
  bindText(statement.get(), 1, taskStateName(TaskState::delivered));
  bindText(statement.get(), 2, taskStateName(TaskState::cancelled));
  while (sqlite3_step(statement.get()) == SQLITE_ROW)
    if (auto task = readTask(statement.get())) tasks.push_back(std::move(*task));
  return tasks;
}

std::optional<JournalTask> Journal::task(std::int64_t id) {
  auto statement =
      impl_->prepare(std::string("SELECT ") + kColumns + " FROM tasks WHERE id = ?1", lastError_);
  if (!statement) return std::nullopt;
  sqlite3_bind_int64(statement.get(), 1, id);
  if (sqlite3_step(statement.get()) != SQLITE_ROW) return std::nullopt;
  return readTask(statement.get());
}

}  // namespace transfer
