/*
 * Turns SQLite result codes and errno values into a small set of kinds, wraps each in an error
 * whose code is the kind, and reads kind and text back out of such errors. A failed SQLite call
 * goes through errorOfConnection, which settles on a code, asks kindOfResultCode for the kind and
 * builds the error. Callers higher up prefix it with withContext, and describe joins description
 * and detail. Nothing here keeps state, but errorOfConnection reads the connection's last failure,
 * so it has to run before another call on that connection replaces it.
 */
#include "sqlite/Error.h"

#include <sqlite3.h>

#include <cerrno>
#include <string>

#include "sqlite/detail/ResultCode.h"

namespace sqlite {

std::string_view reason(ErrorKind kind) {
  switch (kind) {
    case ErrorKind::noSpace:
      return "no space left";
    case ErrorKind::corrupt:
      return "not a database or corrupt";
    case ErrorKind::newerVersion:
      return "database is from a newer version";
    case ErrorKind::locked:
      return "locked by another program";
    case ErrorKind::permission:
      return "permission denied";
    case ErrorKind::missing:
      return "no such database";
    case ErrorKind::other:
      break;
  }
  return "database failure";
}

std::optional<ErrorKind> errorKind(const foundation::ErrorRef& error) {
  if (!error || error->domain() != kErrorDomain) return std::nullopt;
  long code = error->code();
  // The bounds are the first and last enumerators, so a kind added after `missing` has to move the
  // upper one. A code outside them, such as 0 or 8, still reads as `other` because the domain
  // matched.
  if (code < static_cast<long>(ErrorKind::other) || code > static_cast<long>(ErrorKind::missing))
    return ErrorKind::other;
  return static_cast<ErrorKind>(code);
}

foundation::ErrorRef makeError(ErrorKind kind, std::string_view detail, int sqliteCode) {
  using foundation::Value;
  Value::Members info{{"detail", Value::string(std::string(detail))}};
  // 0 is SQLITE_OK, so it means that no SQLite code belongs to this error, and the key is left
  // out.
  if (sqliteCode != 0) info.emplace_back("sqliteCode", Value::integer(sqliteCode));
  return foundation::Error::make(kErrorDomain, static_cast<long>(kind), std::string(reason(kind)),
                                 Value::object(std::move(info)));
}

foundation::ErrorRef withContext(const foundation::ErrorRef& error, std::string_view context, Detail detail) {
  if (!error) return error;
  // The old description is not copied, or it would travel along beside the prefixed one.
  foundation::Value::Members info;
  if (const auto* members = error->userInfo()->members())
    for (const auto& member : *members)
      if (member.first != "NSLocalizedDescription") info.push_back(member);
  return foundation::Error::make(
      error->domain(), error->code(),
      std::string(context) + ": " +
          (detail == Detail::inDescription ? describe(error) : error->localizedDescription()),
      foundation::Value::object(std::move(info)));
}

std::string describe(const foundation::ErrorRef& error) {
  if (!error) return {};
  std::string text = error->localizedDescription();
  auto detail = error->userInfo()->stringForKey("detail");
  // An error without a kind of its own, or one whose context took the detail in, says it already.
  if (detail && !detail->empty() && text.find(*detail) == std::string::npos) text += " (" + *detail + ")";
  return text;
}

namespace detail {

ErrorKind kindOfResultCode(int extendedCode, int systemErrno) {
  // The low byte of an extended code is its primary code: SQLITE_BUSY_SNAPSHOT is 517, and 517 &
  // 0xff is 5, SQLITE_BUSY.
  switch (extendedCode & 0xff) {
    case SQLITE_FULL:
      return ErrorKind::noSpace;
    case SQLITE_CORRUPT:
    case SQLITE_NOTADB:
      return ErrorKind::corrupt;
    case SQLITE_BUSY:
    case SQLITE_LOCKED:
      return ErrorKind::locked;
    case SQLITE_PERM:
    case SQLITE_READONLY:
    case SQLITE_AUTH:
      return ErrorKind::permission;
    // One code covers many failed opens, so errno picks out an absent file and a full disk; the
    // rest count as permission.
    case SQLITE_CANTOPEN:
      if (systemErrno == ENOENT) return ErrorKind::missing;
      if (systemErrno == ENOSPC || systemErrno == EDQUOT) return ErrorKind::noSpace;
      return ErrorKind::permission;
    case SQLITE_IOERR:
      // A sync or a growth of the shared-memory file that runs out of room says so only in errno.
      if (systemErrno == ENOSPC || systemErrno == EDQUOT) return ErrorKind::noSpace;
      return ErrorKind::other;
    default:
      return ErrorKind::other;
  }
}

foundation::ErrorRef errorOfConnection(sqlite3* db, int code) {
  // sqlite3_open_v2 leaves a null handle when it cannot allocate the connection, so there is no
  // message to ask for.
  if (!db) return makeError(ErrorKind::other, "out of memory", SQLITE_NOMEM);
  int extended = sqlite3_extended_errcode(db);
  // The extended code refines `code` only when both share the primary byte: 517 is kept for a
  // `code` of 5, while 0 gives way to 5.
  if ((extended & 0xff) != (code & 0xff)) extended = code;
  std::string detail = sqlite3_errmsg(db);
  ErrorKind kind = kindOfResultCode(extended, sqlite3_system_errno(db));
  if (kind == ErrorKind::other) {
    // Without a kind of its own, SQLite's sentence is the best description there is.
    using foundation::Value;
    return foundation::Error::make(
        kErrorDomain, static_cast<long>(kind), detail,
        Value::object({{"detail", Value::string(detail)}, {"sqliteCode", Value::integer(extended)}}));
  }
  return makeError(kind, detail, extended);
}

}  // namespace detail

}  // namespace sqlite
