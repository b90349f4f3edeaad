#pragma once
// One connection to a SQLite database file, set up the same way for every database of the
// project: WAL, foreign keys enforced, a busy timeout (so that two processes, or two threads with a
// connection each, queue for the write lock instead of failing with "locked"), and the sync level
// its owner chose. Closed when it goes.
//
// SQL is only ever fixed text of our own: every outside value reaches a statement as a bound
// parameter (Statement::bind), never by building SQL from it.
//
// One thread at a time: a Database, its statements and its transactions are used by the thread
// that holds them (the connection is opened without SQLite's own mutex); another thread opens a
// connection of its own.

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "sqlite/Error.h"
#include "sqlite/Statement.h"

struct sqlite3;

namespace sqlite {

enum class OpenMode {
  create,     // read and write; an absent file is made
  readWrite,  // read and write an existing file only
  readOnly,   // read only; nothing is written, the journal mode is left as it is
};

// How far a committed change has reached when the write returns (SQLite's synchronous level in
// WAL mode). full: the WAL is synced at every commit, so a power cut loses nothing committed.
// normal: the WAL is synced only at checkpoints, so a kill of the process loses nothing and a
// power cut at most the last commits, and the database stays consistent either way.
enum class Synchronous { normal, full };

// Who may read a file the connection makes (the database, its WAL and shared-memory files, which
// SQLite gives the database file's mode). userOnly also takes group and other access away from an
// existing file when it is opened for writing.
enum class FileAccess { userOnly, umask };

struct OpenOptions {
  OpenMode mode = OpenMode::create;
  Synchronous synchronous = Synchronous::normal;
  FileAccess access = FileAccess::userOnly;
  std::chrono::milliseconds busyTimeout{5000};
};

class Database {
 public:
  // Opens and sets the connection up, and reads the file's header, so that a file that is no
  // database fails here (ErrorKind::corrupt) and is left as it was. Failures carry their
  // ErrorKind: corrupt, permission, missing, noSpace, locked.
  static foundation::Result<Database> open(const std::string& path, const OpenOptions& options = {});

  Database(Database&& other) noexcept;
  Database& operator=(Database&& other) noexcept;
  ~Database();
  Database(const Database&) = delete;
  Database& operator=(const Database&) = delete;

  // Runs fixed SQL of one or more statements that take no parameters (schema, pragmas); nullptr
  // when every statement succeeded.
  [[nodiscard]] foundation::ErrorRef exec(std::string_view sql);
  // One statement, ready to bind and step.
  foundation::Result<Statement> prepare(std::string_view sql);

  // Changes the sync level of this connection's next commits.
  [[nodiscard]] foundation::ErrorRef setSynchronous(Synchronous level);

  // Whether a transaction is open on this connection.
  bool inTransaction() const;
  // The rowid of the last insert of this connection, and the rows the last change touched.
  std::int64_t lastInsertRowId() const;
  std::int64_t changes() const;
  const std::string& path() const { return path_; }

 private:
  struct Closer {
    void operator()(sqlite3* db) const;
  };
  Database(std::unique_ptr<sqlite3, Closer> db, std::string path);
  std::unique_ptr<sqlite3, Closer> db_;
  std::string path_;
};

}  // namespace sqlite
