/*
 * Checks Journal against real SQLite files in temporary folders: what it stores, what a later
 * opening reads back, and how it treats older, damaged or too widely readable files. Tasks go in
 * through findOrInsertTask and updateTask and come back through task or pendingTasks. Where the
 * stored form itself matters, a plain sqlite3 connection reads or changes the same file, so a
 * mistake made alike in the journal's writing and reading still shows.
 */
#include <gtest/gtest.h>

#include <sqlite3.h>
#include <sys/stat.h>

#include "TestSupport.h"
#include "transfer/Journal.h"

namespace {

TEST(JournalTest, TasksAndSessionsSurviveReopening) {
  testsupport::TempDir dir;
  std::string path = dir.file("journal.sqlite");
  // Kept outside the block so the id can be compared after the file is opened again.
  std::int64_t firstId = 0;
  {
    auto journal = transfer::Journal::open(path);
    ASSERT_TRUE(journal.ok()) << journal.error()->description();
    auto& j = *journal.value();
    ASSERT_TRUE(j.recordSession("s1", "/usr/bin/app"));
    // A second record for the same session replaces the executable; the reopened journal must give
    // app2.
    ASSERT_TRUE(j.recordSession("s1", "/usr/bin/app2"));
    auto a = j.findOrInsertTask("s1", "k1", "https://h/a.mp3");
    // The quote in this URL would end a string literal if the statement were pasted together from
    // text. The value has to be bound, and the tasks table must still be there for the calls that
    // follow.
    auto b = j.findOrInsertTask("s1", "k2", "https://h/'; DROP TABLE tasks; --");
    // Session and key alone identify a task, so this finds the row of a and leaves its URL as it
    // was, ignoring the new one.
    auto again = j.findOrInsertTask("s1", "k1", "https://other/");
    ASSERT_TRUE(a && b && again);
    EXPECT_EQ(again->id, a->id);
    EXPECT_EQ(again->url, "https://h/a.mp3");
    EXPECT_LT(a->id, b->id);
    firstId = a->id;
    // These values differ from what a new row holds, so a column left out of the update or of the
    // read would show after reopening.
    a->state = transfer::TaskState::running;
    a->written = 12345;
    a->expected = 99999;
    a->etag = "\"v1\"";
    a->lastModified = "Tue, 01 Dec 2026 10:00:00 GMT";
    a->tempPath = "/x/1.download";
    a->attempts = 2;
    a->failedAt = 1767225600;
    ASSERT_TRUE(j.updateTask(*a));
    b->state = transfer::TaskState::delivered;
    ASSERT_TRUE(j.updateTask(*b));
  }
  // The first journal went out of scope with the block above, so what is read from here on comes
  // from the file and not from its memory.
  auto journal = transfer::Journal::open(path);
  ASSERT_TRUE(journal.ok());
  auto& j = *journal.value();
  EXPECT_EQ(j.sessionExecutable("s1").value_or(""), "/usr/bin/app2");
  EXPECT_FALSE(j.sessionExecutable("s2").has_value());
  auto pending = j.pendingTasks();
  ASSERT_EQ(pending.size(), 1u);  // the delivered one is done for good
  const auto& t = pending[0];
  EXPECT_EQ(t.id, firstId);
  EXPECT_EQ(transfer::taskStateName(t.state), "running");
  EXPECT_EQ(t.written, 12345);
  EXPECT_EQ(t.expected, 99999);
  EXPECT_EQ(t.etag, "\"v1\"");
  EXPECT_EQ(t.lastModified, "Tue, 01 Dec 2026 10:00:00 GMT");
  EXPECT_EQ(t.tempPath, "/x/1.download");
  EXPECT_EQ(t.attempts, 2);
  EXPECT_EQ(t.failedAt, 1767225600);
  // A delivered task is found again (so a repeated resume does not start it over) but not pending.
  auto delivered = j.findOrInsertTask("s1", "k2", "https://h/new");
  ASSERT_TRUE(delivered);
  EXPECT_EQ(transfer::taskStateName(delivered->state), "delivered");

  // WAL mode is recorded in the database file itself, so a new connection that never asked for it
  // still reports it.
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
  sqlite3_stmt* statement = nullptr;
  ASSERT_EQ(sqlite3_prepare_v2(db, "PRAGMA journal_mode", -1, &statement, nullptr), SQLITE_OK);
  ASSERT_EQ(sqlite3_step(statement), SQLITE_ROW);
  EXPECT_STREQ(reinterpret_cast<const char*>(sqlite3_column_text(statement, 0)), "wal");
  sqlite3_finalize(statement);
  sqlite3_close(db);
}

// Journals written before the states were an enum hold these words; they must read the same.
TEST(JournalTest, EveryStateIsStoredAsItsWordAndReadBack) {
  using transfer::TaskState;
  struct Case {
    TaskState state;
    const char* stored;
  };
  const Case cases[] = {{TaskState::waiting, "waiting"},        {TaskState::running, "running"},
                        {TaskState::downloaded, "downloaded"},  {TaskState::failed, "failed"},
                        {TaskState::delivered, "delivered"},    {TaskState::cancelled, "cancelled"},
                        {TaskState::failedTaken, "failedTaken"}};
  testsupport::TempDir dir;
  std::string path = dir.file("journal.sqlite");
  auto journal = transfer::Journal::open(path);
  ASSERT_TRUE(journal.ok());
  auto& j = *journal.value();
  // This connection stays open beside the journal and sees its committed updates, which lets the
  // test read the stored word without the journal's own conversion.
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.stored);
    EXPECT_EQ(transfer::taskStateNamed(c.stored), c.state);
    // The word serves as the key too, so each case gets its own row and the UPDATE after the loop
    // can pick one by name.
    auto task = j.findOrInsertTask("s", c.stored, "https://h/x");
    ASSERT_TRUE(task);
    task->state = c.state;
    ASSERT_TRUE(j.updateTask(*task));
    sqlite3_stmt* statement = nullptr;
    ASSERT_EQ(sqlite3_prepare_v2(db, "SELECT state FROM tasks WHERE id = ?1", -1, &statement, nullptr),
              SQLITE_OK);
    sqlite3_bind_int64(statement, 1, task->id);
    ASSERT_EQ(sqlite3_step(statement), SQLITE_ROW);
    EXPECT_STREQ(reinterpret_cast<const char*>(sqlite3_column_text(statement, 0)), c.stored);
    // A SELECT that has not been stepped to its end keeps its read transaction open, and
    // sqlite3_close refuses while a statement is left, so each one is finalized within its pass.
    sqlite3_finalize(statement);
    auto back = j.task(task->id);
    ASSERT_TRUE(back);
    EXPECT_EQ(back->state, c.state);
  }
  // A row of a state no service writes is left out rather than misread.
  ASSERT_EQ(
      sqlite3_exec(db, "UPDATE tasks SET state = 'paused' WHERE key = 'running'", nullptr, nullptr, nullptr),
      SQLITE_OK);
  sqlite3_close(db);
  EXPECT_FALSE(transfer::taskStateNamed("paused"));
  auto pending = j.pendingTasks();
  // Of the seven rows, the one now "paused" is skipped, and delivered and cancelled count as
  // finished: 7 - 1 - 2 = 4.
  ASSERT_EQ(pending.size(), 4u);  // waiting, downloaded, failed, failedTaken
  for (const auto& task : pending)
    EXPECT_NE(task.key, "running");
}

