// The enable and disable flows of the home server. Only the steps that change the service can fail a
// flow; the backend's part is best effort, and its failures are logged for support.
#include "desktop/src/home_server/home_server_flows.h"

#include "base/json_write.h"
#include "core/src/log/error_report_log.h"
#include "desktop/src/home_server/home_server_backend.h"
#include "desktop/src/vpn/vpn_latency.h"

namespace velmora::desktop::home_server {

namespace {

// Turns the home server on and off by working the local private server service and the backend in
// a fixed order. Enabling reads the service's public key, picks the relay node with the lowest
// measured latency, asks the backend for a relay token, posts /enable, then registers the result
// and hands the returned peers to the service. Disabling posts /disable first and deregisters
// afterwards. The functions share no state: the core handle and HomeServerInputs are passed
// through, and the latter's two function members supply the node list and the probe.
std::string text_member(const nlohmann::json& object, const char* key) {
  if (!object.is_object()) return "";
  auto found = object.find(key);
  if (found == object.end() || !found->is_string()) return "";
  return found->get<std::string>();
}

}  // namespace

Result<nlohmann::json> list_vpn_nodes_from_backend(const core::DesktopCore& core) {
  return home_server_backend_request(core, "GET", "/api/vpn/nodes");
}

NodeLatency measure_node_latency_with_vpn_probe(const std::string& address) {
  vpn::VpnNodeLatency measured = vpn::measure_node_latency(address);
  return NodeLatency{measured.reachable, measured.latencyMs, std::move(measured.error)};
}

Result<RelayChoice> select_relay_node(const core::DesktopCore& core, const HomeServerInputs& inputs) {
  auto listed = inputs.list_vpn_nodes(core);
  if (!listed.ok()) return std::move(listed).error();
  const auto& reply = *listed;
  // The reply is const, and operator[] on a const json must not be given a missing key, so
  // contains has to come first.
  if (!reply.is_object() || !reply.contains("nodes") || !reply["nodes"].is_array()) return Error("no nodes");

  std::optional<RelayChoice> choice;
  for (const auto& node : reply["nodes"]) {
    // A missing or non-string member reads as an empty text, so a malformed node is skipped below
    // instead of failing the whole list.
    const std::string host = text_member(node, "vpnEndpointHost");
    const std::string node_id = text_member(node, "nodeId");
    const std::string latency_url = text_member(node, "latencyTestUrl");
    if (host.empty() || node_id.empty() || latency_url.empty()) continue;
    const NodeLatency latency = inputs.measure_node_latency(latency_url);
    if (!latency.reachable || !latency.latency_ms) continue;
    // With latencies 40, 25 and 25 the second node replaces the first and stays, because 25 < 25
    // is false.
    if (!choice || *latency.latency_ms < choice->latency_ms)
      choice = RelayChoice{"ws://" + host + ":51822", node_id, *latency.latency_ms};
  }
  if (!choice) return Error("no reachable relay node found");
  return *choice;
}

Result<std::string> fetch_relay_token(const core::DesktopCore& core, const std::string& public_key) {
  auto reply = home_server_backend_request(core, "POST", "/api/home-server/relay-auth-token",
                                           nlohmann::json{{"publicKey", public_key}});
  if (!reply.ok()) return std::move(reply).error();
  // contains runs before operator[], which on this non-const value would insert a null member for
  // a missing key.
  if (!reply->is_object() || !reply->contains("token") || !(*reply)["token"].is_string())
    return Error("relay-auth-token response missing token field");
  return (*reply)["token"].get<std::string>();
}

void add_backend_peers(const PrivateServerEndpoint& endpoint, const std::vector<PeerEntry>& peers) {
  for (const auto& peer : peers) {
    (void)private_server_request(endpoint, "POST", "/add-peer",
                                 home_server_contract::add_peer_request_json({peer.publicKey, "", peer.wgIp}));
  }
}

std::vector<PeerEntry> peers_from_registration(const nlohmann::json& reply) {
  if (!reply.is_object()) return {};
  auto server = reply.find("server");
  if (server == reply.end() || !server->is_object()) return {};
  auto peers = server->find("peers");
  if (peers == server->end()) return {};
  auto read = read_peer_entries(*peers);
  // One entry that does not read empties the whole list, since read_peer_entries stops at its
  // first failure.
  if (!read.ok()) return {};
  return std::move(read).value();
}

Result<HomeServerStatus> activate_home_server(const core::DesktopCore& core, const HomeServerInputs& inputs,
                                              const std::optional<std::string>& zarvo_network_name) {
  const auto& endpoint = inputs.endpoint;
  // The key comes first because both the token request and the registration carry it.
  auto key_reply = private_server_request(endpoint, "GET", "/public-key");
  if (!key_reply.ok()) return Error("failed to get public key from local service: " + key_reply.error().message());
  if (!key_reply->is_object() || !key_reply->contains("publicKey") || !(*key_reply)["publicKey"].is_string())
    return Error("local service did not return publicKey");
  const std::string public_key = (*key_reply)["publicKey"].get<std::string>();

  // Without a relay the server is still reachable directly, so a failed choice only drops the relay.
  auto relay = select_relay_node(core, inputs);
  std::optional<std::string> relay_token;
  if (relay.ok()) {
    auto token = fetch_relay_token(core, public_key);
    // A failed token request leaves the relay in place: /enable then gets relayWsUrl without
    // relayToken.
    if (token.ok()) relay_token = std::move(token).value();
  }

  // Starting from an object makes the body {} rather than null when no relay was chosen.
  nlohmann::json enable = nlohmann::json::object();
  if (relay.ok()) enable["relayWsUrl"] = relay->relay_url;
  if (relay_token) enable["relayToken"] = *relay_token;
  auto enabled = private_server_status_request(endpoint, "POST", "/enable", json_compact(enable));
  if (!enabled.ok()) return std::move(enabled).error();

  nlohmann::json registration{{"publicKey", public_key}, {"listenPort", enabled->listenPort}};
  // A chosen relay is not enough: the backend hears of it only when the service's answer names a
  // relay endpoint.
  if (relay.ok() && enabled->relayEndpoint) {
    registration["relayEndpoint"] = *enabled->relayEndpoint;
    registration["relayNodeId"] = relay->node_id;
    registration["endpointType"] = "relay";
  }
  if (zarvo_network_name) registration["zarvoNetworkName"] = *zarvo_network_name;
  auto registered = home_server_backend_request(core, "POST", "/api/home-server/register", registration);
  if (registered.ok()) {
    const auto peers = peers_from_registration(*registered);
    if (!peers.empty()) add_backend_peers(endpoint, peers);
  } else {
    (void)core::append_error_report("WARN", "home_server.register", "Home server registration failed",
                                    registered.error().message());
  }

  // Read after the peers were posted; if the service stops answering here, the flow still succeeds
  // and returns the fallback status.
  HomeServerStatus now = fetch_home_server_status(endpoint);
  // The server runs, but the user's other devices cannot find it: the card shows why.
  if (!registered.ok()) now.registrationWarning = registered.error().message();
  return now;
}

Result<HomeServerStatus> deactivate_home_server(const core::DesktopCore& core, const HomeServerInputs& inputs) {
  const auto& endpoint = inputs.endpoint;
  auto stopped = private_server_status_request(endpoint, "POST", "/disable");
  // A failed /disable returns before the backend is told, so a server that may still run stays
  // registered.
  if (!stopped.ok()) return std::move(stopped).error();

  const HomeServerStatus now = fetch_home_server_status(endpoint);
  std::optional<nlohmann::json> body;
  // The key can come from the key file when /status fails; with no key at all the request goes out
  // without a body.
  if (now.publicKey) body = nlohmann::json{{"publicKey", *now.publicKey}};
  auto deregistered = home_server_backend_request(core, "DELETE", "/api/home-server/deregister", body);
  if (!deregistered.ok())
    (void)core::append_error_report("WARN", "home_server.deregister", "Home server deregistration failed",
                                    deregistered.error().message());
  return stopped;
}

}  // namespace velmora::desktop::home_server
