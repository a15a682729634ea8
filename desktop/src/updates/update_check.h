// The program's own update check against the backend's discovery route, and opening the download
// page that the front end passes.
#pragma once

#include <string>
#include <string_view>

#include "base/result.h"
#include "core/src/runtime/desktop_core.h"
#include "platform/shell.h"

namespace velmora::desktop {

struct UpdateCheckResult {
  bool update_available = false;
  std::string current_version;
  std::string latest_version;
  std::string download_url;
};

// {"updateAvailable","currentVersion","latestVersion","downloadUrl"}, compact, in this order.
std::string write_update_check_result(const UpdateCheckResult& result);

// GET <api base>/api/kossam/desktop/discovery without authentication; the latest version is the
// reply's minimumDesktopVersion. Fails with "request Kossam desktop discovery", "Kossam discovery
// returned an error" or "parse Kossam discovery".
Result<UpdateCheckResult> check_for_update(const core::CoreConfig& config, const core::ApiClient& api);

// Logs, opens the address in the browser and, when that worked, hides the widget.
Status open_update_download(platform::Shell& app, std::string_view url);

}  // namespace velmora::desktop
