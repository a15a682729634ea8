// The dashboard cache refresh: twelve signed GETs, one after another, assembled into six sections
// that overwrite their rows of the dashboard cache. A failed source only contributes null.
#pragma once

#include <chrono>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/result.h"
#include "core/src/runtime/desktop_core.h"
#include "core/src/runtime/shell_port.h"

namespace velmora::core {

// A source that accepts the connection and never answers counts as failed after this long.
inline constexpr std::chrono::milliseconds kDashboardSourceTimeout{30'000};

// The body of a 2xx reply to a signed GET of `path`; the signed request's error, or an error naming
// the status for any other status.
Result<nlohmann::json> fetch_dashboard_endpoint(const DesktopCore& core, std::string_view path,
                                                std::chrono::milliseconds timeout = kDashboardSourceTimeout);

// Fetches and writes the six sections in order. Fails only when a section write fails: the run stops
// there with that error, earlier sections written, later ones untouched.
Status rebuild_dashboard_cache(const DesktopCore& core, std::chrono::milliseconds timeout = kDashboardSourceTimeout);

// The command body: a refresh, then the publication; the rejection is the error's short text and
// nothing is published on failure.
Status refresh_dashboard_cache_command(const DesktopCore& core, ShellPort& shell,
                                       std::chrono::milliseconds timeout = kDashboardSourceTimeout);

}  // namespace velmora::core
