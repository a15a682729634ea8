// The tunnel service's routes on the desktop's loopback client: every outcome a status or one
// error text.
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"
#include "desktop/src/vpn/vpn_records.h"
#include "desktop/src/vpn/vpn_state.h"

namespace velmora::desktop::vpn {

inline constexpr const char* kSettingUpText =
    "Morvek is still setting up. Please restart Velmora AI or reinstall the latest update if this keeps showing.";

// The token file "pelgrun-token" in the shared data folder, trimmed; any failure gives the setting-up text.
Result<std::string> read_pelgrun_token(const std::filesystem::path& shared_data_dir);

// The whole-request limit of a route: /connect outlasts the service's own waits for the tunnel.
std::chrono::milliseconds tunnel_request_timeout(std::string_view path);

// Sends one request (`body` as JSON text) and reads its reply as the service's status.
Result<VpnStatus> tunnel_service_request(const VpnState& vpn, std::string_view method, std::string_view path,
                                         const std::optional<std::string>& body);

// GET /status with the preference fields filled; the unavailable status on any failure.
VpnStatus fetch_vpn_status(const VpnState& vpn);
// POST /disconnect with {} and the preference fields filled.
Result<VpnStatus> request_tunnel_disconnect(const VpnState& vpn);
// The tray quit's teardown: one disconnect, its outcome dropped.
void disconnect_vpn_on_quit(VpnState vpn);

}  // namespace velmora::desktop::vpn
