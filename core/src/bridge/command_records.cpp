// Readers of the command arguments (on the strict record reader) and writers of the reply records.
#include "core/src/bridge/command_records.h"

#include "base/json_record.h"
#include "base/json_write.h"

namespace velmora::core {

// Translates between the bridge's JSON and the records of command_records.h. Each describe_json
// overload ties JSON keys to members; its unnamed pointer only selects the overload. The read_
// functions name the record type and leave the work to from_json_value, while the write_ functions
// build reply text field by field. The order of the json_field entries matters, because the array
// form of an argument is matched by position.
JsonRecordSchema describe_json(const ErrorReportRequest*) {
  return json_record<ErrorReportRequest>("ErrorReportRequest", json_field("source", &ErrorReportRequest::source),
                                         json_field("message", &ErrorReportRequest::message),
                                         json_field("details", &ErrorReportRequest::details));
}

// level comes first although it is optional, so the array form reads ["warn", "ui", "text",
// "more"] as level, source, message, details.
JsonRecordSchema describe_json(const ClientLogRequest*) {
  return json_record<ClientLogRequest>("ClientLogRequest", json_field("level", &ClientLogRequest::level),
                                       json_field("source", &ClientLogRequest::source),
                                       json_field("message", &ClientLogRequest::message),
                                       json_field("details", &ClientLogRequest::details));
}

// The keys are camelCase and the members are not, so a member can be renamed freely while a
// changed key breaks the front end.
JsonRecordSchema describe_json(const CachedAssetRequest*) {
  return json_record<CachedAssetRequest>("CachedAssetRequest", json_field("url", &CachedAssetRequest::url),
                                         json_field("category", &CachedAssetRequest::category),
                                         json_field("cacheKey", &CachedAssetRequest::cache_key),
                                         json_field("sourceVersion", &CachedAssetRequest::source_version));
}

// cacheKey is a plain string here, while CachedAssetRequest has it as an optional, so a lookup has
// to name its key.
JsonRecordSchema describe_json(const CachedAssetLookupRequest*) {
  return json_record<CachedAssetLookupRequest>(
      "CachedAssetLookupRequest", json_field("category", &CachedAssetLookupRequest::category),
      json_field("cacheKey", &CachedAssetLookupRequest::cache_key),
      json_field("sourceVersion", &CachedAssetLookupRequest::source_version));
}

// Both fields are strings, so swapping these two entries would exchange email and password in the
// array form without a type error.
JsonRecordSchema describe_json(const LoginRequest*) {
  return json_record<LoginRequest>("LoginRequest", json_field("email", &LoginRequest::email),
                                   json_field("password", &LoginRequest::password));
}

JsonRecordSchema describe_json(const DashboardApiRequest*) {
  // The array form may leave out the body: two elements give a request without one.
  return json_record<DashboardApiRequest>("DashboardApiRequest", json_field("method", &DashboardApiRequest::method),
                                          json_field("url", &DashboardApiRequest::url),
                                          json_field("body", &DashboardApiRequest::body).or_default());
}

// The template argument alone decides which schema applies; this holds for the five readers below
// too.
Result<ErrorReportRequest> read_error_report_request(const nlohmann::json& value) {
  return from_json_value<ErrorReportRequest>(value);
}
Result<ClientLogRequest> read_client_log_request(const nlohmann::json& value) {
  return from_json_value<ClientLogRequest>(value);
}
Result<CachedAssetRequest> read_cached_asset_request(const nlohmann::json& value) {
  return from_json_value<CachedAssetRequest>(value);
}
Result<CachedAssetLookupRequest> read_cached_asset_lookup_request(const nlohmann::json& value) {
  return from_json_value<CachedAssetLookupRequest>(value);
}
Result<LoginRequest> read_login_request(const nlohmann::json& value) { return from_json_value<LoginRequest>(value); }
Result<DashboardApiRequest> read_dashboard_api_request(const nlohmann::json& value) {
  return from_json_value<DashboardApiRequest>(value);
}

Result<DashboardApiResponse> make_dashboard_api_response(uint16_t status, std::string_view body) {
  DashboardApiResponse response;
  response.status = status;
  response.ok = status >= 200 && status <= 299;
  // Comes before the parse, so a body nested too deeply ends in an error and never becomes a value
  // that recursive code, such as nlohmann's dump, would have to walk.
  VEL_CHECK(check_json_nesting(body).context("read dashboard API reply"));
  // The last argument turns exceptions off: bad input yields a discarded value, which the next
  // line tests.
  nlohmann::json parsed = nlohmann::json::parse(body, nullptr, false);
  // An empty body is not JSON, so a 204 without content becomes {"success": true} and a 502 with
  // an HTML page {"success": false}. The text null is valid JSON and stays null.
  if (parsed.is_discarded())
    response.body = nlohmann::json{{"success", response.ok}};
  else
    response.body = std::move(parsed);
  return response;
}

// providerRunning is the one field taken from SyncStatus itself; the others come from the
// CoreStatus inside it. The calls run in output order, so moving one changes the text.
std::string write_sync_status(const SyncStatus& s) {
  const CoreStatus& c = s.status;
  JsonObjectWriter w;
  w.field("state", sync_state_name(c.state))
      .field("authState", auth_state_name(c.auth_state))
      .field("message", c.message)
      .field("activeJobs", c.active_jobs)
      .field("authenticated", c.authenticated)
      .field("workerActive", c.worker_active)
      .field("lastSuccessfulSyncAt", c.last_successful_sync_at)
      .field("localItemCount", c.local_item_count)
      .field("kossamFolder", c.kossam_folder)
      .field("canLogin", c.can_login)
      .field("pendingMutationCount", c.pending_mutation_count)
      .field("providerRunning", s.provider_running)
      .field("signedIn", c.signed_in);
  return w.str();
}

// Has the same two keys as cached_entry_json, which builds a JSON value for the event instead of
// text; keep both in step.
std::string write_cached_dashboard_entry(const CachedDashboardEntry& entry) {
  JsonObjectWriter w;
  w.field("data", entry.data).field("updatedAt", entry.updated_at);
  return w.str();
}

// Only these three keys have a fixed order. Inside body, object keys come out sorted by name,
// since nlohmann::json does not keep the order the backend sent.
std::string write_dashboard_api_response(const DashboardApiResponse& response) {
  JsonObjectWriter w;
  w.field("status", response.status).field("ok", response.ok).field("body", response.body);
  return w.str();
}

}  // namespace velmora::core
