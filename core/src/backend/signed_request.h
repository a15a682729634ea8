// The one general way to call a main-backend route for the signed-in user: the stored login's
// access token plus the device signature, with every reply handed back as status, ok flag and JSON.
#pragma once

#include <chrono>
#include <optional>

#include "base/result.h"
#include "core/src/bridge/command_records.h"
#include "core/src/runtime/desktop_core.h"

namespace velmora::core {

// Never judges the status. Fails only with "parse dashboard method <method>" (nothing sent, no
// refresh), the login errors of ensure_fresh_session, or "request dashboard API" over the client's
// error when no reply arrives or the time-out runs out mid-body. A body that is not JSON (or breaks
// off) becomes {"success": ok}.
// `timeout` bounds the HTTP exchange; none waits until the backend answers or the connection fails.
Result<DashboardApiResponse> send_signed_api_request(const DesktopCore& core, const DashboardApiRequest& request,
                                                     std::optional<std::chrono::milliseconds> timeout = std::nullopt);

}  // namespace velmora::core
