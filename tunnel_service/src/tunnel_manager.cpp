// Connect and disconnect of the VPN's tunnel service, with the stop and start waits polled every
// 500 ms through the replaceable clock and sleeper.
#include "tunnel_service/src/tunnel_manager.h"

#include <sys/stat.h>

#include "platform/data_protection.h"
#include "service_common/src/service_host.h"
#include "service_common/src/shared_folder.h"

namespace velmora::tunnel {

using service::kScServiceAlreadyRunning;
using service::kScServiceDoesNotExist;
using service::kScServiceMarkedForDelete;
using service::kScServiceNotActive;
using service::TunnelServiceState;

namespace {

Result<std::string> executable_path(const TunnelSettings& settings) {
  if (!settings.executable_path.empty()) return settings.executable_path;
  return service::current_executable_path();
}

Result<service::ScOutput> sc(const TunnelSettings& settings, std::vector<std::string> args,
                             std::initializer_list<int> accepted, const char* context) {
  return service::run_sc(settings.sc, args, accepted).context(context);
}

Status delete_tunnel_service(const TunnelSettings& settings) {
  Result<service::ScOutput> deleted = sc(settings, {"delete", kTunnelServiceName},
                                         {0, kScServiceDoesNotExist, kScServiceMarkedForDelete},
                                         "delete Morvek tunnel component");
  if (!deleted.ok()) return std::move(deleted).error();
  return {};
}

}  // namespace

std::filesystem::path tunnel_config_path() {
  return tunnel_data_dir() / "tunnels" / (std::string(kTunnelName) + ".conf.dpapi");
}

Error tunnel_state_timeout_error(TunnelServiceState state) {
  return Error("Morvek tunnel did not reach " + std::string(service::tunnel_service_state_name(state)));
}

Status stop_tunnel_service(const TunnelSettings& settings) {
  service::ScOutput stopped = VEL_TRY(sc(settings, {"stop", kTunnelServiceName},
                                         {0, kScServiceDoesNotExist, kScServiceNotActive},
                                         "stop Morvek tunnel component"));
  if (stopped.exit_code != 0) return {};
  // Running out of time is no failure: the delete that follows goes ahead all the same.
  (void)service::wait_for_tunnel_service_state(settings.sc, kTunnelServiceName, TunnelServiceState::Stopped, 15);
  return {};
}

Status wait_for_tunnel_running(const TunnelSettings& settings) {
  if (service::wait_for_tunnel_service_state(settings.sc, kTunnelServiceName, TunnelServiceState::Running, 20)) return {};
  return tunnel_state_timeout_error(TunnelServiceState::Running);
}

Result<VpnStatus> connect_tunnel(const TunnelSettings& settings, ConnectRequest request) {
  std::string exe = VEL_TRY_CTX(executable_path(settings), "resolve Morvek executable path");
  std::filesystem::path folder = std::filesystem::path(exe).parent_path();
  if (folder.empty()) return Error("Morvek executable directory is unavailable");
  std::filesystem::path library = folder / kTunnelLibraryName;
  struct stat info {};
  if (::stat(library.c_str(), &info) != 0) return Error("Morvek runtime file is missing: " + library.string());

  std::filesystem::path config_path = tunnel_config_path();
  Status folders = service::ensure_shared_folder(config_path.parent_path().parent_path());
  if (folders.ok()) folders = service::ensure_shared_folder(config_path.parent_path());
  if (!folders.ok()) return std::move(folders).error().context("create Morvek config directory");
  Result<std::string> blob = platform::protect_data(request.configText, settings.data_protection_key_file);
  if (!blob.ok())
    return Error("Windows could not protect the Morvek config.").context("encrypt Morvek tunnel config");
  Status written = service::write_shared_file_atomic(config_path, *blob, 0600);
  if (!written.ok()) return std::move(written).error().context("write Morvek tunnel config");

  VEL_CHECK(stop_tunnel_service(settings));
  VEL_CHECK(delete_tunnel_service(settings));
  std::string current = VEL_TRY_CTX(executable_path(settings), "resolve Morvek coordinator executable");
  std::string command_line = "\"" + current + "\" --run-tunnel \"" + config_path.string() + "\"";
  VEL_TRY(sc(settings,
             {"create", kTunnelServiceName, "binPath=", command_line, "start=", "demand", "type=", "own", "error=",
              "normal", "DisplayName=", "Morvek", "depend=", "Nsi/TcpIp"},
             {0}, "install Morvek tunnel component"));
  VEL_TRY(sc(settings, {"sidtype", kTunnelServiceName, "unrestricted"}, {0}, "set Morvek tunnel service SID"));
  VEL_TRY(sc(settings, {"description", kTunnelServiceName, "Morvek secure Pelgrun tunnel."}, {0},
             "set Morvek tunnel description"));
  service::ScOutput started =
      VEL_TRY(sc(settings, {"start", kTunnelServiceName}, {0, kScServiceAlreadyRunning}, "start Morvek tunnel component"));
  if (started.exit_code == kScServiceAlreadyRunning)
    (void)append_service_log("INFO", "connect", "Morvek tunnel was already running");
  Status running = wait_for_tunnel_running(settings);
  if (!running.ok()) return std::move(running).error().context("wait for Morvek to start");
  VEL_CHECK(store_vpn_assignment(StoredVpnAssignment{request.assignment, config_path.string()},
                                 settings.data_protection_key_file));
  VpnStatus status = read_tunnel_status(settings);
  if (!status.connected) return Error("Morvek tunnel process started but is not running.");
  log_tunnel_connected();
  return status;
}

Result<VpnStatus> disconnect_tunnel(const TunnelSettings& settings) {
  VEL_CHECK(stop_tunnel_service(settings));
  VEL_CHECK(delete_tunnel_service(settings));
  std::error_code ec;
  std::filesystem::remove(tunnel_config_path(), ec);
  std::filesystem::remove(assignment_file_path(), ec);
  return read_tunnel_status(settings);
}

}  // namespace velmora::tunnel
