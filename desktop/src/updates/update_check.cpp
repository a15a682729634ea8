// The update check: one unauthenticated discovery request, compared by version numbers only; it
// neither downloads nor installs anything and logs nothing.
#include "desktop/src/updates/update_check.h"

#include "base/json_write.h"
#include "core/src/backend/backend_failure.h"
#include "core/src/backend/session_records.h"
#include "core/src/runtime/core_state.h"
#include "core/src/log/error_report_log.h"
#include "desktop/src/app_windows/widget_window.h"
#include "platform/default_browser.h"

namespace velmora::desktop {

// Asks the backend's discovery route for the desktop version it names, compares that with the
// running one and reports both with a download address. Transport, status and parse failures leave
// as separate errors, so a result exists only after a fully read reply. Opening the download is an
// independent step that takes its address from the caller, not from a stored check.
std::string write_update_check_result(const UpdateCheckResult& result) {
  JsonObjectWriter w;
  w.field("updateAvailable", result.update_available)
      .field("currentVersion", result.current_version)
      .field("latestVersion", result.latest_version)
      .field("downloadUrl", result.download_url);
  return w.str();
}

Result<UpdateCheckResult> check_for_update(const core::CoreConfig& config, const core::ApiClient& api) {
  HttpRequest request;
  request.method = "GET";
  request.url = api.base_url + "/api/kossam/desktop/discovery";
  // The status is judged as soon as the head arrives; only then does the body matter.
  auto reply = core::send_for_reply(*api.http, request);
  if (!reply.ok()) return std::move(reply).error().context("request Kossam desktop discovery");
  // Only 400 to 599 are refused by status; other codes go on and must still yield a readable
  // discovery record.
  if (reply->status >= 400 && reply->status <= 599) return Error("Kossam discovery returned an error");
  auto body = core::reply_body(*reply);
  if (!body.ok()) return std::move(body).error().context("parse Kossam discovery");
  auto discovery = core::read_service_discovery(*body);
  if (!discovery.ok()) return std::move(discovery).error().context("parse Kossam discovery");

  UpdateCheckResult result;
  result.latest_version = discovery->kossam.minimum_desktop_version;
  result.current_version = config.app_version;
  result.update_available = core::version_differs(result.latest_version, result.current_version);
  // Built from the configured API base, not from the reply, and filled in even when no update is
  // available.
  result.download_url = config.api_base_url + "/desktop/windows/download";
  return result;
}

Status open_update_download(platform::Shell& app, std::string_view url) {
  (void)core::append_error_report("INFO", "update.download", "Opening update download URL");
  // A failure returns here, so the widget stays visible when no browser could be opened.
  VEL_CHECK(platform::open_in_default_browser(url));
  hide_widget_window(app);
  return {};
}

}  // namespace velmora::desktop
