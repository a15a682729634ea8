// The VPN node list: the backend's node reply with the home servers of its discovery route appended.
// The auto-connect and the home-server client fetch the bare list through vpn_api_request.
#pragma once

#include <nlohmann/json.hpp>

#include "base/result.h"
#include "core/src/runtime/desktop_core.h"

namespace velmora::desktop::vpn {

// GET /api/vpn/nodes through the VPN routes' signed request; the reply body as the backend wrote it.
Result<nlohmann::json> fetch_vpn_node_list(const core::DesktopCore& core);

// Appends the discovery reply's "servers" array to the node reply's "nodes" (made an array when it
// is not one). A node reply that cannot hold members (an array, a scalar) is left as it is.
nlohmann::json merge_home_servers(nlohmann::json nodes, const nlohmann::json& discovery);

// The command's flow: node list (its failure rejects), then discovery (its failure is dropped).
Result<nlohmann::json> get_vpn_nodes(const core::DesktopCore& core);

}  // namespace velmora::desktop::vpn
