// Peer changes from the API, each under the operations lock from the store's read to the end of
// the tunnel refresh.
#include "private_server_service/src/peers/peer_requests.h"

#include "private_server_service/src/main/home_keys.h"
#include "private_server_service/src/main/home_tunnel.h"
#include "service_common/src/service_text.h"

namespace velmora::private_server {
namespace {

constexpr const char* kRefreshFailed = "peer saved, but the home tunnel could not be updated";

Result<std::string> required_public_key(const nlohmann::json& body) {
  if (!body.is_object()) return Error("publicKey is required");
  auto found = body.find("publicKey");
  if (found == body.end() || !found->is_string()) return Error("publicKey is required");
  return std::string(service::trim_white_space(found->get_ref<const std::string&>()));
}

}  // namespace

Status refresh_home_tunnel_peers(const PrivateServerSettings& settings) {
  // A tunnel still starting may have read an older configuration, so the change waits for it.
  service::TunnelServiceState state = settled_home_tunnel_state(settings);
  if (state == service::TunnelServiceState::Stopped || state == service::TunnelServiceState::Missing) return {};
  if (state != service::TunnelServiceState::Running)
    return Error("home server tunnel is " + std::string(service::tunnel_service_state_name(state)));
  std::filesystem::path data_dir = private_server_data_dir();
  HomeKeyPair pair = VEL_TRY(load_home_private_key(data_dir, settings.data_protection_key_file));
  Result<PeerStoreData> store = read_peer_store(data_dir / "private-server-peers.json");
  if (!store.ok()) {
    std::fill(pair.private_key.begin(), pair.private_key.end(), '\0');
    return std::move(store).error();
  }
  // The file too, so a tunnel restarted later admits the same peers.
  Result<std::filesystem::path> config =
      write_home_tunnel_config(data_dir, settings.data_protection_key_file, pair.private_key, store->peers);
  Status synced = config.ok() ? sync_home_tunnel_peers(settings, pair.private_key, store->peers) : Status{};
  std::fill(pair.private_key.begin(), pair.private_key.end(), '\0');
  if (!config.ok()) return std::move(config).error();
  return synced;
}

Result<Peer> add_private_server_peer(const PrivateServerSettings& settings, const nlohmann::json& body) {
  std::string public_key = VEL_TRY(required_public_key(body));
  std::string user_id;
  std::optional<std::string> wg_ip;
  if (auto found = body.find("userId"); found != body.end() && found->is_string()) user_id = found->get<std::string>();
  if (auto found = body.find("wgIp"); found != body.end() && found->is_string()) {
    std::string trimmed(service::trim_white_space(found->get_ref<const std::string&>()));
    if (!trimmed.empty()) wg_ip = std::move(trimmed);
  }
  std::lock_guard lock(home_server_operations_lock());
  AddedPeer added = VEL_TRY(add_peer_to_store(peer_store_path(), user_id, public_key, wg_ip));
  if (added.changed) VEL_CHECK(refresh_home_tunnel_peers(settings).context(kRefreshFailed));
  return added.peer;
}

Status remove_private_server_peer(const PrivateServerSettings& settings, const nlohmann::json& body) {
  std::string public_key = VEL_TRY(required_public_key(body));
  std::lock_guard lock(home_server_operations_lock());
  VEL_CHECK(remove_peer_from_store(peer_store_path(), public_key));
  return refresh_home_tunnel_peers(settings).context(kRefreshFailed);
}

}  // namespace velmora::private_server
