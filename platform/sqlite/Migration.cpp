#include "sqlite/Migration.h"

#include <string>

#include "sqlite/Database.h"
#include "sqlite/Transaction.h"

namespace sqlite {

namespace {

foundation::ErrorRef newerVersion(std::int64_t found, std::size_t known) {
  return makeError(ErrorKind::newerVersion,
                   "user_version " + std::to_string(found) + ", this build knows " + std::to_string(known));
}

}  // namespace

foundation::Result<std::int64_t> userVersion(Database& database) {
  auto statement = database.prepare("PRAGMA user_version");
  if (!statement) return statement.error();
  if (statement->step() != Statement::Step::row) return statement->error();
  return statement->columnInt64(0);
}

foundation::Result<Migrated> migrate(Database& database, std::span<const Migration> steps) {
  const auto known = static_cast<std::int64_t>(steps.size());
  auto found = userVersion(database);
  if (!found) return found.error();
  if (*found > known) return newerVersion(*found, steps.size());
  if (*found < 0) return makeError(ErrorKind::corrupt, "user_version " + std::to_string(*found));

  Migrated migrated{*found, *found};
  while (migrated.to < known) {
    auto transaction = Transaction::begin(database);
    if (!transaction) return transaction.error();
    // Another connection may have migrated since the version was read: ask again under the lock.
    auto version = userVersion(database);
    if (!version) return version.error();
    if (*version > known) return newerVersion(*version, steps.size());
    // Another connection finished the list first; the transaction opened here has changed nothing
    // and is rolled back as it goes out of scope.
    if (*version == known) break;
    // The version is also the index of the next step: at version 2, steps[2] runs and the database
    // becomes version 3.
    const Migration& step = steps[static_cast<std::size_t>(*version)];
    std::string context = "migration to version " + std::to_string(*version + 1);
    // A return from here on leaves the transaction uncommitted, so its destructor undoes this step
    // alone.
    if (auto error = database.exec(step.sql)) return withContext(error, context);
    if (step.code)
      if (auto error = step.code(database)) return withContext(error, context);
    // The version is our own integer, never outside text.
    if (auto error = database.exec("PRAGMA user_version = " + std::to_string(*version + 1)))
      return withContext(error, context);
    if (auto error = transaction->commit()) return withContext(error, context);
    migrated.to = *version + 1;
  }
  // After the break above, `to` may still lag behind the steps another connection ran.
  migrated.to = known;
  return migrated;
}

}  // namespace sqlite
