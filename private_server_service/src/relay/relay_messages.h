// The relay's wire format: one compact JSON object per WebSocket text message ("register",
// "registered", "packet"), and the relay address rules the client needs (host, port, target).
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace velmora::private_server {

// The longest `clientAddr` taken from the relay ("[<IPv6>%<zone>]:<port>" fits with room).
inline constexpr size_t kMaxClientAddrLength = 128;
// The largest message read from the relay: a 64 KiB datagram in Base64 inside its JSON object.
inline constexpr size_t kMaxRelayMessageBytes = 96 * 1024;

// {"publicKey":…,"token":…,"type":"register"}; the token member is left out when there is none.
std::string relay_register_message(std::string_view public_key, const std::optional<std::string>& token);

// {"clientAddr":…,"data":<standard Base64 of the datagram>,"type":"packet"}.
std::string relay_packet_message(std::string_view client_addr, std::string_view datagram);

// What a text message read while waiting for the registration answer means.
enum class RegistrationReply { skip, registered };

// Reads one text message during the registration wait: anything but an object whose `type` is
// "registered" is skipped. For "registered", `relay_port` is set when `relayPort` is a JSON number
// written as a non-negative integer (its low 16 bits), and left empty otherwise.
RegistrationReply read_registration_reply(std::string_view text, std::optional<uint16_t>& relay_port);

struct RelayPacket {
  std::string client_addr;
  std::vector<uint8_t> datagram;

  bool operator==(const RelayPacket&) const = default;
};

// A "packet" message with a string `clientAddr` of 1 to kMaxClientAddrLength bytes and a `data`
// string in canonical standard Base64; anything else gives nothing. Runs once per datagram: the
// shaped reader below takes the messages a relay writes, the general one everything else.
std::optional<RelayPacket> read_relay_packet(std::string_view text);

// The general reader, for any text: the packet, or why the text carries none.
Result<RelayPacket> read_packet_message(std::string_view text);

// The reader made for the one shape packet messages come in: an object of exactly the members
// `clientAddr`, `data` and `type` in any order, each a string without escapes, control characters
// or bytes above 0x7F, with JSON whitespace between tokens. For such a text it gives what
// read_packet_message gives, without building a JSON value; for any other text nothing, as only
// the general reader may judge it.
std::optional<Result<RelayPacket>> read_shaped_packet_message(std::string_view text);

// The host the relay endpoint is reported with: the address without "wss://" or "ws://", cut at
// the first "/" and then at the first ":" (an IPv6 literal is kept whole with its brackets);
// "relay" when the address has neither prefix.
std::string relay_host_for_endpoint(std::string_view address);

// Where the WebSocket client connects.
struct RelayUrl {
  bool tls = false;
  std::string host;    // without brackets for an IPv6 literal
  std::string port;    // decimal; 80 or 443 when the address names none
  std::string target;  // the path and query, "/" when empty
  std::string host_header;
};

// Fails for anything but a ws:// or wss:// address with a host.
Result<RelayUrl> parse_relay_url(std::string_view address);

}  // namespace velmora::private_server
