#include "sqlite/Database.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "Queries.h"
#include "TestSupport.h"
#include "sqlite/Transaction.h"

namespace {

using sqlite::ErrorKind;
using sqlite::OpenMode;
using sqlitetest::queryInt;
using sqlitetest::queryText;

bool exists(const std::string& path) {
  return ::access(path.c_str(), F_OK) == 0;
}

TEST(DatabaseTest, ANewConnectionIsInWalWithForeignKeysAndItsSyncLevel) {
  struct Case {
    sqlite::Synchronous level;
    std::int64_t pragma;  // what PRAGMA synchronous reads for it
  };
  const Case cases[] = {{sqlite::Synchronous::full, 2}, {sqlite::Synchronous::normal, 1}};
  testsupport::TempDir dir;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.pragma);
    sqlite::OpenOptions options;
    options.synchronous = c.level;
    auto db = sqlitetest::openOrFail(dir.file("db" + std::to_string(c.pragma) + ".sqlite3"), options);
    EXPECT_EQ(queryText(db, "PRAGMA journal_mode"), "wal");
    EXPECT_EQ(queryInt(db, "PRAGMA foreign_keys"), 1);
    EXPECT_EQ(queryInt(db, "PRAGMA synchronous"), c.pragma);
    ASSERT_EQ(db.setSynchronous(sqlite::Synchronous::normal), nullptr);
    EXPECT_EQ(queryInt(db, "PRAGMA synchronous"), 1);
    ASSERT_EQ(db.setSynchronous(sqlite::Synchronous::full), nullptr);
    EXPECT_EQ(queryInt(db, "PRAGMA synchronous"), 2);
  }
  // Foreign keys hold: a child row without its parent is refused.
  auto db = sqlitetest::openOrFail(dir.file("keys.sqlite3"));
  ASSERT_EQ(db.exec("CREATE TABLE parent (id INTEGER PRIMARY KEY);"
                    "CREATE TABLE child (parent INTEGER NOT NULL REFERENCES parent (id));"),
            nullptr);
  auto orphan = db.exec("INSERT INTO child (parent) VALUES (7)");
  ASSERT_NE(orphan, nullptr);
  EXPECT_NE(sqlite::describe(orphan).find("FOREIGN KEY"), std::string::npos) << sqlite::describe(orphan);
}

// A database holds the user's data: it and its WAL and shared-memory files are the user's only,
// also under a lenient umask and when an earlier file was 0644.
TEST(DatabaseTest, TheFileAndItsSideFilesAreTheUsersOnly) {
  testsupport::TempDir dir;
  mode_t previous = ::umask(022);
  std::string fresh = dir.file("fresh.sqlite3");
  std::string older = dir.file("older.sqlite3");
  testsupport::writeFile(older, "");
  ::chmod(older.c_str(), 0644);
  for (const std::string& path : {fresh, older}) {
    SCOPED_TRACE(path);
    auto db = sqlitetest::openOrFail(path);
    ASSERT_EQ(db.exec("CREATE TABLE t (x)"), nullptr);
    for (const std::string& file : {path, path + "-wal", path + "-shm"}) {
      struct stat st {};
      ASSERT_EQ(::stat(file.c_str(), &st), 0) << file;
      EXPECT_EQ(st.st_mode & 0777, 0600u) << file;
    }
  }
  ::umask(previous);
}

