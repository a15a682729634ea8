// Protection of secrets at rest for the current account (the stand-in for Windows DPAPI): bytes are
// sealed with AES-256-GCM under a random per-account key that only this account can read.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"
#include "platform/known_folders.h"

namespace velmora::platform {

// The texts callers and logs match, as the system has always worded them.
inline constexpr const char* kProtectDataFailed = "Windows DPAPI failed to protect the desktop signing key";
inline constexpr const char* kUnprotectDataFailed = "Windows DPAPI failed to decrypt the desktop signing key";

// The account's key file: $XDG_CONFIG_HOME/velmora/secret.key (XDG_CONFIG_HOME absolute), else
// $HOME/.config/velmora/secret.key; none when neither is available. Only the programs' entries
// (and the tunnel library as it loads) call this; everything below them is handed the file.
std::optional<std::filesystem::path> data_protection_key_file(const EnvLookup& env = process_env);

// Seals the bytes under the key in `key_file`, created on first use. Fails with
// kProtectDataFailed; an empty path is no key file.
Result<std::string> protect_data(std::string_view plain, const std::filesystem::path& key_file);
// Opens a sealed blob. Fails with kUnprotectDataFailed on an empty path, a missing or other key,
// and on any damaged, truncated or foreign input.
Result<std::string> unprotect_data(std::string_view blob, const std::filesystem::path& key_file);

// Fails when the key file is there but refused (a link, not the account's own, open to other users),
// with the reason; a missing or damaged key file passes (protect replaces it). Lets callers stop
// before treating their sealed files as unreadable.
Status check_data_protection_key_file(const std::filesystem::path& key_file);

// Whether unprotecting `blob` can succeed without changing anything: the key file holds a key and
// the blob has the sealed layout. No cipher runs, so callers may check at start-up and open later;
// true still allows unprotect to fail on a blob sealed under another key or altered.
bool may_unprotect_data(std::string_view blob, const std::filesystem::path& key_file);

}  // namespace velmora::platform
