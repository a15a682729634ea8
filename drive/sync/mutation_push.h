// Carries one queued mutation job to the drive service: folder creation, rename, deletion, the upload
// of a new file to cloud storage, or the registration of a relay-folder file that stays on this PC.
#pragma once

#include "base/result.h"
#include "core/src/auth/drive_session.h"
#include "core/src/db/mutation_queue.h"
#include "core/src/runtime/desktop_core.h"

namespace velmora::core {

Status push_mutation(const DesktopCore& core, const DriveSession& session, const MutationJob& job);

// A rename job whose entry went back to the item's stored name before it was sent: nothing stands at
// the job's path, and the entry at the stored path is the item's (its agreed inode or its mark).
bool rename_undone_here(const DesktopCore& core, const MutationJob& job);

}  // namespace velmora::core
