// The drive sync cycle: drive folder, local scan, drive session, push of every queued job, pull, and the
// outcome left in the core state for the status poll. Cycles of one core run one after the other: a
// second request waits for the running one.
#pragma once

#include "base/result.h"
#include "core/src/runtime/desktop_core.h"
#include "drive/sync/placeholder_refresh_port.h"

namespace velmora::core {

Status run_sync_cycle(const DesktopCore& core);
// The cycle, then, when it succeeded, the placeholder refresh (outside the cycle's serialisation, as a
// caller's own refresh would run); the refresh's failure is the outcome.
Status run_sync_cycle(const DesktopCore& core, PlaceholderRefreshPort& placeholders);

}  // namespace velmora::core
