// The tunnel role of both services: the WireGuard tunnel library beside the executable is loaded
// by its full path and runs the tunnel from a protected configuration until it is stopped.
#pragma once

#include <filesystem>
#include <functional>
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

// One line the library wrote to standard error, without its "tunnel: " prefix.
using TunnelLogLine = std::function<void(std::string_view line)>;

// Loads the library, looks up the entry ("load WireGuardTunnelService"), calls it and waits for
// it to return; a zero result is `failure_text`. The library is unloaded after the call. With
// `log_line`, what the library writes to standard error meanwhile still goes there and each line
// also to `log_line` as it comes: the tunnel role's service log, since a supervised role's
// standard error reaches no one.
Status run_tunnel_library(const std::filesystem::path& library, const std::string& config_path,
                          std::string_view failure_text, const TunnelLogLine& log_line = {});

}  // namespace velmora::service
