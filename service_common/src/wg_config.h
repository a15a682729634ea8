// Reading a WireGuard configuration text for the tunnel library: the keys `wg setconf` takes go
// into its text, the interface keys (addresses, MTU, DNS, Table) are kept for `ip` and the
// resolver, and script keys, which would run commands, are refused.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace velmora::service {

struct WgTunnelConfig {
  std::vector<std::string> addresses;    // "10.100.0.2/32", as given
  std::optional<uint32_t> mtu;
  std::vector<std::string> allowed_ips;  // of every peer, in order
  std::vector<std::string> dns_servers;  // IPv4/IPv6 addresses of `DNS`
  std::vector<std::string> dns_domains;  // the other entries of `DNS`: search domains
  // `Table`: "auto" (absent) routes as usual, "off" adds no routes, a number routes into that table.
  enum class RouteTable { automatic, off, numbered } route_table = RouteTable::automatic;
  uint32_t route_table_number = 0;
  std::string setconf_text;              // holds the private key: only ever passed on standard input
};

// Fails on PreUp, PostUp, PreDown and PostDown ("configuration holds script key <key>"), on keys
// outside the WireGuard ones, on lines outside a section, and on addresses that are not plain
// IP prefixes, on `DNS` entries that are neither an address nor a domain name, and on a `Table`
// other than "auto", "off" or a table number. Error texts never quote a value.
Result<WgTunnelConfig> parse_wg_config(std::string_view text);

// The interface name a configuration file stands for: its file name before ".conf.dpapi" (or
// ".conf"); 1 to 15 of the characters Linux allows.
Result<std::string> interface_name_for(std::string_view config_path);

// The tunnel's own folder, for root only, beside its configuration file: "<name>.state". It keeps
// what must outlive a killed run, and the reason a start gave up on DNS, for the service to answer.
Result<std::filesystem::path> tunnel_state_folder(std::string_view config_path);
inline constexpr const char* kTunnelDnsFailureFile = "dns-failure";

// An IPv4 or IPv6 address with an optional "/prefix", in characters only.
bool is_ip_prefix(std::string_view text);

// A DNS name: dot-separated labels of letters, digits and inner hyphens (1 to 63 characters
// each, 253 in all), with an optional final dot.
bool is_domain_name(std::string_view text);

}  // namespace velmora::service
