// The one-time VPN connect after start-up, for a signed-in user who asked for it: to the saved node,
// or else to the node whose latency probe answers fastest.
#pragma once

#include <functional>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "core/src/runtime/desktop_core.h"
#include "desktop/src/vpn/vpn_records.h"
#include "desktop/src/vpn/vpn_state.h"

namespace velmora::desktop::vpn {

using LatencyProbe = std::function<VpnNodeLatency(std::string url)>;

// The node of the reply's "nodes" with the smallest reachable latency; the earlier one on a tie.
// Nodes without a `nodeId` or a `latencyTestUrl` are not probed; probes run one at a time.
std::optional<std::string> choose_fastest_node(const nlohmann::json& node_reply, const LatencyProbe& probe);

// Does nothing when nobody is signed in, the preferences cannot be read or do not ask for it, or a
// tunnel is already up; otherwise connects and logs only the failure.
void auto_connect_vpn_on_login(core::CoreHandle core, VpnState vpn, const LatencyProbe& probe);
void auto_connect_vpn_on_login(core::CoreHandle core, VpnState vpn);

}  // namespace velmora::desktop::vpn
