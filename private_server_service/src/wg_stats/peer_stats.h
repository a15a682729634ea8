// Per-peer WireGuard statistics of the home tunnel: each stored peer joined with what the
// running adapter reports of it (handshake, byte counters, endpoint), read afresh per request.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/result.h"
#include "private_server_service/src/wg_stats/adapter_configuration.h"

namespace velmora::private_server {

// What the statistics need of a stored peer.
struct PeerIdentity {
  std::string publicKey;
  std::string userId;
  std::string wgIp;
};

struct PeerStats {
  std::string publicKey;
  std::string userId;
  std::string wgIp;
  std::optional<std::string> lastHandshakeAt;
  uint64_t bytesSent = 0;
  uint64_t bytesReceived = 0;
  std::optional<std::string> endpointPublicIp;
  bool operator==(const PeerStats&) const = default;
};

struct AdapterStatisticsSettings {
  std::string wg_program = "wg";
  std::string interface_name = "VelmoraHome";
  std::chrono::milliseconds timeout{5'000};
};

// Runs `wg show <interface> dump` and reads the peers. An adapter that does not exist (wg exits
// with an error) gives an empty list; a wg that cannot be run, or output that does not read,
// fails without quoting the output.
Result<std::vector<AdapterPeerStats>> read_adapter_statistics(const AdapterStatisticsSettings& settings = {});

// One entry per stored peer, in store order, with the first adapter entry of the same key.
std::vector<PeerStats> join_peer_stats(const std::vector<PeerIdentity>& stored,
                                       const std::vector<AdapterPeerStats>& adapter);

// The reply's list: a store that could not be read counts as empty, an adapter that could not be
// read as one without peers. Never fails.
std::vector<PeerStats> collect_peer_stats(const Result<std::vector<PeerIdentity>>& stored,
                                          const AdapterStatisticsSettings& settings = {});

// {"peers":[...]} with every object's members in byte order of their keys; absent texts are null.
nlohmann::json peer_stats_reply(const std::vector<PeerStats>& peers);

}  // namespace velmora::private_server
