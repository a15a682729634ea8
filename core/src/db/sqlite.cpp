// Thin RAII layer over the SQLite C API.
#include "core/src/db/sqlite.h"

#include <mutex>
#include <string>
#include <unordered_map>
#include <utility>

namespace velmora::core::sql {

// Wraps SQLite statements in a movable owner that either finalizes its statement or gives it back
// to a per-connection cache. A caller prepares, binds, steps through the rows and resets before
// binding again; SQLite failures come back as the connection's message, which must be read before
// another call on it replaces that text. prepare_kept marks a cached statement as lent through a
// flag inside the shared table, and the Statement's release clears that flag. Statements borrowed
// from the cache must therefore be gone before close_connection drops the connection's entries.
Error last_error(sqlite3* db) { return Error(db ? sqlite3_errmsg(db) : "out of memory"); }

namespace {

struct KeptStatement {
  sqlite3_stmt* stmt = nullptr;
  bool lent = false;
};

// Each connection's kept statements by their text. A connection is used by one thread at a time, but
// the table itself is shared.
std::mutex g_kept_mutex;
// Statements hold pointers to the `lent` flags in here. Map nodes keep their address when the
// table grows, so adding texts or connections leaves those pointers valid; erasing an entry does
// not.
std::unordered_map<sqlite3*, std::unordered_map<std::string, KeptStatement>> g_kept;

}  // namespace

void Statement::release() {
  if (!stmt_) return;
  if (!lent_) {
    sqlite3_finalize(stmt_);
    return;
  }
  // Cleaned while still marked as lent, so the next borrower cannot get it half reset. The reset's
  // result is dropped because it only repeats the last step's failure.
  sqlite3_reset(stmt_);
  sqlite3_clear_bindings(stmt_);
  std::lock_guard lock(g_kept_mutex);
  *lent_ = false;
}

Statement::~Statement() { release(); }

Statement::Statement(Statement&& other) noexcept
    : db_(std::exchange(other.db_, nullptr)),
      stmt_(std::exchange(other.stmt_, nullptr)),
      lent_(std::exchange(other.lent_, nullptr)) {}

Statement& Statement::operator=(Statement&& other) noexcept {
  // Without this check a self-move would release the statement and then keep using it.
  if (this != &other) {
    release();
    db_ = std::exchange(other.db_, nullptr);
    stmt_ = std::exchange(other.stmt_, nullptr);
    lent_ = std::exchange(other.lent_, nullptr);
  }
  return *this;
}

Status Statement::bind(int index, std::string_view text) {
  if (sqlite3_bind_text64(stmt_, index, text.data(), text.size(), SQLITE_TRANSIENT, SQLITE_UTF8) != SQLITE_OK)
    return last_error(db_);
  return {};
}

Status Statement::bind_static(int index, std::string_view text) {
  if (sqlite3_bind_text64(stmt_, index, text.data(), text.size(), SQLITE_STATIC, SQLITE_UTF8) != SQLITE_OK)
    return last_error(db_);
  return {};
}

Status Statement::bind(int index, const std::optional<std::string>& text) {
  return text ? bind(index, std::string_view(*text)) : bind_null(index);
}

Status Statement::bind(int index, int64_t value) {
  if (sqlite3_bind_int64(stmt_, index, value) != SQLITE_OK) return last_error(db_);
  return {};
}

Status Statement::bind_null(int index) {
  if (sqlite3_bind_null(stmt_, index) != SQLITE_OK) return last_error(db_);
  return {};
}

Result<bool> Statement::step() {
  int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  return last_error(db_);
}

Status Statement::run() {
  while (true) {
    auto r = step();
    if (!r) return std::move(r).error();
    if (!*r) return {};
  }
}

Status Statement::reset() {
  // SQLite returns the last step's error here again, so a reset after a failed step fails too and
  // leaves the bindings in place.
  if (sqlite3_reset(stmt_) != SQLITE_OK) return last_error(db_);
  sqlite3_clear_bindings(stmt_);
  return {};
}

int64_t Statement::column_int(int col) const { return sqlite3_column_int64(stmt_, col); }

std::string Statement::column_text(int col) const { return std::string(column_view(col)); }

std::string_view Statement::column_view(int col) const {
  // The text is fetched before its length, since fetching may convert the value and change its
  // byte count. Taking the length from SQLite keeps embedded zero bytes.
  auto* p = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, col));
  return p ? std::string_view(p, static_cast<size_t>(sqlite3_column_bytes(stmt_, col))) : std::string_view();
}

