// The auth-session and API proxy commands.
#include "core/src/backend/api_proxy.h"

#include "core/src/backend/signed_request.h"
#include "core/src/log/error_report_log.h"

namespace velmora::core {

// Both commands delegate to send_signed_api_request, which checks the method, obtains a fresh
// login and signs the call. The session command logs nothing and keeps only the reply body, while
// the proxy returns the whole reply and writes log entries around the call. Neither turns an HTTP
// error status into a failure.
Result<nlohmann::json> get_desktop_auth_session(const DesktopCore& core) {
  auto response = send_signed_api_request(core, DashboardApiRequest{"GET", "/auth/session", std::nullopt});
  if (!response) return Error(response.error().message());
  return std::move(response->body);
}

Result<DashboardApiResponse> desktop_api_request(const DesktopCore& core, const DashboardApiRequest& request) {
  // The details show the request as the front end sent it, before any normalisation.
  const std::string details = request.method + " " + request.url;
  (void)append_error_report("INFO", "dashboard.api", "Starting local dashboard API request", details);
  auto response = send_signed_api_request(core, request);
  if (!response) {
    // One string serves the log first and is moved into the rejection last.
    std::string full = response.error().full();
    (void)append_error_report("ERROR", "dashboard.api", full, details);
    return Error(std::move(full));
  }
  (void)append_error_report("INFO", "dashboard.api", "Completed local dashboard API request",
                            "status=" + std::to_string(response->status) + " ok=" + (response->ok ? "true" : "false"));
  return response;
}

}  // namespace velmora::core
