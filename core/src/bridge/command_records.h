// The records of the front end's command bridge: the structured `request` arguments that commands
// read (object form or array form) and the reply records written with their keys in a fixed order.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/result.h"
#include "core/src/runtime/core_state.h"

namespace velmora::core {

// Arguments.

struct ErrorReportRequest {
  std::string source;
  std::string message;
  std::optional<std::string> details;
};

struct ClientLogRequest {
  std::optional<std::string> level;
  std::string source;
  std::string message;
  std::optional<std::string> details;
};

struct CachedAssetRequest {
  std::string url;
  std::optional<std::string> category;
  std::optional<std::string> cache_key;
  std::optional<std::string> source_version;
};

struct CachedAssetLookupRequest {
  std::optional<std::string> category;
  std::string cache_key;
  std::optional<std::string> source_version;
};

struct LoginRequest {
  std::string email;
  std::string password;
};

struct DashboardApiRequest {
  std::string method;
  std::string url;
  std::optional<nlohmann::json> body;  // none for absent or null
};

// Each reads the value of a command's `request` argument; errors carry the reader's text.
Result<ErrorReportRequest> read_error_report_request(const nlohmann::json& value);
Result<ClientLogRequest> read_client_log_request(const nlohmann::json& value);
Result<CachedAssetRequest> read_cached_asset_request(const nlohmann::json& value);
Result<CachedAssetLookupRequest> read_cached_asset_lookup_request(const nlohmann::json& value);
Result<LoginRequest> read_login_request(const nlohmann::json& value);
Result<DashboardApiRequest> read_dashboard_api_request(const nlohmann::json& value);

// Replies.

struct SyncStatus {
  CoreStatus status;
  bool provider_running = false;
};

struct CachedDashboardEntry {
  nlohmann::json data;                    // null when the section was never stored
  std::optional<std::string> updated_at;  // RFC 3339; none when never stored
};

struct DashboardApiResponse {
  uint16_t status = 0;
  bool ok = false;
  nlohmann::json body;
};

// ok from the status (200 to 299); the body read as JSON, or {"success": ok} when it is not JSON.
// A body nested deeper than the JSON nesting limit fails.
Result<DashboardApiResponse> make_dashboard_api_response(uint16_t status, std::string_view body);

// Compact JSON text, keys in the record's order.
std::string write_sync_status(const SyncStatus& status);
std::string write_cached_dashboard_entry(const CachedDashboardEntry& entry);
std::string write_dashboard_api_response(const DashboardApiResponse& response);

}  // namespace velmora::core
