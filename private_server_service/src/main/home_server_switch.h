// Enable and disable of the home server: the order of the tunnel, forwarding, NAT, keep-awake,
// state-file and relay steps, and which failures end the operation.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"
#include "private_server_service/src/main/private_server_settings.h"
#include "private_server_service/src/main/server_status.h"

namespace velmora::private_server {

struct EnableRequest {
  std::optional<std::string> relayWsUrl;
  std::optional<std::string> relayToken;
};

// Never fails: a body that is empty, not JSON or not an object gives both members absent; a member
// counts only as a non-empty JSON string.
EnableRequest read_enable_request(std::string_view body);

Result<HomeServerStatus> enable_private_server(const PrivateServerSettings& settings, std::string_view body);
Result<HomeServerStatus> disable_private_server(const PrivateServerSettings& settings);

}  // namespace velmora::private_server
