// The desktop preference (automatic updates on or off), kept in desktop-preferences.json in the
// desktop data folder, and the two commands that read and change it.
#pragma once

#include <filesystem>
#include <string>

#include "base/result.h"

namespace velmora::desktop {

inline constexpr const char* kDesktopPreferencesName = "desktop-preferences.json";

struct DesktopSettings {
  bool auto_update_enabled = false;
};

// The flag from desktop-preferences.json in the folder; false when the file is missing, unreadable
// or not a valid settings record.
bool load_desktop_settings(const std::filesystem::path& folder);

// Writes the file ({ LF, two blanks, "autoUpdateEnabled": <flag>, LF, }) through a temporary file and
// a rename, creating the folder; returns what it stored, or the system's text.
Result<DesktopSettings> save_desktop_settings(const std::filesystem::path& folder, bool enabled);

// The file's bytes and the commands' reply.
std::string desktop_settings_file_text(const DesktopSettings& settings);
std::string write_desktop_settings(const DesktopSettings& settings);

// The settings' managed state: the folder of desktop-preferences.json.
struct DesktopSettingsState {
  static constexpr const char* kStateName = "DesktopSettingsState";
  std::filesystem::path folder;
};

// Command bodies, on the settings folder.
DesktopSettings get_desktop_settings(const DesktopSettingsState& state);
Result<DesktopSettings> set_auto_update_enabled(const DesktopSettingsState& state, bool enabled);

}  // namespace velmora::desktop
