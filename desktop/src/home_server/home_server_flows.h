// Turning the home server on (public key, relay choice by latency, relay token, enable, registration,
// the backend's peers, status) and off (disable, status, deregistration).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/result.h"
#include "core/src/runtime/desktop_core.h"
#include "desktop/src/home_server/home_server_records.h"
#include "desktop/src/home_server/home_server_state.h"

namespace velmora::desktop::home_server {

struct RelayChoice {
  std::string relay_url;  // "ws://<vpnEndpointHost>:51822"
  std::string node_id;
  uint64_t latency_ms = 0;
};

// The reachable node with the strictly lowest latency, the earlier one on a tie.
Result<RelayChoice> select_relay_node(const core::DesktopCore& core, const HomeServerInputs& inputs);
Result<std::string> fetch_relay_token(const core::DesktopCore& core, const std::string& public_key);
// One POST /add-peer per entry, in order; each reply and failure is dropped.
void add_backend_peers(const PrivateServerEndpoint& endpoint, const std::vector<PeerEntry>& peers);
// `server.peers` of the registration reply; empty when anything about it does not read.
std::vector<PeerEntry> peers_from_registration(const nlohmann::json& reply);

// Fails only when the public key cannot be read or /enable fails; the result is the status read last.
Result<HomeServerStatus> activate_home_server(const core::DesktopCore& core, const HomeServerInputs& inputs,
                                              const std::optional<std::string>& zarvo_network_name);
// Fails only when /disable fails; the result is the service's answer to /disable.
Result<HomeServerStatus> deactivate_home_server(const core::DesktopCore& core, const HomeServerInputs& inputs);

}  // namespace velmora::desktop::home_server
