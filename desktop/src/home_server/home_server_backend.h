// The home server client's one way to the backend: the signed backend request, reduced to the
// reply's JSON value or one error text.
#pragma once

#include <optional>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/result.h"
#include "core/src/runtime/desktop_core.h"

namespace velmora::desktop::home_server {

// A 2xx reply's body; otherwise its string `error` (also empty), else "home server API request
// failed"; a request that got no reply fails with its whole chain joined by ": ".
Result<nlohmann::json> home_server_backend_request(const core::DesktopCore& core, std::string_view method,
                                                   std::string_view path,
                                                   const std::optional<nlohmann::json>& body = std::nullopt);

}  // namespace velmora::desktop::home_server
