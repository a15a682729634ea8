// Life cycle of the private server service: RUNNING first, the listener, the re-enable a state
// file asks for, the LAN scan, the token, the API on 127.0.0.1, and the stop sequence after the
// accept loop.
#include "private_server_service/src/main/private_server_service.h"

#include <unistd.h>

#include <cstdio>

#include "base/files.h"
#include "base/json_record.h"
#include "private_server_service/src/main/home_nat.h"
#include "private_server_service/src/main/home_server_switch.h"
#include "private_server_service/src/main/home_tunnel.h"
#include "private_server_service/src/main/private_server_api.h"
#include "service_common/src/api_server.h"
#include "service_common/src/shared_folder.h"
#include "service_common/src/token_file.h"

namespace velmora::private_server {
namespace {

bool state_file_says_enabled() {
  Result<std::string> text = service::read_shared_file(private_server_data_dir() / "private-server-state.json");
  if (!text.ok()) return false;
  Result<nlohmann::json> value = parse_json_text(*text);
  if (!value.ok() || !value->is_object()) return false;
  auto enabled = value->find("enabled");
  return enabled != value->end() && enabled->is_boolean() && enabled->get<bool>();
}

Status serve_api(service::StopChannel& stop, const PrivateServerSettings& settings, int listener,
                 const std::function<void(uint16_t)>& on_listening) {
  Result<std::string> token = read_or_create_private_server_token();
  if (!token.ok()) {
    ::close(listener);
    return std::move(token).error();
  }
  return service::serve_loopback_api(
      stop, listener, private_server_api_rules().reader,
      [token = *token, settings](int fd, service::HttpRequest request) {
        (void)handle_private_server_request(fd, request, token, settings);
      },
      on_listening, {}, service::token_check(*token, private_server_api_rules()));
}

void stop_sequence(const PrivateServerSettings& settings) {
  if (settings.keep_awake) settings.keep_awake(false);
  (void)stop_home_tunnel_service(settings);
  (void)delete_home_tunnel_service(settings);
  disable_home_nat(settings);
}

}  // namespace

Result<std::string> read_or_create_private_server_token() {
  return service::load_or_create_token(private_server_data_dir() / home_server_contract::kTokenFile,
                                       {"read service token", "create token directory", "generate service token",
                                        "write service token"});
}

int run_private_server_service(service::StopChannel& stop, const PrivateServerSettings& settings,
                               const std::function<void(uint16_t)>& on_listening) {
  (void)service::report_service_status(service::ServiceState::running);
  // The port is taken before any start-up work (a re-enable takes seconds): while the service
  // starts, no other local user can take it and receive the desktop's token. Requests wait in its
  // queue until the start-up is done.
  Result<int> listener = service::open_api_listener(settings.port, "bind private server on 127.0.0.1:");
  // Root reads its token and keys and runs what this folder names: nothing goes on when another
  // user could change it.
  if (Status trusted = service::check_service_data_folder(private_server_data_dir()); !trusted.ok()) {
    if (listener.ok()) ::close(*listener);
    std::fprintf(stderr, "%s: %s\n", kServiceName, trusted.error().full().c_str());
    (void)service::report_service_status(service::ServiceState::stopped, 1);
    return 1;
  }
  Status served;
  if (!listener.ok()) {
    served = listener.error();
  } else {
    // A run killed while the server was on left forwarding and NAT behind: put them back first, so
    // they are on again only when the re-enable gets that far.
    if (home_nat_left_behind()) disable_home_nat(settings);
    if (state_file_says_enabled()) (void)enable_private_server(settings, "");
    if (settings.lan_scan_enabled) {
      if (settings.start_scan_now) settings.start_scan_now();
      if (settings.start_periodic_scan) settings.start_periodic_scan(300);
    }
    served = serve_api(stop, settings, *listener, on_listening);
  }
  int exit_code = 0;
  if (!served.ok()) {
    // A bind failure must end the service with a failure, so its unit restarts it.
    log_private_server_error("service", served.error().full());
    exit_code = 1;
  }
  stop_sequence(settings);
  (void)service::report_service_status(service::ServiceState::stopped, exit_code);
  return exit_code;
}

int private_server_main(const std::vector<std::string>& args, const PrivateServerSettings& settings) {
  return service::service_program_main(
      args, {kServiceName, "VelmoraPrivateServer must be started by the Windows Service Control Manager.\n",
             [&](const std::string& config_path) {
               return service::run_tunnel_role(home_tunnel(settings), config_path, [](std::string_view failure) {
                 log_private_server_error("tunnel", failure);
               });
             },
             [&](service::StopChannel& stop) { return run_private_server_service(stop, settings); }});
}

}  // namespace velmora::private_server
