// The drive sync cycle: drive folder, local scan, drive session, push of every queued job, pull, and the
// outcome left in the core state for the status poll. Cycles of one core run one after the other: a
// second request waits for the running one.
#pragma once

#include <string>

#include "base/result.h"
#include "core/src/runtime/desktop_core.h"
#include "drive/sync/placeholder_refresh_port.h"

namespace velmora::core {

// What the status asks while a cycle holds back the deletion of `count` files.
std::string deletions_question(uint32_t count);
// More deletions than this in one cycle, and more than half the files, wait for the user's word.
inline constexpr uint32_t kDeletionsSentUnasked = 50;

Status run_sync_cycle(const DesktopCore& core);
// The user's word on the deletions the last cycle held back: the next cycle sends them. False when
// none wait.
bool confirm_held_deletions(const DesktopCore& core);
// The cycle, then, when it succeeded, the placeholder refresh (outside the cycle's serialisation, as a
// caller's own refresh would run); the refresh's failure is the outcome. `completed`, when given, tells
// whether the cycle itself completed, so a failed refresh is not taken for a failed sync.
Status run_sync_cycle(const DesktopCore& core, PlaceholderRefreshPort& placeholders, bool* completed = nullptr);

// A file could not be fetched here (opened through the drive folder): the status says so at once,
// counted and named with the reason, rather than at the next cycle. A cycle under way says it at its end.
void report_unfetched_file(const DesktopCore& core, const Error& why, const std::string& item_id);

}  // namespace velmora::core
