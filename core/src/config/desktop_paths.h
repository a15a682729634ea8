// Every folder the desktop program writes to, resolved once at start-up from the known folders and
// passed down; nothing below the entry reads the environment for a folder.
#pragma once

#include <filesystem>
#include <optional>

#include "base/result.h"
#include "platform/known_folders.h"

namespace velmora::core {

// The error-report log in the data folder.
inline constexpr const char* kErrorReportLogName = "desktop-error-report.log";

struct DesktopPaths {
  // The local application-data folder itself (the pages' asset scope names it).
  std::filesystem::path local_app_data_dir;
  // "Kossam" in the local application-data folder: the database, the stored login, the keys, the
  // error-report log, the desktop settings, the VPN preferences and the gallery's files. Private.
  std::filesystem::path data_dir;
  // The web asset cache's root (".velmora-app-cache" is made below it).
  std::filesystem::path cache_dir;
  // The user's profile folder, home of the drive folder; none when unknown.
  std::optional<std::filesystem::path> user_profile_dir;
  // The account's data-protection key ("secret.key" in the account's configuration folder) that seals
  // the stored login and the signing key; empty when the account has no such folder.
  std::filesystem::path data_protection_key_file;

  std::filesystem::path error_report_log() const;
  std::filesystem::path desktop_settings_dir() const { return data_dir; }
  std::filesystem::path vpn_preferences_dir() const { return data_dir; }
  std::filesystem::path gallery_dir() const { return data_dir; }
};

// Fails with "Windows local app data directory is unavailable" when no folder can be found.
Result<DesktopPaths> resolve_desktop_paths(const platform::EnvLookup& env = platform::process_env);

// Creates `dir` (and missing parents) with mode 0700; an existing folder of ours is narrowed to 0700.
// A symbolic link or a folder owned by another user is refused.
Status ensure_private_dir(const std::filesystem::path& dir);

}  // namespace velmora::core
