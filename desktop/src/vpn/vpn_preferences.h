// The user's VPN choices in vpn-preferences.json: read anew by every user, written whole.
#pragma once

#include <filesystem>

#include "base/result.h"
#include "desktop/src/vpn/vpn_records.h"

namespace velmora::desktop::vpn {

inline constexpr const char* kPreferencesFileName = "vpn-preferences.json";

// Reads only. A file that does not exist gives the defaults; an unreadable or invalid one an error.
Result<VpnPreferences> read_vpn_preferences(const std::filesystem::path& folder);
// The preferences, or the defaults when they cannot be read (the error is dropped).
VpnPreferences vpn_preferences_or_defaults(const std::filesystem::path& folder);

// Trims the node id (blank gives none), creates the folder and replaces the file; gives what it wrote.
Result<VpnPreferences> write_vpn_preferences(const std::filesystem::path& folder, const VpnPreferenceUpdate& update);

// The file's bytes: four lines, two-space indent, no line break after the closing brace.
std::string vpn_preferences_file_text(const VpnPreferences& preferences);

}  // namespace velmora::desktop::vpn
