// The drive provider in the desktop program: the cloud-files layer this build uses, the front-end
// command `start_windows_provider` (also the set-up hook's start), the placeholder refresh a sync cycle
// ends with, and the disconnects of logout and quit.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "core/src/config/core_config.h"
#include "desktop/src/drive/drive_state.h"
#include "desktop/src/command/app_runtime.h"
#include "desktop/src/command/command_adapter.h"
#include "drive/sync/placeholder_refresh_port.h"
#include "platform/cloud_files.h"

namespace velmora::desktop {

// The drive state over the FUSE mount where the program was built with it, else over the in-process
// layer; registration records and the mount's backing folder live in the data folder.
std::shared_ptr<DriveProviderState> make_drive_provider_state(const core::CoreConfig& config);
// The drive state over a given layer, its hooks answered by the provider.
std::shared_ptr<DriveProviderState> drive_provider_state_over(std::shared_ptr<platform::CloudFiles> layer);

// Starts or refreshes the provider through the state's hook; the error chain joined by ": ".
std::optional<std::string> start_windows_provider(AppRuntime& runtime, DriveProviderState& drive);

// The sync cycle's placeholder refresh: the provider's start or refresh, as the page's own start runs it.
class ProviderPlaceholderRefresh final : public core::PlaceholderRefreshPort {
 public:
  ProviderPlaceholderRefresh(AppRuntime& runtime, DriveProviderState& drive) : runtime_(runtime), drive_(drive) {}
  Status refresh_placeholders() override;

 private:
  AppRuntime& runtime_;
  DriveProviderState& drive_;
};

// Takes the connection out of the provider state and disconnects it (logout, and quit, where it
// also removes the mount).
void disconnect_drive_provider(DriveProviderState& drive);

// The provider's start or refresh under way stops at its next entry; nothing is waited for.
void stop_drive_provider_work(DriveProviderState& drive);

// Sign-out and quit: the drive's work under way stops (a sync cycle at its next check, its requests
// cut off), then the provider disconnects, which stops its start or refresh and the downloads of
// files being opened.
void stop_drive(const core::DesktopCore& core, DriveProviderState& drive);

namespace drive_commands {

// The front-end command: null, or the start's error text.
CommandResult start_windows_provider(const CommandArgs& args);

}  // namespace drive_commands

}  // namespace velmora::desktop
