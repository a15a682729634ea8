// Feeds arbitrary bytes to the LAN scan's readers of `ip` output, with no look-up of any kind.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "private_server_service/src/scan/lan_scan.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace velmora::private_server;
  std::string_view text(reinterpret_cast<const char*>(data), size);
  static const LanScanSettings settings = [] {
    LanScanSettings s;
    s.hostname_lookup = [](const std::string&) { return std::optional<std::string>(); };
    return s;
  }();
  auto routes = parse_default_routes(text);
  if (auto interface = parse_interface_line(text, routes)) {
    if (interface->prefix_length >= 24) (void)build_sweep_list({*interface});
  }
  (void)parse_neighbor_line(text, settings);
  (void)vendor_for_mac(text, settings.identification);
  (void)is_home_tunnel_adapter(text);
  return 0;
}