// Journals on users' machines were made before the schema had a version (user_version 0): they
// open with every task as it was, and take the first version without another change.
TEST(JournalTest, AJournalMadeBeforeItsSchemaHadAVersionOpensWithItsTasks) {
  testsupport::TempDir dir;
  std::string path = dir.file("journal.sqlite");
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
  const char* earlier = R"sql(
PRAGMA journal_mode=WAL;
CREATE TABLE IF NOT EXISTS sessions (
  identifier TEXT PRIMARY KEY,
  executable TEXT NOT NULL DEFAULT ''
);
CREATE TABLE IF NOT EXISTS tasks (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  session TEXT NOT NULL,
  key TEXT NOT NULL,
  url TEXT NOT NULL,
  state TEXT NOT NULL,
  written INTEGER NOT NULL DEFAULT 0,
  expected INTEGER NOT NULL DEFAULT -1,
  etag TEXT NOT NULL DEFAULT '',
  last_modified TEXT NOT NULL DEFAULT '',
  temp_path TEXT NOT NULL DEFAULT '',
  error_domain TEXT NOT NULL DEFAULT '',
  error_code INTEGER NOT NULL DEFAULT 0,
  error_message TEXT NOT NULL DEFAULT '',
  attempts INTEGER NOT NULL DEFAULT 0,
  UNIQUE (session, key)
);
CREATE INDEX IF NOT EXISTS tasks_by_state ON tasks (state);
INSERT INTO sessions VALUES ('s1', '/usr/bin/tidewell');
INSERT INTO tasks (session, key, url, state, written, expected, etag, temp_path, attempts)
  VALUES ('s1', 'k1', 'https://h/a.mp3', 'running', 4096, 8192, '"v1"', '/x/1.download', 1);
)sql";
  ASSERT_EQ(sqlite3_exec(db, earlier, nullptr, nullptr, nullptr), SQLITE_OK) << sqlite3_errmsg(db);
  sqlite3_close(db);

  // The first opening has to bring the old tables up to date; the second meets a file already
  // changed and must neither repeat the change nor lose a row.
  for (int opening = 0; opening < 2; ++opening) {
    SCOPED_TRACE(opening);
    auto journal = transfer::Journal::open(path);
    ASSERT_TRUE(journal.ok()) << journal.error()->description();
    auto& j = *journal.value();
    EXPECT_EQ(j.sessionExecutable("s1").value_or(""), "/usr/bin/tidewell");
    auto pending = j.pendingTasks();
    ASSERT_EQ(pending.size(), 1u + opening);  // with the one added at the first opening
    EXPECT_EQ(pending[0].key, "k1");
    EXPECT_EQ(pending[0].state, transfer::TaskState::running);
    EXPECT_EQ(pending[0].written, 4096);
    EXPECT_EQ(pending[0].expected, 8192);
    EXPECT_EQ(pending[0].etag, "\"v1\"");
    EXPECT_EQ(pending[0].tempPath, "/x/1.download");
    EXPECT_EQ(pending[0].attempts, 1);
    EXPECT_EQ(pending[0].failedAt, 0);  // a column the earlier journal did not have
    // Adds k2 in the first pass and k3 in the second, which shows that the upgraded table takes
    // new rows. A new task is pending at once, so the expected count goes from 1 to 2, with the
    // older k1 still first.
    ASSERT_TRUE(j.findOrInsertTask("s1", "k" + std::to_string(opening + 2), "https://h/b.mp3"));
  }
  ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
  sqlite3_stmt* statement = nullptr;
  ASSERT_EQ(sqlite3_prepare_v2(db, "PRAGMA user_version", -1, &statement, nullptr), SQLITE_OK);
  ASSERT_EQ(sqlite3_step(statement), SQLITE_ROW);
  // The file began at 0 and must hold 2 once the journal has opened it, read here after the
  // journal is gone.
  EXPECT_EQ(sqlite3_column_int64(statement, 0), 2);
  sqlite3_finalize(statement);
  sqlite3_close(db);
}

