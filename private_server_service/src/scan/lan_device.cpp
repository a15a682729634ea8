// The JSON form of a LAN device.
#include "private_server_service/src/scan/lan_device.h"

namespace velmora::private_server {

// Copies one device into a fresh JSON object, passing the five optional texts through one helper
// so that absence looks the same for each; the address and the two flags have no absent form and
// are assigned directly.
nlohmann::json lan_device_json(const LanDevice& device) {
  auto text_or_null = [](const std::optional<std::string>& text) {
    return text ? nlohmann::json(*text) : nlohmann::json(nullptr);
  };
  nlohmann::json object = nlohmann::json::object();
  object["ip"] = device.ip;
  object["hostname"] = text_or_null(device.hostname);
  object["mac"] = text_or_null(device.mac);
  object["vendor"] = text_or_null(device.vendor);
  object["deviceType"] = text_or_null(device.deviceType);
  object["state"] = text_or_null(device.state);
  object["isOnline"] = device.isOnline;
  object["isLocalHost"] = device.isLocalHost;
  return object;
}

}  // namespace velmora::private_server
