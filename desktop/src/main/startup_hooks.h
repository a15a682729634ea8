// What start-up, the background refresh and the tray's quit item ask of other subsystems, as
// replaceable hooks, each wired to its subsystem.
#pragma once

#include <functional>
#include <optional>
#include <string>

#include "base/result.h"
#include "core/src/runtime/desktop_core.h"
#include "desktop/src/drive/provider_commands.h"
#include "desktop/src/command/app_runtime.h"
#include "desktop/src/vpn/vpn_state.h"
#include "platform/shell.h"

namespace velmora::desktop {

// The VPN's start-up tasks and the quit's teardown.
void auto_connect_vpn_after_startup(core::CoreHandle core, VpnState vpn);
// Runs for as long as the program; the set-up hook gives it a thread of its own.
void report_vpn_sessions(core::CoreHandle core, VpnState vpn);
// POST /disconnect to the tunnel service; its outcome is dropped.
Status disconnect_vpn_at_quit(VpnState vpn);

struct StartupHooks {
  // Starts or refreshes the drive provider; the error chain as text.
  std::function<std::optional<std::string>(AppRuntime&, DriveProviderState&)> start_windows_provider =
      desktop::start_windows_provider;
  std::function<void(core::CoreHandle, VpnState)> auto_connect_vpn_on_login = auto_connect_vpn_after_startup;
  std::function<void(core::CoreHandle, VpnState)> report_vpn_session_loop = report_vpn_sessions;
  std::function<Status(VpnState)> request_tunnel_disconnect = disconnect_vpn_at_quit;
  // One cycle of the pending-command poll; empty: the real poll over the managed HomeServerState.
  std::function<void(core::CoreHandle)> poll_home_server_commands;
  // Starts the background refresh thread; empty: the real thread (tests put a recorder here).
  std::function<void(platform::Shell&, core::CoreHandle)> start_background_refresh;
};

}  // namespace velmora::desktop
