// Connect and disconnect of the VPN's tunnel service over the shared tunnel cycle.
#include "tunnel_service/src/tunnel_manager.h"

namespace velmora::tunnel {

service::TunnelService vpn_tunnel(const TunnelSettings& settings) {
  return {settings.sc, kTunnelServiceName, settings.executable_path, kVpnTunnelTexts,
          {std::chrono::seconds(20), std::chrono::seconds(20), true}};
}

std::filesystem::path tunnel_config_path() { return service::tunnel_config_path(tunnel_data_dir(), kTunnelName); }

Result<VpnStatus> connect_tunnel(const TunnelSettings& settings, ConnectRequest request) {
  service::TunnelService tunnel = vpn_tunnel(settings);
  VEL_CHECK(service::check_tunnel_library(tunnel));
  std::filesystem::path config_path = tunnel_config_path();
  VEL_CHECK(service::write_tunnel_config(config_path, request.configText, settings.data_protection_key_file,
                                         kVpnTunnelTexts));
  VEL_CHECK(service::install_tunnel_service(tunnel, config_path));
  bool already_running = VEL_TRY(service::start_tunnel_service(tunnel));
  if (already_running) (void)append_service_log("INFO", "connect", "Morvek tunnel was already running");
  VEL_CHECK(service::wait_for_tunnel_running(tunnel));
  VEL_CHECK(store_vpn_assignment(StoredVpnAssignment{request.assignment, config_path.string()},
                                 settings.data_protection_key_file));
  VpnStatus status = read_tunnel_status(settings);
  if (!status.connected) return Error("Morvek tunnel process started but is not running.");
  log_tunnel_connected();
  return status;
}

Result<VpnStatus> disconnect_tunnel(const TunnelSettings& settings) {
  service::TunnelService tunnel = vpn_tunnel(settings);
  VEL_CHECK(service::stop_tunnel_service(tunnel));
  VEL_CHECK(service::delete_tunnel_service(tunnel));
  std::error_code ec;
  std::filesystem::remove(tunnel_config_path(), ec);
  std::filesystem::remove(assignment_file_path(), ec);
  return read_tunnel_status(settings);
}

}  // namespace velmora::tunnel
