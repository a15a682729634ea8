// The peer store of the home tunnel, "private-server-peers.json": the peers it admits and the last
// octet of the next address it hands out. Every change reads the store, changes it and writes it
// back atomically under one lock, which also covers the tunnel refresh that follows.
#pragma once

#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/json_record.h"
#include "base/result.h"
#include "service_common/contracts/home_server_contract.h"

namespace velmora::private_server {

// A stored peer is the API's peer record, as its contract describes it.
using home_server_contract::Peer;
using home_server_contract::peer_json;

struct PeerStoreData {
  uint8_t nextIpSuffix = 2;
  std::vector<Peer> peers;
};
JsonRecordSchema describe_json(const PeerStoreData*);

// Serialises enable, disable and peer changes against each other, so two of them never interleave
// their service steps and file writes, and a refresh never installs an older store.
std::mutex& home_server_operations_lock();

// "private-server-peers.json" in the service's data folder.
std::filesystem::path peer_store_path(const std::filesystem::path& data_dir);

// A missing file is the empty store; "read peer store" and "parse peer store" otherwise.
Result<PeerStoreData> read_peer_store(const std::filesystem::path& path);
Status write_peer_store(const std::filesystem::path& path, const PeerStoreData& store);
// The written form: two-space indent, fixed member order, no final line end.
std::string peer_store_text(const PeerStoreData& store);

// 32 bytes in standard Base64 (44 characters).
bool is_wireguard_key(std::string_view text);
// A dotted-decimal IPv4 address.
bool is_dotted_ipv4(std::string_view text);

struct AddedPeer {
  Peer peer;
  bool changed = false;
};
// Key and address are checked: the key must be 32 bytes in Base64, an address must lie in
// 10.100.0.0/24, be neither .0, .254 nor .255, and be used by no other peer; automatic addresses
// pass over addresses in use.
Result<AddedPeer> add_peer_to_store(const std::filesystem::path& path, const std::string& user_id,
                                    const std::string& public_key, const std::optional<std::string>& wg_ip);
Status remove_peer_from_store(const std::filesystem::path& path, const std::string& public_key);

}  // namespace velmora::private_server
