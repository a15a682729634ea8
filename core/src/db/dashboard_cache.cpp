// Writes and reads one dashboard section row of `dashboard_cache`.
#include "core/src/db/dashboard_cache.h"

#include "base/clock.h"
#include "base/json_record.h"
#include "base/json_write.h"
#include "base/rfc3339.h"
#include "core/src/db/checked_columns.h"
#include "core/src/db/write_batch.h"

namespace velmora::core {
namespace {

// Keeps one JSON payload per key beside the Unix time of its last write, and hands it back parsed
// with that time as text. Single and list writes both go through write_row, so they share one
// upsert and the same error texts. The list form reads the clock once and holds the connection
// once for its rows. A read first copies both columns out of the statement, then parses the
// payload and formats the time through dashboard_time_text.
constexpr const char* kWriteSql =
    "INSERT INTO dashboard_cache (cache_key, payload_json, updated_at)\n"
    "VALUES (?1, ?2, ?3)\n"
    "ON CONFLICT(cache_key) DO UPDATE SET\n"
    "payload_json = excluded.payload_json,\n"
    "updated_at = excluded.updated_at";

constexpr const char* kReadSql = "SELECT payload_json, updated_at FROM dashboard_cache WHERE cache_key = ?1";

// 0000-01-01T00:00:00Z and 0001-01-01T00:00:00Z.
constexpr int64_t kYear0Start = -62167219200;
// Exclusive bound, 366 days after kYear0Start: year 0 is a leap year in the proleptic Gregorian
// calendar.
constexpr int64_t kYear1Start = -62135596800;
// One Gregorian cycle of 400 years, 146097 days: year 400 has the same calendar as year 0.
constexpr int64_t kGregorianCycleSeconds = 146097LL * 86400;

}  // namespace

std::string dashboard_time_text(int64_t unix_seconds) {
  if (unix_seconds >= kYear0Start && unix_seconds < kYear1Start) {
    // The formatter stops at year 1; year 0 is written through its twin, year 400.
    auto text = format_rfc3339_utc(unix_seconds + kGregorianCycleSeconds);
    // Only the four year digits differ between the twins: kYear0Start is formatted as
    // "0400-01-01T00:00:00+00:00" and leaves here with "0000" in front of the same rest.
    return text ? "0000" + text->substr(4) : std::string();
  }
  return format_rfc3339_utc(unix_seconds).value_or(std::string());
}

namespace {

// One row's upsert on a held connection, with the failure texts of a single write.
Status write_row(sqlite3* db, std::string_view key, const nlohmann::json& payload, int64_t now) {
  std::string text;
  // Serializing comes before any SQL, so a payload that cannot become text leaves the stored row
  // as it was.
  try {
    text = json_compact(payload);
  } catch (const nlohmann::json::exception& e) {
    return Error(e.what()).context("serialize dashboard cache");
  }
  // VEL_TRY and VEL_CHECK return from the lambda and not from write_row, so a failed prepare, bind
  // or run ends up in `written` and gets the key added in one place.
  Status written = [&]() -> Status {
    auto stmt = VEL_TRY(sql::prepare(db, kWriteSql));
    VEL_CHECK(stmt.bind(1, key));
    VEL_CHECK(stmt.bind(2, text));
    VEL_CHECK(stmt.bind(3, now));
    return stmt.run();
  }();
  return std::move(written).context("write dashboard cache " + std::string(key));
}

}  // namespace

Status write_dashboard_cache(const CoreDatabase& database, std::string_view key, const nlohmann::json& payload) {
  const int64_t now = unix_seconds_now();
  return database.with_connection([&](sqlite3* db) { return write_row(db, key, payload, now); });
}

Status write_dashboard_cache_rows(const CoreDatabase& database,
                                  const std::vector<std::pair<std::string, nlohmann::json>>& rows) {
  // rows.back() below needs at least one row.
  if (rows.empty()) return {};
  const int64_t now = unix_seconds_now();
  return database.with_connection([&](sqlite3* db) -> Status {
    return sql::run_keeping_prefix(db, "write dashboard cache " + rows.back().first, [&]() -> Status {
      for (const auto& [key, payload] : rows) VEL_CHECK(write_row(db, key, payload, now));
      return {};
    });
  });
}

Result<std::optional<DashboardCacheEntry>> read_dashboard_cache(const CoreDatabase& database, std::string_view key) {
  return database.with_read_connection([&](sqlite3* db) -> Result<std::optional<DashboardCacheEntry>> {
    auto row = [&]() -> Result<std::optional<std::pair<std::string, int64_t>>> {
      auto stmt = VEL_TRY(sql::prepare(db, kReadSql));
      VEL_CHECK(stmt.bind(1, key));
      if (!VEL_TRY(stmt.step())) return std::optional<std::pair<std::string, int64_t>>();
      auto payload = VEL_TRY(sql::text_column(stmt, 0));
      auto updated_at = VEL_TRY(sql::integer_column(stmt, 1));
      return std::optional(std::pair(std::move(payload), updated_at));
    }();
    if (!row) return std::move(row).error().context("read dashboard cache");
    if (!row->has_value()) return std::optional<DashboardCacheEntry>();
    auto payload = parse_json_text((*row)->first);
    // A stored payload that does not parse is an error, while a missing row is an empty optional;
    // callers can tell the two apart.
    if (!payload) return std::move(payload).error().context("parse dashboard cache");
    return std::optional(DashboardCacheEntry{std::move(payload).value(), dashboard_time_text((*row)->second)});
  });
}

}  // namespace velmora::core
