// The device's identity ("device.json"): a random id made once, with the platform, computer name and
// program version of the moment it was made.
#pragma once

#include <filesystem>
#include <string>

#include "base/result.h"
#include "core/src/config/core_config.h"

namespace velmora::core {

inline constexpr const char* kDeviceIdentityFileName = "device.json";

struct DeviceIdentity {
  std::string device_id;
  std::string platform;
  std::string device_name;
  std::string app_version;

  bool operator==(const DeviceIdentity&) const = default;
};

// Reads device.json; a missing or unusable file yields a new identity that is written back
// (an unusable file is first moved aside). Fails only when a new identity cannot be written.
Result<DeviceIdentity> load_device_identity(const CoreConfig& config);

// Object or array form, strict; the file's bytes must be UTF-8.
Result<DeviceIdentity> parse_device_identity(std::string_view text);
// Two-space pretty JSON, keys in field order, no final newline.
std::string serialize_device_identity(const DeviceIdentity& identity);

// Body of the desktop session request: {"deviceId":"..."}.
std::string desktop_session_request_body(const DeviceIdentity& identity);

// Moves an unreadable local file aside; its callers drop the error.
Status quarantine_invalid_device_file(const std::filesystem::path& path);

}  // namespace velmora::core
