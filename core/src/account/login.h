// Signing in and out: the login request and its core-state changes, the `login` and `logout` command
// bodies, and the dashboard refresh that follows a login.
#pragma once

#include <functional>
#include <string_view>

#include "base/result.h"
#include "core/src/bridge/command_records.h"
#include "core/src/runtime/desktop_core.h"

namespace velmora::core {

// Posts the trimmed e-mail, the password, "desktop" and the device id to "/auth/login" and stores the
// reply's login. While it runs the state shows one active job and "Signing in to Velmora AI."; any
// failure, including a login that cannot be saved, leaves auth state error, no active job and the
// error's short text as the message. A stored login from before survives a failure.
Status desktop_login(const DesktopCore& core, std::string_view email, std::string_view password);

// Body of `login`: logs, runs desktop_login and, on success, starts the post-login dashboard refresh
// detached on the shared pool without waiting for it. The error is a single message holding the full
// text of the failure (the rejection and the ERROR log line).
Status login_command(const CoreHandle& core, const LoginRequest& request);

// The detached task after a login: logs and refreshes the dashboard cache; the outcome is dropped and
// nothing is published.
void refresh_dashboard_after_login(CoreHandle core);

// Body of `logout`: logs, runs `disconnect_neighbours` (the sync-root disconnect and the VPN disconnect
// task, supplied by the desktop program), then signs out. The rejection is the short text of the
// sign-out's error; the neighbours' steps are not undone.
Status logout_command(const DesktopCore& core, const std::function<void()>& disconnect_neighbours = {});

}  // namespace velmora::core
