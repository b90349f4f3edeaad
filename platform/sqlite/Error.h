#pragma once
// What went wrong with a database, in words a user can act on. Every failure of this module is a
// foundation::Error of kErrorDomain whose code is an ErrorKind and whose description is that
// kind's plain reason ("no space left"); SQLite's own message and result code are in the user
// info ("detail", "sqliteCode"), for the log. Thread-safe: these are plain functions of values.

#include <optional>
#include <string_view>

#include "foundation/Error.h"

namespace sqlite {

inline constexpr const char* kErrorDomain = "TidewellDatabaseErrorDomain";

enum class ErrorKind : long {
  other = 1,     // a failure of none of the kinds below (a constraint, a misuse); see the detail
  noSpace,       // the disk or the quota is full
  corrupt,       // the file is no database, or a damaged one
  newerVersion,  // the schema is newer than this build knows: never written
  locked,        // another connection still held the database when the busy timeout ran out
  permission,    // the file, its folder or the connection may not be read or written
  missing,       // a database opened without creating it does not exist
};

// The kind's sentence: "no space left", "not a database or corrupt", "database is from a newer
// version", "locked by another program", "permission denied", "no such database".
std::string_view reason(ErrorKind kind);

// The kind of an error of this module; nullopt for another domain's error or none.
std::optional<ErrorKind> errorKind(const foundation::ErrorRef& error);

// An error of `kind` with the plain reason as description and `detail` in its user info.
foundation::ErrorRef makeError(ErrorKind kind, std::string_view detail, int sqliteCode = 0);

// The same error with its description prefixed for its caller: "cannot open the journal: no
// space left". Domain, code and details stay, so errorKind() still answers. With
// Detail::inDescription SQLite's message follows in parentheses, for a caller whose log line
// shows only the description.
enum class Detail { apart, inDescription };
foundation::ErrorRef withContext(const foundation::ErrorRef& error, std::string_view context,
                                 Detail detail = Detail::apart);

// The description and the detail for a log line: "no space left (database or disk is full)".
std::string describe(const foundation::ErrorRef& error);

}  // namespace sqlite
