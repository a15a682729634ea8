// The private server program: roles by command line, the service main with its start-up order,
// token, accept loop and stop sequence, and the tunnel role.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "private_server_service/src/main/private_server_settings.h"
#include "service_common/src/service_host.h"

namespace velmora::private_server {

Result<std::string> read_or_create_private_server_token();

// Runs until a stop; `on_listening` is told the bound port once the API listens. Returns 0: the
// service's start-up failures are not logged and stop it as a STOP would.
int run_private_server_service(service::StopChannel& stop, const PrivateServerSettings& settings,
                               const std::function<void(uint16_t)>& on_listening = {});

// The whole program; `args` holds the program path first. Returns the exit code.
int private_server_main(const std::vector<std::string>& args, const PrivateServerSettings& settings);

}  // namespace velmora::private_server
