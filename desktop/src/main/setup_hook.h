// The set-up hook the window shell runs once, on its main thread, when the event loop starts: the
// widget, the two side-tab windows and the tray, in that order; then, once the calls already waiting for
// the bridge are answered, the drive provider's start, the background refresh thread and the VPN tasks.
#pragma once

#include <functional>
#include <optional>
#include <string>

#include "base/result.h"
#include "desktop/src/main/startup_hooks.h"
#include "platform/shell.h"

namespace velmora::desktop {

struct SetupOptions {
  std::optional<std::string> tray_icon_png;  // none: a tray icon without an image
  StartupHooks hooks;
};

// The background refresh's poll: the hook's when one is set, else the real pending-command poll over
// the managed HomeServerState (a default one when none is managed).
std::function<void(core::CoreHandle)> home_server_poll(platform::Shell& app, const StartupHooks& hooks);

// Fails only when a side-tab window or the tray cannot be built (or a managed state is missing);
// earlier steps are not undone, since the program ends right after.
Status setup_app(platform::Shell& app, const SetupOptions& options);

}  // namespace velmora::desktop
