// Feeds arbitrary bytes to the WireGuard statistics readers: as `wg show dump` output (and the
// buffer built from it), and directly as an adapter configuration buffer of any length.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "private_server_service/src/wg_stats/adapter_configuration.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace velmora::private_server;
  (void)parse_adapter_peers(data, size);
  auto buffer = adapter_configuration_from_dump(std::string_view(reinterpret_cast<const char*>(data), size));
  if (buffer.ok()) (void)parse_adapter_peers(buffer->data(), buffer->size());
  return 0;
}
