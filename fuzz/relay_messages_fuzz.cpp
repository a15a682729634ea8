// Feeds arbitrary bytes to the relay message readers and the relay address rules. The packet
// reader made for the relay's one shape must give exactly what the general reader gives whenever it
// takes a text, and a packet written back must read the same through both.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

#include "private_server_service/src/relay/relay_messages.h"

namespace {

using velmora::Result;
using velmora::private_server::RelayPacket;

bool same(const Result<RelayPacket>& a, const Result<RelayPacket>& b) {
  if (a.ok() != b.ok()) return false;
  return a.ok() ? *a == *b : a.error() == b.error();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace velmora::private_server;
  std::string_view text(reinterpret_cast<const char*>(data), size);
  std::optional<uint16_t> port;
  (void)read_registration_reply(text, port);

  const Result<RelayPacket> general = read_packet_message(text);
  if (auto shaped = read_shaped_packet_message(text); shaped && !same(*shaped, general)) __builtin_trap();
  auto packet = read_relay_packet(text);
  if (packet.has_value() != general.ok() || (packet && !(*packet == *general))) __builtin_trap();
  if (packet) {
    std::string_view bytes(reinterpret_cast<const char*>(packet->datagram.data()), packet->datagram.size());
    const std::string written = relay_packet_message(packet->client_addr, bytes);
    auto again = read_packet_message(written);
    if (!again.ok() || !(*again == *packet)) __builtin_trap();
    if (auto shaped = read_shaped_packet_message(written); shaped && !same(*shaped, again)) __builtin_trap();
  }
  (void)relay_host_for_endpoint(text);
  (void)parse_relay_url(text);
  return 0;
}
