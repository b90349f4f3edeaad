#pragma once
// One prepared statement of a Database: bind parameters by index (1 for `?1`), step through the
// rows, read columns, reset to run it again. Finalized when it goes. Outside values only ever
// enter SQL this way. A statement that outlives its database keeps the connection open until it
// goes (SQLite closes it then), so nothing dangles, but it should not.
//
// One thread at a time, the thread of its database.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "sqlite/Error.h"

struct sqlite3_stmt;

namespace sqlite {

class Database;

class Statement {
 public:
  enum class Step { row, done, error };

  Statement(Statement&& other) noexcept = default;
  Statement& operator=(Statement&& other) noexcept = default;
  ~Statement() = default;

  // A failed bind (a value over SQLite's length limit, an index the statement does not have) is
  // kept and reported by the next step(), which then runs nothing.
  void bind(int index, std::int64_t value);
  void bind(int index, int value) { bind(index, static_cast<std::int64_t>(value)); }
  void bind(int index, double value);
  void bind(int index, std::string_view text);  // copied: the view may go at once
  void bind(int index, const char* text) { bind(index, std::string_view(text)); }
  void bind(int index, std::span<const std::byte> blob);
  void bind(int index, std::nullopt_t);
  template <class T>
  void bind(int index, const std::optional<T>& value) {
    if (value)
      bind(index, *value);
    else
      bind(index, std::nullopt);
  }

  // The next row, the end, or a failure (error() says which).
  Step step();
  // Steps to the end, for a statement that changes rather than reads; nullptr when it succeeded.
  [[nodiscard]] foundation::ErrorRef run();
  // The failure of the last step() or run().
  const foundation::ErrorRef& error() const { return error_; }
  // Back to before the first step, bindings kept, so that the statement runs again.
  void reset();
  void clearBindings();

  // The current row's columns, from 0. A NULL reads as 0, 0.0, "" or no bytes; columnIsNull tells.
  int columnCount() const;
  bool columnIsNull(int column) const;
  std::int64_t columnInt64(int column) const;
  double columnDouble(int column) const;
  std::string columnText(int column) const;
  std::vector<std::byte> columnBlob(int column) const;

 private:
  friend class Database;
  struct Finalizer {
    void operator()(sqlite3_stmt* statement) const;
  };
  explicit Statement(sqlite3_stmt* statement);
  void noteBind(int rc);

  std::unique_ptr<sqlite3_stmt, Finalizer> statement_;
  foundation::ErrorRef bindError_;
  foundation::ErrorRef error_;
};

}  // namespace sqlite
