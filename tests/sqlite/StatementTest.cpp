/*
 * Checks prepared statements against real database files: binding values, stepping through rows,
 * running again after a reset, and reporting failures. Most tests follow the same cycle of
 * prepare, bind, then run or step, with a reset before the statement is used again. A failed bind
 * is not reported where it happens but by the next run, so the tests look for errors there.
 * Parameters count from 1 and columns from 0.
 */
#include "sqlite/Statement.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "Queries.h"
#include "TestSupport.h"

namespace {

using sqlite::Statement;
using sqlitetest::queryInt;

// Goes by the view's length, so NUL bytes inside the text are kept.
std::vector<std::byte> bytes(std::string_view text) {
  std::vector<std::byte> out;
  for (char c : text)
    out.push_back(static_cast<std::byte>(c));
  return out;
}

// Each kind of value goes in as a parameter and comes back as the same value of the same storage
// class: text stays text however much it looks like SQL, an empty text or blob is not NULL, and
// an absent optional is NULL.
TEST(StatementTest, BoundValuesComeBackAsTheyWentIn) {
  using Value = std::variant<std::int64_t, double, std::string, std::vector<std::byte>, std::nullopt_t>;
  // One value and the storage class it must have in the table. The class is checked apart from the
  // value, since an empty text, an empty blob and NULL could otherwise read back alike.
  struct Case {
    const char* name;
    Value value;
    const char* storedAs;  // SQLite's typeof()
  };
  // Values with a NUL inside are built with an explicit length of 3; a plain literal would stop at
  // the first NUL and test less than it seems to.
  const Case cases[] = {
      {"small integer", std::int64_t{-3}, "integer"},
      {"largest integer", std::numeric_limits<std::int64_t>::max(), "integer"},
      {"smallest integer", std::numeric_limits<std::int64_t>::min(), "integer"},
      {"real", 2.5, "real"},
      {"text", std::string("Tidewell — ünïcode"), "text"},
      {"text like SQL", std::string("x'); DROP TABLE t; --"), "text"},
      {"text with a NUL inside", std::string("a\0b", 3), "text"},
      {"empty text", std::string(), "text"},
      {"blob", bytes(std::string_view("\x00\xff\x01", 3)), "blob"},
      {"empty blob", std::vector<std::byte>(), "blob"},
      {"null", std::nullopt, "null"},
  };
  testsupport::TempDir dir;
  auto db = sqlitetest::openOrFail(dir.file("values.sqlite3"));
  // The column has no declared type, so SQLite converts nothing on the way in. Declared TEXT, it
  // would store -3 as the text "-3" and typeof would no longer tell how the value was bound.
  ASSERT_EQ(db.exec("CREATE TABLE t (v)"), nullptr);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Leaves one row per case, so the select below needs no WHERE and must be done after its first
    // row.
    ASSERT_EQ(db.exec("DELETE FROM t"), nullptr);
    auto insert = db.prepare("INSERT INTO t (v) VALUES (?1)");
    ASSERT_TRUE(insert.ok());
    // Picks the bind overload from the type held at run time, so each alternative takes the path
    // that a caller's own value would.
    std::visit(
        [&](const auto& v) {
          using T = std::decay_t<decltype(v)>;
          // A blob is handed over as a span, so the vector is converted by hand.
          if constexpr (std::is_same_v<T, std::vector<std::byte>>)
            insert->bind(1, std::span<const std::byte>(v));
          else
            insert->bind(1, v);
        },
        c.value);
    ASSERT_EQ(insert->run(), nullptr);
    // The table still exists, so the text with DROP TABLE in it was stored and not run.
    EXPECT_EQ(queryInt(db, "SELECT count(*) FROM sqlite_schema WHERE name = 't'"), 1);
    auto select = db.prepare("SELECT v, typeof(v) FROM t");
    ASSERT_TRUE(select.ok());
    ASSERT_EQ(select->step(), Statement::Step::row);
    EXPECT_EQ(select->columnText(1), c.storedAs);
    EXPECT_EQ(select->columnIsNull(0), std::holds_alternative<std::nullopt_t>(c.value));
    // get_if gives null for a type that is not held, so at most one of these four blocks compares.
    // The null case enters none and rests on columnIsNull and typeof.
    if (auto* i = std::get_if<std::int64_t>(&c.value)) {
      EXPECT_EQ(select->columnInt64(0), *i);
    }
    if (auto* d = std::get_if<double>(&c.value)) {
      EXPECT_EQ(select->columnDouble(0), *d);
    }
    if (auto* s = std::get_if<std::string>(&c.value)) {
      EXPECT_EQ(select->columnText(0), *s);
    }
    if (auto* b = std::get_if<std::vector<std::byte>>(&c.value)) {
      EXPECT_EQ(select->columnBlob(0), *b);
    }
    EXPECT_EQ(select->step(), Statement::Step::done);
  }
}

TEST(StatementTest, AnOptionalBindsItsValueOrNull) {
  testsupport::TempDir dir;
  auto db = sqlitetest::openOrFail(dir.file("optional.sqlite3"));
  // ?2 stands in two places but is bound once, so three parameters fill four columns.
  auto select = db.prepare("SELECT ?1 IS NULL, ?2 IS NULL, ?2, ?3");
  ASSERT_TRUE(select.ok());
  select->bind(1, std::optional<std::int64_t>());
  select->bind(2, std::optional<std::int64_t>(9));
  // This temporary is gone before the step runs, so the bound text must not depend on it.
  select->bind(3, std::optional<std::string>("nine"));
  ASSERT_EQ(select->step(), Statement::Step::row);
  EXPECT_EQ(select->columnInt64(0), 1);
  EXPECT_EQ(select->columnInt64(1), 0);
  EXPECT_EQ(select->columnInt64(2), 9);
  EXPECT_EQ(select->columnText(3), "nine");
}

