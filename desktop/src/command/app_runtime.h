// The managed states the window shell keeps for the life of the program: AppRuntime (the shared core
// handle), SideTabState and WidgetState. Each subsystem keeps its own managed state in its folder
// (drive, vpn, home_server, media_gallery). Commands, the set-up hook, the tray and the window
// callbacks find them through the application handle by type.
#pragma once

#include <cstdint>
#include <optional>

#include "core/src/runtime/desktop_core.h"
#include "desktop/src/command/named_lock.h"
#include "platform/shell.h"

namespace velmora::desktop {

struct AppRuntime {
  static constexpr const char* kStateName = "AppRuntime";
  core::CoreHandle core;
};

struct SideTabState {
  static constexpr const char* kStateName = "SideTabState";
  // The bottom-right corner of the side-tab button, in physical pixels, following its moves.
  NamedLock<std::optional<platform::PhysicalPosition>> anchor{"side tab anchor lock"};
  // The popover page's content height in logical pixels, stored already raised to its floor.
  NamedLock<std::optional<uint32_t>> content_height{"side tab content height lock"};
};

struct WidgetState {
  static constexpr const char* kStateName = "WidgetState";
  // The widget page's content height in logical pixels, as the page last reported it.
  NamedLock<std::optional<uint32_t>> content_height{"widget content height lock"};
};

}  // namespace velmora::desktop