// A SQLite database starts with a fixed header, which 4096 bytes of 'x' do not have. sqlite3_open
// can still succeed on such a file because SQLite reads it only when first needed, so open() must
// also report a failure of its first statements.
TEST(JournalTest, AnUnreadableFileIsAnError) {
  testsupport::TempDir dir;
  testsupport::writeFile(dir.file("journal.sqlite"), std::string(4096, 'x'));
  auto journal = transfer::Journal::open(dir.file("journal.sqlite"));
  EXPECT_FALSE(journal.ok());
}

// The journal names every download of the user, so it and its WAL and shared-memory files are the
// user's only, also when they are made under a lenient umask and when an older one was 0644.
TEST(JournalTest, TheJournalAndItsSideFilesAreReadableByTheUserOnly) {
  testsupport::TempDir dir;
  // The umask belongs to the whole process, so the old one is kept and put back at the end. Under
  // 022 a file created with mode 0644 keeps all those bits, so the 0600 expected below cannot come
  // from the umask.
  mode_t previous = ::umask(022);
  std::string fresh = dir.file("fresh.sqlite");
  std::string older = dir.file("older.sqlite");
  testsupport::writeFile(older, "");
  ::chmod(older.c_str(), 0644);
  // fresh does not exist yet, so its mode is set on creation; older is already there with 0644, so
  // opening it has to change the mode.
  for (const std::string& path : {fresh, older}) {
    SCOPED_TRACE(path);
    auto journal = transfer::Journal::open(path);
    ASSERT_TRUE(journal.ok()) << journal.error()->description();
    // The write makes SQLite create the -wal and -shm files. The journal must stay open while they
    // are checked, because SQLite normally deletes both when the last connection closes.
    ASSERT_TRUE(journal.value()->recordSession("s", "/usr/bin/app"));
    for (const std::string& file : {path, path + "-wal", path + "-shm"}) {
      struct stat st {};
      ASSERT_EQ(::stat(file.c_str(), &st), 0) << file;
      // The mask drops the file type bits that st_mode also carries.
      EXPECT_EQ(st.st_mode & 0777, 0600u) << file;
    }
  }
  ::umask(previous);
}

}  // namespace
