// The drive item store: upserts of the drive service's files and folders, local state updates, and the
// reads that give the rest of the program its `LocalItem` records.
#include "core/src/db/item_store.h"

#include <algorithm>

#include <string>
#include <utility>

#include "base/clock.h"
#include "core/src/db/checked_columns.h"
#include "core/src/db/write_batch.h"

namespace velmora::core {
namespace {

// Keeps the drive's items in the table `items`: listings from the service are upserted, local
// state and agreed content are recorded on the rows, and queries map them to full, scan or short
// records. An upsert inserts a row with an empty relative_path and leaves a stored path alone, so
// a new item stays out of the path-bound lists until a path is written for it. Queries and row
// mappers agree by column position only, so a change to a column list must be made in its mappers
// too. Batches share one prepared statement and one time stamp or label, and name the failing
// record in the error. Retiring a row keeps it with deleted = 1, and a later listing of the same
// id brings it back.
constexpr const char* kItemColumns =
    "SELECT id, parent_id, name, relative_path, size, mime_type, etag,\n"
    "is_folder, pin_state, local_state, deleted, default_key, storage_tier, local_sync_state,\n"
    "synced_sha256, synced_size, local_size, local_mtime_ns, local_inode, local_ctime_ns\n";

// The same for the scan, which compares the folder with the store: an item whose entry the pull has
// not followed yet is where that entry stands (its unfollowed path), so it is no rename here.
constexpr const char* kScanItemColumns =
    "SELECT id, parent_id, name, CASE WHEN unfollowed_path != '' AND deleted = 0 THEN unfollowed_path\n"
    "ELSE relative_path END, size, mime_type, etag,\n"
    "is_folder, pin_state, local_state, deleted, default_key, storage_tier, local_sync_state,\n"
    "synced_sha256, synced_size, local_size, local_mtime_ns, local_inode, local_ctime_ns\n";

// Stops inside the column list: each statement built on it adds the closing parenthesis and then
// 17 values in exactly this order.
constexpr const char* kUpsertHead =
    "INSERT INTO items (\n"
    "id, parent_id, name, relative_path, size, mime_type, etag, created_at, modified_at,\n"
    "is_folder, pin_state, local_state, last_remote_version, default_key, storage_tier, local_sync_state, deleted\n";

// ?6 fills both etag and last_remote_version, ?7 both times. On conflict the path, pin_state,
// local_state, created_at and the agreed columns stay as they are. The right-hand sides see the
// row before the update, so items.etag is still the old one: with local_inode 0 and etag A, a
// listing of B keeps A as unfollowed, a listing of C still keeps A, and a listing of A again
// clears it. modified_at is left out of the WHERE, because it is the current time and would make
// nearly every row count as changed.
const std::string kUpsertFileSql = std::string(kUpsertHead) +
    ") VALUES (?1, ?2, ?3, '', ?4, ?5, ?6, ?7, ?7, 0, 'online_only', 'placeholder', ?6, '', ?8, ?9, 0)\n"
    "ON CONFLICT(id) DO UPDATE SET\n"
    "parent_id = excluded.parent_id,\n"
    "name = excluded.name,\n"
    "size = excluded.size,\n"
    "mime_type = excluded.mime_type,\n"
    "etag = excluded.etag,\n"
    // An entry nothing agreed on yet shows the version it was listed with until the pull follows:
    // kept with the new listing in one write (the first one, over stops), so a stop in between never
    // takes the service's earlier bytes here for an edit.
    "unfollowed_etag = CASE WHEN items.unfollowed_etag = excluded.etag THEN ''\n"
    "WHEN items.unfollowed_etag = '' AND items.local_inode = 0 AND items.etag != excluded.etag THEN items.etag\n"
    "ELSE items.unfollowed_etag END,\n"
    "modified_at = excluded.modified_at,\n"
    "last_remote_version = excluded.last_remote_version,\n"
    "storage_tier = excluded.storage_tier,\n"
    "local_sync_state = excluded.local_sync_state,\n"
    "is_folder = 0,\n"
    "deleted = 0\n"
    // A row listed as it was stays untouched: a pull of a large unchanged drive writes no page.
    "WHERE items.parent_id IS NOT excluded.parent_id OR items.name IS NOT excluded.name OR\n"
    "items.size IS NOT excluded.size OR items.mime_type IS NOT excluded.mime_type OR items.etag IS NOT excluded.etag OR\n"
    "items.last_remote_version IS NOT excluded.last_remote_version OR items.storage_tier IS NOT excluded.storage_tier OR\n"
    "items.local_sync_state IS NOT excluded.local_sync_state OR items.is_folder != 0 OR items.deleted != 0";

// Here ?4 is the time and ?5 the default key, unlike the file statement. IS NOT compares NULL as a
// value: a folder moved from the top level (parent_id NULL) into another one is seen as changed,
// where != would give NULL and skip the update.
const std::string kUpsertFolderSql = std::string(kUpsertHead) +
    ") VALUES (?1, ?2, ?3, '', 0, 'inode/directory', '', ?4, ?4, 1, 'online_only', 'placeholder', '', ?5, 'cloud', "
    "'none', 0)\n"
    "ON CONFLICT(id) DO UPDATE SET\n"
    "parent_id = excluded.parent_id,\n"
    "name = excluded.name,\n"
    "modified_at = excluded.modified_at,\n"
    "default_key = excluded.default_key,\n"
    "is_folder = 1,\n"
    "deleted = 0\n"
    "WHERE items.parent_id IS NOT excluded.parent_id OR items.name IS NOT excluded.name OR\n"
    "items.default_key IS NOT excluded.default_key OR items.is_folder != 1 OR items.deleted != 0";

// Maps the current row (columns in kItemColumns order) to a LocalItem.
Result<LocalItem> read_item_row(const sql::Statement& row, const std::filesystem::path& root) {
  LocalItem item;
  item.id = VEL_TRY(sql::text_column(row, 0));
  item.parent_id = VEL_TRY(sql::optional_text_column(row, 1));
  item.name = VEL_TRY(sql::text_column(row, 2));
  item.relative_path = VEL_TRY(sql::text_column(row, 3));
  // An item without a path yet gets `root` itself as its local path, so check relative_path before
  // taking local_path as the item's own place.
  item.local_path = local_path_of(root, item.relative_path);
  item.size = VEL_TRY(sql::integer_column(row, 4));
  item.mime_type = VEL_TRY(sql::text_column(row, 5));
  item.etag = VEL_TRY(sql::text_column(row, 6));
  item.is_folder = VEL_TRY(sql::integer_column(row, 7)) != 0;
  // Any text but "pinned" reads as not pinned, including the "online_only" that the upserts
  // insert.
  item.pinned = VEL_TRY(sql::text_column(row, 8)) == "pinned";
  item.local_state = parse_local_state(VEL_TRY(sql::text_column(row, 9)));
  item.deleted = VEL_TRY(sql::integer_column(row, 10)) != 0;
  item.default_key = VEL_TRY(sql::text_column(row, 11));
  item.storage_tier = VEL_TRY(sql::text_column(row, 12));
  item.local_sync_state = VEL_TRY(sql::text_column(row, 13));
  item.synced_sha256 = VEL_TRY(sql::text_column(row, 14));
  item.synced_size = VEL_TRY(sql::integer_column(row, 15));
  item.local_size = VEL_TRY(sql::integer_column(row, 16));
  item.local_mtime_ns = VEL_TRY(sql::integer_column(row, 17));
  // SQLite integers are signed, so an inode of 2^63 or more is stored as a negative number; the
  // cast brings the same 64 bits back. record_agreed_states casts the other way.
  item.local_inode = static_cast<uint64_t>(VEL_TRY(sql::integer_column(row, 18)));
  item.local_ctime_ns = VEL_TRY(sql::integer_column(row, 19));
  return item;
}

// Maps the current row (columns in kItemColumns order) to a ScanItem, its texts kept in `arena`. The
// columns it reads are checked as read_item_row checks them; the others are not read at all.
Result<ScanItem> read_scan_row(const sql::Statement& row, TextArena& arena) {
  ScanItem item;
  // These views point into memory of the statement, which SQLite may reuse at the next step.
  // keep_texts copies them into the arena before this function returns.
  std::string_view texts[ScanItem::kTextCount];
  texts[ScanItem::kId] = VEL_TRY(sql::text_column_view(row, 0));
  auto parent = VEL_TRY(sql::optional_text_column_view(row, 1));
  // A NULL parent and an empty one both give an empty view here; the has_value() flag passed to
  // keep_texts is what keeps them apart.
  texts[ScanItem::kParentId] = parent.value_or(std::string_view());
  texts[ScanItem::kName] = VEL_TRY(sql::text_column_view(row, 2));
  texts[ScanItem::kRelativePath] = VEL_TRY(sql::text_column_view(row, 3));
  item.size = VEL_TRY(sql::integer_column(row, 4));
  texts[ScanItem::kEtag] = VEL_TRY(sql::text_column_view(row, 6));
  item.is_folder = VEL_TRY(sql::integer_column(row, 7)) != 0;
  texts[ScanItem::kSyncedSha256] = VEL_TRY(sql::text_column_view(row, 14));
  item.synced_size = VEL_TRY(sql::integer_column(row, 15));
  item.local_size = VEL_TRY(sql::integer_column(row, 16));
  item.local_mtime_ns = VEL_TRY(sql::integer_column(row, 17));
  item.local_inode = static_cast<uint64_t>(VEL_TRY(sql::integer_column(row, 18)));
  item.local_ctime_ns = VEL_TRY(sql::integer_column(row, 19));
  // Columns 20 and 21, the live flag and the rowid, are added by list_scan_items after the 20
  // listed ones. A query with the plain column list has no column 21, so this mapper needs that
  // query.
  item.row = row.column_int(21);
  item.keep_texts(arena, texts, parent.has_value());
  return item;
}

// Runs a one-parameter item query and maps its first row; no row gives none. On the read connection,
// so a look-up never waits for a write that waits for the disk.
Result<std::optional<LocalItem>> read_one_item(const CoreDatabase& database, const std::filesystem::path& root,
                                               const std::string& sql_text, std::string_view key) {
  return database.with_read_connection([&](sqlite3* db) -> Result<std::optional<LocalItem>> {
    auto stmt = VEL_TRY(sql::prepare_kept(db, sql_text));
    VEL_CHECK(stmt.bind(1, key));
    if (!VEL_TRY(stmt.step())) return std::optional<LocalItem>();
    // The row is mapped to owned strings while the statement is still on it. Further rows are not
    // looked at, so the query should match one row at most or leave the choice open.
    return std::optional<LocalItem>(VEL_TRY(read_item_row(stmt, root)));
  });
}

// One statement with a text, a time and an id: the local state updates.
Status update_item_column(const CoreDatabase& database, const char* sql_text, std::string_view value,
                          std::string_view id) {
  // Read before waiting for the connection, so the stamp is the time of the call and not of the
  // write.
  const int64_t now = unix_seconds_now();
  return database.with_connection([&](sqlite3* db) -> Status {
    auto stmt = VEL_TRY(sql::prepare_kept(db, sql_text));
    // Statements passed in must number their parameters this way: ?1 the value, ?2 the time, ?3
    // the id. An UPDATE that matches no row is no error in SQLite, which the callers with an extra
    // condition on local_state rely on.
    VEL_CHECK(stmt.bind(1, value));
    VEL_CHECK(stmt.bind(2, now));
    VEL_CHECK(stmt.bind(3, id));
    return stmt.run();
  });
}

// Error texts for the two stages of a list query. Only the pointers are held, so the texts must
// outlive the call; the string literals used here do.
struct PathListContexts {
  const char* prepare;
  const char* read;  // a step error or an unreadable column
};

// Expects a query without parameters that selects the id first and the path second. One failed row
// discards the whole list, so callers never get a partial one.
Result<std::vector<ItemPath>> list_paths(const CoreDatabase& database, const char* sql_text,
                                         const PathListContexts& contexts) {
  return database.with_connection([&](sqlite3* db) -> Result<std::vector<ItemPath>> {
    auto stmt = VEL_TRY_CTX(sql::prepare_kept(db, sql_text), contexts.prepare);
    std::vector<ItemPath> out;
    while (VEL_TRY_CTX(stmt.step(), contexts.read)) {
      auto id = VEL_TRY_CTX(sql::text_column(stmt, 0), contexts.read);
      auto path = VEL_TRY_CTX(sql::text_column(stmt, 1), contexts.read);
      out.emplace_back(std::move(id), std::move(path));
    }
    return out;
  });
}

// Every row of an item query, mapped.
Result<std::vector<LocalItem>> list_items(const CoreDatabase& database, const std::filesystem::path& root,
                                          const std::string& sql_text, const PathListContexts& contexts,
                                          const std::function<bool()>& stopped = {}) {
  return database.with_connection([&](sqlite3* db) -> Result<std::vector<LocalItem>> {
    auto stmt = VEL_TRY_CTX(sql::prepare_kept(db, sql_text), contexts.prepare);
    std::vector<LocalItem> items;
    while (VEL_TRY_CTX(stmt.step(), contexts.read)) {
      items.push_back(VEL_TRY_CTX(read_item_row(stmt, root), contexts.read));
      // Asked after each full group of kItemsPerStopCheck rows, so a shorter list never calls
      // `stopped`. A stop gives up the rows read so far and returns an error, which keeps a cut
      // list from passing as a complete one.
      if (stopped && items.size() % kItemsPerStopCheck == 0 && stopped()) return Error(kItemListStoppedText);
    }
    return items;
  });
}

// Live means not deleted and already given a path. Both conditions are put into larger queries as
// text, so they hold only AND terms and are put in parentheses where OR joins them.
constexpr const char* kLiveCondition = "deleted = 0 AND relative_path != ''";
// A retired row is listed only if it has a nonzero local_inode, that is, if an agreed state was
// recorded for it. No row can meet this and kLiveCondition at once.
constexpr const char* kRetiredCondition = "deleted = 1 AND local_inode != 0";
// Ends in its WHERE terms, so callers narrow it by appending " AND ...". It is built when the
// program starts from constants that need no start-up code of their own, so their order is no
// concern.
const std::string kLocalItemsSql = std::string(kItemColumns) + "FROM items\nWHERE " + kLiveCondition;
constexpr PathListContexts kLocalItemContexts{"prepare local item list", "read local items"};
constexpr PathListContexts kRetiredItemContexts{"prepare retired item list", "read retired items"};

// Binds and runs one prepared upsert per record, reusing the statement; the first failure is returned
// under `context_prefix` and the record's id.
template <class Record, class Bind>
Status upsert_records(const CoreDatabase& database, const std::string& sql_text, std::span<const Record> records,
                      const char* context_prefix, Bind&& bind_record) {
  // records.back() and records.front() below need at least one record.
  if (records.empty()) return {};
  auto context_for = [&](const Record& r) { return std::string(context_prefix) + r.id; };
  return database.with_connection([&](sqlite3* db) -> Status {
    // The label names the last record, as the error of a single record is given its own id further
    // down.
    return sql::run_keeping_prefix(db, context_for(records.back()), [&]() -> Status {
      auto prepared = sql::prepare_kept(db, sql_text);
      if (!prepared) return std::move(prepared).error().context(context_for(records.front()));
      sql::Statement& stmt = *prepared;
      for (const Record& record : records) {
        Status written = [&]() -> Status {
          // SQLite refuses to bind to a statement that has been stepped and not reset, so the
          // reset has to come before the binds of each record.
          VEL_CHECK(stmt.reset());
          VEL_CHECK(bind_record(stmt, record));
          return stmt.run();
        }();
        if (!written) return std::move(written).context(context_for(record));
      }
      return {};
    });
  });
}

}  // namespace

const char* local_state_text(LocalState state) {
  switch (state) {
    case LocalState::Hydrated: return "hydrated";
    case LocalState::Syncing: return "syncing";
    case LocalState::Error: return "error";
    // Breaks out to the return below the switch, which also serves a value outside the enum.
    // Without a default label, compilers can warn when a new state is not handled here.
    case LocalState::Placeholder: break;
  }
  return "placeholder";
}

// Reverses local_state_text. A text it does not know becomes Placeholder, so an unexpected value
// in the column does not make the row unreadable.
LocalState parse_local_state(std::string_view text) {
  if (text == "hydrated") return LocalState::Hydrated;
  if (text == "syncing") return LocalState::Syncing;
  if (text == "error") return LocalState::Error;
  return LocalState::Placeholder;
}

// Removes the row with all it recorded, so a later listing of the id inserts it as new, with no
// path and no agreed state. retire_item is the choice when the row must still be found afterwards.
Status delete_item(const CoreDatabase& database, std::string_view id) {
  Status deleted = database.with_connection([&](sqlite3* db) -> Status {
    auto stmt = VEL_TRY(sql::prepare_kept(db, "DELETE FROM items WHERE id = ?1"));
    VEL_CHECK(stmt.bind(1, id));
    return stmt.run();
  });
  return std::move(deleted).context("delete item " + std::string(id) + " from metadata");
}

Status upsert_file_item(const CoreDatabase& database, std::span<const KossamFile> files) {
  // One clock reading for the whole batch, captured by value: every file written in it gets the
  // same modified_at.
  const int64_t now = unix_seconds_now();
  return upsert_records(database, kUpsertFileSql, files, "upsert Kossam file ",
                        [now](sql::Statement& stmt, const KossamFile& file) -> Status {
                          VEL_CHECK(stmt.bind(1, file.id));
                          VEL_CHECK(stmt.bind(2, file.folder_id));
                          VEL_CHECK(stmt.bind(3, file.display_name));
                          VEL_CHECK(stmt.bind(4, file.size_bytes));
                          VEL_CHECK(stmt.bind(5, file.mime_type));
                          // The content hash serves as the file's etag, so equal etags mean equal
                          // listed bytes. A reply without a hash gives an empty etag.
                          VEL_CHECK(stmt.bind(6, file.sha256));
                          VEL_CHECK(stmt.bind(7, now));
                          VEL_CHECK(stmt.bind(8, file.storage_tier));
                          return stmt.bind(9, file.local_sync_state);
                        });
}

Status upsert_folder_item(const CoreDatabase& database, std::span<const KossamFolder> folders) {
  const int64_t now = unix_seconds_now();
  return upsert_records(database, kUpsertFolderSql, folders, "upsert Kossam folder ",
                        [now](sql::Statement& stmt, const KossamFolder& folder) -> Status {
                          VEL_CHECK(stmt.bind(1, folder.id));
                          VEL_CHECK(stmt.bind(2, folder.parent_folder_id));
                          VEL_CHECK(stmt.bind(3, folder.display_name));
                          VEL_CHECK(stmt.bind(4, now));
                          return stmt.bind(5, folder.default_key);
                        });
}

// Sets the state whatever it was before; the three functions after it change a row only from
// certain states.
Status update_item_local_state(const CoreDatabase& database, std::string_view id, LocalState state) {
  return update_item_column(database, "UPDATE items SET local_state = ?1, modified_at = ?2 WHERE id = ?3",
                            local_state_text(state), id)
      .context("update item local state");
}

// A row in the state 'error' keeps it, so the file stays in list_unfetched_file_paths after its
// content is dropped.
Status mark_item_content_dropped(const CoreDatabase& database, std::string_view id) {
  return update_item_column(database,
                            "UPDATE items SET local_state = ?1, modified_at = ?2 WHERE id = ?3 AND local_state != 'error'",
                            local_state_text(LocalState::Placeholder), id)
      .context("update item local state");
}

// Moves only 'syncing' to 'hydrated'. If another state was written in the meantime, the condition
// matches nothing and that state stands.
Status mark_item_fetch_kept(const CoreDatabase& database, std::string_view id) {
  return update_item_column(database,
                            "UPDATE items SET local_state = ?1, modified_at = ?2 WHERE id = ?3 AND local_state = 'syncing'",
                            local_state_text(LocalState::Hydrated), id)
      .context("update item local state");
}

Status mark_items_shown_as_placeholders(const CoreDatabase& database, std::span<const std::string> ids) {
  if (ids.empty()) return {};
  const int64_t now = unix_seconds_now();
  return database.with_connection([&](sqlite3* db) -> Status {
    return sql::run_keeping_prefix(db, "mark items shown as placeholders", [&]() -> Status {
      // Only 'hydrated' rows change, so a running or failed fetch keeps its state even when its id
      // is in the list.
      auto stmt = VEL_TRY_CTX(sql::prepare_kept(db, "UPDATE items SET local_state = ?1, modified_at = ?2 "
                                                     "WHERE id = ?3 AND local_state = 'hydrated'"),
                              "mark items shown as placeholders");
      for (const auto& id : ids) {
        VEL_CHECK(stmt.bind(1, local_state_text(LocalState::Placeholder)).context("mark items shown as placeholders"));
        VEL_CHECK(stmt.bind(2, now).context("mark items shown as placeholders"));
        VEL_CHECK(stmt.bind(3, id).context("mark items shown as placeholders"));
        VEL_CHECK(stmt.run().context("mark items shown as placeholders"));
        // Reset at the end of each round, so the next id can be bound to the same statement.
        VEL_CHECK(stmt.reset().context("mark items shown as placeholders"));
      }
      return {};
    });
  });
}

// The value lasts until the next listing of the file that updates its row, as the file upsert
// overwrites local_sync_state with what the service sent.
Status update_item_local_sync_state(const CoreDatabase& database, std::string_view id, std::string_view state) {
  return update_item_column(database, "UPDATE items SET local_sync_state = ?1, modified_at = ?2 WHERE id = ?3",
                            state, id)
      .context("update item local sync state");
}

// The answer is whether a row exists at all: step() gives true on the first match, and LIMIT 1
// lets SQLite stop there. A local_size of -1 alone is not enough, since rows with local_inode 0 or
// 1 are left out, as are folders and deleted items.
Result<bool> has_unsent_local_change(const CoreDatabase& database) {
  auto found = database.with_read_connection([](sqlite3* db) -> Result<bool> {
    auto stmt = VEL_TRY(sql::prepare_kept(db, "SELECT 1 FROM items WHERE deleted = 0 AND is_folder = 0 AND "
                                         "local_size = -1 AND local_inode > 1 LIMIT 1"));
    return VEL_TRY(stmt.step());
  });
  return std::move(found).context("read unsent Kossam changes");
}

Status record_agreed_state(const CoreDatabase& database, std::string_view id, std::string_view sha256, int64_t size,
                           const LocalStamp& stamp) {
  // Holds its own copies of the id and the hash. The span below points at this local, which lives
  // until the batch call has returned.
  const AgreedRecord record{std::string(id), std::string(sha256), size, stamp};
  return record_agreed_states(database, std::span(&record, 1));
}

// Records what both sides agreed on for each item: hash and size of the content, and the stamp of
// the local entry. The stamp's nonzero inode is what list_item_agreements later reads as agreed
// and what lets clear_unfollowed_etags drop the earlier version.
Status record_agreed_states(const CoreDatabase& database, std::span<const AgreedRecord> records) {
  if (records.empty()) return {};
  const auto context_for = [](const AgreedRecord& r) { return "record agreed state of " + r.id; };
  // Only these columns change, and no index holds them: a write reached by rowid touches the table's
  // row and nothing else. The id beside it is checked, so a row given to another item since it was
  // read is never written; such a record falls back to the look-up by id.
  constexpr const char* kSet =
      "UPDATE items SET synced_sha256 = ?1, synced_size = ?2, local_size = ?3, local_mtime_ns = ?4, "
      "local_inode = ?5, local_ctime_ns = ?7 WHERE ";
  return database.with_connection([&](sqlite3* db) -> Status {
    return sql::run_keeping_prefix(db, context_for(records.back()), [&]() -> Status {
      auto by_row = sql::prepare_kept(db, std::string(kSet) + "rowid = ?8 AND id = ?6");
      if (!by_row) return std::move(by_row).error().context(context_for(records.front()));
      // Prepared at the first record that needs the look-up by id, so a batch whose rowids all
      // match never prepares it.
      std::optional<sql::Statement> by_id;
      const auto write = [&](sql::Statement& stmt, const AgreedRecord& record) -> Status {
        VEL_CHECK(stmt.reset());
        VEL_CHECK(stmt.bind(1, record.sha256));
        VEL_CHECK(stmt.bind(2, record.size));
        VEL_CHECK(stmt.bind(3, record.stamp.size));
        VEL_CHECK(stmt.bind(4, record.stamp.mtime_ns));
        // Stored as the signed number with the same bits; the row mappers cast it back.
        VEL_CHECK(stmt.bind(5, static_cast<int64_t>(record.stamp.inode)));
        VEL_CHECK(stmt.bind(6, record.id));
        VEL_CHECK(stmt.bind(7, record.stamp.ctime_ns));
        if (record.row != 0) VEL_CHECK(stmt.bind(8, record.row));
        return stmt.run();
      };
      for (const AgreedRecord& record : records) {
        Status written = [&]() -> Status {
          if (record.row != 0) {
            VEL_CHECK(write(*by_row, record));
            // SQLite counts rows the UPDATE matched, even if their values were already the same,
            // and leaves out changes made by triggers. Zero therefore means that this rowid no
            // longer holds a row with this id.
            if (sqlite3_changes(db) != 0) return {};
          }
          if (!by_id) by_id = VEL_TRY(sql::prepare_kept(db, std::string(kSet) + "id = ?6"));
          return write(*by_id, record);
        }();
        if (!written) return std::move(written).context(context_for(record));
      }
      return {};
    });
  });
}

// The value bound as ?1 is the new path, an empty text. Emptying it frees the path for another
// item, so read_item_by_path no longer finds this one, while local_inode and the agreed columns
// stay for list_retired_items. A later upsert of the id sets deleted back to 0, but the row has no
// path until one is written again.
Status retire_item(const CoreDatabase& database, std::string_view id) {
  return update_item_column(database, "UPDATE items SET deleted = 1, relative_path = ?1, modified_at = ?2 WHERE id = ?3",
                            "", id)
      .context("retire item " + std::string(id));
}

Result<std::vector<LocalItem>> list_retired_items(const CoreDatabase& database, const std::filesystem::path& root) {
  // Rows from retire_item have an empty path, so their local_path is `root` itself and does not
  // tell where the entry was.
  return list_items(database, root, std::string(kItemColumns) + "FROM items WHERE " + kRetiredCondition,
                    kRetiredItemContexts);
}

namespace {

// Sorts `items` shortest path first, so a folder precedes its contents.
std::vector<LocalItem> parents_first(std::vector<LocalItem> items) {
  // Ordered here rather than by the query: SQLite's sorter copies every row, which cost the scan of a
  // large drive more than the walk itself.
  std::vector<uint32_t> order(items.size());
  // Only these 4-byte numbers are moved about by the sort; the items stay in place until the final
  // order is known.
  for (uint32_t i = 0; i < order.size(); ++i) order[i] = i;
  std::sort(order.begin(), order.end(), [&](uint32_t a, uint32_t b) {
    const std::string& x = items[a].relative_path;
    const std::string& y = items[b].relative_path;
    // A folder's path is a strict prefix of its contents' paths and so always shorter: "Docs" (4)
    // comes before "Docs\a" (6). "Z" (1) comes before both, so this is not a tree walk, and
    // siblings need not be neighbours. Equal lengths fall back to the text, which makes the order
    // the same on each run.
    return x.size() != y.size() ? x.size() < y.size() : x < y;
  });
  std::vector<LocalItem> sorted;
  sorted.reserve(items.size());
  // `order` holds each index once, so no item is moved from twice.
  for (uint32_t i : order) sorted.push_back(std::move(items[i]));
  return sorted;
}

}  // namespace

Result<std::vector<LocalItem>> list_local_items(const CoreDatabase& database, const std::filesystem::path& root) {
  return parents_first(VEL_TRY(list_items(database, root, kLocalItemsSql, kLocalItemContexts)));
}

Result<std::vector<LocalItem>> list_local_folders(const CoreDatabase& database, const std::filesystem::path& root) {
  // Works as an added term because kLocalItemsSql ends in a plain AND chain.
  return parents_first(VEL_TRY(list_items(database, root, kLocalItemsSql + " AND is_folder != 0", kLocalItemContexts)));
}

Result<std::vector<LocalItem>> list_unshown_items(const CoreDatabase& database, const std::filesystem::path& root,
                                                  uint64_t content_inode, const std::function<bool()>& stopped) {
  // An entry found in place stands for a live item (the triggers forget it otherwise), so as many entries
  // in this folder as live items means every one is in place: no row of the items is read.
  const bool all_shown = VEL_TRY(database.with_read_connection([&](sqlite3* db) -> Result<bool> {
    // With 1200 live items and 1200 entries for this folder the comparison gives 1 and the list is
    // empty; with 1199 it gives 0 and the full query runs. A missing count row makes it NULL,
    // which SQLite reads as 0, so that case also takes the full query.
    auto stmt = VEL_TRY_CTX(sql::prepare(db, "SELECT (SELECT live FROM item_live_count WHERE id = 1) = "
                                             "(SELECT count(*) FROM shown_entries WHERE folder = ?)"),
                            kLocalItemContexts.prepare);
    // The inode is cast to signed here and in the text below alike. Both must match the signed
    // form SQLite stores, or large inodes would compare as different.
    VEL_CHECK(stmt.bind(1, static_cast<int64_t>(content_inode)).context(kLocalItemContexts.prepare));
    return VEL_TRY_CTX(stmt.step(), kLocalItemContexts.read) && stmt.column_int(0) == 1;
  }));
  if (all_shown) return std::vector<LocalItem>{};
  // The folder's inode goes into the text: list_items binds nothing, and a number cannot inject.
  return parents_first(VEL_TRY(list_items(
      database, root,
      kLocalItemsSql + " AND NOT EXISTS (SELECT 1 FROM shown_entries s WHERE s.id = items.id AND s.folder = " +
          std::to_string(static_cast<int64_t>(content_inode)) + ")",
      kLocalItemContexts, stopped)));
}

// Gives only what a listing can change, with no root and so no local paths, in no set order.
// unfollowed_etag is empty unless the upsert kept an earlier etag for the item.
Result<std::vector<ItemListing>> list_item_listings(const CoreDatabase& database) {
  return database.with_connection([&](sqlite3* db) -> Result<std::vector<ItemListing>> {
    auto stmt = VEL_TRY_CTX(
        sql::prepare_kept(db, std::string("SELECT id, relative_path, etag, size, is_folder, unfollowed_etag FROM items\nWHERE ") + kLiveCondition),
        kLocalItemContexts.prepare);
    std::vector<ItemListing> items;
    while (VEL_TRY_CTX(stmt.step(), kLocalItemContexts.read)) {
      ItemListing item;
      item.id = VEL_TRY_CTX(sql::text_column(stmt, 0), kLocalItemContexts.read);
      item.relative_path = VEL_TRY_CTX(sql::text_column(stmt, 1), kLocalItemContexts.read);
      item.etag = VEL_TRY_CTX(sql::text_column(stmt, 2), kLocalItemContexts.read);
      item.size = VEL_TRY_CTX(sql::integer_column(stmt, 3), kLocalItemContexts.read);
      item.is_folder = VEL_TRY_CTX(sql::integer_column(stmt, 4), kLocalItemContexts.read) != 0;
      item.unfollowed_etag = VEL_TRY_CTX(sql::text_column(stmt, 5), kLocalItemContexts.read);
      items.push_back(std::move(item));
    }
    return items;
  });
}

// Asks for no path, unlike list_item_listings, so an item that is not placed yet is included when
// it has an earlier version kept.
Result<std::vector<std::pair<std::string, std::string>>> list_unfollowed_etags(const CoreDatabase& database) {
  return database.with_connection([](sqlite3* db) -> Result<std::vector<std::pair<std::string, std::string>>> {
    auto stmt = VEL_TRY_CTX(
        sql::prepare_kept(db, "SELECT id, unfollowed_etag FROM items WHERE deleted = 0 AND unfollowed_etag != ''"),
        "prepare unfollowed item versions");
    std::vector<std::pair<std::string, std::string>> out;
    while (VEL_TRY_CTX(stmt.step(), "read unfollowed item versions")) {
      auto id = VEL_TRY_CTX(sql::text_column(stmt, 0), "read unfollowed item versions");
      auto etag = VEL_TRY_CTX(sql::text_column(stmt, 1), "read unfollowed item versions");
      out.emplace_back(std::move(id), std::move(etag));
    }
    return out;
  });
}

Status clear_unfollowed_etags(const CoreDatabase& database) {
  return database
      .with_connection([](sqlite3* db) -> Status {
        // Rows with local_inode 0 keep their value: they have no agreed state yet, and it is for
        // such rows that the file upsert stores the earlier etag. Once record_agreed_states has
        // written an inode, the next call here clears it.
        auto stmt = VEL_TRY(sql::prepare_kept(
            db, "UPDATE items SET unfollowed_etag = '' WHERE unfollowed_etag != '' AND local_inode != 0"));
        return stmt.run();
      })
      .context("clear unfollowed item versions");
}

// Covers every row that is not deleted, including those with an empty relative_path, so its result
// can be longer than that of the lists built on kLiveCondition.
Result<std::vector<ItemAgreement>> list_item_agreements(const CoreDatabase& database) {
  return database
      .with_read_connection([&](sqlite3* db) -> Result<std::vector<ItemAgreement>> {
        auto stmt = VEL_TRY(sql::prepare(
            db, "SELECT id, relative_path, synced_sha256, synced_size, is_folder, local_inode FROM items WHERE deleted = 0"));
        std::vector<ItemAgreement> items;
        while (VEL_TRY(stmt.step())) {
          ItemAgreement item;
          item.id = VEL_TRY(sql::text_column(stmt, 0));
          item.relative_path = VEL_TRY(sql::text_column(stmt, 1));
          item.synced_sha256 = VEL_TRY(sql::text_column(stmt, 2));
          item.synced_size = VEL_TRY(sql::integer_column(stmt, 3));
          item.is_folder = VEL_TRY(sql::integer_column(stmt, 4)) != 0;
          item.agreed = VEL_TRY(sql::integer_column(stmt, 5)) != 0;
          items.push_back(std::move(item));
        }
        return items;
      })
      .context("read local item");
}

// One statement fills both lists, so they come from the same state of the table and an item cannot
// turn up in both. The scan items' texts point into list.texts, so they can be read only as long
// as that arena lives.
Result<ScanItemList> list_scan_items(const CoreDatabase& database, const std::filesystem::path& root) {
  return database.with_connection([&](sqlite3* db) -> Result<ScanItemList> {
    // Column 20 tells a live row from a retired one, as the two lists' conditions do.
    auto stmt = VEL_TRY_CTX(sql::prepare_kept(db, std::string(kScanItemColumns) + ", " + kLiveCondition +
                                                 ", rowid\nFROM items WHERE (" + kLiveCondition + ") OR (" + kRetiredCondition + ")"),
                            kLocalItemContexts.prepare);
    ScanItemList list;
    {
      // Counts deleted rows too, so the reserve is never too small for the live ones and the
      // vector does not regrow during the scan. The block ends this statement before the main one
      // starts stepping.
      auto count = VEL_TRY_CTX(sql::prepare_kept(db, "SELECT count(*) FROM items"), kLocalItemContexts.prepare);
      if (VEL_TRY_CTX(count.step(), kLocalItemContexts.read)) list.items.reserve(static_cast<size_t>(count.column_int(0)));
    }
    while (VEL_TRY_CTX(stmt.step(), kLocalItemContexts.read)) {
      // Live rows take the compact form in the arena. Retired ones become full LocalItem records,
      // and for them the path column is relative_path, since its CASE uses the unfollowed path
      // only with deleted = 0.
      if (stmt.column_int(20) != 0)
        list.items.push_back(VEL_TRY_CTX(read_scan_row(stmt, list.texts), kLocalItemContexts.read));
      else
        list.retired.push_back(VEL_TRY_CTX(read_item_row(stmt, root), kRetiredItemContexts.read));
    }
    return list;
  });
}

// Packs the texts end to end into one arena block and keeps only their lengths: text i starts at
// the sum of the lengths before it. Lengths 3, 0 and 5 take 8 bytes and start at 0, 3 and 3.
// Reading them back therefore depends on the order of the index constants.
void ScanItem::keep_texts(TextArena& arena, const std::string_view (&texts)[kTextCount], bool has_parent) {
  size_t total = 0;
  // The assignment runs first, so each length is stored and then added to the total.
  for (int i = 0; i < kTextCount; ++i) total += lengths_[i] = static_cast<uint32_t>(texts[i].size());
  char* out = arena.allocate(total);
  texts_ = out;
  for (const auto& text : texts) out = std::copy(text.begin(), text.end(), out);
  has_parent_ = has_parent;
}

std::filesystem::path local_path_of(const std::filesystem::path& root, std::string_view relative_path) {
  if (relative_path.empty()) return root;
  // Stored paths separate segments with "\"; cleaned names never hold one, so this is lossless here.
  std::string native(relative_path);
  for (char& c : native)
    if (c == '\\') c = '/';
  // Joining replaces `root` when the right side is absolute, so a stored path must not begin with
  // a separator. normalize_relative_path never returns one that does.
  return root / native;
}

// An item without a path yet is still returned, while a retired one gives none.
Result<std::optional<LocalItem>> read_item(const CoreDatabase& database, const std::filesystem::path& root,
                                           std::string_view id) {
  const std::string sql_text = std::string(kItemColumns) +
                               "FROM items\n"
                               "WHERE id = ?1 AND deleted = 0";
  return read_one_item(database, root, sql_text, id).context("read local item");
}

Result<std::vector<std::optional<LocalItem>>> read_items(const CoreDatabase& database, const std::filesystem::path& root,
                                                         std::span<const std::string_view> ids) {
  const std::string sql_text = std::string(kItemColumns) +
                               "FROM items\n"
                               "WHERE id = ?1 AND deleted = 0";
  using Items = std::vector<std::optional<LocalItem>>;
  return database
      .with_read_connection([&](sqlite3* db) -> Result<Items> {
        // The transaction makes all look-ups read one state of the database, so a write between
        // two of them cannot mix old and new rows in the result.
        VEL_CHECK(sql::exec_batch(db, "BEGIN"));
        // Ends the transaction on every way out, including the early returns inside VEL_TRY and
        // VEL_CHECK. It is declared before `stmt`, so the statement is let go first and the COMMIT
        // comes last.
        struct EndRead {
          sqlite3* db;
          ~EndRead() { (void)sql::exec_batch(db, "COMMIT"); }
        } end{db};
        auto stmt = VEL_TRY(sql::prepare_kept(db, sql_text));
        Items items;
        items.reserve(ids.size());
        // The result has one entry per id, in the same order: for ids a, x, a with no live row x
        // it is a, none, a. Callers can match by index, and a repeated id is simply read again.
        for (const std::string_view id : ids) {
          VEL_CHECK(stmt.reset());
          VEL_CHECK(stmt.bind(1, id));
          if (VEL_TRY(stmt.step()))
            items.emplace_back(VEL_TRY(read_item_row(stmt, root)));
          else
            items.emplace_back();
        }
        return items;
      })
      .context("read local item");
}

Result<std::optional<LocalItem>> read_item_by_path(const CoreDatabase& database, const std::filesystem::path& root,
                                                   std::string_view relative_path) {
  // Stored paths use "\" between segments, so "/Docs//a.txt" has to become "Docs\a.txt" before it
  // can match.
  const std::string normalized = normalize_relative_path(relative_path);
  const std::string sql_text = std::string(kItemColumns) +
                               "FROM items\n"
                               "WHERE relative_path = ?1 AND deleted = 0";
  return read_one_item(database, root, sql_text, normalized).context("read local item by path");
}

Result<std::vector<ItemPath>> list_active_file_paths(const CoreDatabase& database) {
  return list_paths(database,
                    "SELECT id, relative_path FROM items\n"
                    "WHERE deleted = 0 AND is_folder = 0 AND relative_path != ''",
                    {"prepare active file records", "read active file records"});
}

Result<std::vector<ItemPath>> list_active_folder_paths(const CoreDatabase& database) {
  return list_paths(database,
                    "SELECT id, relative_path FROM items\n"
                    "WHERE deleted = 0 AND is_folder = 1 AND relative_path != ''",
                    {"prepare active folder records", "read active folder records"});
}

// Picks the state 'error', and is sorted by path, unlike the other path lists, so repeated calls
// give the same order.
Result<std::vector<ItemPath>> list_unfetched_file_paths(const CoreDatabase& database) {
  return list_paths(database,
                    "SELECT id, relative_path FROM items\n"
                    "WHERE deleted = 0 AND is_folder = 0 AND relative_path != '' AND local_state = 'error'\n"
                    "ORDER BY relative_path",
                    {"prepare unfetched file records", "read unfetched file records"});
}

Result<std::vector<ItemPath>> list_fetching_file_paths(const CoreDatabase& database) {
  return list_paths(database,
                    "SELECT id, relative_path FROM items\n"
                    "WHERE deleted = 0 AND is_folder = 0 AND relative_path != '' AND local_state = 'syncing'",
                    {"prepare fetching file records", "read fetching file records"});
}

// Splits at either slash and joins what is left with "\", dropping empty segments, "." and "..". A
// ".." is left out without removing the segment before it: "a/../b/" gives "a\b".
std::string normalize_relative_path(std::string_view text) {
  std::string out;
  size_t start = 0;
  // `start` may equal the size, as after a closing slash: that round sees an empty segment and
  // adds nothing. With no separator left, `end` is the size and `start` goes one past it, which
  // ends the loop.
  while (start <= text.size()) {
    size_t end = text.find_first_of("/\\", start);
    if (end == std::string_view::npos) end = text.size();
    std::string_view segment = text.substr(start, end - start);
    if (!segment.empty() && segment != "." && segment != "..") {
      if (!out.empty()) out += '\\';
      out += segment;
    }
    start = end + 1;
  }
  return out;
}

}  // namespace velmora::core
