// The peer routes: the request bodies of POST /add-peer and DELETE /remove-peer, and the tunnel
// refresh that puts a change into the running home tunnel.
#pragma once

#include <nlohmann/json.hpp>

#include "base/result.h"
#include "private_server_service/src/main/private_server_settings.h"
#include "private_server_service/src/peers/peer_store.h"

namespace velmora::private_server {

// Brings a running (or starting) home tunnel to the store: the configuration file is rewritten and
// the live interface's peers are changed in place, so the answer to a change is only sent once the
// tunnel holds it. A stopped or missing tunnel is left alone; an unknown state fails, as does every
// step, so the change's caller can report it.
Status refresh_home_tunnel_peers(const PrivateServerSettings& settings);

// `body` is the request body as JSON (null when it is empty or not JSON).
Result<Peer> add_private_server_peer(const PrivateServerSettings& settings, const nlohmann::json& body);
Status remove_private_server_peer(const PrivateServerSettings& settings, const nlohmann::json& body);

}  // namespace velmora::private_server
