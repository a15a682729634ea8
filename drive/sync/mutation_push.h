// Carries one queued mutation job to the drive service: folder creation, rename, deletion, the upload
// of a new file to cloud storage, or the registration of a relay-folder file that stays on this PC.
#pragma once

#include "base/result.h"
#include "core/src/auth/drive_session.h"
#include "core/src/db/mutation_queue.h"
#include "core/src/runtime/desktop_core.h"

namespace velmora::core {

Status push_mutation(const DesktopCore& core, const DriveSession& session, const MutationJob& job);

}  // namespace velmora::core
