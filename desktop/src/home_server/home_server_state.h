// The home-server client's managed state, shared by its commands and its pending-command poll: where
// the private server service is, and the VPN client's node list and latency probe the enable flow uses.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "base/result.h"
#include "core/src/runtime/desktop_core.h"
#include "desktop/src/home_server/private_server_client.h"

namespace velmora::desktop {

namespace home_server {

// What the latency probe answers for one node.
struct NodeLatency {
  bool reachable = false;
  std::optional<uint64_t> latency_ms;
  std::optional<std::string> error;
};

// The backend's VPN node list reply (an object with `nodes`), or its error text.
using ListVpnNodes = std::function<Result<nlohmann::json>(const core::DesktopCore& core)>;
// Probes one node's latency address; never fails as a whole.
using MeasureNodeLatency = std::function<NodeLatency(const std::string& address)>;

// GET "/api/vpn/nodes" through the home server's backend request.
Result<nlohmann::json> list_vpn_nodes_from_backend(const core::DesktopCore& core);

// The VPN client's latency probe, in this client's record.
NodeLatency measure_node_latency_with_vpn_probe(const std::string& address);

// What the flows and the poll work with; tests replace each part.
struct HomeServerInputs {
  // Start-up fills it from the program's settings; without a shared data folder it reaches nothing.
  PrivateServerEndpoint endpoint;
  ListVpnNodes list_vpn_nodes = list_vpn_nodes_from_backend;
  MeasureNodeLatency measure_node_latency = measure_node_latency_with_vpn_probe;
};

}  // namespace home_server

struct HomeServerState {
  static constexpr const char* kStateName = "HomeServerState";
  home_server::HomeServerInputs inputs;
};

}  // namespace velmora::desktop
