// The drive sync cycle: drive folder, local scan, drive session, push of every queued job, pull, and the
// outcome left in the core state for the status poll. Cycles of one core run one after the other: a
// second request waits for the running one.
#pragma once

#include "base/result.h"
#include "core/src/runtime/desktop_core.h"

namespace velmora::core {

Status run_sync_cycle(const DesktopCore& core);

}  // namespace velmora::core
