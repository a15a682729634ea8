// The drive's commands behind the one command adapter.
#include "desktop/src/drive/drive_commands.h"

#include <fcntl.h>
#include <sys/stat.h>

#include "base/utf8.h"
#include "core/src/backend/login_refresh.h"
#include "core/src/backend/sync_time_limits.h"
#include "core/src/bridge/command_records.h"
#include "core/src/log/error_report_log.h"
#include "core/src/runtime/desktop_core.h"
#include "drive/placeholders/src/provider/placeholders.h"
#include "drive/sync/drive_folder.h"
#include "drive/sync/sync_cycle.h"
#include "desktop/src/drive/drive_state.h"
#include "desktop/src/drive/provider_commands.h"
#include "platform/file_manager.h"

namespace velmora::desktop::drive_commands {

namespace {

// The front end's status poll: the provider is asked first, then the core status is read.
Result<core::SyncStatus> status_body(DriveProviderState& provider, const core::DesktopCore& core) {
  const bool running = provider.provider_running();
  auto status = core::read_core_status(core);
  if (!status.ok()) return Error(status.error().message());
  return core::SyncStatus{std::move(status).value(), running};
}

// A failure to log does not stop the switches.
Status pause_body(const core::DesktopCore& core) {
  (void)core::append_error_report("INFO", "sync.pause", "Pausing sync");
  core::pause_core_sync(core);
  return {};
}

Status resume_body(const core::DesktopCore& core) {
  (void)core::append_error_report("INFO", "sync.resume", "Resuming sync");
  core::resume_core_sync(core);
  return {};
}

// A cycle the drive refused with 401 runs once more: its start refreshes the login first, and a login
// the backend refused as well ends as the user's sign-in.
Status run_cycle(const core::DesktopCore& core, core::PlaceholderRefreshPort& placeholders,
                 bool* completed = nullptr) {
  auto synced = core::run_sync_cycle(core, placeholders, completed);
  if (!synced && synced.error().message() != core::kSyncStoppedText && core::login_refresh_pending(core))
    synced = core::run_sync_cycle(core, placeholders, completed);
  return synced;
}

// The cycle ends with the provider's refresh, so the new items are in the folder when it answers.
// A refresh that fails after a completed cycle is the folder's failure, logged as the provider's: the
// log never says the sync failed when it completed.
Status manual_sync_body(AppRuntime& runtime, DriveProviderState& provider) {
  if (provider.starting) return Error(kDriveStartingText);
  (void)core::append_error_report("INFO", "sync.manual", "Starting manual sync");
  ProviderPlaceholderRefresh placeholders(runtime, provider);
  bool completed = false;
  auto synced = run_cycle(*runtime.core, placeholders, &completed);
  if (!synced && completed) {
    const std::string text = synced.error().full();
    (void)core::append_error_report("INFO", "sync.manual", "Manual sync completed");
    // Stopped by a quit or a sign-out: asked for, no failure.
    (void)core::append_error_report(text == provider::kRefreshStoppedText ? "INFO" : "ERROR", "provider.refresh",
                                    text);
    return Error(text);
  }
  if (!synced) {
    const std::string text = synced.error().full();
    // Stopped by a quit or a sign-out: asked for, no failure.
    (void)core::append_error_report(text == core::kSyncStoppedText ? "INFO" : "ERROR", "sync.manual", text);
    return Error(text);
  }
  (void)core::append_error_report("INFO", "sync.manual", "Manual sync completed");
  return {};
}

// The user's word on the deletions the last cycle held back; the next cycle sends them.
Status confirm_deletions_body(const core::DesktopCore& core) {
  if (!core::confirm_held_deletions(core)) return Error("No Kossam deletions wait for confirmation.");
  (void)core::append_error_report("INFO", "sync.confirm_deletions", "Deletions confirmed by the user");
  return {};
}

Status reveal_body(AppRuntime& runtime, DriveProviderState& provider, const std::string& file_id) {
  if (provider.starting) return Error(kDriveStartingText);
  const std::string id = to_lossy_utf8(trim_unicode_whitespace(file_id));
  if (id.empty()) return Error("Kossam file id is required");
  (void)core::append_error_report("INFO", "drive.reveal_file", "Revealing Kossam file in the file manager", id);
  const core::DesktopCore& core = *runtime.core;
  ProviderPlaceholderRefresh placeholders(runtime, provider);
  if (auto synced = run_cycle(core, placeholders); !synced) return Error(synced.error().full());
  auto item = core::local_item_path(core, id);
  if (!item) return Error(item.error().full());
  if (!*item) return Error("Kossam file is not available in local sync metadata");
  // Looked for where the sync reads the folder, never through the program's own mount.
  auto folder = core::open_local_drive_folder(core);
  if (!folder) return Error("Kossam file placeholder is not available on disk yet");
  auto place = core::open_local_item_place(*folder, (*item)->relative_path);
  struct stat st {};
  if (!place.ok() || !*place || ::fstatat((*place)->parent.fd(), (*place)->name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
    return Error("Kossam file placeholder is not available on disk yet");
  auto shown = platform::reveal_in_file_manager((*item)->local_path);
  if (!shown) return Error(shown.error().full());
  return {};
}

Status open_folder_body(const core::DesktopCore& core) {
  (void)core::append_error_report("INFO", "drive.open_folder", "Opening Kossam folder in the file manager");
  auto root = core::ensure_local_drive_folder(core);
  if (!root) return Error(root.error().message());
  auto opened = platform::open_folder_in_file_manager(*root);
  if (!opened) return Error(opened.error().full());
  return {};
}

}  // namespace

CommandResult get_status(const CommandArgs& args) {
  return command<status_body, reply::WrittenBy<core::write_sync_status>, arg::State<DriveProviderState>, arg::Core>(
      args);
}

CommandResult pause_sync(const CommandArgs& args) { return command<pause_body, reply::Null, arg::Core>(args); }

CommandResult resume_sync(const CommandArgs& args) { return command<resume_body, reply::Null, arg::Core>(args); }

CommandResult request_manual_sync(const CommandArgs& args) {
  return command<manual_sync_body, reply::Null, arg::Runtime, arg::State<DriveProviderState>>(args);
}

CommandResult confirm_kossam_deletions(const CommandArgs& args) {
  return command<confirm_deletions_body, reply::Null, arg::Core>(args);
}

CommandResult reveal_kossam_file(const CommandArgs& args) {
  return command<reveal_body, reply::Null, arg::Runtime, arg::State<DriveProviderState>, arg::Text<"fileId">>(args);
}

CommandResult open_kossam_folder(const CommandArgs& args) {
  return command<open_folder_body, reply::Null, arg::Core>(args);
}

}  // namespace velmora::desktop::drive_commands
