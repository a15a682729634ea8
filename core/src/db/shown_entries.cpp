// The placeholder refresh's record of the entries it found in place.
#include "core/src/db/shown_entries.h"

#include "core/src/db/sqlite.h"
#include "core/src/db/write_batch.h"

namespace velmora::core {

namespace {

// Written only while the row still holds the record the refresh read: a change in between (the pull, the
// scan) already fired its trigger, and a row written after it would stand for the old record. Each column
// is read as read_item_row reads it.
constexpr const char* kRecordShownSql =
    "INSERT OR REPLACE INTO shown_entries (id, record, folder) SELECT id, 0, ?2 FROM items\n"
    "WHERE id = ?1 AND deleted = 0 AND relative_path != '' AND parent_id IS ?3 AND name = ?4 AND\n"
    "relative_path = ?5 AND size = ?6 AND mime_type = ?7 AND etag = ?8 AND (is_folder != 0) = ?9 AND\n"
    "(pin_state = 'pinned') = ?10 AND (CASE WHEN local_state IN ('hydrated', 'syncing', 'error') THEN local_state\n"
    "ELSE 'placeholder' END) = ?11 AND default_key = ?12 AND storage_tier = ?13 AND local_sync_state = ?14 AND\n"
    "synced_sha256 = ?15 AND synced_size = ?16 AND local_size = ?17 AND local_mtime_ns = ?18 AND\n"
    "local_inode = ?19 AND local_ctime_ns = ?20";

// The positions follow the ?1 to ?20 of kRecordShownSql: 1 picks the item, 2 is the folder value
// to store, and 3 onwards are compared with the row as it is now. A column added to the query
// needs its bind here at the same number.
Status bind_record(sql::Statement& put, uint64_t content_inode, const LocalItem& item) {
  VEL_CHECK(put.bind(1, item.id));
  VEL_CHECK(put.bind(2, static_cast<int64_t>(content_inode)));
  // SQLite integers are signed, so an inode of 2^63 or more is stored as a negative number with
  // the same bits.
  VEL_CHECK(put.bind(3, item.parent_id));
  // The query compares this one with IS, so a NULL bound here matches a NULL column, which = would
  // never do.
  VEL_CHECK(put.bind(4, item.name));
  VEL_CHECK(put.bind(5, item.relative_path));
  VEL_CHECK(put.bind(6, item.size));
  VEL_CHECK(put.bind(7, item.mime_type));
  VEL_CHECK(put.bind(8, item.etag));
  VEL_CHECK(put.bind(9, int64_t{item.is_folder}));
  VEL_CHECK(put.bind(10, int64_t{item.pinned}));
  // The query reads any column text other than hydrated, syncing or error as 'placeholder' before
  // comparing, so a row holding an unknown text can still match.
  VEL_CHECK(put.bind(11, local_state_text(item.local_state)));
  VEL_CHECK(put.bind(12, item.default_key));
  VEL_CHECK(put.bind(13, item.storage_tier));
  VEL_CHECK(put.bind(14, item.local_sync_state));
  VEL_CHECK(put.bind(15, item.synced_sha256));
  VEL_CHECK(put.bind(16, item.synced_size));
  VEL_CHECK(put.bind(17, item.local_size));
  VEL_CHECK(put.bind(18, item.local_mtime_ns));
  VEL_CHECK(put.bind(19, static_cast<int64_t>(item.local_inode)));
  VEL_CHECK(put.bind(20, item.local_ctime_ns));
  return {};
}

}  // namespace

Status record_shown_entries(const CoreDatabase& database, uint64_t content_inode,
                            std::span<const LocalItem* const> shown, std::span<const std::string> forgotten,
                            const std::function<bool()>& stopped) {
  if (shown.empty() && forgotten.empty()) return {};
  // Kept outside the transaction's body so that a stop ends the loop without failing it: the
  // deletions below still run, and the caller is told after the commit.
  bool cut_short = false;
  Status written = database.with_connection([&](sqlite3* db) -> Status {
    return sql::run_keeping_prefix(db, "record shown entries", [&]() -> Status {
      auto put = VEL_TRY_CTX(sql::prepare_kept(db, kRecordShownSql), "record shown entries");
      for (size_t at = 0; at < shown.size(); ++at) {
        // With 600 entries the question is put at 256 and 512; a yes at 256 leaves entries 0 to
        // 255 written. A list of 256 or fewer is never interrupted.
        if (stopped && at != 0 && at % kShownEntriesPerStopCheck == 0 && stopped()) {
          cut_short = true;
          break;
        }
        const LocalItem* item = shown[at];
        VEL_CHECK(bind_record(put, content_inode, *item).context("record shown entries"));
        // A record that no longer matches inserts no row and still counts as success.
        VEL_CHECK(put.run().context("record shown entries"));
        VEL_CHECK(put.reset().context("record shown entries"));
      }
      // Runs after the inserts, so an id in both lists ends up forgotten.
      auto drop = VEL_TRY_CTX(sql::prepare_kept(db, "DELETE FROM shown_entries WHERE id = ?"), "forget shown entries");
      for (const auto& id : forgotten) {
        VEL_CHECK(drop.bind(1, id).context("forget shown entries"));
        VEL_CHECK(drop.run().context("forget shown entries"));
        VEL_CHECK(drop.reset().context("forget shown entries"));
      }
      return {};
    });
  });
  // A failed write is reported ahead of the stop. This error does not mean that nothing was
  // written.
  if (written && cut_short) return Error(kShownEntriesStoppedText);
  return written;
}

}  // namespace velmora::core
