// Reading the adapter through the wg tool and joining it with the stored peers.
#include "private_server_service/src/wg_stats/peer_stats.h"

#include <algorithm>

#include "base/process_runner.h"

namespace velmora::private_server {

// Runs the wg tool, reads its dump and attaches the figures to the stored peers, ending in a JSON
// reply. collect_peer_stats calls read_adapter_statistics, which goes from text to buffer to peer
// entries, and hands the result to join_peer_stats; peer_stats_reply then formats such a list.
// Errors travel up as results until collect_peer_stats, which replaces them with empty lists.
Result<std::vector<AdapterPeerStats>> read_adapter_statistics(const AdapterStatisticsSettings& settings) {
  ProcessRequest request;
  request.program = settings.wg_program;
  request.args = {"show", settings.interface_name, "dump"};
  request.timeout = settings.timeout;
  auto output = process_runner().run(request);
  if (!output.ok()) return std::move(output).error().context("run wg");
  // wg fails when the interface does not exist: the home tunnel is not up.
  if (!output->success()) return std::vector<AdapterPeerStats>{};
  // The parser works on views into these bytes, so the wipe has to come after it. The wipe
  // precedes the error check so that it also covers output that failed to parse.
  auto buffer = adapter_configuration_from_dump(output->stdout_bytes);
  // The output holds the interface's private key: wipe it before letting go.
  std::fill(output->stdout_bytes.begin(), output->stdout_bytes.end(), '\0');
  if (!buffer.ok()) return std::move(buffer).error().context("read wg dump");
  return parse_adapter_peers(buffer->data(), buffer->size());
}

std::vector<PeerStats> join_peer_stats(const std::vector<PeerIdentity>& stored,
                                       const std::vector<AdapterPeerStats>& adapter) {
  std::vector<PeerStats> result;
  result.reserve(stored.size());
  for (const auto& peer : stored) {
    // A stored peer without an adapter entry keeps these values: no handshake, no endpoint and
    // zero counters.
    PeerStats stats{peer.publicKey, peer.userId, peer.wgIp, std::nullopt, 0, 0, std::nullopt};
    for (const auto& entry : adapter) {
      // Keys are compared as text, and the adapter's are re-encoded from raw bytes, so a stored
      // key matches only in that same Base64 form.
      if (entry.publicKey != peer.publicKey) continue;
      stats.lastHandshakeAt = entry.lastHandshakeAt;
      stats.endpointPublicIp = entry.endpointPublicIp;
      stats.bytesSent = entry.txBytes;
      stats.bytesReceived = entry.rxBytes;
      break;
    }
    result.push_back(std::move(stats));
  }
  return result;
}

std::vector<PeerStats> collect_peer_stats(const Result<std::vector<PeerIdentity>>& stored,
                                          const AdapterStatisticsSettings& settings) {
  // The adapter is read even when the store holds no peer.
  auto adapter = read_adapter_statistics(settings);
  static const std::vector<PeerIdentity> kNone;
  static const std::vector<AdapterPeerStats> kNoAdapterPeers;
  return join_peer_stats(stored.ok() ? stored.value() : kNone, adapter.ok() ? adapter.value() : kNoAdapterPeers);
}

nlohmann::json peer_stats_reply(const std::vector<PeerStats>& peers) {
  // Both branches are made JSON values because the conditional needs one common type.
  auto text_or_null = [](const std::optional<std::string>& text) {
    return text ? nlohmann::json(*text) : nlohmann::json(nullptr);
  };
  // Without this an empty peer list would come out as null instead of [].
  nlohmann::json list = nlohmann::json::array();
  for (const auto& peer : peers) {
    list.push_back({{"publicKey", peer.publicKey},
                    {"userId", peer.userId},
                    {"wgIp", peer.wgIp},
                    {"lastHandshakeAt", text_or_null(peer.lastHandshakeAt)},
                    {"bytesSent", peer.bytesSent},
                    {"bytesReceived", peer.bytesReceived},
                    {"endpointPublicIp", text_or_null(peer.endpointPublicIp)}});
  }
  return {{"peers", std::move(list)}};
}

}  // namespace velmora::private_server
