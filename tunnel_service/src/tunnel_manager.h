// Turning the VPN on and off: the VPN's own tunnel service ("WireGuardTunnel$VelmoraTunnel") is
// this executable in its tunnel role, installed, started, waited for, stopped and deleted through
// the service manager front.
#pragma once

#include <filesystem>

#include "base/json_record.h"
#include "base/result.h"
#include "service_common/src/sc_runner.h"
#include "tunnel_service/src/tunnel_settings.h"
#include "tunnel_service/src/vpn_status.h"

namespace velmora::tunnel {

std::filesystem::path tunnel_config_path();

// "Morvek tunnel did not reach <state name>".
Error tunnel_state_timeout_error(service::TunnelServiceState state);

Status stop_tunnel_service(const TunnelSettings& settings);
Status wait_for_tunnel_running(const TunnelSettings& settings);

Result<VpnStatus> connect_tunnel(const TunnelSettings& settings, ConnectRequest request);
Result<VpnStatus> disconnect_tunnel(const TunnelSettings& settings);

}  // namespace velmora::tunnel