// A bind that fails must not let the statement run with that parameter left NULL (or with the
// value of an earlier run): the step reports the failure and changes nothing.
TEST(StatementTest, AFailedBindFailsTheStepAndWritesNothing) {
  testsupport::TempDir dir;
  auto db = sqlitetest::openOrFail(dir.file("bind.sqlite3"));
  ASSERT_EQ(db.exec("CREATE TABLE t (a, b)"), nullptr);
  auto insert = db.prepare("INSERT INTO t (a, b) VALUES (?1, ?2)");
  ASSERT_TRUE(insert.ok());
  insert->bind(1, 1);
  insert->bind(2, 2);
  ASSERT_EQ(insert->run(), nullptr);
  // In SQLite a reset keeps the bindings, so ?2 still holds 2 from the first run. Were the failed
  // bind ignored, the row (3, 2) would be written.
  insert->reset();
  insert->bind(1, 3);
  insert->bind(3, 4);  // the statement has no third parameter
  auto error = insert->run();
  ASSERT_NE(error, nullptr);
  EXPECT_EQ(sqlite::errorKind(error), sqlite::ErrorKind::other);
  // The statement keeps the failure, and error() returns the very one that run reported.
  EXPECT_EQ(insert->error(), error);
  EXPECT_EQ(queryInt(db, "SELECT count(*) FROM t"), 1);
  // Once the bindings are cleared and bound right, it runs again.
  insert->reset();
  // Drops the 3 and the old 2, so the row checked below can come only from the two binds that
  // follow.
  insert->clearBindings();
  insert->bind(1, 5);
  insert->bind(2, 6);
  ASSERT_EQ(insert->run(), nullptr);
  EXPECT_EQ(queryInt(db, "SELECT count(*) FROM t WHERE a = 5 AND b = 6"), 1);
}

TEST(StatementTest, AResetStatementRunsAgainWithNewValues) {
  testsupport::TempDir dir;
  auto db = sqlitetest::openOrFail(dir.file("reset.sqlite3"));
  ASSERT_EQ(db.exec("CREATE TABLE t (id INTEGER PRIMARY KEY, n INTEGER)"), nullptr);
  auto insert = db.prepare("INSERT INTO t (n) VALUES (?1)");
  ASSERT_TRUE(insert.ok());
  for (int n = 1; n <= 3; ++n) {
    // Needed before each further run; on the first round, with a statement that has not run yet,
    // it changes nothing.
    insert->reset();
    insert->bind(1, n * 10);
    ASSERT_EQ(insert->run(), nullptr);
    // id is an INTEGER PRIMARY KEY and so the row id. In an empty table it counts 1, 2, 3, in step
    // with n.
    EXPECT_EQ(db.lastInsertRowId(), n);
    EXPECT_EQ(db.changes(), 1);
  }
  auto select = db.prepare("SELECT n FROM t WHERE n >= ?1 ORDER BY n");
  ASSERT_TRUE(select.ok());
  // The table holds 10, 20 and 30, so the first round sees 20 and 30 and the second only 30. A
  // value left from the first round would show as a wrong front.
  for (int from : {20, 30}) {
    SCOPED_TRACE(from);
    select->reset();
    select->bind(1, from);
    std::vector<std::int64_t> seen;
    while (select->step() == Statement::Step::row)
      seen.push_back(select->columnInt64(0));
    // The loop also ends when a step fails, so this tells a finished read from a broken one.
    EXPECT_EQ(select->error(), nullptr);
    EXPECT_EQ(seen.front(), from);
    EXPECT_EQ(seen.back(), 30);
  }
}

// The rows fail at different points: the first two while being prepared, the last only when run.
// Both ways must give an error of the same form.
TEST(StatementTest, FailuresCarrySQLitesMessageInTheirDetail) {
  testsupport::TempDir dir;
  auto db = sqlitetest::openOrFail(dir.file("failures.sqlite3"));
  ASSERT_EQ(db.exec("CREATE TABLE t (k TEXT PRIMARY KEY)"), nullptr);
  struct Case {
    const char* sql;
    const char* detail;
  };
  const Case cases[] = {
      {"SELEC 1", "syntax error"},
      {"SELECT absent FROM t", "no such column"},
      {"INSERT INTO t (k) VALUES ('a'), ('a')", "UNIQUE constraint failed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.sql);
    foundation::ErrorRef error;
    auto statement = db.prepare(c.sql);
    // Takes the error from whichever stage failed; a statement that prepares and runs without
    // failure leaves it null and fails the next check.
    error = statement ? statement->run() : statement.error();
    ASSERT_NE(error, nullptr);
    EXPECT_EQ(sqlite::errorKind(error), sqlite::ErrorKind::other);
    EXPECT_NE(error->userInfo()->stringForKey("detail").value_or("").find(c.detail), std::string::npos)
        << sqlite::describe(error);
  }
  // The insert gave 'a' twice. SQLite undoes the whole statement when the second breaks the
  // constraint, so the first is gone too.
  EXPECT_EQ(queryInt(db, "SELECT count(*) FROM t"), 0);
}

}  // namespace
