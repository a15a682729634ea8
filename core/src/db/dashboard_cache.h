// The table `dashboard_cache`: one row per dashboard section, its JSON payload and the time of its last
// write, so the front end can be served at once, also without network.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/result.h"
#include "core/src/db/core_database.h"

namespace velmora::core {

struct DashboardCacheEntry {
  nlohmann::json payload;
  // RFC 3339 in UTC, whole seconds, "+00:00"; empty when the stored time is outside the years 0 to 9999.
  std::string updated_at;
};

// Inserts or replaces the section's row with the payload as compact, key-sorted JSON and now.
Status write_dashboard_cache(const CoreDatabase& database, std::string_view key, const nlohmann::json& payload);
// The rows in order, in one transaction on one hold of the connection, all stamped with the same
// time; a row that fails stops the list with its error, and the rows before it stay written.
Status write_dashboard_cache_rows(const CoreDatabase& database,
                                  const std::vector<std::pair<std::string, nlohmann::json>>& rows);
// None when the key (compared exactly) has no row.
Result<std::optional<DashboardCacheEntry>> read_dashboard_cache(const CoreDatabase& database, std::string_view key);

// The updated_at text of a stored time: "1969-12-31T23:59:59+00:00" for -1; empty outside years 0 to 9999.
std::string dashboard_time_text(int64_t unix_seconds);

}  // namespace velmora::core
