// The tunnel service program: its roles by command line, the service main with the token, the
// start-up clean-up and the accept loop, and the tunnel role that hosts the VPN's tunnel.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "service_common/src/service_host.h"
#include "service_common/src/tunnel_cycle.h"
#include "tunnel_service/src/tunnel_settings.h"

namespace velmora::tunnel {

// The roles by command line, as both services choose them.
using service::choose_role;
using service::ProcessRole;
using service::RoleChoice;

// The token of "pelgrun-token", created when missing or blank.
Result<std::string> read_or_create_pelgrun_token();

// The service main. The port is taken before any start-up work; `on_listening` is told it once the
// start-up is done and the API serves. Returns 0 after a stop, and 1 after a start-up failure
// (which is logged under "service").
int run_pelgrun_service(service::StopChannel& stop, const TunnelSettings& settings,
                        const std::function<void(uint16_t)>& on_listening = {});

// The tunnel role: runs the tunnel library until the tunnel ends. 0 or 1.
int run_tunnel_role(const std::string& config_path, const TunnelSettings& settings);

// The whole program; returns the exit code.
int pelgrun_service_main(const std::vector<std::string>& args, const TunnelSettings& settings);

}  // namespace velmora::tunnel
