// Status snapshot and state files of the private server service.
#include "private_server_service/src/main/server_status.h"

#include "base/files.h"
#include "base/utf8.h"
#include "private_server_service/src/main/home_keys.h"
#include "private_server_service/src/main/home_tunnel.h"
#include "private_server_service/src/peers/peer_store.h"
#include "service_common/src/service_text.h"
#include "service_common/src/shared_folder.h"

namespace velmora::private_server {

// Builds the status from the tunnel service's state and the data folder's files, and writes the
// small files it reads back. Readers turn a bad or missing file into an absent value, so one lost
// file does not hide the rest of the status. Writers instead return their error with the failed
// step named. A status read creates no keys: the public key shows up only after its file has been
// written, as the public key request does.
std::optional<std::string> read_small_text(const std::filesystem::path& path) {
  Result<std::string> bytes = service::read_shared_file(path);
  if (!bytes.ok() || !is_valid_utf8(*bytes)) return std::nullopt;
  std::string text(service::trim_white_space(*bytes));
  if (text.empty()) return std::nullopt;
  return text;
}

HomeServerStatus read_private_server_status(const PrivateServerSettings& settings) {
  std::filesystem::path data_dir = private_server_data_dir();
  service::TunnelServiceState state = settings.tunnel_states
                                          ? settings.tunnel_states->get(settings.sc, kHomeTunnelServiceName)
                                          : query_home_tunnel_state(settings);
  HomeServerStatus status;
  status.publicKey = read_small_text(data_dir / home_server_contract::kPublicKeyFile);
  Result<PeerStoreData> store = read_peer_store(peer_store_path(data_dir));
  // An unreadable store also counts as 0 peers, so 0 does not prove that the store is empty.
  status.peerCount = store.ok() ? store->peers.size() : 0;
  status.relayEndpoint = read_small_text(data_dir / "private-server-relay.txt");
  status.tunnelState = service::ascii_lower(service::tunnel_service_state_name(state));
  // Taken from the tunnel service, not from the state file: with {"enabled":true} on disk and a
  // stopped tunnel, this is false. A tunnel still starting counts as enabled.
  status.enabled = state == service::TunnelServiceState::Running || state == service::TunnelServiceState::StartPending;
  return status;
}

Result<nlohmann::json> get_private_server_public_key(const PrivateServerSettings& settings) {
  std::filesystem::path data_dir = private_server_data_dir();
  HomeKeyPair pair = VEL_TRY(ensure_home_key_pair(data_dir, settings.data_protection_key_file));
  // The reply needs only the public half, so the private half is overwritten before the write
  // below, which can return early.
  std::fill(pair.private_key.begin(), pair.private_key.end(), '\0');
  VEL_CHECK(write_public_key_file(data_dir, pair.public_key));
  return nlohmann::json{{"publicKey", pair.public_key}};
}

Status write_public_key_file(const std::filesystem::path& data_dir, const std::string& public_key) {
  return service::write_shared_file(data_dir / home_server_contract::kPublicKeyFile, public_key, 0644).context("write public key");
}

Status write_server_state(const std::filesystem::path& data_dir, bool enabled) {
  // The service start reads this file to decide on a re-enable and accepts only a JSON boolean
  // true, so the value must stay unquoted.
  return service::write_shared_file_atomic(data_dir / "private-server-state.json",
                                           enabled ? R"({"enabled":true})" : R"({"enabled":false})", 0640)
      .context("write server state");
}

Status write_relay_endpoint(const std::filesystem::path& data_dir, const std::string& endpoint) {
  // An empty or blank endpoint reads back as none through read_small_text, so writing "" clears
  // the relay from the status.
  return service::write_shared_file(data_dir / "private-server-relay.txt", endpoint, 0640)
      .context("write relay endpoint");
}

}  // namespace velmora::private_server
