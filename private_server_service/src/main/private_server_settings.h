// What the private server service is set up with: its port, the service manager runner, the
// executable the home tunnel runs as, the account's data-protection key file, the programs of
// forwarding and NAT, the LAN-scan switch, and
// the hooks through which it reaches the relay client, the LAN scan, the peer statistics and the
// keep-awake request. Tests replace each.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "base/result.h"
#include "service_common/contracts/home_server_contract.h"
#include "service_common/src/sc_runner.h"
#include "service_common/src/service_state_cache.h"

namespace velmora::private_server {

inline constexpr const char* kServiceName = "VelmoraPrivateServer";
inline constexpr const char* kHomeTunnelName = "VelmoraHome";
inline constexpr const char* kHomeTunnelServiceName = "WireGuardTunnel$VelmoraHome";
inline constexpr const char* kHomeAddress = "10.100.0.254/24";
inline constexpr const char* kHomeSubnet = "10.100.0.0/24";
using home_server_contract::kHomeListenPort;

using ConnectRelayHook = std::function<Result<std::string>(const std::string& address, const std::string& public_key,
                                                           const std::optional<std::string>& token,
                                                           uint16_t wireguard_port)>;

struct PrivateServerSettings {
  uint16_t port = home_server_contract::kPort;
  service::ScRunner sc;
  std::string executable_path;  // empty: the running executable
  // The key the home key pair and the tunnel configuration are protected with; empty: none, so
  // protecting fails.
  std::filesystem::path data_protection_key_file;
  std::string sysctl_program = "sysctl";
  std::string nft_program = "nft";
  // Where the machine's current forwarding value is read before enable turns it on.
  std::filesystem::path ip_forward_file = "/proc/sys/net/ipv4/ip_forward";
  // Changes the running home tunnel's peers.
  std::string wg_program = "wg";
  // Off: no scan at start-up, none periodically, and POST /scan-now starts none.
  bool lan_scan_enabled = true;
  // Base address of the MAC-vendor look-up the scan asks about unknown prefixes; empty: none, so
  // nothing about the LAN leaves the machine.
  std::string mac_vendor_lookup_base_url;

  // Relay registration; empty means no relay: enable goes on direct only.
  ConnectRelayHook connect_relay;
  // Ends the relay connections an enable opened; called by disable.
  std::function<void()> stop_relay;
  std::function<void()> start_scan_now;
  std::function<void(int period_seconds)> start_periodic_scan;
  // The JSON lists of GET /local-devices and GET /peer-stats.
  std::function<nlohmann::json()> list_local_devices;
  std::function<nlohmann::json()> collect_peer_stats;
  // Keep the machine awake while the server is on (true) or withdraw it (false).
  std::function<void(bool)> keep_awake;
  // The home tunnel's state as GET /status reads it: one velmora-sc query per second at most; none:
  // every read queries. Enable and disable drop what it knows.
  std::shared_ptr<service::ServiceStateCache> tunnel_states;
};

// The defaults: port 48740, velmora-sc beside the executable, the account's key file as the
// environment names it now (read once, at start-up); the LAN scan is off when
// VELMORA_PRIVATE_SERVER_LAN_SCAN is "off"; the MAC-vendor look-up's base address is
// VELMORA_PRIVATE_SERVER_MAC_VENDOR_URL (unset: no look-up).
PrivateServerSettings default_private_server_settings();

std::filesystem::path private_server_data_dir();

// "private-server.log" in the shared data folder.
Status append_private_server_log(std::string_view level, std::string_view action, std::string_view message);
void log_private_server_info(std::string_view message);
void log_private_server_error(std::string_view action, std::string_view message);

}  // namespace velmora::private_server
