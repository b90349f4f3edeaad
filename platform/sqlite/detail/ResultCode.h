#pragma once
// How SQLite's result codes become this module's errors. Inside the module only (its .cpp files
// include sqlite3.h); the mapping is a pure function so that its table can be tested on its own.

#include "foundation/Error.h"
#include "sqlite/Error.h"

struct sqlite3;

namespace sqlite::detail {

// The kind of an (extended) result code, given the errno of the system call that failed with it.
ErrorKind kindOfResultCode(int extendedCode, int systemErrno);

// The error of the connection's last failure, whose result code was `code`.
foundation::ErrorRef errorOfConnection(sqlite3* db, int code);

}  // namespace sqlite::detail
