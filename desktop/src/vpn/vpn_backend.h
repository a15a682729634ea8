// The VPN client's one way to the backend's VPN routes: a signed request whose 2xx body is the result.
#pragma once

#include <optional>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/result.h"
#include "core/src/runtime/desktop_core.h"

namespace velmora::desktop::vpn {

// A failed request gives its whole chain joined by ": "; a failure status the body's string
// `error`, else "VPN API request failed".
Result<nlohmann::json> vpn_api_request(const core::DesktopCore& core, std::string_view method, std::string_view path,
                                       const std::optional<nlohmann::json>& body);

// Up to `attempts` tries (at least one), 3 seconds apart; the first success or the last error.
Result<nlohmann::json> vpn_api_request_with_retry(const core::DesktopCore& core, std::string_view method,
                                                  std::string_view path, const std::optional<nlohmann::json>& body,
                                                  int attempts);

}  // namespace velmora::desktop::vpn
