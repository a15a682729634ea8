// This machine's IPv4 address on its LAN: the address of the interface that holds the default route,
// read from the `ip` tool's output (never from a packet sent anywhere).
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace velmora::platform {

// The address, or none when `ip` cannot be run, fails, or names no usable address. Loopback
// addresses (127.*) never count.
std::optional<std::string> lan_ipv4_address();

// Readers of `ip -4 -o route show default` and `ip -4 -o addr show dev <if>` output, line by line:
// the first default route's "src" address, or its "dev" interface when it names no source;
// the first "inet" address of an address listing, without its prefix length.
struct DefaultRoute {
  std::optional<std::string> source;
  std::optional<std::string> device;
};
std::optional<DefaultRoute> parse_default_route(std::string_view output);
std::optional<std::string> parse_interface_address(std::string_view output);

}  // namespace velmora::platform
