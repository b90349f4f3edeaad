#include "sqlite/Transaction.h"

#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "Queries.h"
#include "TestSupport.h"

namespace {

using sqlitetest::queryInt;

TEST(TransactionTest, ChangesLandAtCommitAndRollBackWhenTheScopeEndsWithoutIt) {
  struct Case {
    const char* name;
    bool commit;
    std::int64_t rows;  // what another connection sees afterwards
  };
  const Case cases[] = {{"committed", true, 2}, {"left without commit", false, 0}};
  testsupport::TempDir dir;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string path = dir.file(std::string(c.commit ? "commit" : "rollback") + ".sqlite3");
    auto db = sqlitetest::openOrFail(path);
    auto other = sqlitetest::openOrFail(path);
    ASSERT_EQ(db.exec("CREATE TABLE t (x)"), nullptr);
    {
      auto transaction = sqlite::Transaction::begin(db);
      ASSERT_TRUE(transaction.ok());
      ASSERT_EQ(db.exec("INSERT INTO t VALUES (1)"), nullptr);
      ASSERT_EQ(db.exec("INSERT INTO t VALUES (2)"), nullptr);
      EXPECT_TRUE(db.inTransaction());
      EXPECT_EQ(queryInt(other, "SELECT count(*) FROM t"), 0);  // nothing shows before the end
      if (c.commit) {
        EXPECT_EQ(transaction->commit(), nullptr);
      }
    }
    EXPECT_FALSE(db.inTransaction());
    EXPECT_EQ(queryInt(other, "SELECT count(*) FROM t"), c.rows);
    EXPECT_EQ(queryInt(db, "SELECT count(*) FROM t"), c.rows);
  }
}

// Two connections (the application and a cron refresh, or two threads) write at once, each in
// transactions that read before they write. Beginning IMMEDIATE makes the second one wait on the
// busy timeout; a deferred begin would fail its write at once with "locked" when the other
// committed after its read.
TEST(TransactionTest, TwoConnectionsWritingAtOnceInTwoThreadsBothSucceed) {
  testsupport::TempDir dir;
  std::string path = dir.file("shared.sqlite3");
  {
    auto db = sqlitetest::openOrFail(path);
    ASSERT_EQ(db.exec("CREATE TABLE t (n INTEGER PRIMARY KEY, writer INTEGER NOT NULL)"), nullptr);
  }
  constexpr int kRounds = 300;
  std::atomic<int> ready{0};
  std::vector<std::string> failures[2];
  auto writer = [&](int id) {
    auto opened = sqlite::Database::open(path);
    ready.fetch_add(1);
    if (!opened) {
      failures[id].push_back("open: " + sqlite::describe(opened.error()));
      return;
    }
    auto& db = *opened;
    while (ready.load() < 2)
      std::this_thread::yield();
    for (int round = 0; round < kRounds; ++round) {
      auto transaction = sqlite::Transaction::begin(db);
      if (!transaction) {
        failures[id].push_back("begin: " + sqlite::describe(transaction.error()));
        continue;
      }
      // The next number is read inside the transaction, then written: two writers never take the
      // same one.
      auto next = db.prepare("SELECT coalesce(max(n), 0) + 1 FROM t");
      auto insert = db.prepare("INSERT INTO t (n, writer) VALUES (?1, ?2)");
      if (!next || !insert) {
        failures[id].push_back("prepare failed");
        continue;
      }
      if (next->step() != sqlite::Statement::Step::row) {
        failures[id].push_back("read: " + sqlite::describe(next->error()));
        continue;
      }
      insert->bind(1, next->columnInt64(0));
      insert->bind(2, id);
      if (auto error = insert->run()) {
        failures[id].push_back("insert: " + sqlite::describe(error));
        continue;
      }
      if (auto error = transaction->commit()) failures[id].push_back("commit: " + sqlite::describe(error));
    }
  };
  std::thread first(writer, 0);
  std::thread second(writer, 1);
  first.join();
  second.join();
  for (const auto& list : failures) {
    EXPECT_TRUE(list.empty()) << list.size()
                              << " failures, the first: " << (list.empty() ? "" : list.front());
  }
  auto db = sqlitetest::openOrFail(path);
  EXPECT_EQ(queryInt(db, "SELECT count(*) FROM t"), 2 * kRounds);
  EXPECT_EQ(queryInt(db, "SELECT max(n) FROM t"), 2 * kRounds);
  EXPECT_EQ(queryInt(db, "SELECT count(*) FROM t WHERE writer = 0"), kRounds);
}

// A writer that holds the database past the other's whole busy timeout: that one is told
// "locked", and its next try after the holder commits works.
TEST(TransactionTest, AWriterHeldPastTheBusyTimeoutIsToldLocked) {
  testsupport::TempDir dir;
  std::string path = dir.file("held.sqlite3");
  auto holder = sqlitetest::openOrFail(path);
  ASSERT_EQ(holder.exec("CREATE TABLE t (x)"), nullptr);
  sqlite::OpenOptions impatient;
  impatient.busyTimeout = std::chrono::milliseconds(50);
  auto waiter = sqlitetest::openOrFail(path, impatient);
  auto held = sqlite::Transaction::begin(holder);
  ASSERT_TRUE(held.ok());
  auto refused = sqlite::Transaction::begin(waiter);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(sqlite::errorKind(refused.error()), sqlite::ErrorKind::locked)
      << sqlite::describe(refused.error());
  EXPECT_EQ(refused.error()->localizedDescription(), "locked by another program");
  EXPECT_FALSE(waiter.inTransaction());
  ASSERT_EQ(held->commit(), nullptr);
  auto next = sqlite::Transaction::begin(waiter);
  ASSERT_TRUE(next.ok()) << sqlite::describe(next.error());
  ASSERT_EQ(waiter.exec("INSERT INTO t VALUES (1)"), nullptr);
  EXPECT_EQ(next->commit(), nullptr);
  EXPECT_EQ(queryInt(holder, "SELECT count(*) FROM t"), 1);
}

}  // namespace
