// Glue between the desktop program and the placeholder provider.
#include "desktop/src/drive/provider_commands.h"

#include "drivers/windows/cfapi-provider/src/provider/sync_root_registration.h"
#include "platform/cloud_files.h"
#ifdef VELMORA_HAVE_FUSE_DRIVE
#include "platform/fuse/fuse_cloud_files.h"
#endif

namespace velmora::desktop {

std::shared_ptr<provider::ProviderState> make_drive_provider_state(const core::CoreConfig& config) {
  const auto records = config.data_dir / "sync-roots";
#ifdef VELMORA_HAVE_FUSE_DRIVE
  // Hydrated content stays in the data folder, never below the mounted drive folder.
  auto layer = std::make_shared<platform::FuseCloudFiles>(records, config.data_dir / "drive-content");
#else
  auto layer = std::make_shared<platform::InProcessCloudFiles>(records);
#endif
  return std::make_shared<provider::ProviderState>(std::move(layer));
}

std::optional<std::string> start_windows_provider(AppRuntime& runtime) {
  if (!runtime.provider) return std::string("drive provider is not set up");
  return provider::start_windows_provider(*runtime.provider, runtime.core);
}

bool provider_running(AppRuntime& runtime) {
  if (!runtime.provider) return false;
  std::lock_guard lock(runtime.provider->mutex);
  return runtime.provider->connection.has_value();
}

void disconnect_drive_provider(AppRuntime& runtime) {
  if (runtime.provider) provider::disconnect_provider(*runtime.provider);
}

Result<std::string> start_windows_provider_command(const CommandArgs& args) {
  auto runtime = VEL_TRY(args.runtime());
  if (auto failure = start_windows_provider(*runtime)) return Error(*failure);
  return std::string("null");
}

}  // namespace velmora::desktop
