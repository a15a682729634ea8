// One cycle's steps and its two writes of the core state.
#include "core/src/sync/sync_cycle.h"

#include <mutex>

#include "core/src/backend/drive_session_registration.h"
#include "core/src/db/mutation_queue.h"
#include "core/src/sync/drive_folder.h"
#include "core/src/sync/local_scan.h"
#include "core/src/sync/mutation_push.h"
#include "core/src/sync/remote_pull.h"

namespace velmora::core {

namespace {

// Serialises whole cycles (and so their pushes): one queued job is never pushed by two cycles at once.
// It guards no data, so holding it across the cycle's requests blocks only the next cycle.
std::mutex& cycle_lock() {
  static std::mutex lock;
  return lock;
}

Status run_cycle_steps(const DesktopCore& core) {
  VEL_CHECK(scan_local_changes(core));
  {
    const DriveSession session = VEL_TRY(ensure_drive_session(core));
    auto jobs = VEL_TRY(list_pending_mutations(core.database));
    for (const auto& job : jobs) {
      VEL_CHECK(mark_mutation_running(core.database, job.id));
      auto pushed = push_mutation(core, session, job);
      if (pushed)
        VEL_CHECK(mark_mutation_done(core.database, job.id));
      else
        VEL_CHECK(mark_mutation_failed(core.database, job.id, pushed.error().message()));
    }
  }
  return pull_remote_tree(core);
}

}  // namespace

Status run_sync_cycle(const DesktopCore& core) {
  std::lock_guard serial(cycle_lock());
  VEL_TRY(ensure_local_drive_folder(core));
  core.with_state([](CoreState& s) {
    s.sync_state = SyncState::Syncing;
    s.active_jobs = 1;
    s.message = "Checking Kossam session.";
  });
  Status outcome = run_cycle_steps(core);
  core.with_state([&](CoreState& s) {
    s.active_jobs = 0;
    if (!outcome) {
      s.sync_state = SyncState::Error;
      if (!s.stored_login && s.auth_state == AuthState::SessionExpired) {
        // The backend refused the login during this cycle: keep saying so.
      } else if (!s.stored_login) {
        s.auth_state = AuthState::MissingLogin;
        s.message = "Sign in to sync Kossam.";
      } else {
        s.auth_state = AuthState::RegisteringDevice;
        s.message = outcome.error().message();
      }
    } else {
      uint32_t count = count_items(core.database).value_or(0);
      s.sync_state = SyncState::Idle;
      s.auth_state = AuthState::SessionValid;
      s.message = "Kossam is up to date (" + std::to_string(count) +
                  (count == 1 ? " file or folder)." : " files and folders).");
    }
  });
  return outcome;
}

}  // namespace velmora::core
