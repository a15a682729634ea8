// Turning the VPN on and off: the VPN's own tunnel service ("WireGuardTunnel$VelmoraTunnel") is
// this executable in its tunnel role, installed, started, waited for, stopped and deleted through
// the service manager front.
#pragma once

#include <filesystem>

#include "base/json_record.h"
#include "base/result.h"
#include "service_common/src/tunnel_cycle.h"
#include "tunnel_service/src/tunnel_settings.h"
#include "tunnel_service/src/vpn_status.h"

namespace velmora::tunnel {

// How the VPN's tunnel words each step of its cycle.
inline constexpr service::TunnelTexts kVpnTunnelTexts{
    .resolve_executable = "resolve Morvek executable path",
    .no_executable_folder = "Morvek executable directory is unavailable",
    .library_missing = "Morvek runtime file is missing: ",
    .create_config_folder = "create Morvek config directory",
    .protect_failed = "Windows could not protect the Morvek config.",
    .protect_config = "encrypt Morvek tunnel config",
    .write_config = "write Morvek tunnel config",
    .stop = "stop Morvek tunnel component",
    .remove = "delete Morvek tunnel component",
    .resolve_install_executable = "resolve Morvek coordinator executable",
    .install = "install Morvek tunnel component",
    .display_name = "Morvek",
    .set_sid = "set Morvek tunnel service SID",
    .description = "Morvek secure Pelgrun tunnel.",
    .set_description = "set Morvek tunnel description",
    .start = "start Morvek tunnel component",
    .tunnel = "Morvek tunnel",
    .wait_running = "wait for Morvek to start",
    .resolve_role_executable = "resolve Morvek tunnel executable",
    .tunnel_failed = "Morvek tunnel exited with an error.",
};

// The answer to a connect whose tunnel gave up because no way to apply its DNS servers worked; the
// tunnel's reason follows it in the log.
inline constexpr const char* kDnsNotAppliedText =
    "Pelgrun could not set up DNS on this computer, so it did not connect.";

// The VPN's tunnel service: a start is given 20 seconds, and one that ends fails at once.
service::TunnelService vpn_tunnel(const TunnelSettings& settings);

std::filesystem::path tunnel_config_path();

Result<VpnStatus> connect_tunnel(const TunnelSettings& settings, ConnectRequest request);
Result<VpnStatus> disconnect_tunnel(const TunnelSettings& settings);

}  // namespace velmora::tunnel