std::optional<std::string> Statement::column_optional_text(int col) const {
  if (column_is_null(col)) return std::nullopt;
  return column_text(col);
}

bool Statement::column_is_null(int col) const { return sqlite3_column_type(stmt_, col) == SQLITE_NULL; }

Result<Statement> prepare(sqlite3* db, std::string_view sql) {
  sqlite3_stmt* stmt = nullptr;
  // Compiles the first statement of the text; anything after it is ignored, as no tail is asked
  // for.
  if (sqlite3_prepare_v2(db, sql.data(), static_cast<int>(sql.size()), &stmt, nullptr) != SQLITE_OK) {
    Error e = last_error(db);
    sqlite3_finalize(stmt);
    return e;
  }
  return Statement(db, stmt);
}

Result<Statement> prepare_kept(sqlite3* db, std::string_view sql) {
  {
    std::lock_guard lock(g_kept_mutex);
    auto& kept = g_kept[db];
    if (auto found = kept.find(std::string(sql)); found != kept.end()) {
      // A second handle on the same sqlite3_stmt would reset and rebind it under the outer loop,
      // so a nested use gets one that is finalized when released.
      if (found->second.lent) return prepare(db, sql);
      found->second.lent = true;
      return Statement(db, found->second.stmt, &found->second.lent);
    }
  }
  // The lock is not held while compiling, so other connections can use the table meanwhile; the
  // insertion below has to check for the text again.
  sqlite3_stmt* stmt = nullptr;
  if (sqlite3_prepare_v3(db, sql.data(), static_cast<int>(sql.size()), SQLITE_PREPARE_PERSISTENT, &stmt, nullptr) !=
      SQLITE_OK) {
    Error e = last_error(db);
    sqlite3_finalize(stmt);
    return e;
  }
  std::lock_guard lock(g_kept_mutex);
  // Enters the table already lent, as this first caller is about to use it.
  auto [slot, inserted] = g_kept[db].try_emplace(std::string(sql), KeptStatement{stmt, true});
  if (!inserted) return Statement(db, stmt);  // kept meanwhile by a nested use: this one is its own
  return Statement(db, stmt, &slot->second.lent);
}

void close_connection(sqlite3* db) {
  if (!db) return;
  {
    std::lock_guard lock(g_kept_mutex);
    // The entry goes along with its statements: a later connection could be given the same address
    // and would otherwise find finalized ones.
    if (auto kept = g_kept.find(db); kept != g_kept.end()) {
      for (auto& [text, statement] : kept->second) sqlite3_finalize(statement.stmt);
      g_kept.erase(kept);
    }
  }
  sqlite3_close_v2(db);
}

Status exec_batch(sqlite3* db, const char* sql) {
  const char* rest = sql;
  while (rest && *rest) {
    sqlite3_stmt* stmt = nullptr;
    const char* tail = nullptr;
    if (sqlite3_prepare_v2(db, rest, -1, &stmt, &tail) != SQLITE_OK) return last_error(db);
    // Each round compiles one statement and moves on to the text after it: "A; B" runs A, then
    // compiles B, so B may rely on what A created.
    rest = tail;
    if (!stmt) continue;  // whitespace or a comment
    Statement owned(db, stmt);
    // A failure ends the batch here; the statements already run are not undone by this function.
    VEL_CHECK(owned.run());
  }
  return {};
}

}  // namespace velmora::core::sql
