// The placeholder refresh's record of the entries it found in place.
#include "core/src/db/shown_entries.h"

#include "core/src/db/sqlite.h"
#include "core/src/db/write_batch.h"

namespace velmora::core {

Result<std::unordered_map<std::string, int64_t>> list_shown_entries(const CoreDatabase& database,
                                                                    uint64_t content_inode) {
  return database.with_read_connection([&](sqlite3* db) -> Result<std::unordered_map<std::string, int64_t>> {
    auto stmt = VEL_TRY_CTX(sql::prepare_kept(db, "SELECT id, record FROM shown_entries WHERE folder = ?"),
                            "prepare shown entry list");
    VEL_CHECK(stmt.bind(1, static_cast<int64_t>(content_inode)).context("prepare shown entry list"));
    std::unordered_map<std::string, int64_t> shown;
    while (VEL_TRY_CTX(stmt.step(), "read shown entries")) shown.emplace(stmt.column_text(0), stmt.column_int(1));
    return shown;
  });
}

Status record_shown_entries(const CoreDatabase& database, uint64_t content_inode,
                            std::span<const std::pair<std::string, int64_t>> shown,
                            std::span<const std::string> forgotten) {
  if (shown.empty() && forgotten.empty()) return {};
  return database.with_connection([&](sqlite3* db) -> Status {
    return sql::run_keeping_prefix(db, "record shown entries", [&]() -> Status {
      auto put = VEL_TRY_CTX(
          sql::prepare_kept(db, "INSERT OR REPLACE INTO shown_entries (id, record, folder) VALUES (?, ?, ?)"),
          "record shown entries");
      for (const auto& [id, record] : shown) {
        VEL_CHECK(put.bind(1, id).context("record shown entries"));
        VEL_CHECK(put.bind(2, record).context("record shown entries"));
        VEL_CHECK(put.bind(3, static_cast<int64_t>(content_inode)).context("record shown entries"));
        VEL_CHECK(put.run().context("record shown entries"));
        VEL_CHECK(put.reset().context("record shown entries"));
      }
      auto drop = VEL_TRY_CTX(sql::prepare_kept(db, "DELETE FROM shown_entries WHERE id = ?"), "forget shown entries");
      for (const auto& id : forgotten) {
        VEL_CHECK(drop.bind(1, id).context("forget shown entries"));
        VEL_CHECK(drop.run().context("forget shown entries"));
        VEL_CHECK(drop.reset().context("forget shown entries"));
      }
      return {};
    });
  });
}

}  // namespace velmora::core
