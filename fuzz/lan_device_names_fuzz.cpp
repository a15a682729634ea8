// Feeds arbitrary answers to the names the LAN scan gives a device from outside: the MAC-vendor
// look-up's status and body, and the name a reverse look-up returned. Each becomes a device of
// GET /local-devices, whose JSON reply must read back the same, with names trimmed and UTF-8.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include "base/json_record.h"
#include "base/json_write.h"
#include "base/utf8.h"
#include "private_server_service/src/scan/device_identification.h"
#include "private_server_service/src/scan/lan_device.h"
#include "private_server_service/src/scan/lan_scan.h"

namespace {

void check_name(const std::optional<std::string>& name) {
  if (!name) return;
  if (name->empty() || !velmora::is_valid_utf8(*name)) std::abort();
  for (char edge : {name->front(), name->back()})
    if (edge == ' ' || edge == '\t' || edge == '\r' || edge == '\n' || edge == '\v' || edge == '\f') std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace velmora::private_server;
  if (size < 2) return 0;
  // The first byte picks the look-up's status, the second where its body ends and the host name begins.
  static constexpr int kStatuses[] = {200, 201, 204, 299, 300, 404, 500, 199};
  int status = kStatuses[data[0] % 8];
  std::string_view rest(reinterpret_cast<const char*>(data) + 2, size - 2);
  size_t split = rest.empty() ? 0 : data[1] % (rest.size() + 1);
  std::string_view body = rest.substr(0, split);
  std::string_view host = rest.substr(split);

  std::optional<std::string> vendor = vendor_from_lookup_answer(status, body);
  if (vendor && (status < 200 || status > 299)) std::abort();
  check_name(vendor);

  LanScanSettings settings;
  settings.hostname_lookup = [host](const std::string&) { return host_name_from_lookup(host); };
  std::optional<LanDevice> device =
      parse_neighbor_line("192.168.1.20 dev eth0 lladdr 3c:22:fb:01:02:03 REACHABLE", settings);
  if (!device) std::abort();
  check_name(device->hostname);
  device->vendor = vendor;
  device->deviceType = device_type_of_vendor(vendor, std::string("reachable"));

  // As the route writes its list, and as the desktop reads it back.
  std::string reply = velmora::json_compact({{"devices", nlohmann::json::array({lan_device_json(*device)})}});
  auto parsed = velmora::parse_json_text(reply);
  if (!parsed.ok() || (*parsed)["devices"][0] != lan_device_json(*device)) std::abort();
  return 0;
}
