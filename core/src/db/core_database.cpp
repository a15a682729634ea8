// Opens kossam.sqlite3, creates the schema if absent and adds columns that older files lack. Beside the
// tables of the data model, a one-row count of live items kept by triggers lets the status read the
// count without scanning the table. A file this version finished setting up carries its mark in
// `user_version`; opening such a file only reads its schema, so a warm start writes nothing.
#include "core/src/db/core_database.h"

#include <string>
#include <utility>
#include <vector>

#include "base/utf8.h"

namespace velmora::core {
namespace {

constexpr const char* kSchemaBatch = R"sql(
PRAGMA journal_mode = WAL;
PRAGMA foreign_keys = ON;
CREATE TABLE IF NOT EXISTS items (
  id TEXT PRIMARY KEY,
  parent_id TEXT,
  name TEXT NOT NULL,
  relative_path TEXT NOT NULL DEFAULT '',
  size INTEGER NOT NULL DEFAULT 0,
  mime_type TEXT NOT NULL DEFAULT 'application/octet-stream',
  etag TEXT NOT NULL DEFAULT '',
  created_at INTEGER NOT NULL DEFAULT 0,
  modified_at INTEGER NOT NULL DEFAULT 0,
  is_folder INTEGER NOT NULL DEFAULT 0,
  pin_state TEXT NOT NULL DEFAULT 'online_only',
  local_state TEXT NOT NULL DEFAULT 'placeholder',
  last_remote_version TEXT NOT NULL DEFAULT '',
  default_key TEXT NOT NULL DEFAULT '',
  storage_tier TEXT NOT NULL DEFAULT 'cloud',
  local_sync_state TEXT NOT NULL DEFAULT 'none',
  deleted INTEGER NOT NULL DEFAULT 0,
  synced_sha256 TEXT NOT NULL DEFAULT '',
  synced_size INTEGER NOT NULL DEFAULT -1,
  local_size INTEGER NOT NULL DEFAULT -1,
  local_mtime_ns INTEGER NOT NULL DEFAULT 0,
  local_inode INTEGER NOT NULL DEFAULT 0,
  local_ctime_ns INTEGER NOT NULL DEFAULT 0,
  unfollowed_path TEXT NOT NULL DEFAULT '',
  unfollowed_etag TEXT NOT NULL DEFAULT ''
);
CREATE INDEX IF NOT EXISTS idx_items_parent_id ON items(parent_id);
CREATE INDEX IF NOT EXISTS idx_items_relative_path ON items(relative_path);
CREATE TABLE IF NOT EXISTS sync_state (
  id INTEGER PRIMARY KEY DEFAULT 1 CHECK (id = 1),
  changes_cursor TEXT NOT NULL DEFAULT '',
  last_full_sync_at INTEGER NOT NULL DEFAULT 0,
  last_successful_sync_at INTEGER NOT NULL DEFAULT 0,
  job_sequence INTEGER NOT NULL DEFAULT 0,
  pulled_sequence INTEGER NOT NULL DEFAULT 0
);
CREATE TABLE IF NOT EXISTS jobs (
  id TEXT PRIMARY KEY,
  item_id TEXT NOT NULL,
  type TEXT NOT NULL,
  state TEXT NOT NULL,
  progress INTEGER NOT NULL DEFAULT 0,
  bytes_transferred INTEGER NOT NULL DEFAULT 0,
  bytes_total INTEGER NOT NULL DEFAULT 0,
  error_code TEXT NOT NULL DEFAULT '',
  error_message TEXT NOT NULL DEFAULT '',
  created_at INTEGER NOT NULL,
  updated_at INTEGER NOT NULL
);
CREATE TABLE IF NOT EXISTS mutation_jobs (
  id TEXT PRIMARY KEY,
  item_id TEXT,
  type TEXT NOT NULL,
  state TEXT NOT NULL,
  local_path TEXT NOT NULL,
  remote_parent_id TEXT,
  remote_name TEXT,
  payload_json TEXT NOT NULL DEFAULT '{}',
  error_message TEXT NOT NULL DEFAULT '',
  created_at INTEGER NOT NULL,
  updated_at INTEGER NOT NULL,
  sent_sequence INTEGER NOT NULL DEFAULT 0
);
CREATE INDEX IF NOT EXISTS idx_mutation_jobs_state ON mutation_jobs(state, updated_at);
CREATE TABLE IF NOT EXISTS shown_entries (
  id TEXT PRIMARY KEY,
  record INTEGER NOT NULL,
  folder INTEGER NOT NULL
) WITHOUT ROWID;
CREATE TABLE IF NOT EXISTS dashboard_cache (
  cache_key TEXT PRIMARY KEY,
  payload_json TEXT NOT NULL DEFAULT '{}',
  updated_at INTEGER NOT NULL
);
INSERT OR IGNORE INTO sync_state (id) VALUES (1);
)sql";

// Kept in one transaction after the column migrations; a file whose items table cannot carry it
// (no `deleted` column) goes without, and the status then counts by a scan. The same transaction sets up
// the triggers that keep the placeholder refresh's record of entries in place true to the items: any
// change of a column an item is read with forgets its entry. A record kept before they stood may be
// stale, so it goes. The forgetting looks each id up on its own: an IN list there builds a table per
// updated row, which made a scan's 100,000 agreed stamps cost twice their own writes (mark 6). The
// agreed stamps are no part of what an entry in place shows, so recording them forgets nothing, save
// when the row stops naming an entry of its own here (no agreement, or its entry given away as a
// conflicted copy): the refresh then judges the entry again (mark 7).
constexpr const char* kLiveCountBatch = R"sql(
BEGIN;
CREATE TABLE IF NOT EXISTS item_live_count (
  id INTEGER PRIMARY KEY CHECK (id = 1),
  live INTEGER NOT NULL
);
CREATE TRIGGER IF NOT EXISTS item_live_count_insert AFTER INSERT ON items WHEN NEW.deleted = 0
BEGIN UPDATE item_live_count SET live = live + 1 WHERE id = 1; END;
CREATE TRIGGER IF NOT EXISTS item_live_count_delete AFTER DELETE ON items WHEN OLD.deleted = 0
BEGIN UPDATE item_live_count SET live = live - 1 WHERE id = 1; END;
CREATE TRIGGER IF NOT EXISTS item_live_count_update AFTER UPDATE OF deleted ON items
WHEN (OLD.deleted = 0) != (NEW.deleted = 0)
BEGIN UPDATE item_live_count SET live = live + (CASE WHEN NEW.deleted = 0 THEN 1 ELSE -1 END) WHERE id = 1; END;
INSERT OR REPLACE INTO item_live_count (id, live) SELECT 1, COUNT(*) FROM items WHERE deleted = 0;
DROP TRIGGER IF EXISTS shown_entry_changed;
CREATE TRIGGER shown_entry_changed AFTER UPDATE OF
id, parent_id, name, relative_path, size, mime_type, etag, is_folder, pin_state, local_state,
deleted, default_key, storage_tier, local_sync_state ON items
WHEN OLD.id IS NOT NEW.id OR OLD.parent_id IS NOT NEW.parent_id OR OLD.name IS NOT NEW.name OR
OLD.relative_path IS NOT NEW.relative_path OR OLD.size IS NOT NEW.size OR OLD.mime_type IS NOT NEW.mime_type OR
OLD.etag IS NOT NEW.etag OR OLD.is_folder IS NOT NEW.is_folder OR OLD.pin_state IS NOT NEW.pin_state OR
OLD.local_state IS NOT NEW.local_state OR OLD.deleted IS NOT NEW.deleted OR OLD.default_key IS NOT NEW.default_key OR
OLD.storage_tier IS NOT NEW.storage_tier OR OLD.local_sync_state IS NOT NEW.local_sync_state
BEGIN
DELETE FROM shown_entries WHERE id = OLD.id;
DELETE FROM shown_entries WHERE id = NEW.id AND NEW.id IS NOT OLD.id;
END;
DROP TRIGGER IF EXISTS shown_entry_unagreed;
CREATE TRIGGER shown_entry_unagreed AFTER UPDATE OF local_inode ON items
WHEN NEW.local_inode IN (0, 1) AND OLD.local_inode IS NOT NEW.local_inode
BEGIN DELETE FROM shown_entries WHERE id = OLD.id; END;
CREATE TRIGGER IF NOT EXISTS shown_entry_removed AFTER DELETE ON items
BEGIN DELETE FROM shown_entries WHERE id = OLD.id; END;
DELETE FROM shown_entries;
PRAGMA user_version = 7;
COMMIT;
)sql";

