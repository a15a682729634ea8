// The one quit routine: the tray's quit item, SIGTERM or SIGINT, and the end of standard input in
// headless mode all log "Quitting desktop app", ask the tunnel service to disconnect, wait for that,
// and exit with status 0.
#pragma once

#include <functional>
#include <string_view>

#include "base/result.h"
#include "desktop/src/vpn/vpn_state.h"
#include "platform/shell.h"

namespace velmora::desktop {

using TunnelDisconnect = std::function<Status(VpnState)>;

// Log targets of the quit entry: the tray's own, and the one of a request from outside.
inline constexpr std::string_view kTrayQuitTarget = "tray.menu";
inline constexpr std::string_view kQuitRequestTarget = "app.quit";

// Runs on the main thread: every window waits with it for the disconnect, whose outcome is ignored.
void quit_desktop_app(platform::Shell& app, std::string_view log_target, const TunnelDisconnect& disconnect);

// Makes the quit routine the shell's answer to a quit request (headless: the end of standard input).
void route_quit_requests(platform::Shell& app, TunnelDisconnect disconnect);

// SIGTERM and SIGINT as quit requests: from construction on, they no longer end the process; start()
// waits for them on a thread of its own and hands each to the quit routine on the main thread.
class QuitSignals {
 public:
  QuitSignals();
  void start(platform::Shell& app, TunnelDisconnect disconnect);
};

}  // namespace velmora::desktop
