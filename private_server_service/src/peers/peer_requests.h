// The peer routes: the request bodies of POST /add-peer and DELETE /remove-peer, applied to the
// peer store and then handed to the live tunnel through `PeerChanges`.
#pragma once

#include <filesystem>
#include <functional>

#include <nlohmann/json.hpp>

#include "base/result.h"
#include "private_server_service/src/peers/peer_store.h"

namespace velmora::private_server {

// What a peer change needs from the service: the store it changes, and the refresh that puts the
// stored peers into the running home tunnel (called under the operations lock; its failure is
// reported to the change's caller).
struct PeerChanges {
  std::filesystem::path store;
  std::function<Status()> refresh_tunnel;
};

// `body` is the request body as JSON (null when it is empty or not JSON).
Result<Peer> add_private_server_peer(const PeerChanges& changes, const nlohmann::json& body);
Status remove_private_server_peer(const PeerChanges& changes, const nlohmann::json& body);

}  // namespace velmora::private_server
