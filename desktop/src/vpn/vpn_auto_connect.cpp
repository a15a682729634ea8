// The auto-connect task after start-up.
#include "desktop/src/vpn/vpn_auto_connect.h"

#include <mutex>

#include "core/src/log/error_report_log.h"
#include "desktop/src/vpn/tunnel_client.h"
#include "desktop/src/vpn/vpn_connect.h"
#include "desktop/src/vpn/vpn_latency.h"
#include "desktop/src/vpn/vpn_nodes.h"
#include "desktop/src/vpn/vpn_preferences.h"

namespace velmora::desktop::vpn {

// Picks a node and brings the tunnel up once, without a user asking at that moment. The cheap
// checks, sign-in and saved preferences, run first and without a lock. Then the connect gate is
// taken and held through the status check, the node choice and provision_and_connect. A saved node
// skips the probing; otherwise choose_fastest_node ranks the backend's list with the probe it is
// given.
std::optional<std::string> choose_fastest_node(const nlohmann::json& node_reply, const LatencyProbe& probe) {
  if (!node_reply.is_object()) return std::nullopt;
  auto nodes = node_reply.find("nodes");
  if (nodes == node_reply.end() || !nodes->is_array()) return std::nullopt;
  std::optional<std::string> best;
  uint64_t best_ms = 0;
  for (const auto& node : *nodes) {
    std::string id = json_string_field(node, "nodeId");
    std::string url = json_string_field(node, "latencyTestUrl");
    if (id.empty() || url.empty()) continue;
    const VpnNodeLatency latency = probe(std::move(url));
    if (!latency.reachable || !latency.latencyMs) continue;
    // The strict comparison keeps the earlier node on a tie: with 40, 25 and 25 ms the second node
    // wins and the third does not replace it.
    if (!best || *latency.latencyMs < best_ms) {
      best = std::move(id);
      best_ms = *latency.latencyMs;
    }
  }
  return best;
}

void auto_connect_vpn_on_login(core::CoreHandle core, VpnState vpn, const LatencyProbe& probe) {
  auto signed_in = core::read_core_status(*core);
  if (!signed_in || !signed_in->authenticated) return;
  auto preferences = read_vpn_preferences(vpn.preferences_dir);
  if (!preferences || !preferences->autoConnectOnLogin) return;
  (void)core::append_error_report("INFO", "vpn.auto_connect", "Auto connect on login is enabled");

  // A user's connect that is under way finishes first; a tunnel that is up is left alone.
  std::lock_guard gate(*vpn.connect_gate);
  if (fetch_vpn_status(vpn).connected) return;

  VpnConnectRequest request;
  if (preferences->selectedNodeId) {
    request.selectedNodeId = preferences->selectedNodeId;
    request.selectionMode = "manual";
  } else {
    // A failed list is logged but does not end the task: the node stays unset, so the provisioning
    // body carries null for it with the mode "auto".
    auto nodes = fetch_vpn_node_list(*core);
    if (nodes)
      request.selectedNodeId = choose_fastest_node(*nodes, probe);
    else
      (void)core::append_error_report("ERROR", "vpn.auto_connect", nodes.error().message());
    request.selectionMode = "auto";
  }
  // connect_vpn would lock connect_gate again while this scope still holds it, so the flow beneath
  // it is called directly.
  auto connected = provision_and_connect(*core, vpn, request);
  if (!connected) (void)core::append_error_report("ERROR", "vpn.auto_connect", connected.error().message());
}

void auto_connect_vpn_on_login(core::CoreHandle core, VpnState vpn) {
  auto_connect_vpn_on_login(std::move(core), std::move(vpn), measure_node_latency);
}

}  // namespace velmora::desktop::vpn
