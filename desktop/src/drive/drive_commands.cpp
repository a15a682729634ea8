// The drive's commands behind the one command adapter.
#include "desktop/src/drive/drive_commands.h"

#include "core/src/bridge/command_records.h"
#include "core/src/log/error_report_log.h"
#include "core/src/runtime/desktop_core.h"
#include "desktop/src/drive/provider_commands.h"

namespace velmora::desktop::drive_commands {

namespace {

// The front end's status poll: whether a sync root is connected, then the core's status.
Result<core::SyncStatus> status_body(const core::DesktopCore& core, DriveProviderState& drive) {
  const bool running = provider_running(drive);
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

}  // namespace

CommandResult get_status(const CommandArgs& args) {
  return command<status_body, reply::WrittenBy<core::write_sync_status>, arg::Core, arg::State<DriveProviderState>>(
      args);
}

CommandResult pause_sync(const CommandArgs& args) { return command<pause_body, reply::Null, arg::Core>(args); }

CommandResult resume_sync(const CommandArgs& args) { return command<resume_body, reply::Null, arg::Core>(args); }

}  // namespace velmora::desktop::drive_commands