// The mark the batch above sets, and what must stand beside it for the file to count as set up. A
// file without the mark (new, older, or left by a program that knew nothing of the count) gets the
// whole set-up and a recount.
constexpr int kSchemaMark = 7;
constexpr const char* kSchemaObjects[] = {
    "items", "idx_items_parent_id", "idx_items_relative_path", "sync_state", "jobs", "mutation_jobs",
    "idx_mutation_jobs_state", "dashboard_cache", "item_live_count", "item_live_count_insert",
    "item_live_count_delete", "item_live_count_update", "shown_entries", "shown_entry_changed",
    "shown_entry_unagreed", "shown_entry_removed",
};

struct ColumnMigration {
  const char* name;
  const char* definition;
};

constexpr const char* kItemsTable = "items";
constexpr const char* kJobsTable = "mutation_jobs";
constexpr const char* kSyncStateTable = "sync_state";

constexpr ColumnMigration kItemColumnMigrations[] = {
    {"relative_path", "TEXT NOT NULL DEFAULT ''"},
    {"default_key", "TEXT NOT NULL DEFAULT ''"},
    {"storage_tier", "TEXT NOT NULL DEFAULT 'cloud'"},
    {"local_sync_state", "TEXT NOT NULL DEFAULT 'none'"},
    // The last state both sides agreed on (mark 2); a file from before has none, as a new item.
    {"synced_sha256", "TEXT NOT NULL DEFAULT ''"},
    {"synced_size", "INTEGER NOT NULL DEFAULT -1"},
    {"local_size", "INTEGER NOT NULL DEFAULT -1"},
    {"local_mtime_ns", "INTEGER NOT NULL DEFAULT 0"},
    {"local_inode", "INTEGER NOT NULL DEFAULT 0"},
    // The change time beside them (mark 3); a file from before has none, so each file's bytes are
    // looked at once by the next scan, which records it.
    {"local_ctime_ns", "INTEGER NOT NULL DEFAULT 0"},
    // Where an entry stands here while the pull has yet to follow a listing that moved it (mark 4).
    {"unfollowed_path", "TEXT NOT NULL DEFAULT ''"},
    // The version an entry nothing agreed on yet was shown with, while the pull has yet to follow a
    // listing that changed it.
    {"unfollowed_etag", "TEXT NOT NULL DEFAULT ''"},
};

