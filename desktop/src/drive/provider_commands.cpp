// Glue between the desktop program and the placeholder provider.
#include "desktop/src/drive/provider_commands.h"

#include "core/src/backend/sync_time_limits.h"
#include "drive/placeholders/src/provider/sync_root_registration.h"
#include "platform/cloud_files.h"
#ifdef VELMORA_HAVE_FUSE_DRIVE
#include "platform/fuse/fuse_cloud_files.h"
#endif

namespace velmora::desktop {

// Builds the provider over the layer and answers the state's hooks from it. The hooks hold strong
// references, while the layer's callback holds only weak ones.
std::shared_ptr<DriveProviderState> drive_provider_state_over(std::shared_ptr<platform::CloudFiles> layer) {
  auto state = std::make_shared<DriveProviderState>();
  auto provider = std::make_shared<provider::ProviderState>(layer);
  // The provider is built over the layer that is handed this callback, so strong captures here
  // could close a ring of references that keeps them alive.
  layer->on_connection_lost([weak_provider = std::weak_ptr<provider::ProviderState>(provider),
                             weak_state = std::weak_ptr<DriveProviderState>(state)](platform::ConnectionKey key) {
    auto provider = weak_provider.lock();
    // The loss is reported only when the provider still exists and `forget_lost_connection`
    // accepts this key.
    if (!provider || !provider::forget_lost_connection(*provider, key)) return;
    // `provider_lost` may be unset, and calling an empty std::function throws, so it is checked
    // along with the state.
    if (auto state = weak_state.lock(); state && state->provider_lost) state->provider_lost(kDriveMountLostText);
  });
  state->provider = provider;
  state->provider_running = [provider] { return provider->connected.load(); };
  state->start_windows_provider = [provider](AppRuntime& runtime) {
    return provider::start_windows_provider(*provider, runtime.core);
  };
  return state;
}

std::shared_ptr<DriveProviderState> make_drive_provider_state(const core::CoreConfig& config) {
  const auto records = config.data_dir / "sync-roots";
#ifdef VELMORA_HAVE_FUSE_DRIVE
  // Hydrated content stays in the data folder, never below the mounted drive folder.
  return drive_provider_state_over(
      std::make_shared<platform::FuseCloudFiles>(records, config.data_dir / "drive-content"));
#else
  return drive_provider_state_over(std::make_shared<platform::InProcessCloudFiles>(records));
#endif
}

// Goes through the hook rather than straight to the provider, so a replacement set by a test is
// used as well. An empty optional means success.
std::optional<std::string> start_windows_provider(AppRuntime& runtime, DriveProviderState& drive) {
  return drive.start_windows_provider(runtime);
}

// Turns the hook's optional text into a Status: a text becomes the error, no text is success.
Status ProviderPlaceholderRefresh::refresh_placeholders() {
  if (auto failure = start_windows_provider(runtime_, drive_)) return Error(*failure);
  return {};
}

// Does nothing for a state without a provider.
void disconnect_drive_provider(DriveProviderState& drive) {
  if (drive.provider) provider::disconnect_provider(*drive.provider);
}

void stop_drive_provider_work(DriveProviderState& drive) {
  if (drive.provider) provider::stop_provider_work(*drive.provider);
}

void stop_drive(const core::DesktopCore& core, DriveProviderState& drive) {
  // Sync work is stopped before the disconnect because a cycle ends by starting or refreshing the
  // provider; in the other order, a cycle still under way could connect it again.
  core::stop_drive_work(core);
  disconnect_drive_provider(drive);
}

namespace drive_commands {

namespace {

Status start_body(AppRuntime& runtime, DriveProviderState& drive) {
  // The qualifier names the two-argument function of the enclosing namespace, not the command of
  // the same name in this one.
  if (auto failure = desktop::start_windows_provider(runtime, drive)) return Error(*failure);
  return {};
}

}  // namespace

CommandResult start_windows_provider(const CommandArgs& args) {
  return command<start_body, reply::Null, arg::Runtime, arg::State<DriveProviderState>>(args);
}

}  // namespace drive_commands

}  // namespace velmora::desktop
