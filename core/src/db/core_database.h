// The desktop program's one SQLite connection ("kossam.sqlite3"), its schema and column migration.
// Every query holds the database lock for its whole operation and never across a network wait.
#pragma once

#include <sqlite3.h>

#include <filesystem>
#include <memory>
#include <mutex>
#include <string_view>

#include "base/result.h"
#include "core/src/db/sqlite.h"
#include "core/src/runtime/core_config.h"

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

 private:
  sqlite3* db_;
  std::unique_ptr<std::mutex> mutex_ = std::make_unique<std::mutex>();
};

// Opening only: the flags, extended result codes and the busy time-out.
Result<CoreDatabase> open_sqlite_database(const CoreConfig& config);
// Opening, then the schema and column migrations.
Result<CoreDatabase> open_core_database(const CoreConfig& config);
Status create_schema(const CoreDatabase& database);
// Adds one column to `items` when it is missing (exact, case-sensitive name comparison).
Status migrate_item_columns(sqlite3* connection, std::string_view column, std::string_view definition);
Status clear_failed_mutations(const CoreDatabase& database);

}  // namespace velmora::core
