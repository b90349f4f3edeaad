#pragma once
// A write transaction on one Database: every change made while it is open lands together at
// commit(), or not at all when it goes without one (a failed step, an early return).
//
// It begins IMMEDIATE, taking the write lock at once: a second writer, in this process or
// another, then waits for it on the busy timeout instead of failing when a read would turn into
// a write. Keep them short; a transaction never waits for the network.
//
// One thread at a time, the thread of its database.

#include "sqlite/Error.h"

namespace sqlite {

class Database;

class Transaction {
 public:
  // Fails with ErrorKind::locked when another writer held the database for the whole busy timeout.
  static foundation::Result<Transaction> begin(Database& database);

  Transaction(Transaction&& other) noexcept;
  Transaction& operator=(Transaction&& other) = delete;
  Transaction(const Transaction&) = delete;
  Transaction& operator=(const Transaction&) = delete;
  // Rolls back when commit() was not called or did not succeed.
  ~Transaction();

  // nullptr when the changes are in; otherwise nothing of them is, and the destructor rolls back
  // whatever SQLite left open.
  [[nodiscard]] foundation::ErrorRef commit();

 private:
  explicit Transaction(Database& database) : database_(&database) {}
  Database* database_;  // the connection, which outlives its transaction; null once moved from
  bool committed_ = false;
};

}  // namespace sqlite
