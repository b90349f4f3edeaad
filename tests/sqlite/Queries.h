#pragma once
// Small reads for the tests of the sqlite module, made through the module itself.

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <string_view>

#include "sqlite/Database.h"

namespace sqlitetest {

// The first column of the first row of a fixed query, or the failure as text.
inline std::string queryText(sqlite::Database& db, std::string_view sql) {
  auto statement = db.prepare(sql);
  if (!statement) return "prepare failed: " + statement.error()->localizedDescription();
  if (statement->step() != sqlite::Statement::Step::row) return "no row";
  return statement->columnText(0);
}

inline std::int64_t queryInt(sqlite::Database& db, std::string_view sql) {
  auto statement = db.prepare(sql);
  EXPECT_TRUE(statement.ok()) << sql;
  if (!statement) return -1;
  EXPECT_EQ(statement->step(), sqlite::Statement::Step::row) << sql;
  return statement->columnInt64(0);
}

inline sqlite::Database openOrFail(const std::string& path, const sqlite::OpenOptions& options = {}) {
  auto db = sqlite::Database::open(path, options);
  if (!db) ADD_FAILURE() << path << ": " << sqlite::describe(db.error());
  // A test that failed to open goes on with an in-memory database so that it fails, not crashes.
  return db ? std::move(*db) : std::move(*sqlite::Database::open(":memory:", {}));
}

}  // namespace sqlitetest
