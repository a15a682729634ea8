// Reading and building the adapter configuration buffer.
#include "private_server_service/src/wg_stats/adapter_configuration.h"

#include <arpa/inet.h>

#include <charconv>
#include <cstring>

#include "base/base64.h"
#include "base/rfc3339.h"

namespace velmora::private_server {
namespace {

using namespace adapter_layout;

// Turns the text of a wg dump into one flat byte buffer and walks such a buffer back into per-peer
// statistics. adapter_configuration_from_dump cuts the text into lines and tab fields, checks them
// with the read_ helpers and writes the values at fixed offsets, mostly through store;
// parse_adapter_peers reads the same offsets back through load. The walk finds its way by the peer
// count in the interface record and the allowed-IP count in each peer record, so writer and reader
// must agree on both counts and on every record size.
template <class T>
T load(const uint8_t* at) {
  // Copying byte by byte works at any alignment; reading through a cast pointer would break the
  // alignment and aliasing rules.
  T value;
  std::memcpy(&value, at, sizeof value);  // the layout is little-endian, as this machine is
  return value;
}

template <class T>
void store(uint8_t* at, T value) {
  std::memcpy(at, &value, sizeof value);
}

// Empty parts are kept, so n separators give n + 1 parts and the field counts checked by the
// callers are exact. Empty text gives one empty part. The parts are views into the text and must
// not outlive it.
std::vector<std::string_view> split(std::string_view text, char separator) {
  std::vector<std::string_view> parts;
  size_t start = 0;
  for (;;) {
    size_t end = text.find(separator, start);
    parts.push_back(text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
    if (end == std::string_view::npos) return parts;
    start = end + 1;
  }
}

template <class T>
bool read_decimal(std::string_view text, T& out) {
  if (text.empty()) return false;
  // The whole text must be one number in the range of T: "12x" and " 12" fail, and so does 65536
  // for a 16-bit port.
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
  return ec == std::errc() && end == text.data() + text.size();
}

bool read_key(std::string_view text, uint8_t* out) {
  auto bytes = base64_decode(text);
  // The size is checked before the copy because the destination has room for exactly 32 bytes; on
  // failure it is left untouched.
  if (!bytes.ok() || bytes->size() != 32) return false;
  std::memcpy(out, bytes->data(), 32);
  return true;
}

// "a.b.c.d:port", "[v6]:port" or "(none)".
bool read_endpoint(std::string_view text, uint8_t* peer) {
  // The family field stays zero here, which matches neither known family, so parse_adapter_peers
  // reports no endpoint.
  if (text == "(none)") return true;
  // The last colon is the one before the port: "[fd00::1]:51820" gives the host "[fd00::1]" and
  // the port 51820, with the colons of the address left alone.
  size_t colon = text.rfind(':');
  if (colon == std::string_view::npos) return false;
  uint16_t port = 0;
  if (!read_decimal(text.substr(colon + 1), port)) return false;
  std::string host(text.substr(0, colon));
  if (host.size() > 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
    // inet_pton takes no scope suffix, so "fe80::1%eth0" is cut to "fe80::1"; the scope is not
    // stored.
    if (size_t scope = host.find('%'); scope != std::string::npos) host.resize(scope);
    if (inet_pton(AF_INET6, host.c_str(), peer + kPeerEndpointIpv6) != 1) return false;
    store<uint16_t>(peer + kPeerEndpoint, kFamilyIpv6);
  } else {
    if (inet_pton(AF_INET, host.c_str(), peer + kPeerEndpointIpv4) != 1) return false;
    store<uint16_t>(peer + kPeerEndpoint, kFamilyIpv4);
  }
  // The port goes in network order, unlike the other numbers: 51820 is stored as the bytes CA 6C.
  store<uint16_t>(peer + kPeerEndpointPort, htons(port));
  return true;
}

// "10.0.0.2/32,fd00::/64" or "(none)": appends one record per network.
bool read_allowed_ips(std::string_view text, std::vector<uint8_t>& records, uint32_t& count) {
  count = 0;
  if (text == "(none)") return true;
  for (std::string_view item : split(text, ',')) {
    size_t slash = item.find('/');
    if (slash == std::string_view::npos) return false;
    unsigned cidr = 0;
    if (!read_decimal(item.substr(slash + 1), cidr)) return false;
    std::string address(item.substr(0, slash));
    // Starting from zeros leaves the last 12 address bytes zero for an IPv4 network.
    uint8_t record[kAllowedIpSize] = {};
    if (inet_pton(AF_INET, address.c_str(), record + kAllowedIpAddress) == 1 && cidr <= 32) {
      store<uint16_t>(record + kAllowedIpFamily, kFamilyIpv4);
    } else if (inet_pton(AF_INET6, address.c_str(), record + kAllowedIpAddress) == 1 && cidr <= 128) {
      store<uint16_t>(record + kAllowedIpFamily, kFamilyIpv6);
    } else {
      return false;
    }
    record[kAllowedIpCidr] = static_cast<uint8_t>(cidr);
    records.insert(records.end(), record, record + kAllowedIpSize);
    ++count;
  }
  return true;
}

}  // namespace

std::optional<std::string> handshake_time_text(uint64_t last_handshake) {
  // This bound also keeps the subtraction below from going under zero.
  if (last_handshake < kUnixEpochTicks + 10'000'000ULL) return std::nullopt;
  // Whole seconds are kept and the rest is dropped: 15,000,000 ticks after the Unix epoch is
  // second 1, so the text is 1970-01-01T00:00:01Z.
  auto seconds = static_cast<int64_t>(last_handshake / 10'000'000ULL - kUnixEpochTicks / 10'000'000ULL);
  auto text = format_rfc3339_utc(seconds);
  if (!text || !text->ends_with("+00:00")) return std::nullopt;
  text->resize(text->size() - 6);
  return *text + "Z";
}

std::string ipv6_text(const uint8_t (&address)[16]) {
  static constexpr uint8_t kMappedPrefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  if (std::memcmp(address, kMappedPrefix, sizeof kMappedPrefix) == 0) {
    return "::ffff:" + std::to_string(address[12]) + "." + std::to_string(address[13]) + "." +
           std::to_string(address[14]) + "." + std::to_string(address[15]);
  }
  uint16_t groups[8];
  for (int i = 0; i < 8; ++i) groups[i] = static_cast<uint16_t>(address[2 * i] << 8 | address[2 * i + 1]);
  // The longest run of two or more zero groups (the first of equal ones) becomes "::".
  int best_start = -1, best_length = 0;
  for (int i = 0; i < 8;) {
    if (groups[i] != 0) {
      ++i;
      continue;
    }
    int j = i;
    while (j < 8 && groups[j] == 0) ++j;
    // The strict comparison keeps the first of two equal runs, and a single zero group stays
    // written as "0".
    if (j - i > best_length && j - i >= 2) {
      best_start = i;
      best_length = j - i;
    }
    i = j;
  }
  std::string text;
  char hex[8];
  for (int i = 0; i < 8; ++i) {
    if (i == best_start) {
      text += "::";
      // The loop's own increment steps over the last group of the run. For 2001:db8:0:0:0:0:0:1
      // the run starts at 2 with length 5, i becomes 6 and then 7, and the text ends as
      // "2001:db8::1".
      i += best_length - 1;
      continue;
    }
    // After "::" the text already ends in a colon, so no further one is added.
    if (!text.empty() && text.back() != ':') text += ':';
    auto [end, ec] = std::to_chars(hex, hex + sizeof hex, groups[i], 16);
    text.append(hex, end);
  }
  return text;
}

std::vector<AdapterPeerStats> parse_adapter_peers(const uint8_t* buffer, size_t length) {
  std::vector<AdapterPeerStats> peers;
  if (buffer == nullptr || length < kInterfaceSize) return peers;
  const uint32_t count = load<uint32_t>(buffer + kInterfacePeersCount);
  size_t position = kInterfaceSize;
  for (uint32_t i = 0; i < count; ++i) {
    // The count in the buffer is only an upper limit; the walk also ends when less than a whole
    // peer record remains. Testing the position first keeps the unsigned subtraction from
    // wrapping.
    if (position > length || length - position < kPeerSize) break;
    const uint8_t* peer = buffer + position;
    AdapterPeerStats stats;
    stats.publicKey = base64_encode(std::span<const uint8_t>(peer + kPeerPublicKey, 32));
    stats.lastHandshakeAt = handshake_time_text(load<uint64_t>(peer + kPeerLastHandshake));
    const uint16_t family = load<uint16_t>(peer + kPeerEndpoint);
    if (family == kFamilyIpv4) {
      const uint8_t* a = peer + kPeerEndpointIpv4;
      stats.endpointPublicIp = std::to_string(a[0]) + "." + std::to_string(a[1]) + "." + std::to_string(a[2]) + "." +
                               std::to_string(a[3]);
    } else if (family == kFamilyIpv6) {
      uint8_t address[16];
      std::memcpy(address, peer + kPeerEndpointIpv6, 16);
      stats.endpointPublicIp = ipv6_text(address);
    }
    stats.txBytes = load<uint64_t>(peer + kPeerTxBytes);
    stats.rxBytes = load<uint64_t>(peer + kPeerRxBytes);
    peers.push_back(std::move(stats));
    // The allowed-IP records are passed over without being compared with the end; the next peer is.
    const uint64_t skip = kPeerSize + uint64_t{load<uint32_t>(peer + kPeerAllowedIpsCount)} * kAllowedIpSize;
    // The sum is formed in 64 bits, so a large count cannot wrap it. A peer with two allowed
    // networks takes 136 + 2 * 24 = 184 bytes.
    if (skip > length - position) break;
    position += static_cast<size_t>(skip);
  }
  return peers;
}

Result<std::vector<uint8_t>> adapter_configuration_from_dump(std::string_view dump) {
  // The newline that ends the output leaves an empty last part, which is dropped below; an empty
  // line between others stays and fails the field count.
  std::vector<std::string_view> lines = split(dump, '\n');
  while (!lines.empty() && lines.back().empty()) lines.pop_back();
  if (lines.empty()) return Error("empty wg dump output");

  std::vector<uint8_t> buffer(kInterfaceSize, 0);
  auto malformed = [](size_t line) { return Error("malformed wg dump line " + std::to_string(line + 1)); };
  // The interface line: private key, public key, listen port, fwmark. The private key stays here.
  auto interface_fields = split(lines[0], '\t');
  uint16_t listen_port = 0;
  // An interface without a key prints "(none)"; its public key then stays zero.
  if (interface_fields.size() != 4 ||
      (interface_fields[1] != "(none)" && !read_key(interface_fields[1], buffer.data() + kInterfacePublicKey)) ||
      !read_decimal(interface_fields[2], listen_port)) {
    return malformed(0);
  }
  store<uint16_t>(buffer.data() + kInterfaceListenPort, listen_port);

  uint32_t peers = 0;
  for (size_t n = 1; n < lines.size(); ++n) {
    // Public key, preshared key, endpoint, allowed IPs, latest handshake, rx, tx, keep-alive.
    auto fields = split(lines[n], '\t');
    if (fields.size() != 8) return malformed(n);
    // Each peer is built aside and joins the buffer only after all its fields have passed. Zeros
    // stand for what is not stored, such as the preshared key.
    std::vector<uint8_t> peer(kPeerSize, 0);
    int64_t handshake = 0;
    uint64_t rx = 0, tx = 0;
    uint16_t keepalive = 0;
    std::vector<uint8_t> allowed;
    uint32_t allowed_count = 0;
    if (!read_key(fields[0], peer.data() + kPeerPublicKey) || !read_endpoint(fields[2], peer.data()) ||
        !read_allowed_ips(fields[3], allowed, allowed_count) || !read_decimal(fields[4], handshake) || handshake < 0 ||
        uint64_t(handshake) > (UINT64_MAX - kUnixEpochTicks) / 10'000'000ULL ||
        !read_decimal(fields[5], rx) || !read_decimal(fields[6], tx) ||
        (fields[7] != "off" && !read_decimal(fields[7], keepalive))) {
      return malformed(n);
    }
    // Zero means no handshake yet and must stay zero, or it would turn into the epoch itself. The
    // range check above guarantees that the product and sum fit in 64 bits.
    const uint64_t ticks = handshake == 0 ? 0 : uint64_t(handshake) * 10'000'000ULL + kUnixEpochTicks;
    store<uint64_t>(peer.data() + kPeerLastHandshake, ticks);
    store<uint64_t>(peer.data() + kPeerRxBytes, rx);
    store<uint64_t>(peer.data() + kPeerTxBytes, tx);
    store<uint16_t>(peer.data() + kPeerPersistentKeepalive, keepalive);
    store<uint32_t>(peer.data() + kPeerAllowedIpsCount, allowed_count);
    // The allowed-IP records must directly follow their peer, as the walk skips them by count.
    // Inserting can move the buffer, so pointers into it are taken anew for each store.
    buffer.insert(buffer.end(), peer.begin(), peer.end());
    buffer.insert(buffer.end(), allowed.begin(), allowed.end());
    ++peers;
  }
  // The count is known only after the last line. One peer with two networks gives 80 + 136 + 48 =
  // 264 bytes.
  store<uint32_t>(buffer.data() + kInterfacePeersCount, peers);
  return buffer;
}

}  // namespace velmora::private_server
