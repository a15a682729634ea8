// Opening the core at program start; above every part of the core, since it opens each of them.
#pragma once

#include "base/result.h"
#include "core/src/config/desktop_paths.h"
#include "core/src/runtime/desktop_core.h"

namespace velmora::core {

// Opens the core once: configuration, identity, signing key (made when missing, else decrypted on first
// use), database (moved aside and recreated when unusable), failed-job clean-up, stored login and the
// initial state. The HTTP clients set up their library on their first request.
Result<CoreHandle> core_startup(const DesktopPaths& paths);

}  // namespace velmora::core
