// Feeds arbitrary bytes to the VPN client's readers of outside input: the preference file's text and,
// once parsed, the tunnel service's status body, the provisioning reply and the node list.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "base/json_record.h"
#include "desktop/src/vpn/vpn_auto_connect.h"
#include "desktop/src/vpn/vpn_nodes.h"
#include "desktop/src/vpn/vpn_records.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace velmora::desktop::vpn;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  (void)velmora::from_json_text<VpnPreferences>(text);
  auto value = velmora::parse_json_text(text);
  if (!value.ok()) return 0;
  (void)read_vpn_status(*value);
  (void)read_vpn_connect_request(*value);
  (void)read_vpn_preference_update(*value);
  (void)json_string_field(*value, "id");
  (void)merge_home_servers(*value, *value);
  (void)choose_fastest_node(*value, [](std::string) { return VpnNodeLatency{true, 1, std::nullopt}; });
  return 0;
}
