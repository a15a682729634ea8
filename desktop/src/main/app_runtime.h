// AppRuntime: the managed state that every command taking `runtime` receives; it holds the shared
// core handle (the provider and VPN states join it with their subsystems).
#pragma once

#include "core/src/lib/desktop_core.h"

namespace velmora::desktop {

struct AppRuntime {
  core::CoreHandle core;
};

}  // namespace velmora::desktop
