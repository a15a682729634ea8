// The home server API's records: one description each for the readers, one writer each.
#include "service_common/contracts/home_server_contract.h"

namespace velmora::home_server_contract {

// Gives the service's local address and defines how its records look as JSON. The describe_json
// overloads tie key names to struct members for reading, while the writer functions spell the same
// keys out again, so a renamed or added member has to be changed in both. The two request bodies
// are only written here.
std::string default_url() { return "http://127.0.0.1:" + std::to_string(kPort); }

// The pointer only selects the overload by its type; its value is not used.
JsonRecordSchema describe_json(const HomeServerStatus*) {
  return json_record<HomeServerStatus>(
      "HomeServerStatus", json_field("enabled", &HomeServerStatus::enabled),
      json_field("publicKey", &HomeServerStatus::publicKey), json_field("listenPort", &HomeServerStatus::listenPort),
      json_field("relayEndpoint", &HomeServerStatus::relayEndpoint),
      json_field("tunnelState", &HomeServerStatus::tunnelState),
      json_field("peerCount", &HomeServerStatus::peerCount).as_usize());
}

JsonRecordSchema describe_json(const Peer*) {
  return json_record<Peer>("Peer", json_field("userId", &Peer::userId), json_field("publicKey", &Peer::publicKey),
                           json_field("wgIp", &Peer::wgIp), json_field("addedAt", &Peer::addedAt));
}

JsonObjectWriter home_server_status_writer(const HomeServerStatus& status) {
  JsonObjectWriter writer;
  // The order of these calls is the order of the keys in the text.
  writer.field("enabled", status.enabled)
      .field("publicKey", status.publicKey)
      .field("listenPort", status.listenPort)
      .field("relayEndpoint", status.relayEndpoint)
      .field("tunnelState", status.tunnelState)
      .field("peerCount", status.peerCount);
  return writer;
}

std::string home_server_status_json(const HomeServerStatus& status) { return home_server_status_writer(status).str(); }

std::string peer_json(const Peer& peer) {
  JsonObjectWriter writer;
  writer.field("userId", peer.userId).field("publicKey", peer.publicKey).field("wgIp", peer.wgIp).field("addedAt", peer.addedAt);
  return writer.str();
}

std::string add_peer_request_json(const AddPeerRequest& request) {
  JsonObjectWriter writer;
  writer.field("publicKey", request.publicKey).field("userId", request.userId);
  // An unset address leaves the key out altogether, whereas the status passes its optionals on and
  // gets null.
  if (request.wgIp) writer.field("wgIp", *request.wgIp);
  return writer.str();
}

std::string remove_peer_request_json(const std::string& public_key) {
  JsonObjectWriter writer;
  writer.field("publicKey", public_key);
  return writer.str();
}

}  // namespace velmora::home_server_contract
