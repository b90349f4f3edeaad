/*
 * Wraps a prepared statement so that its failures surface in step: binds return nothing, and a
 * failed one is held in bindError_ until step reports it. Failures of stepping itself go to
 * error_, and run repeats step until the end or an error. The column readers look at the row step
 * last stopped at and return copies of text and blobs.
 */
#include "sqlite/Statement.h"

#include <sqlite3.h>

#include "sqlite/detail/ResultCode.h"

namespace sqlite {

void Statement::Finalizer::operator()(sqlite3_stmt* statement) const {
  sqlite3_finalize(statement);
}

Statement::Statement(sqlite3_stmt* statement) : statement_(statement) {}

// Only the first failure is kept, so a later bind cannot hide it. The error is built at once,
// while the connection's last failure is still this one.
void Statement::noteBind(int rc) {
  if (rc != SQLITE_OK && !bindError_)
    bindError_ = detail::errorOfConnection(sqlite3_db_handle(statement_.get()), rc);
}

void Statement::bind(int index, std::int64_t value) {
  noteBind(sqlite3_bind_int64(statement_.get(), index, value));
}

void Statement::bind(int index, double value) {
  noteBind(sqlite3_bind_double(statement_.get(), index, value));
}

void Statement::bind(int index, std::string_view text) {
  // The length is passed along, so the view needs no terminating NUL.
  noteBind(
      sqlite3_bind_text64(statement_.get(), index, text.data(), text.size(), SQLITE_TRANSIENT, SQLITE_UTF8));
}

void Statement::bind(int index, std::span<const std::byte> blob) {
  // An empty blob is a blob, not NULL: SQLite takes a null pointer for NULL.
  static const std::byte kNothing{};
  const void* data = blob.empty() ? &kNothing : blob.data();
  noteBind(sqlite3_bind_blob64(statement_.get(), index, data, blob.size(), SQLITE_TRANSIENT));
}

void Statement::bind(int index, std::nullopt_t) {
  noteBind(sqlite3_bind_null(statement_.get(), index));
}

Statement::Step Statement::step() {
  // A held bind failure blocks every step until clearBindings; reset does not lift it, because the
  // bindings stay too.
  if (bindError_) {
    error_ = bindError_;
    return Step::error;
  }
  int rc = sqlite3_step(statement_.get());
  if (rc == SQLITE_ROW) return Step::row;
  if (rc == SQLITE_DONE) return Step::done;
  error_ = detail::errorOfConnection(sqlite3_db_handle(statement_.get()), rc);
  return Step::error;
}

foundation::ErrorRef Statement::run() {
  // Rows are stepped over unread, so a statement that returns some still runs to its end.
  for (;;) {
    switch (step()) {
      case Step::row:
        continue;
      case Step::done:
        return nullptr;
      case Step::error:
        return error_;
    }
  }
}

void Statement::reset() {
  // The result of a reset repeats the last step's failure, which that step already reported.
  sqlite3_reset(statement_.get());
  error_ = nullptr;
}

void Statement::clearBindings() {
  sqlite3_clear_bindings(statement_.get());
  bindError_ = nullptr;
}

int Statement::columnCount() const {
  return sqlite3_column_count(statement_.get());
}

bool Statement::columnIsNull(int column) const {
  return sqlite3_column_type(statement_.get(), column) == SQLITE_NULL;
}

std::int64_t Statement::columnInt64(int column) const {
  return sqlite3_column_int64(statement_.get(), column);
}

double Statement::columnDouble(int column) const {
  return sqlite3_column_double(statement_.get(), column);
}

std::string Statement::columnText(int column) const {
  const unsigned char* text = sqlite3_column_text(statement_.get(), column);
  if (!text) return {};
  // The length after the text conversion, so that a NUL inside the value does not cut it.
  int bytes = sqlite3_column_bytes(statement_.get(), column);
  return std::string(reinterpret_cast<const char*>(text), static_cast<std::size_t>(bytes));
}

std::vector<std::byte> Statement::columnBlob(int column) const {
  // The pointer is fetched before the length, since that call may convert the value and change its
  // size. A zero-length blob gives a null pointer, so it reads as the same empty vector as NULL.
  const void* data = sqlite3_column_blob(statement_.get(), column);
  int bytes = sqlite3_column_bytes(statement_.get(), column);
  if (!data || bytes <= 0) return {};
  // Copied because SQLite's buffer lasts only until the statement is stepped, reset or finalized.
  const auto* first = static_cast<const std::byte*>(data);
  return std::vector<std::byte>(first, first + bytes);
}

}  // namespace sqlite
