// Feeds arbitrary bytes to the relay message readers and the relay address rules.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

#include "private_server_service/src/relay/relay_messages.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace velmora::private_server;
  std::string_view text(reinterpret_cast<const char*>(data), size);
  std::optional<uint16_t> port;
  (void)read_registration_reply(text, port);
  if (auto packet = read_relay_packet(text)) {
    std::string_view bytes(reinterpret_cast<const char*>(packet->datagram.data()), packet->datagram.size());
    (void)relay_packet_message(packet->client_addr, bytes);
  }
  (void)relay_host_for_endpoint(text);
  (void)parse_relay_url(text);
  return 0;
}
