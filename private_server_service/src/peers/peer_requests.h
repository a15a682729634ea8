// The peer routes: the request bodies of POST /add-peer and DELETE /remove-peer, and the tunnel
// refresh that follows a change while the home tunnel runs.
#pragma once

#include <nlohmann/json.hpp>

#include "base/result.h"
#include "private_server_service/src/main/private_server_settings.h"
#include "private_server_service/src/peers/peer_store.h"

namespace velmora::private_server {

// Rewrites the configuration from the store and reinstalls and starts the tunnel service without
// waiting. Its failure is returned so the change's caller can report it.
Status refresh_home_tunnel_peers(const PrivateServerSettings& settings);

// `body` is the request body as JSON (null when it is empty or not JSON).
Result<Peer> add_private_server_peer(const PrivateServerSettings& settings, const nlohmann::json& body);
Status remove_private_server_peer(const PrivateServerSettings& settings, const nlohmann::json& body);

}  // namespace velmora::private_server