// Garbage where a database should be is refused as corrupt, in every mode, and stays byte for byte
// as it was, with no side file made: it is the user's to look at, never ours to overwrite.
TEST(DatabaseTest, AFileOfGarbageIsRefusedAsCorruptAndLeftAsItWas) {
  std::string header("SQLite format 3\0", 16);
  std::string noise;
  for (int i = 0; i < 8192; ++i)
    noise.push_back(static_cast<char>((i * 131 + 17) % 251));
  struct Case {
    const char* name;
    std::string bytes;
  };
  const Case contents[] = {
      {"text", std::string(4096, 'x')},
      {"noise", noise},
      {"a database header over noise", header + noise},
  };
  const OpenMode modes[] = {OpenMode::create, OpenMode::readWrite, OpenMode::readOnly};
  testsupport::TempDir dir;
  for (const auto& c : contents)
    for (OpenMode mode : modes) {
      SCOPED_TRACE(std::string(c.name) + ", mode " + std::to_string(static_cast<int>(mode)));
      std::string path = dir.file("garbage.sqlite3");
      testsupport::writeFile(path, c.bytes);
      sqlite::OpenOptions options;
      options.mode = mode;
      auto db = sqlite::Database::open(path, options);
      ASSERT_FALSE(db.ok());
      EXPECT_EQ(sqlite::errorKind(db.error()), ErrorKind::corrupt) << sqlite::describe(db.error());
      EXPECT_EQ(db.error()->localizedDescription(), "not a database or corrupt");
      EXPECT_FALSE(db.error()->userInfo()->stringForKey("detail").value_or("").empty());
      EXPECT_TRUE(testsupport::readFile(path) == c.bytes);
      EXPECT_FALSE(exists(path + "-wal"));
      EXPECT_FALSE(exists(path + "-shm"));
      EXPECT_FALSE(exists(path + "-journal"));
    }
}

TEST(DatabaseTest, WithoutCreateAMissingFileIsMissingAndNotMade) {
  testsupport::TempDir dir;
  for (OpenMode mode : {OpenMode::readWrite, OpenMode::readOnly}) {
    SCOPED_TRACE(static_cast<int>(mode));
    sqlite::OpenOptions options;
    options.mode = mode;
    auto db = sqlite::Database::open(dir.file("absent.sqlite3"), options);
    ASSERT_FALSE(db.ok());
    EXPECT_EQ(sqlite::errorKind(db.error()), ErrorKind::missing) << sqlite::describe(db.error());
    EXPECT_FALSE(exists(dir.file("absent.sqlite3")));
  }
}

