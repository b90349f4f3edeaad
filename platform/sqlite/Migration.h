#pragma once
// A database's schema as a list of steps from the first version on: step N (the N-th, from 1)
// takes `PRAGMA user_version` from N-1 to N. Each step runs in a transaction of its own with the
// version change, so a kill between two steps leaves a database at one of the versions, whole,
// and the next migrate() continues from there. A database whose version is newer than the list
// (written by a later build) is refused and not written at all.
//
// One thread at a time, the thread of its database. Two processes that migrate one file at once
// are safe: each step reads the version again inside its transaction.

#include <cstdint>
#include <functional>
#include <span>
#include <string>

#include "sqlite/Error.h"

namespace sqlite {

class Database;

struct Migration {
  std::string sql;  // fixed SQL of the step, run first
  // Work the SQL cannot do (rewriting values row by row), run after it in the same transaction;
  // nullptr when the SQL is all.
  std::function<foundation::ErrorRef(Database&)> code = nullptr;
};

struct Migrated {
  std::int64_t from = 0;  // the version found
  std::int64_t to = 0;    // the version now, the length of the list
};

// The database's PRAGMA user_version.
foundation::Result<std::int64_t> userVersion(Database& database);

// Brings the database to the last version of `steps`. Fails with ErrorKind::newerVersion (nothing
// written) for a database of a later build, or with the failure of a step (that step rolled back,
// the earlier ones kept).
foundation::Result<Migrated> migrate(Database& database, std::span<const Migration> steps);

}  // namespace sqlite
