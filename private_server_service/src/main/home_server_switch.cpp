// Enable and disable, each under the operations lock so they never interleave with each other or
// with a peer change; the relay step goes through the relay hook.
#include "private_server_service/src/main/home_server_switch.h"

#include <nlohmann/json.hpp>

#include "base/json_record.h"

#include "private_server_service/src/main/home_keys.h"
#include "private_server_service/src/main/home_nat.h"
#include "private_server_service/src/main/home_tunnel.h"
#include "private_server_service/src/peers/peer_store.h"

namespace velmora::private_server {

// Switches the home server on and off as fixed sequences of steps, each run under one operations
// lock. Enable goes from keys and configuration to the tunnel service, then NAT, the state files
// and last the optional relay; disable takes the tunnel down before its NAT and relay. The first
// failure of a checked step ends the operation with that error, and the steps done before it are
// not undone here. Both finish by reading the status while they still hold the lock.
EnableRequest read_enable_request(std::string_view body) {
  EnableRequest request;
  Result<nlohmann::json> parsed = parse_json_text(body);
  if (!parsed.ok() || !parsed->is_object()) return request;
  const nlohmann::json& value = *parsed;
  // The type is tested before the value is read, so a number or null gives an absent member, not
  // an exception. {"relayWsUrl": "", "relayToken": 5} leaves both absent.
  auto text = [&](const char* key) -> std::optional<std::string> {
    auto found = value.find(key);
    if (found == value.end() || !found->is_string()) return std::nullopt;
    std::string member = found->get<std::string>();
    if (member.empty()) return std::nullopt;
    return member;
  };
  request.relayWsUrl = text("relayWsUrl");
  request.relayToken = text("relayToken");
  return request;
}

Result<HomeServerStatus> enable_private_server(const PrivateServerSettings& settings, std::string_view body) {
  std::lock_guard lock(home_server_operations_lock());
  // Checked first, so a missing library is reported before a key, a configuration or a service is
  // created.
  Status library = check_tunnel_library(settings);
  if (!library.ok()) return std::move(library).error().context(kTunnelRuntimeMissing);
  std::filesystem::path data_dir = private_server_data_dir();
  HomeKeyPair pair = VEL_TRY(ensure_home_key_pair(data_dir, settings.data_protection_key_file));
  Result<PeerStoreData> store = read_peer_store(peer_store_path(data_dir));
  // A store that cannot be read does not stop enable: the tunnel then starts with no peer
  // sections.
  std::vector<Peer> peers = store.ok() ? store->peers : std::vector<Peer>{};
  EnableRequest request = read_enable_request(body);
  std::filesystem::path config =
      VEL_TRY(write_home_tunnel_config(data_dir, settings.data_protection_key_file, pair.private_key, peers));
  // The configuration was the last user of the private key; the later steps need only the public
  // one.
  std::fill(pair.private_key.begin(), pair.private_key.end(), '\0');
  VEL_CHECK(install_home_tunnel_service(settings, config));
  VEL_CHECK(start_home_tunnel_service(settings));
  // NAT, keep-awake and the enabled state wait for this, so a tunnel that fails to start is not
  // recorded as enabled.
  VEL_CHECK(wait_for_home_tunnel_running(settings));
  Status nat = enable_home_nat(settings, kHomeTunnelName);
  if (!nat.ok()) return std::move(nat).error().context("failed to enable NAT");
  if (settings.keep_awake) settings.keep_awake(true);
  VEL_CHECK(write_public_key_file(data_dir, pair.public_key));
  VEL_CHECK(write_server_state(data_dir, true));
  // Without a relay client wired in, enable goes on as if no relay had been asked for.
  if (request.relayWsUrl && settings.connect_relay) {
    // A relay that cannot be reached is logged and enable still succeeds, as peers can connect
    // directly. Once connected, though, a failure to write the endpoint file does end the
    // operation.
    Result<std::string> endpoint =
        settings.connect_relay(*request.relayWsUrl, pair.public_key, request.relayToken, kHomeListenPort);
    if (!endpoint.ok()) {
      log_private_server_error("enable", "relay connection failed (direct only): " + endpoint.error().full());
    } else {
      VEL_CHECK(write_relay_endpoint(data_dir, *endpoint));
      log_private_server_info("relay connected: " + *endpoint);
    }
  }
  log_private_server_info("Velmora home server started");
  return read_private_server_status(settings);
}

Result<HomeServerStatus> disable_private_server(const PrivateServerSettings& settings) {
  std::lock_guard lock(home_server_operations_lock());
  std::filesystem::path data_dir = private_server_data_dir();
  // The service is stopped before it is deleted, and an error in either returns before NAT, the
  // state file and the relay are touched.
  VEL_CHECK(stop_home_tunnel_service(settings));
  VEL_CHECK(delete_home_tunnel_service(settings));
  disable_home_nat(settings);
  if (settings.keep_awake) settings.keep_awake(false);
  VEL_CHECK(write_server_state(data_dir, false));
  if (settings.stop_relay) settings.stop_relay();
  std::error_code ec;
  // The error code overload keeps a missing relay file, usual after a direct-only enable, from
  // throwing.
  std::filesystem::remove(data_dir / "private-server-relay.txt", ec);
  (void)append_private_server_log("INFO", "disable", "Velmora home server stopped");
  return read_private_server_status(settings);
}

}  // namespace velmora::private_server
