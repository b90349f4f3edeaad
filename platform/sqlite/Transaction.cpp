/*
 * Ties BEGIN IMMEDIATE, COMMIT and ROLLBACK to the lifetime of one object.
 */
#include "sqlite/Transaction.h"

#include "foundation/Log.h"
#include "sqlite/Database.h"

namespace sqlite {

foundation::Result<Transaction> Transaction::begin(Database& database) {
  if (auto error = database.exec("BEGIN IMMEDIATE")) return error;
  return Transaction(database);
}

Transaction::Transaction(Transaction&& other) noexcept
    : database_(other.database_), committed_(other.committed_) {
  // Keeps the moved-from object's destructor from rolling back the transaction its new owner
  // holds.
  other.database_ = nullptr;
}

Transaction::~Transaction() {
  // SQLite may already have rolled back by itself, after a full disk for example, and a ROLLBACK
  // would then fail.
  if (!database_ || committed_ || !database_->inTransaction()) return;
  if (auto error = database_->exec("ROLLBACK"))
    foundation::NSLog("database %s: rollback failed: %s", database_->path(), describe(error));
}

foundation::ErrorRef Transaction::commit() {
  if (!database_) return makeError(ErrorKind::other, "commit of a transaction that was moved away");
  auto error = database_->exec("COMMIT");
  if (!error) committed_ = true;
  return error;
}

}  // namespace sqlite
