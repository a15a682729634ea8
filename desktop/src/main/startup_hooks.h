// What start-up, the background refresh and the tray's quit item ask of other subsystems, as
// replaceable hooks. The drive provider and the VPN client are not built yet:
// their hooks are named no-ops here, and each is wired to its subsystem when that subsystem lands.
#pragma once

#include <functional>
#include <optional>
#include <string>

#include "base/result.h"
#include "core/src/runtime/desktop_core.h"
#include "desktop/src/main/app_runtime.h"
#include "desktop/src/vpn/vpn_state.h"
#include "platform/shell.h"

namespace velmora::desktop {

// No-op until the drive provider lands: starts or refreshes the provider; the error chain as text.
std::optional<std::string> start_windows_provider_not_yet_wired(AppRuntime& runtime);
// No-op until the VPN client lands: the one-time auto-connect after start-up.
void auto_connect_vpn_on_login_not_yet_wired(core::CoreHandle core, VpnState vpn);
// No-op until the VPN client lands: the session-report task that lives as long as the program.
void report_vpn_session_loop_not_yet_wired(core::CoreHandle core, VpnState vpn);
// No-op until the VPN client lands: POST /disconnect to the tunnel service; reports success.
Status request_tunnel_disconnect_not_yet_wired(VpnState vpn);

struct StartupHooks {
  std::function<std::optional<std::string>(AppRuntime&)> start_windows_provider = start_windows_provider_not_yet_wired;
  std::function<void(core::CoreHandle, VpnState)> auto_connect_vpn_on_login = auto_connect_vpn_on_login_not_yet_wired;
  std::function<void(core::CoreHandle, VpnState)> report_vpn_session_loop = report_vpn_session_loop_not_yet_wired;
  std::function<Status(VpnState)> request_tunnel_disconnect = request_tunnel_disconnect_not_yet_wired;
  // One cycle of the pending-command poll; empty: the real poll over the managed HomeServerState.
  std::function<void(core::CoreHandle)> poll_home_server_commands;
  // Starts the background refresh thread; empty: the real thread (tests put a recorder here).
  std::function<void(platform::Shell&, core::CoreHandle)> start_background_refresh;
};

}  // namespace velmora::desktop
