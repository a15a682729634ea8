// What a tunnel adds to the routing of the machine, read back from `ip -j` rather than remembered:
// allowed-IPs entries as prefixes, the rule, route and link listings (read under size and nesting
// caps, since they come from another program), the choice of a free table and fwmark, and the
// `ip` calls that remove what a tunnel left, whether it stopped or was killed.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace velmora::service {

// Every rule and route a tunnel adds carries this protocol number, so it can be told from others.
inline constexpr const char* kTunnelRouteProtocol = "171";
// The first table (and fwmark) a default route tries; the first one nobody uses is taken.
inline constexpr uint32_t kFirstTunnelTable = 51820;
// How far past the first the search goes before it gives up.
inline constexpr uint32_t kTunnelTableSearch = 1024;
// Caps on one `ip -j` listing.
inline constexpr size_t kMaxIpListingBytes = size_t{8} << 20;
inline constexpr size_t kMaxIpListingEntries = 100000;

// An allowed-IPs entry read as an address and a length, never compared as text: "0.0.0.0/00"
// and "::0/0" are default routes too.
struct RoutePrefix {
  std::string family;  // "-4" or "-6"
  std::string text;    // canonical "<address>/<length>"
  bool is_default = false;
};
Result<RoutePrefix> parse_route_prefix(std::string_view entry);

// One entry of `ip -N -j rule show` (tables and protocols as numbers).
struct IpRule {
  std::optional<uint32_t> priority;
  std::string table;     // empty when none is named
  std::string protocol;  // empty when none is named
  std::string fwmark;    // as listed ("0xca6c" or "0xca6c/0xffff"); empty when none
  bool negated = false;  // "not"
  std::optional<uint32_t> suppress_prefixlength;
};

// One entry of `ip -N -j route show table all`.
struct IpRoute {
  std::string dst;
  std::string dev;       // empty when none is named
  std::string table;     // "254" (main) when none is named
  std::string protocol;  // empty when none is named
};

// The listings; a text that is not a JSON array of such entries, or goes past a cap, fails with a
// clear reason.
Result<std::vector<IpRule>> parse_ip_rules(std::string_view json);
Result<std::vector<IpRoute>> parse_ip_routes(std::string_view json);
// The names of `ip -j link show`.
Result<std::vector<std::string>> parse_ip_link_names(std::string_view json);

// One family's routing as listed.
struct FamilyRouting {
  std::string family;  // "-4" or "-6"
  std::vector<IpRule> rules;
  std::vector<IpRoute> routes;
};

// The first value from 51820 on that no rule (as table or fwmark) and no route (as table) of
// any family uses.
Result<uint32_t> pick_tunnel_table(const std::vector<FamilyRouting>& families);

// The `ip` argument lists (without "ip") that remove the routes of our protocol through
// `interface_name`, as listed, before the interface itself goes.
std::vector<std::vector<std::string>> interface_route_removals(const FamilyRouting& routing,
                                                               const std::string& interface_name);

// The `ip` argument lists that remove the rules of our protocol no live tunnel needs: one that
// looks up a numbered table with no route left in it (its interface is gone), and the
// main-table rules (suppress_prefixlength) once no rule of ours looks up a numbered table. Rules
// without our protocol are never touched, nor are the rules of another tunnel that still runs.
std::vector<std::vector<std::string>> orphan_rule_removals(const FamilyRouting& routing);

}  // namespace velmora::service
