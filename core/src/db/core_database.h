// The desktop program's SQLite database ("kossam.sqlite3"): the writing connection, a read-only one
// for status and cached reads, the schema and column migration. Every query holds its connection's
// lock for its whole operation and never across a network wait.
#pragma once

#include <sqlite3.h>

#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <utility>

#include "base/result.h"
#include "core/src/db/sqlite.h"
#include "core/src/config/core_config.h"

namespace velmora::core {

inline constexpr const char* kDatabaseFileName = "kossam.sqlite3";
// sqlite3_open_v2 flags: READWRITE | CREATE | URI | NOMUTEX.
inline constexpr int kDatabaseOpenFlags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX;
inline constexpr int kBusyTimeoutMs = 5000;

class CoreDatabase {
 public:
  explicit CoreDatabase(sqlite3* db) : db_(db) {}
  ~CoreDatabase();
  CoreDatabase(CoreDatabase&& other) noexcept;
  CoreDatabase& operator=(CoreDatabase&&) = delete;
  CoreDatabase(const CoreDatabase&) = delete;

  // Runs fn(sqlite3*) under the database lock and returns its result.
  template <class Fn>
  auto with_connection(Fn&& fn) const {
    std::lock_guard lock(*mutex_);
    return fn(db_);
  }

  // Runs fn(sqlite3*) under the database lock only when no other thread holds it now; nullopt otherwise.
  template <class Fn>
  auto try_with_connection(Fn&& fn) const -> std::optional<decltype(fn(std::declval<sqlite3*>()))> {
    std::unique_lock lock(*mutex_, std::try_to_lock);
    if (!lock.owns_lock()) return std::nullopt;
    return fn(db_);
  }

  // Runs fn(sqlite3*) on the read connection under its own lock, so a long write on the main
  // connection never makes a read wait (WAL: the reader sees the last committed state). Without a
  // read connection this is with_connection().
  template <class Fn>
  auto with_read_connection(Fn&& fn) const {
    if (!reader_) return with_connection(std::forward<Fn>(fn));
    std::lock_guard lock(*reader_mutex_);
    return fn(reader_);
  }

  // Takes ownership of a read-only connection to the same file.
  void attach_reader(sqlite3* reader);

 private:
  sqlite3* db_;
  sqlite3* reader_ = nullptr;
  std::unique_ptr<std::mutex> mutex_ = std::make_unique<std::mutex>();
  std::unique_ptr<std::mutex> reader_mutex_ = std::make_unique<std::mutex>();
};

// Opening only: the flags, extended result codes and the busy time-out.
Result<CoreDatabase> open_sqlite_database(const CoreConfig& config);
// Opening, then the schema and column migrations, then the read connection.
Result<CoreDatabase> open_core_database(const CoreConfig& config);
Status create_schema(const CoreDatabase& database);
// Adds one column to `items` when it is missing (exact, case-sensitive name comparison).
Status migrate_item_columns(sqlite3* connection, std::string_view column, std::string_view definition);
// The same for any table; true when the column was added.
Result<bool> migrate_columns(sqlite3* connection, std::string_view table, std::string_view column,
                             std::string_view definition);
Status clear_failed_mutations(const CoreDatabase& database);
// Copies the write-ahead log into the database and empties it (at quit, so the log never grows across
// runs). Error: "checkpoint core database" over SQLite's text.
Status checkpoint_core_database(const CoreDatabase& database);
// The same at quit, which waits for nobody: while another thread writes (a stopped sync's last step) it
// does nothing, and a reader on an older state makes it copy what it can and stop rather than wait.
// The next start reads back whatever the log still holds. Error kQuitCheckpointBusyText when the store
// was in use or a reader kept part of the log.
inline constexpr const char* kQuitCheckpointBusyText = "the core database is in use";
Status checkpoint_core_database_at_quit(const CoreDatabase& database);

// For one pass over a large drive's table (a pull): both connections keep up to 64 MiB of its pages
// rather than the usual 2 MiB, so look-ups by index and upserts in listing order read each page once;
// the usual size (and the memory) comes back when it goes.
class PassCache {
 public:
  explicit PassCache(const CoreDatabase& database);
  ~PassCache();
  PassCache(const PassCache&) = delete;
  PassCache& operator=(const PassCache&) = delete;

 private:
  const CoreDatabase& database_;
  int64_t writer_pages_ = -2000, reader_pages_ = -2000;
};

}  // namespace velmora::core
