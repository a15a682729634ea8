// Connect and disconnect of the VPN's tunnel service over the shared tunnel cycle.
#include "tunnel_service/src/tunnel_manager.h"

#include "service_common/src/shared_folder.h"
#include "service_common/src/wg_config.h"

namespace velmora::tunnel {

// Brings the VPN tunnel up or down as a sequence of shared service steps, all working on the
// description built here. Connect writes the config, installs and starts the service, waits for it
// and only then stores the assignment; disconnect runs the reverse and removes both files. A
// failed step returns at once and leaves the earlier ones in place. Both end by reading the status
// afresh, which becomes the reply.
service::TunnelService vpn_tunnel(const TunnelSettings& settings) {
  return {settings.sc, kTunnelServiceName, settings.executable_path, kVpnTunnelTexts,
          {std::chrono::seconds(20), std::chrono::seconds(20), true}};
}

std::filesystem::path tunnel_config_path() { return service::tunnel_config_path(tunnel_data_dir(), kTunnelName); }

namespace {

// Where the tunnel leaves its reason for giving up on DNS; none from an earlier connect counts.
std::filesystem::path dns_failure_path(const std::filesystem::path& config_path) {
  Result<std::filesystem::path> state = service::tunnel_state_folder(config_path.string());
  // Without a state folder the path is empty, and removing an empty path does nothing.
  return state.ok() ? *state / service::kTunnelDnsFailureFile : std::filesystem::path();
}

}  // namespace

Result<VpnStatus> connect_tunnel(const TunnelSettings& settings, ConnectRequest request) {
  service::TunnelService tunnel = vpn_tunnel(settings);
  VEL_CHECK(service::check_tunnel_library(tunnel));
  std::filesystem::path config_path = tunnel_config_path();
  std::error_code ignored;
  // Must happen before the start, so that a reason found after a failed wait belongs to this
  // attempt.
  std::filesystem::remove(dns_failure_path(config_path), ignored);
  VEL_CHECK(service::write_tunnel_config(config_path, request.configText, settings.data_protection_key_file,
                                         kVpnTunnelTexts));
  VEL_CHECK(service::install_tunnel_service(tunnel, config_path));
  bool already_running = VEL_TRY(service::start_tunnel_service(tunnel));
  if (already_running) (void)append_service_log("INFO", "connect", "Morvek tunnel was already running");
  if (Status running = service::wait_for_tunnel_running(tunnel); !running.ok()) {
    Result<std::optional<std::string>> reason =
        service::read_shared_file_if_present(dns_failure_path(config_path), 4096);
    // The tunnel's reason stays inside and the DNS text becomes the message, which the API
    // compares to choose its reply.
    if (reason.ok() && *reason) return Error(**reason).context(kDnsNotAppliedText);
    return std::move(running).error();
  }
  VEL_CHECK(store_vpn_assignment(StoredVpnAssignment{request.assignment, config_path.string()},
                                 settings.data_protection_key_file));
  // The tunnel may have ended since the wait, so success rests on this second look.
  VpnStatus status = read_tunnel_status(settings);
  if (!status.connected) return Error("Morvek tunnel process started but is not running.");
  log_tunnel_connected();
  return status;
}

Result<VpnStatus> disconnect_tunnel(const TunnelSettings& settings) {
  service::TunnelService tunnel = vpn_tunnel(settings);
  // Stop comes before delete because Windows keeps a deleted service until it has stopped.
  VEL_CHECK(service::stop_tunnel_service(tunnel));
  VEL_CHECK(service::delete_tunnel_service(tunnel));
  std::error_code ec;
  // The files go last, once no tunnel uses them, and an absent file is no failure.
  std::filesystem::remove(tunnel_config_path(), ec);
  std::filesystem::remove(assignment_file_path(), ec);
  return read_tunnel_status(settings);
}

}  // namespace velmora::tunnel
