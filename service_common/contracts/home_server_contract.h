// The home server service's loopback API as both sides of the socket know it: where it listens,
// the token's header and file, the public-key file the desktop reads beside it, and the records
// that cross it. The service and the desktop link this one copy.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "base/json_record.h"
#include "base/json_write.h"

namespace velmora::home_server_contract {

inline constexpr uint16_t kPort = 48740;
// Lower case: the service compares header names that way.
inline constexpr const char* kTokenHeader = "x-velmora-private-server-token";
// In the services' shared data folder.
inline constexpr const char* kTokenFile = "private-server-token";
inline constexpr const char* kPublicKeyFile = "private-server-pubkey.txt";
// The home tunnel's WireGuard port, which the status reports.
inline constexpr uint16_t kHomeListenPort = 51821;

// "http://127.0.0.1:48740".
std::string default_url();

// What GET /status, POST /enable and POST /disable answer.
struct HomeServerStatus {
  bool enabled = false;
  std::optional<std::string> publicKey;
  uint16_t listenPort = kHomeListenPort;
  std::optional<std::string> relayEndpoint;
  std::string tunnelState;
  uint64_t peerCount = 0;
  bool operator==(const HomeServerStatus&) const = default;
};
JsonRecordSchema describe_json(const HomeServerStatus*);

// A peer of the home tunnel: what POST /add-peer answers, and an entry of the service's peer store.
struct Peer {
  std::string userId;
  std::string publicKey;
  std::string wgIp;
  uint64_t addedAt = 0;
  bool operator==(const Peer&) const = default;
};
JsonRecordSchema describe_json(const Peer*);

// The body of POST /add-peer; no wgIp: the service picks the address.
struct AddPeerRequest {
  std::string publicKey;
  std::string userId;
  std::optional<std::string> wgIp;
};

// Compact JSON in field order; the status writes absent texts as null, the writer is returned so
// the desktop can add its own members after the service's.
JsonObjectWriter home_server_status_writer(const HomeServerStatus& status);
std::string home_server_status_json(const HomeServerStatus& status);
std::string peer_json(const Peer& peer);
// {"publicKey","userId"[,"wgIp"]}: wgIp only when set.
std::string add_peer_request_json(const AddPeerRequest& request);
// The body of DELETE /remove-peer: {"publicKey"}.
std::string remove_peer_request_json(const std::string& public_key);

}  // namespace velmora::home_server_contract
