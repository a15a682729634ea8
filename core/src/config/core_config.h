// The read-only configuration of the desktop core: versions, device name, backend origin and folders.
#pragma once

#include <filesystem>
#include <string>

#include "base/result.h"
#include "core/src/config/desktop_paths.h"

namespace velmora::core {

inline constexpr const char* kAppVersion = "0.1.742";
inline constexpr const char* kPlatform = "windows";
// Built-in backend origin; KOSSAM_MAIN_BACKEND_BASE_URL replaces it.
inline constexpr const char* kDefaultBackendOrigin = "https://api.velmora.ai";

struct CoreConfig {
  std::string app_version;
  std::string platform;
  std::string device_name;
  std::string api_base_url;
  std::filesystem::path data_dir;
  std::filesystem::path cache_dir;
  std::optional<std::filesystem::path> user_profile_dir;
  // Seals the stored login and the signing key; empty when there is none.
  std::filesystem::path data_protection_key_file;
};

// Builds the configuration on the program's folders and creates them (the data folder private).
Result<CoreConfig> load_core_config(const DesktopPaths& paths);

// Every trailing "/" removed, nothing else.
std::string strip_trailing_slashes(std::string text);

// USERPROFILE's (else HOME's) Kossam folder, or Drive in the data folder; creates nothing.
std::filesystem::path local_drive_root(const CoreConfig& config);

}  // namespace velmora::core
