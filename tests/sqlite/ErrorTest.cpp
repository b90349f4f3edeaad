/*
 * Checks how SQLite failures become errors that a user can act on, without opening a database. The
 * first test feeds result codes and errno values to the mapping and compares the kinds. The second
 * follows one error from makeError through withContext to describe, checking that the kind and
 * SQLite's own message survive each step while the visible text changes.
 */
#include <gtest/gtest.h>

#include <sqlite3.h>

#include <cerrno>

#include "sqlite/Error.h"
#include "sqlite/detail/ResultCode.h"

namespace {

using sqlite::ErrorKind;

// The system's errno matters just for I/O and cannot-open codes. SQLITE_CANTOPEN, for one, becomes
// permission with EACCES, missing with ENOENT and noSpace with ENOSPC.
TEST(ErrorTest, ResultCodesMapToTheKindsAUserCanActOn) {
  struct Case {
    const char* name;
    // Primary or extended. An extended code keeps its primary code in the low byte:
    // SQLITE_IOERR_WRITE is 778, and 778 & 0xff is 10, SQLITE_IOERR.
    int code;
    // 0 where the system reported nothing.
    int systemErrno;
    ErrorKind kind;
  };
  const Case cases[] = {
      {"full", SQLITE_FULL, 0, ErrorKind::noSpace},
      {"write without room", SQLITE_IOERR_WRITE, ENOSPC, ErrorKind::noSpace},
      {"sync over quota", SQLITE_IOERR_FSYNC, EDQUOT, ErrorKind::noSpace},
      {"shared memory without room", SQLITE_IOERR_SHMSIZE, ENOSPC, ErrorKind::noSpace},
      {"read failure", SQLITE_IOERR_READ, EIO, ErrorKind::other},
      {"corrupt", SQLITE_CORRUPT, 0, ErrorKind::corrupt},
      {"corrupt index", SQLITE_CORRUPT_INDEX, 0, ErrorKind::corrupt},
      {"not a database", SQLITE_NOTADB, 0, ErrorKind::corrupt},
      {"busy", SQLITE_BUSY, 0, ErrorKind::locked},
      {"busy snapshot", SQLITE_BUSY_SNAPSHOT, 0, ErrorKind::locked},
      {"locked", SQLITE_LOCKED, 0, ErrorKind::locked},
      {"cannot open", SQLITE_CANTOPEN, EACCES, ErrorKind::permission},
      {"cannot open, missing", SQLITE_CANTOPEN, ENOENT, ErrorKind::missing},
      {"cannot open, no room", SQLITE_CANTOPEN, ENOSPC, ErrorKind::noSpace},
      {"permission", SQLITE_PERM, 0, ErrorKind::permission},
      {"read-only", SQLITE_READONLY, 0, ErrorKind::permission},
      {"read-only, moved", SQLITE_READONLY_DBMOVED, 0, ErrorKind::permission},
      {"constraint", SQLITE_CONSTRAINT_UNIQUE, 0, ErrorKind::other},
      {"misuse", SQLITE_MISUSE, 0, ErrorKind::other},
      // A stale errno of an earlier call does not make a constraint a full disk.
      {"constraint after a full write", SQLITE_CONSTRAINT, ENOSPC, ErrorKind::other},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(sqlite::detail::kindOfResultCode(c.code, c.systemErrno), c.kind);
  }
}

TEST(ErrorTest, TheReasonIsPlainAndTheDetailAndContextStay) {
  // The visible text comes from the kind, while the message passed here is kept apart under
  // "detail".
  auto error = sqlite::makeError(ErrorKind::noSpace, "database or disk is full", SQLITE_FULL);
  EXPECT_EQ(error->domain(), sqlite::kErrorDomain);
  EXPECT_EQ(error->localizedDescription(), "no space left");
  EXPECT_EQ(error->userInfo()->stringForKey("detail").value_or(""), "database or disk is full");
  EXPECT_EQ(sqlite::describe(error), "no space left (database or disk is full)");

  auto annotated = sqlite::withContext(error, "cannot open the journal");
  EXPECT_EQ(annotated->localizedDescription(), "cannot open the journal: no space left");
  // The text is held in userInfo as well, and both ways of reading it must agree after the context
  // is added.
  EXPECT_EQ(annotated->userInfo()->stringForKey("NSLocalizedDescription").value_or(""),
            "cannot open the journal: no space left");
  EXPECT_EQ(sqlite::errorKind(annotated), ErrorKind::noSpace);
  EXPECT_EQ(annotated->userInfo()->stringForKey("detail").value_or(""), "database or disk is full");
  // Starts again from the first error. The expected text has the context once, so the earlier
  // withContext call did not alter the error it was given.
  auto forTheLog = sqlite::withContext(error, "cannot open the journal", sqlite::Detail::inDescription);
  EXPECT_EQ(forTheLog->localizedDescription(),
            "cannot open the journal: no space left (database or disk is full)");
  EXPECT_EQ(sqlite::errorKind(forTheLog), ErrorKind::noSpace);
  // The detail is already in the description here, so describe must not append it a second time.
  EXPECT_EQ(sqlite::describe(forTheLog), forTheLog->localizedDescription());

  // ENOSPC from a plain POSIX error still has no kind, because kinds belong to errors of the
  // sqlite domain. A null error gives no kind either, so callers may ask without checking first.
  EXPECT_FALSE(sqlite::errorKind(foundation::Error::posix(ENOSPC, "write")).has_value());
  EXPECT_FALSE(sqlite::errorKind(nullptr).has_value());
}

}  // namespace