// A link in place of the database is not followed: the file it names is left alone.
TEST(DatabaseTest, ASymbolicLinkInPlaceOfTheDatabaseIsRefused) {
  testsupport::TempDir dir;
  std::string target = dir.file("elsewhere");
  testsupport::writeFile(target, "not yours");
  ::chmod(target.c_str(), 0644);
  ASSERT_EQ(::symlink(target.c_str(), dir.file("link.sqlite3").c_str()), 0);
  auto db = sqlite::Database::open(dir.file("link.sqlite3"));
  ASSERT_FALSE(db.ok());
  EXPECT_EQ(sqlite::errorKind(db.error()), ErrorKind::permission) << sqlite::describe(db.error());
  EXPECT_EQ(testsupport::readFile(target), "not yours");
  struct stat st {};
  ASSERT_EQ(::stat(target.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
}

// A FIFO at the name would hold SQLite's open for ever (and the process with it); a folder is no
// database either. Both are refused at once, in every mode, and left as they are.
TEST(DatabaseTest, WhatIsNoRegularFileIsRefusedAtOnce) {
  testsupport::TempDir dir;
  std::string fifo = dir.file("fifo.sqlite3");
  std::string folder = dir.file("folder.sqlite3");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  ASSERT_EQ(::mkdir(folder.c_str(), 0700), 0);
  for (const std::string& path : {fifo, folder})
    for (OpenMode mode : {OpenMode::create, OpenMode::readWrite, OpenMode::readOnly}) {
      SCOPED_TRACE(path + ", mode " + std::to_string(static_cast<int>(mode)));
      sqlite::OpenOptions options;
      options.mode = mode;
      auto db = sqlite::Database::open(path, options);
      ASSERT_FALSE(db.ok());
      EXPECT_EQ(sqlite::errorKind(db.error()), ErrorKind::corrupt) << sqlite::describe(db.error());
      EXPECT_NE(sqlite::describe(db.error()).find("not a regular file"), std::string::npos)
          << sqlite::describe(db.error());
      EXPECT_FALSE(exists(path + "-wal"));
    }
  struct stat st {};
  ASSERT_EQ(::lstat(fifo.c_str(), &st), 0);
  EXPECT_TRUE(S_ISFIFO(st.st_mode));
}

// A command that only reads opens read-only: it sees what writers committed, and a write through
// it is refused as a permission, with the file unchanged.
TEST(DatabaseTest, AReadOnlyConnectionReadsAndNeverWrites) {
  testsupport::TempDir dir;
  std::string path = dir.file("library.sqlite3");
  auto writer = sqlitetest::openOrFail(path);
  ASSERT_EQ(writer.exec("CREATE TABLE t (x); INSERT INTO t VALUES (42)"), nullptr);
  sqlite::OpenOptions options;
  options.mode = OpenMode::readOnly;
  auto reader = sqlitetest::openOrFail(path, options);
  EXPECT_EQ(queryInt(reader, "SELECT x FROM t"), 42);
  ASSERT_EQ(writer.exec("INSERT INTO t VALUES (43)"), nullptr);
  EXPECT_EQ(queryInt(reader, "SELECT count(*) FROM t"), 2);
  auto refused = reader.exec("INSERT INTO t VALUES (44)");
  ASSERT_NE(refused, nullptr);
  EXPECT_EQ(sqlite::errorKind(refused), ErrorKind::permission) << sqlite::describe(refused);
  EXPECT_EQ(queryInt(writer, "SELECT count(*) FROM t"), 2);
}

// The disk runs out of room in the middle of a transaction (the connection's page limit makes the
// same SQLITE_FULL as a full file system): the failure says "no space left", nothing of the
// transaction is kept, what was committed before is intact, and the next write with room works.
TEST(DatabaseTest, AFullDiskIsNoSpaceAndLosesNothingCommitted) {
  testsupport::TempDir dir;
  std::string path = dir.file("full.sqlite3");
  {
    auto db = sqlitetest::openOrFail(path);
    ASSERT_EQ(db.exec("CREATE TABLE t (id INTEGER PRIMARY KEY, body BLOB NOT NULL);"
                      "INSERT INTO t (body) VALUES (zeroblob(1000))"),
              nullptr);
    std::int64_t pages = queryInt(db, "PRAGMA page_count");
    ASSERT_EQ(db.exec("PRAGMA max_page_count = " + std::to_string(pages + 8)), nullptr);
    foundation::ErrorRef failure;
    {
      auto transaction = sqlite::Transaction::begin(db);
      ASSERT_TRUE(transaction.ok());
      auto insert = db.prepare("INSERT INTO t (body) VALUES (?1)");
      ASSERT_TRUE(insert.ok());
      const std::vector<std::byte> body(4000, std::byte{7});
      for (int i = 0; i < 100 && !failure; ++i) {
        insert->reset();
        insert->bind(1, std::span<const std::byte>(body));
        failure = insert->run();
      }
    }
    ASSERT_NE(failure, nullptr) << "the page limit never filled";
    EXPECT_EQ(sqlite::errorKind(failure), ErrorKind::noSpace) << sqlite::describe(failure);
    EXPECT_EQ(failure->localizedDescription(), "no space left");
    EXPECT_FALSE(db.inTransaction());
    EXPECT_EQ(queryInt(db, "SELECT count(*) FROM t"), 1);
  }
  auto db = sqlitetest::openOrFail(path);
  EXPECT_EQ(queryText(db, "PRAGMA integrity_check"), "ok");
  EXPECT_EQ(queryInt(db, "SELECT count(*) FROM t"), 1);
  EXPECT_EQ(db.exec("INSERT INTO t (body) VALUES (zeroblob(100000))"), nullptr);
  EXPECT_EQ(queryInt(db, "SELECT count(*) FROM t"), 2);
}

}  // namespace
