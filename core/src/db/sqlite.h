// A thin RAII layer over the SQLite C API: connections, prepared statements, numbered parameters.
// Errors carry SQLite's own message text.
#pragma once

#include <sqlite3.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"

namespace velmora::core::sql {

// SQLite's error text for the connection's last failure.
Error last_error(sqlite3* db);

class Statement {
 public:
  Statement() = default;
  Statement(sqlite3* db, sqlite3_stmt* stmt) : db_(db), stmt_(stmt) {}
  // One lent out of its connection's kept statements: given back (reset, bindings cleared), never finalized.
  Statement(sqlite3* db, sqlite3_stmt* stmt, bool* lent) : db_(db), stmt_(stmt), lent_(lent) {}
  ~Statement();
  Statement(Statement&& other) noexcept;
  Statement& operator=(Statement&& other) noexcept;
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;

  // Parameters are numbered from 1 (?1, ?2 ...).
  Status bind(int index, std::string_view text);
  // Binds without a copy: the text must stay put until the statement is reset or bound again.
  Status bind_static(int index, std::string_view text);
  Status bind(int index, const char* text) { return bind(index, std::string_view(text)); }
  Status bind(int index, const std::string& text) { return bind(index, std::string_view(text)); }
  Status bind(int index, const std::optional<std::string>& text);
  Status bind(int index, int64_t value);
  Status bind_null(int index);

  // One step: true when a row is ready, false when done.
  Result<bool> step();
  // Steps until done, ignoring rows.
  Status run();
  Status reset();

  int64_t column_int(int col) const;
  std::string column_text(int col) const;
  // The column as text (NULL reads as empty), valid until the statement steps or is reset.
  std::string_view column_view(int col) const;
  std::optional<std::string> column_optional_text(int col) const;
  bool column_is_null(int col) const;

  sqlite3_stmt* raw() const { return stmt_; }

 private:
  void release();

  sqlite3* db_ = nullptr;
  sqlite3_stmt* stmt_ = nullptr;
  bool* lent_ = nullptr;
};

Result<Statement> prepare(sqlite3* db, std::string_view sql);
// The same, kept prepared on the connection for the next call with the same text: a statement run once
// per item costs no parse. Only for a handle that lives within one use of the connection; a text
// already lent out (a nested use) gets a statement of its own.
Result<Statement> prepare_kept(sqlite3* db, std::string_view sql);
// Finalizes the connection's kept statements and closes it.
void close_connection(sqlite3* db);
// Runs a batch of statements; rows are ignored.
Status exec_batch(sqlite3* db, const char* sql);

}  // namespace velmora::core::sql
