// One device of the local network as the LAN scan reports it, and its JSON form.
#pragma once

#include <optional>
#include <string>

#include <nlohmann/json.hpp>

namespace velmora::private_server {

struct LanDevice {
  std::string ip;
  std::optional<std::string> hostname;
  std::optional<std::string> mac;  // as the system printed it, not normalised
  std::optional<std::string> vendor;
  std::optional<std::string> deviceType;
  std::optional<std::string> state;
  bool isOnline = false;
  bool isLocalHost = false;
  bool operator==(const LanDevice&) const = default;
};

// All eight keys, absent texts as null; the held object keeps its keys in byte order.
nlohmann::json lan_device_json(const LanDevice& device);

}  // namespace velmora::private_server
