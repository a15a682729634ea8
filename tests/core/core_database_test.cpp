#include "core/src/db/core_database.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <set>
#include <thread>

#include "core/src/db/mutation_queue.h"
#include "tests/support/temp_dir.h"

namespace velmora::core {
namespace {

using velmora::testing::TempDir;

CoreConfig config_in(const std::filesystem::path& dir) {
  CoreConfig c;
  c.data_dir = dir;
  c.cache_dir = dir;
  return c;
}

// Runs one query and returns the first column of every row as text.
std::vector<std::string> column0(const CoreDatabase& db, const std::string& query) {
  return db.with_connection([&](sqlite3* conn) {
    std::vector<std::string> out;
    auto stmt = sql::prepare(conn, query);
    EXPECT_TRUE(stmt.ok()) << query;
    while (stmt.ok() && *stmt->step()) out.push_back(stmt->column_text(0));
    return out;
  });
}

Status exec(const CoreDatabase& db, const char* statements) {
  return db.with_connection([&](sqlite3* conn) { return sql::exec_batch(conn, statements); });
}

void exec_raw(const std::filesystem::path& file, const char* statements) {
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(file.c_str(), &db), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(db, statements, nullptr, nullptr, nullptr), SQLITE_OK) << sqlite3_errmsg(db);
  sqlite3_close(db);
}

TEST(CoreDatabase, FreshFolderGetsWholeSchemaAndTheSingleSyncRow) {
  TempDir dir;
  auto db = open_core_database(config_in(dir.path()));
  ASSERT_TRUE(db.ok()) << db.error().full();
  auto names = column0(*db, "SELECT name FROM sqlite_master WHERE name NOT LIKE 'sqlite_%' ORDER BY name");
  EXPECT_EQ(std::set<std::string>(names.begin(), names.end()),
            (std::set<std::string>{"dashboard_cache", "idx_items_parent_id", "idx_items_relative_path",
                                   "idx_mutation_jobs_state", "items", "jobs", "mutation_jobs", "sync_state",
                                   "item_live_count", "item_live_count_insert", "item_live_count_delete",
                                   "item_live_count_update", "shown_entries", "shown_entry_changed",
                                   "shown_entry_unagreed", "shown_entry_removed"}));
  EXPECT_EQ(column0(*db, "SELECT id || '|' || changes_cursor || '|' || last_full_sync_at || '|' || "
                         "last_successful_sync_at FROM sync_state"),
            std::vector<std::string>{"1||0|0"});
  EXPECT_EQ(column0(*db, "PRAGMA journal_mode"), std::vector<std::string>{"wal"});
  EXPECT_EQ(column0(*db, "PRAGMA foreign_keys"), std::vector<std::string>{"1"});
  EXPECT_EQ(column0(*db, "PRAGMA busy_timeout"), std::vector<std::string>{"5000"});
  EXPECT_TRUE(std::filesystem::exists(dir / "kossam.sqlite3"));
}

// The status reads the live-item count kept beside the table; every kind of write keeps it equal to
// a count of the table, and a file without this version's mark is recounted when opened.
TEST(CoreDatabase, TheLiveItemCountFollowsEveryWrite) {
  TempDir dir;
  auto db = open_core_database(config_in(dir.path()));
  ASSERT_TRUE(db.ok()) << db.error().full();
  auto kept = [&] { return column0(*db, "SELECT live FROM item_live_count"); };
  auto counted = [&] { return column0(*db, "SELECT COUNT(*) FROM items WHERE deleted = 0"); };
  const char* writes[] = {
      "INSERT INTO items (id, name) VALUES ('a', 'a'), ('b', 'b'), ('c', 'c')",
      "INSERT INTO items (id, name, deleted) VALUES ('gone', 'g', 1)",
      "UPDATE items SET deleted = 1 WHERE id = 'a'",
      "UPDATE items SET deleted = 1 WHERE id = 'a'",  // already deleted: no change
      "UPDATE items SET deleted = 2 WHERE id = 'gone'",
      "UPDATE items SET deleted = 0 WHERE id = 'gone'",
      "UPDATE items SET name = 'renamed' WHERE id = 'b'",
      "DELETE FROM items WHERE id = 'c'",
      "DELETE FROM items WHERE id = 'a'",
      "INSERT INTO items (id, name) VALUES ('b', 'b') ON CONFLICT(id) DO UPDATE SET deleted = 1",
      "INSERT INTO items (id, name) VALUES ('b', 'b') ON CONFLICT(id) DO UPDATE SET deleted = 0",
  };
  for (const char* write : writes) {
    ASSERT_TRUE(exec(*db, write).ok()) << write;
    EXPECT_EQ(kept(), counted()) << write;
  }
  EXPECT_EQ(kept(), std::vector<std::string>{"2"});

  // A count gone wrong in a file that lost its mark (as one an older program set up has none).
  ASSERT_TRUE(exec(*db, "UPDATE item_live_count SET live = 99; PRAGMA user_version = 0").ok());
  auto reopened = open_core_database(config_in(dir.path()));
  ASSERT_TRUE(reopened.ok());
  EXPECT_EQ(column0(*reopened, "SELECT live FROM item_live_count"), std::vector<std::string>{"2"});
  EXPECT_EQ(column0(*reopened, "PRAGMA user_version"), std::vector<std::string>{"7"});
}

// The refresh's record of entries found in place holds only items whose record is unchanged since: any
// write to a column the refresh judges an entry by forgets its entry, other writes keep it, and a file
// set up before the record was kept so loses every entry it had.
TEST(CoreDatabase, AnEntryFoundInPlaceIsForgottenWhenItsItemsRecordChanges) {
  TempDir dir;
  auto db = open_core_database(config_in(dir.path()));
  ASSERT_TRUE(db.ok()) << db.error().full();
  struct Case {
    const char* write;
    bool kept;
  };
  const Case cases[] = {
      {"UPDATE items SET modified_at = 99, created_at = 5, last_remote_version = 'v9' WHERE id = 'a'", true},
      {"UPDATE items SET unfollowed_path = 'x' WHERE id = 'a'", true},
      {"UPDATE items SET name = name, size = size WHERE id = 'a'", true},
      {"UPDATE items SET name = 'b' WHERE id = 'other'", true},
      {"UPDATE items SET size = 2 WHERE id = 'a'", false},
      {"UPDATE items SET relative_path = 'D\\a' WHERE id = 'a'", false},
      {"UPDATE items SET parent_id = 'p' WHERE id = 'a'", false},
      {"UPDATE items SET etag = 'e2' WHERE id = 'a'", false},
      {"UPDATE items SET pin_state = 'pinned' WHERE id = 'a'", false},
      {"UPDATE items SET local_state = 'hydrated' WHERE id = 'a'", false},
      {"UPDATE items SET deleted = 1 WHERE id = 'a'", false},
      {"UPDATE items SET id = 'a2' WHERE id = 'a'", false},
      {"INSERT INTO items (id, name) VALUES ('a', 'a') ON CONFLICT(id) DO UPDATE SET mime_type = 'text/plain'", false},
      {"DELETE FROM items WHERE id = 'a'", false},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(exec(*db, "DELETE FROM items; DELETE FROM shown_entries;"
                          "INSERT INTO items (id, name, relative_path) VALUES ('a', 'a', 'a'), ('other', 'o', 'o');"
                          "INSERT INTO shown_entries (id, record, folder) VALUES ('a', 0, 1)")
                    .ok());
    ASSERT_TRUE(exec(*db, c.write).ok()) << c.write;
    EXPECT_EQ(column0(*db, "SELECT count(*) FROM shown_entries"), std::vector<std::string>{c.kept ? "1" : "0"})
        << c.write;
  }

  ASSERT_TRUE(exec(*db, "INSERT OR REPLACE INTO shown_entries (id, record, folder) VALUES ('other', 0, 1);"
                        "PRAGMA user_version = 4")
                  .ok());
  auto upgraded = open_core_database(config_in(dir.path()));
  ASSERT_TRUE(upgraded.ok()) << upgraded.error().full();
  EXPECT_EQ(column0(*upgraded, "SELECT count(*) FROM shown_entries"), std::vector<std::string>{"0"});
}

// The agreed stamps tell the scan that an entry is unchanged, not what the entry shows: recording them
// keeps the entry found in place (a first scan agrees on every file of a large drive), until the row
// names no entry of its own here (its agreement dropped, or its entry given away as a conflicted copy,
// whose place the refresh must fill again).
TEST(CoreDatabase, AnEntryFoundInPlaceOutlivesNewAgreedStampsButNotTheLossOfItsEntry) {
  TempDir dir;
  auto db = open_core_database(config_in(dir.path()));
  ASSERT_TRUE(db.ok()) << db.error().full();
  struct Case {
    int64_t inode;  // the row's agreed inode before the write: 0 none, 1 its entry given away
    const char* write;
    bool kept;
  };
  const Case cases[] = {
      {0, "UPDATE items SET synced_sha256 = 'ab', synced_size = 2, local_size = 2, local_mtime_ns = 5, "
          "local_inode = 7, local_ctime_ns = 6 WHERE id = 'a'", true},
      {7, "UPDATE items SET local_size = 3, local_mtime_ns = 9, local_inode = 8, local_ctime_ns = 10 WHERE id = 'a'", true},
      {7, "UPDATE items SET synced_sha256 = 'cd', synced_size = 4 WHERE id = 'a'", true},
      {7, "UPDATE items SET local_inode = 7, local_ctime_ns = 11 WHERE id = 'a'", true},
      {1, "UPDATE items SET local_inode = 1, synced_sha256 = '' WHERE id = 'a'", true},
      {1, "UPDATE items SET local_inode = 12, local_size = 2 WHERE id = 'a'", true},
      {7, "UPDATE items SET local_inode = 0 WHERE id = 'other'", true},
      {7, "UPDATE items SET local_inode = 0, synced_sha256 = '' WHERE id = 'a'", false},
      {7, "UPDATE items SET local_size = -1, local_mtime_ns = 0, local_inode = 1, local_ctime_ns = 0 WHERE id = 'a'", false},
      {0, "UPDATE items SET synced_size = -1, local_inode = 1 WHERE id = 'a'", false},
      {0, "UPDATE items SET local_inode = 7, size = 2 WHERE id = 'a'", false},
      {7, "UPDATE items SET local_inode = 0, id = 'a2' WHERE id = 'a'", false},
  };
  for (const auto& c : cases) {
    const std::string setup = "DELETE FROM items; DELETE FROM shown_entries;"
                              "INSERT INTO items (id, name, relative_path, local_inode) VALUES ('a', 'a', 'a', " +
                              std::to_string(c.inode) + "), ('other', 'o', 'o', 7);"
                              "INSERT INTO shown_entries (id, record, folder) VALUES ('a', 0, 1)";
    ASSERT_TRUE(exec(*db, setup.c_str()).ok());
    ASSERT_TRUE(exec(*db, c.write).ok()) << c.write;
    EXPECT_EQ(column0(*db, "SELECT count(*) FROM shown_entries"), std::vector<std::string>{c.kept ? "1" : "0"})
        << c.inode << ": " << c.write;
  }
}

// Opening a file this version set up reads its schema and writes nothing; a file that has the mark
// but misses part of the schema is set up again.
TEST(CoreDatabase, AWarmOpenWritesNothingUnlessTheSchemaIsIncomplete) {
  TempDir dir;
  auto first = open_core_database(config_in(dir.path()));
  ASSERT_TRUE(first.ok()) << first.error().full();
  ASSERT_TRUE(exec(*first, "INSERT INTO items (id, name) VALUES ('a', 'a')").ok());
  ASSERT_TRUE(exec(*first, "UPDATE item_live_count SET live = 7").ok());

  auto warm = open_core_database(config_in(dir.path()));
  ASSERT_TRUE(warm.ok()) << warm.error().full();
  EXPECT_EQ(column0(*warm, "SELECT total_changes()"), std::vector<std::string>{"0"});
  EXPECT_EQ(column0(*warm, "PRAGMA foreign_keys"), std::vector<std::string>{"1"});

  for (const char* loss : {"DROP TRIGGER item_live_count_delete", "DROP TRIGGER shown_entry_unagreed",
                           "DROP INDEX idx_items_parent_id", "DROP TABLE dashboard_cache"}) {
    ASSERT_TRUE(exec(*warm, loss).ok()) << loss;
    auto again = open_core_database(config_in(dir.path()));
    ASSERT_TRUE(again.ok()) << loss << ": " << again.error().full();
    auto names = column0(*again, "SELECT COUNT(*) FROM sqlite_schema WHERE name NOT LIKE 'sqlite_%'");
    EXPECT_EQ(names, std::vector<std::string>{"16"}) << loss;
    EXPECT_EQ(column0(*again, "SELECT live FROM item_live_count"), std::vector<std::string>{"1"}) << loss;
    ASSERT_TRUE(exec(*again, "UPDATE item_live_count SET live = 7").ok());
  }
}

TEST(CoreDatabase, CheckpointEmptiesTheWriteAheadLog) {
  TempDir dir;
  auto db = open_core_database(config_in(dir.path()));
  ASSERT_TRUE(db.ok());
  ASSERT_TRUE(exec(*db, "INSERT INTO items (id, name) VALUES ('a', 'a'), ('b', 'b')").ok());
  const auto wal = dir / "kossam.sqlite3-wal";
  ASSERT_GT(std::filesystem::file_size(wal), 0u);
  ASSERT_TRUE(checkpoint_core_database(*db).ok());
  EXPECT_EQ(std::filesystem::file_size(wal), 0u);
  EXPECT_EQ(column0(*db, "SELECT COUNT(*) FROM items"), std::vector<std::string>{"2"});
}

// The quit's checkpoint waits for no other thread: while one holds the store (a stopped sync's long
// write), it returns at once and leaves the log to the next start. The holder lets go only once the
// checkpoint has returned, so a checkpoint that waited for the store would be seen returning after it.
TEST(CoreDatabase, CheckpointAtQuitLeavesTheLogWhileAnotherThreadHoldsTheStore) {
  TempDir dir;
  auto db = open_core_database(config_in(dir.path()));
  ASSERT_TRUE(db.ok());
  ASSERT_TRUE(exec(*db, "INSERT INTO items (id, name) VALUES ('a', 'a'), ('b', 'b')").ok());
  const auto wal = dir / "kossam.sqlite3-wal";
  const auto logged = std::filesystem::file_size(wal);
  ASSERT_GT(logged, 0u);

  std::promise<void> holding, returned;
  auto checkpoint_returned = returned.get_future().share();
  std::atomic<bool> returned_while_held{false};
  std::thread holder([&] {
    db->with_connection([&](sqlite3*) {
      holding.set_value();
      // Bounded only so a waiting checkpoint shows as a failure rather than a hang.
      returned_while_held = checkpoint_returned.wait_for(std::chrono::minutes(2)) == std::future_status::ready;
      return 0;
    });
  });
  holding.get_future().wait();
  const Status busy = checkpoint_core_database_at_quit(*db);
  const auto left = std::filesystem::file_size(wal);
  returned.set_value();
  holder.join();
  EXPECT_TRUE(returned_while_held);
  ASSERT_FALSE(busy.ok());
  EXPECT_EQ(busy.error().message(), kQuitCheckpointBusyText);
  EXPECT_EQ(left, logged);

  // Once nobody holds it, the same call empties the log.
  ASSERT_TRUE(checkpoint_core_database_at_quit(*db).ok());
  EXPECT_EQ(std::filesystem::file_size(wal), 0u);
  EXPECT_EQ(column0(*db, "SELECT COUNT(*) FROM items"), std::vector<std::string>{"2"});
}

// A reader still on an older state makes the quit's checkpoint copy what it can and stop: it never
// waits for that reader while it holds the store, which is what a sync step still ending would need.
TEST(CoreDatabase, CheckpointAtQuitNeverWaitsForAReader) {
  TempDir dir;
  auto db = open_core_database(config_in(dir.path()));
  ASSERT_TRUE(db.ok());
  ASSERT_TRUE(exec(*db, "INSERT INTO items (id, name) VALUES ('a', 'a')").ok());
  // Counts the busy waits; gives up at once, so a checkpoint that would wait still ends here.
  int waits = 0;
  db->with_connection([&](sqlite3* conn) {
    return sqlite3_busy_handler(conn, [](void* count, int) { return ++*static_cast<int*>(count), 0; }, &waits);
  });
  const auto wal = dir / "kossam.sqlite3-wal";
  db->with_read_connection([&](sqlite3* reader) {
    EXPECT_TRUE(sql::exec_batch(reader, "BEGIN; SELECT COUNT(*) FROM items;").ok());
    EXPECT_TRUE(exec(*db, "INSERT INTO items (id, name) VALUES ('b', 'b')").ok());
    const Status busy = checkpoint_core_database_at_quit(*db);
    ASSERT_FALSE(busy.ok());
    EXPECT_EQ(busy.error().message(), kQuitCheckpointBusyText);
    EXPECT_GT(std::filesystem::file_size(wal), 0u);
    EXPECT_TRUE(sql::exec_batch(reader, "COMMIT").ok());
  });
  EXPECT_EQ(waits, 0);
  // The store's own time-out is back for every later write.
  EXPECT_EQ(column0(*db, "PRAGMA busy_timeout"), std::vector<std::string>{"5000"});
  ASSERT_TRUE(checkpoint_core_database_at_quit(*db).ok());
  EXPECT_EQ(std::filesystem::file_size(wal), 0u);
  EXPECT_EQ(column0(*db, "SELECT COUNT(*) FROM items"), std::vector<std::string>{"2"});
}

TEST(CoreDatabase, SecondOpenKeepsRowsAndAddsNothing) {
  TempDir dir;
  {
    auto db = open_core_database(config_in(dir.path()));
    ASSERT_TRUE(db.ok());
    ASSERT_TRUE(exec(*db, "UPDATE sync_state SET last_successful_sync_at = 42, last_full_sync_at = 42").ok());
  }
  auto db = open_core_database(config_in(dir.path()));
  ASSERT_TRUE(db.ok()) << db.error().full();
  EXPECT_EQ(column0(*db, "SELECT last_successful_sync_at FROM sync_state"), std::vector<std::string>{"42"});
  EXPECT_EQ(column0(*db, "SELECT COUNT(*) FROM pragma_table_info('items')"), std::vector<std::string>{"25"});
}

TEST(CoreDatabase, OlderItemsTableGainsMissingColumnsInOrderWithDefaults) {
  TempDir dir;
  exec_raw(dir / "kossam.sqlite3",
           "CREATE TABLE items (id TEXT PRIMARY KEY, parent_id TEXT, name TEXT NOT NULL, "
           "relative_path TEXT NOT NULL DEFAULT '', size INTEGER NOT NULL DEFAULT 0, "
           "mime_type TEXT NOT NULL DEFAULT 'application/octet-stream', etag TEXT NOT NULL DEFAULT '', "
           "created_at INTEGER NOT NULL DEFAULT 0, modified_at INTEGER NOT NULL DEFAULT 0, "
           "is_folder INTEGER NOT NULL DEFAULT 0, pin_state TEXT NOT NULL DEFAULT 'online_only', "
           "local_state TEXT NOT NULL DEFAULT 'placeholder', last_remote_version TEXT NOT NULL DEFAULT '', "
           "storage_tier TEXT NOT NULL DEFAULT 'cloud', deleted INTEGER NOT NULL DEFAULT 0);"
           "INSERT INTO items (id, name) VALUES ('a', 'report.pdf');");
  auto db = open_core_database(config_in(dir.path()));
  ASSERT_TRUE(db.ok()) << db.error().full();
  auto cols = column0(*db, "SELECT name FROM pragma_table_info('items') ORDER BY cid");
  ASSERT_EQ(cols.size(), 25u);
  EXPECT_EQ(cols[15], "default_key");
  EXPECT_EQ(cols[16], "local_sync_state");
  EXPECT_EQ(cols[17], "synced_sha256");
  EXPECT_EQ(cols[21], "local_inode");
  EXPECT_EQ(cols[22], "local_ctime_ns");
  EXPECT_EQ(cols[23], "unfollowed_path");
  EXPECT_EQ(cols[24], "unfollowed_etag");
  EXPECT_EQ(column0(*db, "SELECT default_key || '|' || local_sync_state FROM items"), std::vector<std::string>{"|none"});
}

// A file the previous version set up (its mark 1, no record of agreed states) is migrated once: its
// rows stay, every item starts with no agreed state, and the next open writes nothing.
TEST(CoreDatabase, AFileOfThePreviousVersionGainsTheAgreedStateOnceAndKeepsItsRows) {
  TempDir dir;
  {
    auto db = open_core_database(config_in(dir.path()));
    ASSERT_TRUE(db.ok());
    // That version had no record of entries found in place, nor its triggers on these columns.
    ASSERT_TRUE(exec(*db, "DROP TRIGGER shown_entry_changed; DROP TRIGGER shown_entry_unagreed").ok());
    for (const char* column : {"synced_sha256", "synced_size", "local_size", "local_mtime_ns", "local_inode"})
      ASSERT_TRUE(exec(*db, ("ALTER TABLE items DROP COLUMN " + std::string(column)).c_str()).ok()) << column;
    ASSERT_TRUE(exec(*db, "INSERT INTO items (id, name, etag) VALUES ('a', 'report.pdf', 'abc'); "
                          "PRAGMA user_version = 1").ok());
  }
  auto db = open_core_database(config_in(dir.path()));
  ASSERT_TRUE(db.ok()) << db.error().full();
  EXPECT_EQ(column0(*db, "PRAGMA user_version"), std::vector<std::string>{"7"});
  EXPECT_EQ(column0(*db, "SELECT name || '|' || etag || '|' || synced_sha256 || '|' || synced_size || '|' || "
                         "local_size || '|' || local_mtime_ns || '|' || local_inode FROM items"),
            std::vector<std::string>{"report.pdf|abc||-1|-1|0|0"});
  EXPECT_EQ(column0(*db, "SELECT live FROM item_live_count"), std::vector<std::string>{"1"});
  auto warm = open_core_database(config_in(dir.path()));
  ASSERT_TRUE(warm.ok());
  EXPECT_EQ(column0(*warm, "SELECT total_changes()"), std::vector<std::string>{"0"});
}

// A file with the agreed state but without the change time: its rows keep their stamps and gain none,
// so the next scan looks at each file's bytes once.
TEST(CoreDatabase, AFileWithoutTheChangeTimeGainsItOnceAndKeepsItsAgreedState) {
  TempDir dir;
  {
    auto db = open_core_database(config_in(dir.path()));
    ASSERT_TRUE(db.ok());
    ASSERT_TRUE(exec(*db, "DROP TRIGGER shown_entry_changed; ALTER TABLE items DROP COLUMN local_ctime_ns").ok());
    ASSERT_TRUE(exec(*db, "INSERT INTO items (id, name, etag, synced_sha256, synced_size, local_size, local_mtime_ns, "
                          "local_inode) VALUES ('a', 'report.pdf', 'abc', 'abc', 3, 3, 44, 55); "
                          "PRAGMA user_version = 2").ok());
  }
  auto db = open_core_database(config_in(dir.path()));
  ASSERT_TRUE(db.ok()) << db.error().full();
  EXPECT_EQ(column0(*db, "PRAGMA user_version"), std::vector<std::string>{"7"});
  EXPECT_EQ(column0(*db, "SELECT synced_sha256 || '|' || synced_size || '|' || local_size || '|' || local_mtime_ns || "
                         "'|' || local_inode || '|' || local_ctime_ns FROM items"),
            std::vector<std::string>{"abc|3|3|44|55|0"});
  auto warm = open_core_database(config_in(dir.path()));
  ASSERT_TRUE(warm.ok());
  EXPECT_EQ(column0(*warm, "SELECT total_changes()"), std::vector<std::string>{"0"});
}

// A file from before the journal's sequence: what its last pull had not listed by the clock then stays
// unlisted, what it had stays listed, and the next pull lists all of it.
TEST(CoreDatabase, AFileOfThePreviousVersionKeepsWhatItsLastPullHadNotListed) {
  TempDir dir;
  {
    auto db = open_core_database(config_in(dir.path()));
    ASSERT_TRUE(db.ok());
    ASSERT_TRUE(exec(*db, "ALTER TABLE mutation_jobs DROP COLUMN sent_sequence; "
                          "ALTER TABLE sync_state DROP COLUMN job_sequence; "
                          "ALTER TABLE sync_state DROP COLUMN pulled_sequence; "
                          "UPDATE sync_state SET last_successful_sync_at = 20; "
                          "INSERT INTO mutation_jobs (id, item_id, type, state, local_path, created_at, updated_at) VALUES "
                          "('listed', NULL, 'upload', 'done', '/d/listed.txt', 5, 10), "
                          "('sent', NULL, 'upload', 'done', '/d/sent.txt', 15, 20), "
                          "('renamed', 'item-r', 'rename', 'done', '/d/r.txt', 15, 30), "
                          "('waiting', NULL, 'upload', 'pending', '/d/w.txt', 25, 25); "
                          "PRAGMA user_version = 2").ok());
  }
  auto db = open_core_database(config_in(dir.path()));
  ASSERT_TRUE(db.ok()) << db.error().full();
  EXPECT_EQ(column0(*db, "PRAGMA user_version"), std::vector<std::string>{"7"});
  const auto unlisted = [&] {
    std::vector<std::string> out;
    const auto uploads = list_unlisted_uploads(*db).value();
    const auto renames = list_unlisted_renames(*db).value();
    const auto waiting = list_waiting_job_keys(*db).value();
    for (const auto& [path, payload] : uploads) out.push_back(path);
    for (const auto& [item, path] : renames) out.push_back(path);
    for (const auto& path : waiting.local_paths) out.push_back("waiting " + path);
    return out;
  };
  EXPECT_EQ(unlisted(), (std::vector<std::string>{"/d/sent.txt", "/d/r.txt", "waiting /d/sent.txt", "waiting /d/w.txt"}));
  {
    auto warm = open_core_database(config_in(dir.path()));
    ASSERT_TRUE(warm.ok());
    EXPECT_EQ(column0(*warm, "SELECT total_changes()"), std::vector<std::string>{"0"});
  }
  ASSERT_TRUE(mark_sync_successful(*db).ok());
  EXPECT_EQ(unlisted(), std::vector<std::string>{"waiting /d/w.txt"});
}

TEST(CoreDatabase, ColumnDifferingOnlyInCaseMakesTheAlterFail) {
  TempDir dir;
  exec_raw(dir / "kossam.sqlite3", "CREATE TABLE items (id TEXT PRIMARY KEY, parent_id TEXT, name TEXT NOT NULL, "
                                   "relative_path TEXT NOT NULL DEFAULT '', default_key TEXT, Storage_Tier TEXT);");
  auto db = open_core_database(config_in(dir.path()));
  ASSERT_FALSE(db.ok());
  const auto& chain = db.error().chain();
  ASSERT_GE(chain.size(), 3u);
  EXPECT_EQ(chain[0], "migrate core database");
  EXPECT_EQ(chain[1], "add items.storage_tier column");
  EXPECT_NE(chain[2].find("duplicate column name"), std::string::npos) << chain[2];
}

TEST(CoreDatabase, FileThatIsNotADatabaseFailsInTheSchemaBatch) {
  TempDir dir;
  velmora::testing::write_file(dir / "kossam.sqlite3", std::string(4096, 'x'));
  auto db = open_core_database(config_in(dir.path()));
  ASSERT_FALSE(db.ok());
  EXPECT_EQ(db.error().chain()[0], "migrate core database");
  EXPECT_EQ(db.error().chain()[1], "migrate SQLite schema");
  EXPECT_EQ(db.error().chain()[2], "file is not a database");
}

TEST(CoreDatabase, UnopenableFileCarriesTheOpenContextTwice) {
  TempDir dir;
  auto db = open_core_database(config_in(dir / "missing" / "folder"));
  ASSERT_FALSE(db.ok());
  EXPECT_EQ(db.error().chain()[0], "open SQLite database");
  EXPECT_EQ(db.error().chain()[1], "open SQLite database");
  EXPECT_EQ(db.error().chain().size(), 3u);
}

TEST(CoreDatabase, SyncStateRefusesASecondRow) {
  TempDir dir;
  auto db = open_core_database(config_in(dir.path()));
  ASSERT_TRUE(db.ok());
  Status second = exec(*db, "INSERT INTO sync_state (id) VALUES (2)");
  ASSERT_FALSE(second.ok());
  EXPECT_NE(second.error().message().find("CHECK constraint failed"), std::string::npos);
}

// A failed upload that kept the digest it sent stays: the service may hold that send, and the job is
// all that tells it for this file's. Any other failed job goes, a payload that is no JSON too.
TEST(CoreDatabase, ClearFailedMutationsKeepsEveryOtherStateAndUploadsThatKeptWhatTheySent) {
  TempDir dir;
  auto db = open_core_database(config_in(dir.path()));
  ASSERT_TRUE(db.ok());
  ASSERT_TRUE(exec(*db,
                   "INSERT INTO mutation_jobs (id, type, state, local_path, created_at, updated_at) VALUES "
                   "('p', 'upload', 'pending', '/a', 1, 1), ('r', 'upload', 'running', '/b', 1, 1), "
                   "('f', 'upload', 'failed', '/c', 1, 1), ('d', 'upload', 'done', '/d', 1, 1)")
                  .ok());
  ASSERT_TRUE(exec(*db,
                   "INSERT INTO mutation_jobs (id, type, state, local_path, payload_json, created_at, updated_at) "
                   "VALUES ('sent', 'upload', 'failed', '/e', '{\"sha256\":\"ab\",\"folderId\":\"x\"}', 1, 1), "
                   "('number', 'upload', 'failed', '/f', '{\"sha256\":1}', 1, 1), "
                   "('broken', 'upload', 'failed', '/g', '{\"sha256\":', 1, 1), "
                   "('rename', 'rename', 'failed', '/h', '{\"sha256\":\"ab\"}', 1, 1)")
                  .ok());
  ASSERT_TRUE(clear_failed_mutations(*db).ok());
  EXPECT_EQ(column0(*db, "SELECT id FROM mutation_jobs ORDER BY id"), (std::vector<std::string>{"d", "p", "r", "sent"}));
}

// A statement kept on its connection comes back parsed, with no binding left from its last use; a
// nested use of the same text gets one of its own; closing the connection finalizes them all.
TEST(KeptStatements, ComeBackClearedStayApartWhenNestedAndGoWithTheirConnection) {
  TempDir dir;
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open((dir.path() / "kept.sqlite3").c_str(), &db), SQLITE_OK);
  sqlite3_stmt* first = nullptr;
  {
    auto stmt = sql::prepare_kept(db, "SELECT ?1");
    ASSERT_TRUE(stmt.ok());
    ASSERT_TRUE(stmt->bind(1, "bound before").ok());
    ASSERT_TRUE(*stmt->step());
    first = stmt->raw();
    auto nested = sql::prepare_kept(db, "SELECT ?1");
    ASSERT_TRUE(nested.ok());
    EXPECT_NE(nested->raw(), first);
  }
  {
    auto again = sql::prepare_kept(db, "SELECT ?1");
    ASSERT_TRUE(again.ok());
    EXPECT_EQ(again->raw(), first);
    ASSERT_TRUE(*again->step());
    EXPECT_TRUE(again->column_is_null(0));
  }
  sql::close_connection(db);
  // A connection opened later (perhaps at the same address) finds none of the old statements.
  sqlite3* later = nullptr;
  ASSERT_EQ(sqlite3_open((dir.path() / "kept.sqlite3").c_str(), &later), SQLITE_OK);
  auto fresh = sql::prepare_kept(later, "SELECT ?1");
  ASSERT_TRUE(fresh.ok());
  EXPECT_EQ(sqlite3_db_handle(fresh->raw()), later);
  fresh = sql::Statement();
  sql::close_connection(later);
}

// A kept text follows the schema as it changes: a column added shows, a table gone fails the step.
TEST(KeptStatements, FollowTheSchemaAsItChanges) {
  TempDir dir;
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open((dir.path() / "kept.sqlite3").c_str(), &db), SQLITE_OK);
  ASSERT_TRUE(sql::exec_batch(db, "CREATE TABLE t (a TEXT); INSERT INTO t VALUES ('x');").ok());
  auto columns = [&]() -> Result<int> {
    auto stmt = VEL_TRY(sql::prepare_kept(db, "SELECT * FROM t"));
    VEL_TRY(stmt.step());
    return sqlite3_column_count(stmt.raw());
  };
  EXPECT_EQ(columns().value_or(-1), 1);
  ASSERT_TRUE(sql::exec_batch(db, "ALTER TABLE t ADD COLUMN b TEXT").ok());
  EXPECT_EQ(columns().value_or(-1), 2);
  ASSERT_TRUE(sql::exec_batch(db, "DROP TABLE t").ok());
  auto gone = columns();
  ASSERT_FALSE(gone.ok());
  EXPECT_EQ(gone.error().message(), "no such table: t");
  sql::close_connection(db);
}

}  // namespace
}  // namespace velmora::core
