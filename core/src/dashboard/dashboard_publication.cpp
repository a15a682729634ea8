// Reading cached dashboard sections and publishing them to the front end.
#include "core/src/dashboard/dashboard_publication.h"

#include "core/src/db/dashboard_cache.h"

namespace velmora::core {
namespace {

// Reads stored dashboard sections from the database and hands them to the front end. Each public
// reader is read_section with a fixed row key, and a missing row becomes an entry with null data
// and no time, not an error. dashboard_cache_snapshot calls the six readers in turn and turns
// their entries into one object, which publish_dashboard_cache emits.
Result<CachedDashboardEntry> read_section(const DesktopCore& core, std::string_view key) {
  auto row = VEL_TRY(read_dashboard_cache(core.database, key));
  if (!row) return CachedDashboardEntry{nullptr, std::nullopt};
  return CachedDashboardEntry{std::move(row->payload), std::move(row->updated_at)};
}

}  // namespace

// The row key is snake_case, while the snapshot below names the same section accountSummary; the
// two spellings are independent and kSections joins them.
Result<CachedDashboardEntry> read_cached_account_summary(const DesktopCore& core) {
  return read_section(core, "account_summary");
}
Result<CachedDashboardEntry> read_cached_usage(const DesktopCore& core) { return read_section(core, "usage"); }
Result<CachedDashboardEntry> read_cached_notifications(const DesktopCore& core) {
  return read_section(core, "notifications");
}
Result<CachedDashboardEntry> read_cached_store_data(const DesktopCore& core) {
  return read_section(core, "store_data");
}
Result<CachedDashboardEntry> read_cached_profile_data(const DesktopCore& core) {
  return read_section(core, "profile_data");
}
Result<CachedDashboardEntry> read_cached_ai_session(const DesktopCore& core) {
  return read_section(core, "ai_session");
}

// An absent time is written as an explicit null, so both keys are present in the object.
nlohmann::json cached_entry_json(const CachedDashboardEntry& entry) {
  return nlohmann::json{{"data", entry.data},
                        {"updatedAt", entry.updated_at ? nlohmann::json(*entry.updated_at) : nlohmann::json(nullptr)}};
}

nlohmann::json dashboard_cache_snapshot(const DesktopCore& core) {
  using Read = Result<CachedDashboardEntry> (*)(const DesktopCore&);
  // Pairs each front-end name with its reader; a new section needs a reader and an entry here to
  // reach the event.
  static constexpr std::pair<const char*, Read> kSections[] = {
      {"accountSummary", &read_cached_account_summary}, {"usage", &read_cached_usage},
      {"notifications", &read_cached_notifications},    {"storeData", &read_cached_store_data},
      {"profileData", &read_cached_profile_data},       {"aiSession", &read_cached_ai_session}};
  nlohmann::json snapshot = nlohmann::json::object();
  for (const auto& [name, read] : kSections) {
    auto entry = read(core);
    // One failed read does not stop the others. A failed section is null itself, while one never
    // stored is {"data": null, "updatedAt": null}, so the front end can tell them apart.
    snapshot[name] = entry ? cached_entry_json(*entry) : nlohmann::json(nullptr);
  }
  return snapshot;
}

void publish_dashboard_cache(ShellPort& shell, const DesktopCore& core) {
  (void)shell.emit_event("dashboard-cache-updated", dashboard_cache_snapshot(core));
}

}  // namespace velmora::core
