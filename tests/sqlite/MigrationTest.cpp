#include "sqlite/Migration.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "Queries.h"
#include "TestSupport.h"
#include "sqlite/Database.h"

namespace {

using sqlite::Migration;
using sqlitetest::queryInt;

// Steps that fail when run twice (no IF NOT EXISTS, a row added each time), so that a step run
// again, or skipped, shows.
std::vector<Migration> schemaSteps() {
  return {
      {"CREATE TABLE podcasts (feed_url TEXT PRIMARY KEY, title TEXT NOT NULL)"},
      {"CREATE TABLE runs (step INTEGER NOT NULL); INSERT INTO runs VALUES (2)"},
      {"ALTER TABLE podcasts ADD COLUMN author TEXT NOT NULL DEFAULT ''; INSERT INTO runs VALUES (3)"},
      {"INSERT INTO runs VALUES (4)",
       [](sqlite::Database& db) -> foundation::ErrorRef {
         auto statement = db.prepare("INSERT INTO podcasts (feed_url, title) VALUES (?1, ?2)");
         if (!statement) return statement.error();
         statement->bind(1, "https://example.org/feed");
         statement->bind(2, "Made by code");
         return statement->run();
       }},
  };
}

// The version a database is left at and what its steps made, checked alike for every row below.
void expectFullyMigrated(sqlite::Database& db) {
  EXPECT_EQ(queryInt(db, "PRAGMA user_version"), 4);
  EXPECT_EQ(queryInt(db, "SELECT count(*) FROM runs"), 3);  // steps 2, 3 and 4, each once
  EXPECT_EQ(queryInt(db, "SELECT count(*) FROM podcasts WHERE author = '' AND title = 'Made by code'"), 1);
}

TEST(MigrationTest, EachStepRunsOnceFromWhereverTheDatabaseStands) {
  const auto steps = schemaSteps();
  testsupport::TempDir dir;
  for (std::size_t start = 0; start <= steps.size(); ++start) {
    SCOPED_TRACE("starting at version " + std::to_string(start));
    std::string path = dir.file("library" + std::to_string(start) + ".sqlite3");
    {
      // An earlier build knew only the first `start` steps.
      auto db = sqlitetest::openOrFail(path);
      auto earlier = sqlite::migrate(db, std::span<const Migration>(steps.data(), start));
      ASSERT_TRUE(earlier.ok()) << sqlite::describe(earlier.error());
      EXPECT_EQ(earlier->from, 0);
      EXPECT_EQ(earlier->to, static_cast<std::int64_t>(start));
      EXPECT_EQ(queryInt(db, "PRAGMA user_version"), static_cast<std::int64_t>(start));
    }
    auto db = sqlitetest::openOrFail(path);
    auto migrated = sqlite::migrate(db, steps);
    ASSERT_TRUE(migrated.ok()) << sqlite::describe(migrated.error());
    EXPECT_EQ(migrated->from, static_cast<std::int64_t>(start));
    EXPECT_EQ(migrated->to, 4);
    expectFullyMigrated(db);
    // At the last version, migrating again changes nothing.
    auto again = sqlite::migrate(db, steps);
    ASSERT_TRUE(again.ok());
    EXPECT_EQ(again->from, 4);
    expectFullyMigrated(db);
  }
}

// A database of a later build is refused, and not a byte of it (nor of a side file) is written:
// the later build must still find it as it left it.
TEST(MigrationTest, ADatabaseFromANewerBuildIsRefusedAndLeftUntouched) {
  auto steps = schemaSteps();
  testsupport::TempDir dir;
  std::string path = dir.file("newer.sqlite3");
  {
    auto db = sqlitetest::openOrFail(path);
    steps.push_back({"CREATE TABLE from_the_future (x)"});
    ASSERT_TRUE(sqlite::migrate(db, steps).ok());
    steps.pop_back();
  }
  std::string before = testsupport::readFile(path);
  ASSERT_FALSE(before.empty());
  {
    auto db = sqlitetest::openOrFail(path);
    auto refused = sqlite::migrate(db, steps);
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(sqlite::errorKind(refused.error()), sqlite::ErrorKind::newerVersion);
    EXPECT_EQ(refused.error()->localizedDescription(), "database is from a newer version");
    EXPECT_NE(sqlite::describe(refused.error()).find("user_version 5"), std::string::npos)
        << sqlite::describe(refused.error());
    EXPECT_EQ(queryInt(db, "PRAGMA user_version"), 5);
  }
  EXPECT_TRUE(testsupport::readFile(path) == before);
  std::string wal = path + "-wal";
  EXPECT_TRUE(::access(wal.c_str(), F_OK) != 0 || testsupport::readFile(wal).empty());
}

// A step that fails is rolled back whole, with its version; the steps before it stay, and a
// mended list continues from there.
TEST(MigrationTest, AFailingStepIsRolledBackAndTheEarlierOnesKept) {
  struct Case {
    const char* name;
    Migration broken;
  };
  const Case cases[] = {
      {"its SQL fails half way",
       {"CREATE TABLE runs (step INTEGER NOT NULL); INSERT INTO runs VALUES (2); INSERT INTO missing VALUES "
        "(1)"}},
      {"its code fails after the SQL",
       {"CREATE TABLE runs (step INTEGER NOT NULL); INSERT INTO runs VALUES (2)",
        [](sqlite::Database&) { return sqlite::makeError(sqlite::ErrorKind::other, "cannot convert"); }}},
  };
  const auto good = schemaSteps();
  testsupport::TempDir dir;
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string path = dir.file("broken" + std::to_string(n++) + ".sqlite3");
    auto db = sqlitetest::openOrFail(path);
    std::vector<Migration> steps = {good[0], c.broken, good[2]};
    auto failed = sqlite::migrate(db, steps);
    ASSERT_FALSE(failed.ok());
    EXPECT_NE(failed.error()->localizedDescription().find("migration to version 2"), std::string::npos)
        << sqlite::describe(failed.error());
    EXPECT_FALSE(db.inTransaction());
    EXPECT_EQ(queryInt(db, "PRAGMA user_version"), 1);
    EXPECT_EQ(queryInt(db, "SELECT count(*) FROM sqlite_schema WHERE name = 'podcasts'"), 1);
    EXPECT_EQ(queryInt(db, "SELECT count(*) FROM sqlite_schema WHERE name = 'runs'"), 0);
    auto mended = sqlite::migrate(db, good);
    ASSERT_TRUE(mended.ok()) << sqlite::describe(mended.error());
    EXPECT_EQ(mended->from, 1);
    expectFullyMigrated(db);
  }
}

// Two processes (two instances, or an instance and a cron refresh) start at once on a new
// library: both migrate it, and each step runs exactly once.
TEST(MigrationTest, TwoConnectionsMigratingOneFileAtOnceRunEachStepOnce) {
  const auto steps = schemaSteps();
  testsupport::TempDir dir;
  for (int round = 0; round < 20; ++round) {
    SCOPED_TRACE(round);
    std::string path = dir.file("race" + std::to_string(round) + ".sqlite3");
    std::atomic<int> ready{0};
    std::string failures[2];
    auto migrator = [&](int id) {
      ready.fetch_add(1);
      while (ready.load() < 2)
        std::this_thread::yield();
      auto db = sqlite::Database::open(path);
      if (!db) {
        failures[id] = "open: " + sqlite::describe(db.error());
        return;
      }
      auto migrated = sqlite::migrate(*db, steps);
      if (!migrated) failures[id] = sqlite::describe(migrated.error());
    };
    std::thread first(migrator, 0);
    std::thread second(migrator, 1);
    first.join();
    second.join();
    EXPECT_EQ(failures[0], "");
    EXPECT_EQ(failures[1], "");
    auto db = sqlitetest::openOrFail(path);
    expectFullyMigrated(db);
  }
}

}  // namespace
