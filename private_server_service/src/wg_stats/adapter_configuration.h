// The WireGuard adapter configuration as one buffer: an interface record, then each peer record
// followed by its allowed-IP records, in the driver library's published layout (little-endian,
// each record aligned to 8 bytes). The statistics reader walks it; on Linux it is filled from the
// output of `wg show <interface> dump`.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace velmora::private_server {

namespace adapter_layout {
inline constexpr size_t kInterfaceSize = 80;
inline constexpr size_t kInterfaceListenPort = 4;     // 16-bit
inline constexpr size_t kInterfacePublicKey = 38;     // 32 bytes
inline constexpr size_t kInterfacePeersCount = 72;    // 32-bit

inline constexpr size_t kPeerSize = 136;
inline constexpr size_t kPeerPublicKey = 8;           // 32 bytes
inline constexpr size_t kPeerPersistentKeepalive = 72;  // 16-bit
inline constexpr size_t kPeerEndpoint = 76;           // address family (16-bit), then the socket address
inline constexpr size_t kPeerEndpointPort = 78;       // 16-bit, network order
inline constexpr size_t kPeerEndpointIpv4 = 80;       // 4 bytes
inline constexpr size_t kPeerEndpointIpv6 = 84;       // 16 bytes
inline constexpr size_t kPeerTxBytes = 104;           // 64-bit
inline constexpr size_t kPeerRxBytes = 112;           // 64-bit
inline constexpr size_t kPeerLastHandshake = 120;     // 64-bit, 100 ns units since 1601-01-01
inline constexpr size_t kPeerAllowedIpsCount = 128;   // 32-bit

inline constexpr size_t kAllowedIpSize = 24;
inline constexpr size_t kAllowedIpAddress = 0;        // 16 bytes
inline constexpr size_t kAllowedIpFamily = 16;        // 16-bit
inline constexpr size_t kAllowedIpCidr = 18;          // 8-bit

inline constexpr uint16_t kFamilyIpv4 = 2;
inline constexpr uint16_t kFamilyIpv6 = 23;
// 100-nanosecond units between 1601-01-01 and the Unix epoch.
inline constexpr uint64_t kUnixEpochTicks = 116444736000000000ULL;
}  // namespace adapter_layout

// One peer as the adapter reports it.
struct AdapterPeerStats {
  std::string publicKey;  // standard Base64 with padding
  std::optional<std::string> lastHandshakeAt;  // YYYY-MM-DDTHH:MM:SSZ
  std::optional<std::string> endpointPublicIp;  // without the port
  uint64_t txBytes = 0;
  uint64_t rxBytes = 0;
  bool operator==(const AdapterPeerStats&) const = default;
};

// Walks the buffer; never fails. Peers that do not fit whole within `length` are left out.
std::vector<AdapterPeerStats> parse_adapter_peers(const uint8_t* buffer, size_t length);

// The handshake time of a LastHandshake value; none for 0 and for anything before one second
// after the Unix epoch.
std::optional<std::string> handshake_time_text(uint64_t last_handshake);

// RFC 5952 text of an IPv6 address; IPv4-mapped addresses end in dotted decimal.
std::string ipv6_text(const uint8_t (&address)[16]);

// Builds the configuration buffer from `wg show <interface> dump` output (an interface line, then
// one line per peer, fields separated by tabs). The interface's private key is never copied.
// Fails with "malformed wg dump line <n>" without quoting the line.
Result<std::vector<uint8_t>> adapter_configuration_from_dump(std::string_view dump);

}  // namespace velmora::private_server
