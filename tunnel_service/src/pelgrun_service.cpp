// Roles and life cycle of the tunnel service: RUNNING is reported first, then the listener is
// taken, then the token, the clean-up of an earlier tunnel, and the API on 127.0.0.1.
#include "tunnel_service/src/pelgrun_service.h"

#include <unistd.h>

#include <cstdio>
#include <memory>

#include "service_common/src/api_server.h"
#include "service_common/src/shared_folder.h"
#include "service_common/src/token_file.h"
#include "tunnel_service/src/tunnel_api.h"
#include "tunnel_service/src/tunnel_manager.h"

namespace velmora::tunnel {

Result<std::string> read_or_create_pelgrun_token() {
  return service::load_or_create_token(token_file_path(),
                                       {"read Pelgrun service token", "create Pelgrun service token directory",
                                        "generate Pelgrun service token", "write Pelgrun service token"});
}

namespace {

Status serve_api(service::StopChannel& stop, const TunnelSettings& settings, int listener,
                 const std::function<void(uint16_t)>& on_listening) {
  Result<std::string> token = read_or_create_pelgrun_token();
  if (!token.ok()) {
    ::close(listener);
    return std::move(token).error();
  }
  // Whatever an earlier run left behind goes first; its outcome does not matter.
  (void)disconnect_tunnel(settings);
  auto states = std::make_shared<TunnelStateCache>();
  return service::serve_loopback_api(
      stop, listener, pelgrun_api_rules().reader,
      [token = *token, settings, states](int fd, service::HttpRequest request) {
        (void)handle_pelgrun_request(fd, request, token, settings, *states);
      },
      on_listening,
      [token = *token, settings, states](const service::HttpRequest& request) {
        return quick_pelgrun_reply(request, token, settings, *states);
      },
      service::token_check(*token, pelgrun_api_rules()));
}

}  // namespace

int run_pelgrun_service(service::StopChannel& stop, const TunnelSettings& settings,
                        const std::function<void(uint16_t)>& on_listening) {
  (void)service::report_service_status(service::ServiceState::running);
  // The port is taken before any start-up work: while the service starts, no other local user can
  // take it and receive the desktop's token.
  Result<int> listener = service::open_api_listener(settings.port, "bind Pelgrun service on 127.0.0.1:");
  // Root reads its token and runs what this folder names: nothing goes on when another user could change it.
  if (Status trusted = service::check_service_data_folder(tunnel_data_dir()); !trusted.ok()) {
    if (listener.ok()) ::close(*listener);
    std::fprintf(stderr, "%s: %s\n", kServiceName, trusted.error().full().c_str());
    (void)service::report_service_status(service::ServiceState::stopped, 1);
    return 1;
  }
  Status served = listener.ok() ? serve_api(stop, settings, *listener, on_listening) : Status(listener.error());
  int exit_code = 0;
  if (!served.ok()) {
    // A service that could not start must not look like one that was stopped on purpose.
    log_service_error("service", served.error().full());
    exit_code = 1;
  }
  (void)service::report_service_status(service::ServiceState::stopped, exit_code);
  return exit_code;
}

int run_tunnel_role(const std::string& config_path, const TunnelSettings& settings) {
  return service::run_tunnel_role(
      vpn_tunnel(settings), config_path,
      [](std::string_view failure) { (void)append_service_log("ERROR", "tunnel", failure); },
      [](std::string_view line) { (void)append_service_log("INFO", "tunnel", line); });
}

int pelgrun_service_main(const std::vector<std::string>& args, const TunnelSettings& settings) {
  return service::service_program_main(
      args, {kServiceName, "Morvek must be started by Windows Service Control Manager.\n",
             [&](const std::string& config_path) { return run_tunnel_role(config_path, settings); },
             [&](service::StopChannel& stop) { return run_pelgrun_service(stop, settings); }});
}

}  // namespace velmora::tunnel
