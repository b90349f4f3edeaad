#include "sqlite/Database.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <thread>
#include <utility>

#include "foundation/Posix.h"
#include "sqlite/detail/ResultCode.h"

namespace sqlite {

namespace {

ErrorKind kindOfErrno(int error) {
  switch (error) {
    case ENOENT:
      return ErrorKind::missing;
    case ENOSPC:
    case EDQUOT:
      return ErrorKind::noSpace;
    case EACCES:
    case EPERM:
    case EROFS:
    case ELOOP:  // a symbolic link where the file should be: not ours to open
      return ErrorKind::permission;
    default:
      return ErrorKind::other;
  }
}

// The file is opened by us first, as a regular file: SQLite would wait for ever opening a FIFO
// at the name, and follows a symbolic link. A file it makes is the user's only, and SQLite makes
// the WAL and shared-memory files with the mode of the database file, so making that one private
// covers all three.
foundation::ErrorRef checkFile(const std::string& path, const OpenOptions& options) {
  if (path.empty() || path == ":memory:") return nullptr;  // no file
  // A regular file already there is only looked at, never opened: closing a descriptor of it
  // would drop the locks this process's other connections hold on it (POSIX locks belong to the
  // process), and another process closing its last connection would then delete the WAL and the
  // shared memory under them, with every change they wrote since.
  struct stat existing {};
  if (::lstat(path.c_str(), &existing) == 0 && S_ISREG(existing.st_mode)) {
    bool keepMode = options.access != FileAccess::userOnly || options.mode == OpenMode::readOnly;
    if (!keepMode && (existing.st_mode & 077) != 0 && ::chmod(path.c_str(), 0600) != 0) {
      int error = errno;
      return makeError(kindOfErrno(error), "cannot make " + path + " private: " + std::strerror(error));
    }
    return nullptr;
  }
  int flags = O_RDONLY;
  if (options.mode != OpenMode::readOnly) flags = O_RDWR | (options.mode == OpenMode::create ? O_CREAT : 0);
  mode_t mode = options.access == FileAccess::userOnly ? 0600 : 0666;
  auto opened = foundation::openRegularFile(path, flags, mode);
  if (!opened) {
    const auto& error = opened.error();
    // EINVAL: a FIFO, socket, device or folder, no database at all.
    ErrorKind kind =
        error->code() == EINVAL ? ErrorKind::corrupt : kindOfErrno(static_cast<int>(error->code()));
    return makeError(kind, error->localizedDescription());
  }
  if (options.access != FileAccess::userOnly || options.mode == OpenMode::readOnly) return nullptr;
  struct stat st {};
  int fd = opened->get();
  bool privateMode = ::fstat(fd, &st) == 0 && (st.st_mode & 077) == 0;
  if (!privateMode && ::fchmod(fd, 0600) != 0) {
    int error = errno;
    return makeError(kindOfErrno(error), "cannot make " + path + " private: " + std::strerror(error));
  }
  return nullptr;
}

// Turning a file into WAL takes it exclusively, and SQLite answers "locked" at once rather than
// waiting on the busy handler when another connection has it open meanwhile (two processes that
// open a new database together): wait here instead, for as long as the busy timeout.
foundation::ErrorRef switchToWal(Database& database, std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  auto pause = std::chrono::milliseconds(1);
  for (;;) {
    auto error = database.exec("PRAGMA journal_mode=WAL");
    if (!error || errorKind(error) != ErrorKind::locked || std::chrono::steady_clock::now() >= deadline)
      return error;
    std::this_thread::sleep_for(pause);
    pause = std::min(pause * 2, std::chrono::milliseconds(50));
  }
}

}  // namespace

void Database::Closer::operator()(sqlite3* db) const {
  // close_v2: a statement still alive keeps the connection until it is finalized.
  sqlite3_close_v2(db);
}

Database::Database(std::unique_ptr<sqlite3, Closer> db, std::string path)
    : db_(std::move(db)), path_(std::move(path)) {}
Database::Database(Database&& other) noexcept = default;
Database& Database::operator=(Database&& other) noexcept = default;
Database::~Database() = default;

foundation::Result<Database> Database::open(const std::string& path, const OpenOptions& options) {
  if (auto error = checkFile(path, options)) return error;

  int flags = SQLITE_OPEN_NOMUTEX;
  switch (options.mode) {
    case OpenMode::create:
      flags |= SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE;
      break;
    case OpenMode::readWrite:
      flags |= SQLITE_OPEN_READWRITE;
      break;
    case OpenMode::readOnly:
      flags |= SQLITE_OPEN_READONLY;
      break;
  }
  sqlite3* raw = nullptr;
  int rc = sqlite3_open_v2(path.c_str(), &raw, flags, nullptr);
  Database database(std::unique_ptr<sqlite3, Closer>(raw), path);
  if (rc != SQLITE_OK) return detail::errorOfConnection(raw, rc);
  sqlite3_extended_result_codes(raw, 1);
  sqlite3_busy_timeout(raw, static_cast<int>(options.busyTimeout.count()));

  // Reading the schema reads the header first: a file that is no database fails here, before the
  // journal mode is touched, so it is left exactly as it was.
  if (auto error = database.exec("SELECT count(*) FROM sqlite_schema")) return error;
  if (options.mode != OpenMode::readOnly)
    if (auto error = switchToWal(database, options.busyTimeout)) return error;
  if (auto error = database.exec("PRAGMA foreign_keys=ON")) return error;
  if (auto error = database.setSynchronous(options.synchronous)) return error;
  return database;
}

foundation::ErrorRef Database::exec(std::string_view sql) {
  std::string text(sql);  // sqlite3_exec reads to the terminating NUL
  int rc = sqlite3_exec(db_.get(), text.c_str(), nullptr, nullptr, nullptr);
  if (rc != SQLITE_OK) return detail::errorOfConnection(db_.get(), rc);
  return nullptr;
}

foundation::Result<Statement> Database::prepare(std::string_view sql) {
  sqlite3_stmt* raw = nullptr;
  int rc = sqlite3_prepare_v2(db_.get(), sql.data(), static_cast<int>(sql.size()), &raw, nullptr);
  if (rc != SQLITE_OK) {
    sqlite3_finalize(raw);
    return detail::errorOfConnection(db_.get(), rc);
  }
  if (!raw) return makeError(ErrorKind::other, "no statement in the SQL text");
  return Statement(raw);
}

foundation::ErrorRef Database::setSynchronous(Synchronous level) {
  return exec(level == Synchronous::full ? "PRAGMA synchronous=FULL" : "PRAGMA synchronous=NORMAL");
}

bool Database::inTransaction() const {
  return sqlite3_get_autocommit(db_.get()) == 0;
}

std::int64_t Database::lastInsertRowId() const {
  return sqlite3_last_insert_rowid(db_.get());
}

std::int64_t Database::changes() const {
  return sqlite3_changes64(db_.get());
}

}  // namespace sqlite
