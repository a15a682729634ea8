// Peer changes from the API, each under the operations lock from the store's read to the end of
// the tunnel refresh.
#include "private_server_service/src/peers/peer_requests.h"

#include "service_common/src/service_text.h"

namespace velmora::private_server {
namespace {

// Applies peer additions and removals in a fixed order: check the body, change the store, then
// refresh the running tunnel. The store change is not undone when the refresh fails, so the caller
// gets this text as context while the stored change remains. Both operations use it, removal
// included.
constexpr const char* kRefreshFailed = "peer saved, but the home tunnel could not be updated";

// Checks presence and type only; the trimmed text, which may be empty, goes on to the store
// functions.
Result<std::string> required_public_key(const nlohmann::json& body) {
  if (!body.is_object()) return Error("publicKey is required");
  auto found = body.find("publicKey");
  if (found == body.end() || !found->is_string()) return Error("publicKey is required");
  return std::string(service::trim_white_space(found->get_ref<const std::string&>()));
}

}  // namespace

Result<Peer> add_private_server_peer(const PeerChanges& changes, const nlohmann::json& body) {
  std::string public_key = VEL_TRY(required_public_key(body));
  std::string user_id;
  std::optional<std::string> wg_ip;
  if (auto found = body.find("userId"); found != body.end() && found->is_string()) user_id = found->get<std::string>();
  if (auto found = body.find("wgIp"); found != body.end() && found->is_string()) {
    std::string trimmed(service::trim_white_space(found->get_ref<const std::string&>()));
    if (!trimmed.empty()) wg_ip = std::move(trimmed);
  }
  // Taken after the body is parsed, so a malformed request fails without waiting for a running
  // operation.
  std::lock_guard lock(home_server_operations_lock());
  AddedPeer added = VEL_TRY(add_peer_to_store(changes.store, user_id, public_key, wg_ip));
  // An add that left the store as it was skips the refresh and still returns the peer.
  if (added.changed) VEL_CHECK(changes.refresh_tunnel().context(kRefreshFailed));
  return added.peer;
}

Status remove_private_server_peer(const PeerChanges& changes, const nlohmann::json& body) {
  std::string public_key = VEL_TRY(required_public_key(body));
  std::lock_guard lock(home_server_operations_lock());
  VEL_CHECK(remove_peer_from_store(changes.store, public_key));
  return changes.refresh_tunnel().context(kRefreshFailed);
}

}  // namespace velmora::private_server
