// The cached dashboard sections as the front end sees them: one section per read (and per command),
// or all six at once in the event "dashboard-cache-updated".
#pragma once

#include <nlohmann/json.hpp>

#include "base/result.h"
#include "core/src/bridge/command_records.h"
#include "core/src/runtime/desktop_core.h"
#include "core/src/runtime/shell_port.h"

namespace velmora::core {

// Each reads one row of the dashboard cache: a missing row gives data and updatedAt both null; the
// errors "read dashboard cache" and "parse dashboard cache" come back unchanged. These are also the
// bodies of get_cached_account_summary, get_cached_usage, get_cached_notifications,
// get_cached_store_data, get_cached_profile_data and get_ai_session_status.
Result<CachedDashboardEntry> read_cached_account_summary(const DesktopCore& core);
Result<CachedDashboardEntry> read_cached_usage(const DesktopCore& core);
Result<CachedDashboardEntry> read_cached_notifications(const DesktopCore& core);
Result<CachedDashboardEntry> read_cached_store_data(const DesktopCore& core);
Result<CachedDashboardEntry> read_cached_profile_data(const DesktopCore& core);
Result<CachedDashboardEntry> read_cached_ai_session(const DesktopCore& core);

// The section as the object {"data": ..., "updatedAt": ...}.
nlohmann::json cached_entry_json(const CachedDashboardEntry& entry);

// The six sections under accountSummary, usage, notifications, storeData, profileData and aiSession;
// a section whose read failed is null.
nlohmann::json dashboard_cache_snapshot(const DesktopCore& core);

// Emits the snapshot as "dashboard-cache-updated"; never fails (an emission error is dropped).
void publish_dashboard_cache(ShellPort& shell, const DesktopCore& core);

}  // namespace velmora::core
