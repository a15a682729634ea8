// The tray icon and its menu: a left click (on release) or "Open Velmora AI" brings up the widget;
// "Quit" runs the program's one quit routine.
#pragma once

#include <functional>
#include <optional>
#include <string>

#include "base/result.h"
#include "desktop/src/command/app_runtime.h"
#include "desktop/src/main/quit.h"
#include "desktop/src/assets/default_icon.h"
#include "platform/shell.h"

namespace velmora::desktop {

// The icon as PNG bytes for the tray; none when it cannot be encoded. The program's own icon comes as
// encoded at build time; any other is encoded with libpng, without which the program stops with
// status 101 and the loader's reason.
std::optional<std::string> encode_tray_icon_png(const IconBitmap& icon);

// Creates the items "open" and "quit", the menu and the icon; the first failure is returned.
Status build_tray(platform::Shell& app, std::optional<std::string> icon_png, TunnelDisconnect disconnect);

// The menu callback: ids are compared byte for byte; any other id does nothing.
void handle_tray_menu_event(platform::Shell& app, const std::string& item_id, const TunnelDisconnect& disconnect);
// The icon callback: only a released left click does something.
void handle_tray_icon_event(platform::Shell& app, const platform::TrayIconEvent& event);

}  // namespace velmora::desktop
