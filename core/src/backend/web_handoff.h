// The authenticated web handoff: a one-time browser link from the backend, so that a page of the web
// site opens already signed in. Web-application routes pass the allow-list first.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"
#include "core/src/runtime/desktop_core.h"
#include "core/src/runtime/shell_port.h"

namespace velmora::core {

// A backend that accepts the connection and never answers ends the handoff after this long.
inline constexpr std::chrono::milliseconds kWebHandoffTimeout{30'000};

// Body of POST "/auth/web-token": refresh_token, deviceId, then externalUrl and redirect, each only
// when given; compact.
std::string write_web_session_token_request(std::string_view refresh_token, std::string_view device_id,
                                            const std::optional<std::string>& external_url,
                                            const std::optional<std::string>& redirect);

// The URL of the backend's reply. Failures: the login errors, "request authenticated web handoff",
// "authenticated web handoff returned an error", "parse authenticated web handoff".
Result<std::string> request_web_handoff(const DesktopCore& core, const std::optional<std::string>& redirect,
                                        const std::optional<std::string>& external_url,
                                        std::chrono::milliseconds timeout = kWebHandoffTimeout);

// Command bodies. The route goes through the allow-list ("/app/dashboard" when off it); the external
// URL is trimmed and must not be empty ("external URL is required"). The backend's URL is opened, then
// the widget hidden. The error's short text is the rejection.
Status open_authenticated_web_route(const DesktopCore& core, ShellPort& shell, std::string_view route,
                                    std::chrono::milliseconds timeout = kWebHandoffTimeout);
Status open_authenticated_external_url(const DesktopCore& core, ShellPort& shell, std::string_view url,
                                       std::chrono::milliseconds timeout = kWebHandoffTimeout);

}  // namespace velmora::core