// The journal of sent jobs is ordered by the store's own sequence, never by the clock (mark 3): the
// last sequence given, the one the last finished pull listed through, and each done job's.
constexpr ColumnMigration kSyncStateColumnMigrations[] = {
    {"job_sequence", "INTEGER NOT NULL DEFAULT 0"},
    {"pulled_sequence", "INTEGER NOT NULL DEFAULT 0"},
};
constexpr ColumnMigration kJobColumnMigrations[] = {
    {"sent_sequence", "INTEGER NOT NULL DEFAULT 0"},
};

// A file from before the sequence: the jobs done since its last pull by the clock then are the ones
// no pull listed yet, and stay so.
constexpr const char* kSeedSentSequence = R"sql(
UPDATE sync_state SET job_sequence = 1, pulled_sequence = 0 WHERE id = 1;
UPDATE mutation_jobs SET sent_sequence = 1 WHERE state = 'done' AND
  updated_at >= (SELECT last_successful_sync_at FROM sync_state WHERE id = 1);
)sql";

}  // namespace

CoreDatabase::~CoreDatabase() {
  if (reader_) sql::close_connection(reader_);
  if (db_) sql::close_connection(db_);
}

CoreDatabase::CoreDatabase(CoreDatabase&& other) noexcept
    : db_(std::exchange(other.db_, nullptr)),
      reader_(std::exchange(other.reader_, nullptr)),
      mutex_(std::move(other.mutex_)),
      reader_mutex_(std::move(other.reader_mutex_)) {}

void CoreDatabase::attach_reader(sqlite3* reader) {
  if (reader_) sql::close_connection(reader_);
  reader_ = reader;
}

namespace {

Result<sqlite3*> open_connection(const CoreConfig& config, int flags) {
  std::string path = (config.data_dir / kDatabaseFileName).string();
  if (!is_valid_utf8(path) || path.find('\0') != std::string::npos) return Error("path is not valid UTF-8");
  sqlite3* db = nullptr;
  int rc = sqlite3_open_v2(path.c_str(), &db, flags | SQLITE_OPEN_EXRESCODE, nullptr);
  if (rc != SQLITE_OK) {
    Error e(db ? sqlite3_errmsg(db) : sqlite3_errstr(rc));
    sqlite3_close_v2(db);
    return e;
  }
  sqlite3_extended_result_codes(db, 1);
  if (sqlite3_busy_timeout(db, kBusyTimeoutMs) != SQLITE_OK) {
    Error e = sql::last_error(db);
    sqlite3_close_v2(db);
    return e;
  }
  return db;
}

}  // namespace

Result<CoreDatabase> open_sqlite_database(const CoreConfig& config) {
  sqlite3* db = VEL_TRY_CTX(open_connection(config, kDatabaseOpenFlags), "open SQLite database");
  return CoreDatabase(db);
}

