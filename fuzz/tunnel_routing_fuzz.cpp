// Feeds arbitrary text to the readers of `ip -j` listings and of allowed-IPs prefixes that the
// tunnel library's teardown trusts, and checks that what they accept keeps its promises: a prefix
// is canonical and reads back as itself, and a removal only ever names our protocol.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "service_common/src/tunnel_routing.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace velmora::service;
  std::string_view text(reinterpret_cast<const char*>(data), size);
  if (auto prefix = parse_route_prefix(text); prefix.ok()) {
    auto again = parse_route_prefix(prefix->text);
    if (!again.ok() || again->text != prefix->text || again->is_default != prefix->is_default) std::abort();
  }
  auto rules = parse_ip_rules(text);
  auto routes = parse_ip_routes(text);
  (void)parse_ip_link_names(text);
  FamilyRouting routing{"-4", rules.ok() ? *rules : std::vector<IpRule>{},
                        routes.ok() ? *routes : std::vector<IpRoute>{}};
  for (const auto& args : orphan_rule_removals(routing))
    if (args.size() < 2 || args[args.size() - 2] != "protocol" || args.back() != kTunnelRouteProtocol) std::abort();
  for (const auto& args : interface_route_removals(routing, "vt0"))
    if (args.size() < 2 || args[args.size() - 2] != "proto" || args.back() != kTunnelRouteProtocol) std::abort();
  (void)pick_tunnel_table({routing});
  return 0;
}
