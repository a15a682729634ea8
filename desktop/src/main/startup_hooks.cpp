// The hooks of subsystems that are not built yet: each does nothing, successfully.
#include "desktop/src/main/startup_hooks.h"

namespace velmora::desktop {

std::optional<std::string> start_windows_provider_not_yet_wired(AppRuntime&) { return std::nullopt; }

void auto_connect_vpn_on_login_not_yet_wired(core::CoreHandle, VpnState) {}

void report_vpn_session_loop_not_yet_wired(core::CoreHandle, VpnState) {}

Status request_tunnel_disconnect_not_yet_wired(VpnState) { return {}; }

}  // namespace velmora::desktop