Result<CoreDatabase> open_core_database(const CoreConfig& config) {
  auto db = open_sqlite_database(config);
  if (!db) return std::move(db).error().context("open SQLite database");
  if (auto schema = create_schema(*db); !schema) {
    // The connection closes when `db` goes out of scope, before the caller sees the error.
    return std::move(schema).error().context("migrate core database");
  }
  // WAL with NORMAL loses no committed transaction when the program dies; a power loss can take back
  // the last few, which the sync repeats (a retried job first looks for what the service has). Only
  // speed rides on it, so a failure leaves the default.
  db->with_connection([](sqlite3* conn) { return sqlite3_exec(conn, "PRAGMA synchronous = NORMAL", nullptr, nullptr, nullptr); });
  // Opened after the schema, so the file is already in WAL mode. Without it (it could not be opened)
  // reads share the writing connection, as they would have to anyway: never a reason to fail the open.
  if (auto reader = open_connection(config, SQLITE_OPEN_READONLY | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX))
    db->attach_reader(*reader);
  return db;
}

namespace {

// True when the file carries this version's mark and every object of the schema; any failure to
// tell means the full set-up runs, which is always safe.
bool schema_is_current(sqlite3* conn) {
  auto version = sql::prepare(conn, "PRAGMA user_version");
  if (!version) return false;
  auto row = version->step();
  if (!row.ok() || !*row || version->column_int(0) != kSchemaMark) return false;
  std::string names = "SELECT COUNT(*) FROM sqlite_schema WHERE name IN (";
  for (size_t i = 0; i < std::size(kSchemaObjects); ++i) names += i == 0 ? "?" : ", ?";
  names += ")";
  auto found = sql::prepare(conn, names);
  if (!found) return false;
  for (size_t i = 0; i < std::size(kSchemaObjects); ++i) {
    if (!found->bind(static_cast<int>(i) + 1, kSchemaObjects[i]).ok()) return false;
  }
  row = found->step();
  return row.ok() && *row && found->column_int(0) == static_cast<int64_t>(std::size(kSchemaObjects));
}

// The jobs' sequence column and its first values in one transaction: a stop in between would leave
// the column with nothing marked as unlisted.
Status migrate_job_sequence(sqlite3* conn) {
  if (auto begin = sql::exec_batch(conn, "SAVEPOINT velmora_job_sequence"); !begin)
    return std::move(begin).error().context("migrate SQLite schema");
  Status migrated = [&]() -> Status {
    bool added = false;
    for (const auto& m : kJobColumnMigrations) added = VEL_TRY(migrate_columns(conn, kJobsTable, m.name, m.definition)) || added;
    if (!added) return {};
    return sql::exec_batch(conn, kSeedSentSequence).context("migrate SQLite schema");
  }();
  if (!migrated) (void)sql::exec_batch(conn, "ROLLBACK TO velmora_job_sequence");
  if (auto release = sql::exec_batch(conn, "RELEASE velmora_job_sequence"); !release && migrated)
    return std::move(release).error().context("migrate SQLite schema");
  return migrated;
}

}  // namespace

Status create_schema(const CoreDatabase& database) {
  return database.with_connection([](sqlite3* conn) -> Status {
    if (schema_is_current(conn)) {
      // Foreign keys are a setting of the connection, not of the file.
      if (auto keys = sql::exec_batch(conn, "PRAGMA foreign_keys = ON;"); !keys)
        return std::move(keys).error().context("migrate SQLite schema");
      return {};
    }
    if (auto batch = sql::exec_batch(conn, kSchemaBatch); !batch)
      return std::move(batch).error().context("migrate SQLite schema");
    for (const auto& m : kItemColumnMigrations) VEL_CHECK(migrate_item_columns(conn, m.name, m.definition));
    for (const auto& m : kSyncStateColumnMigrations)
      if (auto added = migrate_columns(conn, kSyncStateTable, m.name, m.definition); !added)
        return std::move(added).error();
    VEL_CHECK(migrate_job_sequence(conn));
    if (!sql::exec_batch(conn, kLiveCountBatch).ok()) {
      if (!sqlite3_get_autocommit(conn)) (void)sql::exec_batch(conn, "ROLLBACK");
      // Never a count, nor a record of entries in place, that nothing keeps up to date.
      (void)sql::exec_batch(conn, "DELETE FROM item_live_count; DELETE FROM shown_entries;");
    }
    return {};
  });
}

