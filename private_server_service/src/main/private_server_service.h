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

// Runs until a stop; the port is taken before any start-up work, and `on_listening` is told it
// once the start-up is done and the API serves. Returns 0 after a stop, and 1 when the start-up
// failed: a refused data folder is said on standard error and nothing else runs; any other failure
// is logged under "service" and the stop sequence runs.
int run_private_server_service(service::StopChannel& stop, const PrivateServerSettings& settings,
                               const std::function<void(uint16_t)>& on_listening = {});

// The whole program; `args` holds the program path first. Returns the exit code.
int private_server_main(const std::vector<std::string>& args, const PrivateServerSettings& settings);

}  // namespace velmora::private_server
