// The folders the programs keep their files in: local application data, the user profile and
// the machine-wide program data. Each is read from the environment, with the Linux fallbacks.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "base/result.h"

namespace velmora::platform {

// Looks up one environment variable: its value when set (also when empty), none when unset.
using EnvLookup = std::function<std::optional<std::string>(const char* name)>;

// The process environment.
std::optional<std::string> process_env(const char* name);

// LOCALAPPDATA when set and non-empty, else XDG_DATA_HOME (an absolute path), else
// $HOME/.local/share. Fails with "Windows local app data directory is unavailable".
Result<std::filesystem::path> local_app_data_dir(const EnvLookup& env = process_env);

// USERPROFILE when set (any value), else HOME when set and non-empty; none otherwise.
std::optional<std::filesystem::path> user_profile_dir(const EnvLookup& env = process_env);

// ProgramData when set (any value, taken unchanged), else /var/lib.
std::filesystem::path program_data_dir(const EnvLookup& env = process_env);

}  // namespace velmora::platform
