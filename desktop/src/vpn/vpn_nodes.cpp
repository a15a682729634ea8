// The node list and the merge of the home servers into it.
#include "desktop/src/vpn/vpn_nodes.h"

#include "core/src/backend/signed_request.h"
#include "desktop/src/vpn/vpn_backend.h"

namespace velmora::desktop::vpn {

// Fetches the backend's node list and adds the discovered home servers to it. get_vpn_nodes runs
// the two requests in turn and hands both bodies to merge_home_servers, which does no I/O.
Result<nlohmann::json> fetch_vpn_node_list(const core::DesktopCore& core) {
  return vpn_api_request(core, "GET", "/api/vpn/nodes", std::nullopt);
}

nlohmann::json merge_home_servers(nlohmann::json nodes, const nlohmann::json& discovery) {
  if (!discovery.is_object()) return nodes;
  auto servers = discovery.find("servers");
  if (servers == discovery.end() || !servers->is_array()) return nodes;
  if (!nodes.is_object() && !nodes.is_null()) return nodes;
  if (nodes.is_object()) {
    auto list = nodes.find("nodes");
    if (list != nodes.end() && list->is_array()) {
      // Servers go behind the existing nodes with no check for duplicates: [a] and [b] give [a,
      // b].
      for (const auto& server : *servers) list->push_back(server);
      return nodes;
    }
  }
  // Reached when "nodes" is missing or not an array; a null reply becomes an object through this
  // assignment.
  nodes["nodes"] = *servers;
  return nodes;
}

Result<nlohmann::json> get_vpn_nodes(const core::DesktopCore& core) {
  auto nodes = fetch_vpn_node_list(core);
  if (!nodes) return nodes;
  // Stays null when discovery fails, which makes the merge return the node list unchanged.
  nlohmann::json discovery = nullptr;
  auto reply = core::send_signed_api_request(core, core::DashboardApiRequest{"GET", "/api/home-server/discover", std::nullopt});
  if (reply && reply->ok) discovery = std::move(reply->body);
  return merge_home_servers(std::move(nodes).value(), discovery);
}

}  // namespace velmora::desktop::vpn