Status migrate_item_columns(sqlite3* connection, std::string_view column, std::string_view definition) {
  if (auto added = migrate_columns(connection, kItemsTable, column, definition); !added)
    return std::move(added).error();
  return {};
}

Result<bool> migrate_columns(sqlite3* connection, std::string_view table_name, std::string_view column,
                             std::string_view definition) {
  const std::string table(table_name);
  auto stmt = sql::prepare(connection, "PRAGMA table_info(" + table + ")");
  if (!stmt) return std::move(stmt).error().context("inspect " + table + " columns");
  std::vector<std::string> names;
  bool first = true;
  while (true) {
    auto row = stmt->step();
    if (!row) return std::move(row).error().context((first ? "query " : "read ") + table + " columns");
    first = false;
    if (!*row) break;
    names.push_back(stmt->column_text(1));
  }
  for (const auto& n : names)
    if (n == column) return false;
  std::string alter = "ALTER TABLE " + table + " ADD COLUMN " + std::string(column) + " " + std::string(definition);
  const std::string context = "add " + table + "." + std::string(column) + " column";
  auto add = sql::prepare(connection, alter);
  if (!add) return std::move(add).error().context(context);
  if (auto r = add->run(); !r) return std::move(r).error().context(context);
  return true;
}

Status clear_failed_mutations(const CoreDatabase& database) {
  return database.with_connection([](sqlite3* conn) -> Status {
    // An upload that kept the digest it sent may have been accepted before its failed retry: its record
    // is all that tells that file there for this one's, so it stays queued for its next try.
    auto stmt = sql::prepare(conn,
        "DELETE FROM mutation_jobs WHERE state = 'failed' AND NOT (type = 'upload' AND "
        "CASE WHEN json_valid(payload_json) THEN json_type(payload_json, '$.sha256') IS 'text' ELSE 0 END)");
    if (!stmt) return std::move(stmt).error().context("clear failed mutations");
    if (auto r = stmt->run(); !r) return std::move(r).error().context("clear failed mutations");
    return {};
  });
}

Status checkpoint_core_database(const CoreDatabase& database) {
  return database.with_connection([](sqlite3* conn) -> Status {
    int rc = sqlite3_wal_checkpoint_v2(conn, nullptr, SQLITE_CHECKPOINT_TRUNCATE, nullptr, nullptr);
    if (rc != SQLITE_OK) return sql::last_error(conn).context("checkpoint core database");
    return {};
  });
}

Status checkpoint_core_database_at_quit(const CoreDatabase& database) {
  auto done = database.try_with_connection([](sqlite3* conn) -> Status {
    // No busy wait: it would hold the store's lock while a reader, or the sync behind it, goes on.
    sqlite3_busy_timeout(conn, 0);
    const int rc = sqlite3_wal_checkpoint_v2(conn, nullptr, SQLITE_CHECKPOINT_TRUNCATE, nullptr, nullptr);
    sqlite3_busy_timeout(conn, kBusyTimeoutMs);
    if (rc == SQLITE_BUSY) return Error(kQuitCheckpointBusyText);
    if (rc != SQLITE_OK) return sql::last_error(conn).context("checkpoint core database");
    return {};
  });
  if (!done) return Error(kQuitCheckpointBusyText);
  return std::move(*done);
}

namespace {

constexpr const char* kPassCacheSize = "PRAGMA cache_size = -65536";

int64_t cache_pages(sqlite3* db) {
  auto stmt = sql::prepare(db, "PRAGMA cache_size");
  if (!stmt.ok()) return -2000;
  auto row = stmt->step();
  return row.ok() && *row ? stmt->column_int(0) : -2000;
}

void set_cache_pages(sqlite3* db, int64_t pages) {
  (void)sql::exec_batch(db, ("PRAGMA cache_size = " + std::to_string(pages)).c_str());
}

}  // namespace

// Only a speed hint: a pull whose cache stays small is slower, never wrong, so a failed pragma is dropped.
PassCache::PassCache(const CoreDatabase& database) : database_(database) {
  (void)database_.with_connection([&](sqlite3* db) {
    writer_pages_ = cache_pages(db);
    return sql::exec_batch(db, kPassCacheSize);
  });
  (void)database_.with_read_connection([&](sqlite3* db) {
    reader_pages_ = cache_pages(db);
    return sql::exec_batch(db, kPassCacheSize);
  });
}

PassCache::~PassCache() {
  database_.with_connection([&](sqlite3* db) { set_cache_pages(db, writer_pages_); return 0; });
  database_.with_read_connection([&](sqlite3* db) { set_cache_pages(db, reader_pages_); return 0; });
}

}  // namespace velmora::core
