// The real parts behind the service's hooks; tests leave the hooks to their own stand-ins.
#include "private_server_service/src/main/service_parts.h"

#include <chrono>

#include "private_server_service/src/peers/peer_store.h"
#include "private_server_service/src/relay/relay_client.h"
#include "private_server_service/src/scan/lan_device.h"
#include "private_server_service/src/scan/lan_scan.h"
#include "private_server_service/src/wg_stats/peer_stats.h"

namespace velmora::private_server {

namespace {

// Made by the first caller, with that caller's settings.
LanScanner& lan_scanner(const LanScanSettings& scan_settings) {
  // Never destroyed: detached request threads may still ask for the list while the process ends.
  static LanScanner* scanner = new LanScanner([scan_settings] { return scan_lan_devices(scan_settings); });
  return *scanner;
}

Result<std::vector<PeerIdentity>> stored_peer_identities() {
  // The store is read anew on each call, so the statistics follow peers added or removed since the
  // last one. A read failure is handed on as an error, not as an empty list.
  auto store = VEL_TRY(read_peer_store(peer_store_path(private_server_data_dir())));
  std::vector<PeerIdentity> out;
  out.reserve(store.peers.size());
  for (const auto& peer : store.peers) out.push_back({peer.publicKey, peer.userId, peer.wgIp});
  return out;
}

}  // namespace

void attach_service_parts(PrivateServerSettings& settings) {
  if (!settings.connect_relay) {
    settings.connect_relay = [](const std::string& address, const std::string& public_key,
                                const std::optional<std::string>& token, uint16_t port) {
      return connect_relay(address, public_key, token, port);
    };
  }
  if (!settings.stop_relay) settings.stop_relay = [] { stop_relay_connections(); };
  if (!settings.collect_peer_stats) {
    // The reply wraps the list in an object; the hook hands on only the list under "peers".
    settings.collect_peer_stats = [] { return peer_stats_reply(collect_peer_stats(stored_peer_identities()))["peers"]; };
  }
  // Must stay below the relay and statistics hooks, which are needed with the scan off too.
  // Returning here leaves unset scan hooks empty, and calling an empty std::function throws, so
  // callers test them first, as the service start does.
  if (!settings.lan_scan_enabled) return;
  // Each scan hook captures a copy of this one value, so whichever runs first builds the shared
  // scanner with the same settings. A later change to the look-up address in `settings` does not
  // reach it.
  LanScanSettings scan;
  scan.identification.mac_vendor_lookup_base_url = settings.mac_vendor_lookup_base_url;
  if (!settings.start_scan_now) settings.start_scan_now = [scan] { lan_scanner(scan).start_scan_now(); };
  if (!settings.start_periodic_scan) {
    settings.start_periodic_scan = [scan](int seconds) {
      lan_scanner(scan).start_periodic_scan(std::chrono::seconds(seconds));
    };
  }
  if (!settings.list_local_devices) {
    settings.list_local_devices = [scan] {
      // Starts as an array because a default json value is null: with no devices the result is []
      // and not null.
      nlohmann::json list = nlohmann::json::array();
      for (const auto& device : lan_scanner(scan).list_local_devices()) list.push_back(lan_device_json(device));
      return list;
    };
  }
}

}  // namespace velmora::private_server
