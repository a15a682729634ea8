// The tunnel role of both services: the WireGuard tunnel library beside the executable is loaded
// by its full path and runs the tunnel from a protected configuration until it is stopped.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "base/result.h"

namespace velmora::service {

inline constexpr const char* kTunnelLibraryFile = "libvelmora_wgtunnel.so";
inline constexpr const char* kTunnelEntryName = "WireGuardTunnelService";

// The library's one export: the configuration path (UTF-8, NUL-terminated); nonzero is success.
using TunnelEntry = int (*)(const char* config_path);

// A failed load gains the context "load <path>".
Status with_dll_load_context(Status load, const std::filesystem::path& library);

// Loads the library, looks up the entry ("load WireGuardTunnelService"), calls it and waits for
// it to return; a zero result is `failure_text`. The library is unloaded after the call.
Status run_tunnel_library(const std::filesystem::path& library, const std::string& config_path,
                          std::string_view failure_text);

}  // namespace velmora::service
