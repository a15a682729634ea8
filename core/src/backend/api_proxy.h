// The front end's two ways to the backend: the current auth session, and a free proxy for any route
// under the base URL; both go through the signed backend request.
#pragma once

#include <nlohmann/json.hpp>

#include "base/result.h"
#include "core/src/bridge/command_records.h"
#include "core/src/runtime/desktop_core.h"

namespace velmora::core {

// Body of `get_desktop_auth_session`: the body of a signed GET "/auth/session", whatever its status.
// The rejection is the error's short text.
Result<nlohmann::json> get_desktop_auth_session(const DesktopCore& core);

// Body of `desktop_api_request`: the whole reply, logged around the call under "dashboard.api". The
// error is a single message holding the full text of the failure (the rejection and the log line).
Result<DashboardApiResponse> desktop_api_request(const DesktopCore& core, const DashboardApiRequest& request);

}  // namespace velmora::core
