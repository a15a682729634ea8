// The managed states the window shell keeps for the life of the program: AppRuntime (the shared core
// handle and the VPN state), SideTabState and WidgetState. Commands, the set-up hook, the tray and the
// window callbacks find them through the application handle by type.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>

#include "core/src/lib/desktop_core.h"
#include "core/src/log/error_report_log.h"
#include "drivers/windows/cfapi-provider/src/provider/provider_runtime.h"
#include "desktop/src/main/named_lock.h"
#include "platform/shell.h"

namespace velmora::desktop {

// What the VPN client works on; always copied whole under the `vpn` lock.
struct VpnState {
  // The folder that holds vpn-preferences.json (created by whoever writes there).
  std::filesystem::path preferences_dir;
};

struct AppRuntime {
  core::CoreHandle core;
  NamedLock<VpnState> vpn{"vpn state lock", VpnState{core::desktop_data_dir()}};
  // The drive provider: its layer, the connected sync root while there is one, its runtime slot.
  std::shared_ptr<provider::ProviderState> provider{};
};

struct SideTabState {
  // The bottom-right corner of the side-tab button, in physical pixels, following its moves.
  NamedLock<std::optional<platform::PhysicalPosition>> anchor{"side tab anchor lock"};
  // The popover page's content height in logical pixels, stored already raised to its floor.
  NamedLock<std::optional<uint32_t>> content_height{"side tab content height lock"};
};

struct WidgetState {
  // The widget page's content height in logical pixels, as the page last reported it.
  NamedLock<std::optional<uint32_t>> content_height{"widget content height lock"};
};

}  // namespace velmora::desktop
