// Both sides of one drive with the drive folder served by the real FUSE mount: each cycle is followed
// by the placeholder refresh the program asks for. A test on it skips where /dev/fuse cannot be used.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <mutex>

#include "drive/placeholders/src/provider/sync_root_registration.h"
#include "platform/fuse/fuse_cloud_files.h"
#include "tests/sync/drive_sides.h"

namespace velmora::core::testing {

// The mount's layer as the provider sees it, with a hook a test sets: run on the callback's own thread
// once a fetch was answered with a failure (its reader has the error), before the provider goes on.
class HookedLayer : public platform::CloudFiles {
 public:
  explicit HookedLayer(std::shared_ptr<platform::CloudFiles> layer) : layer_(std::move(layer)) {}
  void after_failed_fetch(std::function<void()> hook) {
    std::lock_guard lock(mutex_);
    after_failed_fetch_ = std::move(hook);
  }

  platform::HResult execute(const platform::OperationInfo& info, const platform::OperationParameters& parameters) override {
    const platform::HResult answered = layer_->execute(info, parameters);
    const auto& data = parameters.transfer_data;
    if (info.type == platform::OperationType::TransferData && !data.progress &&
        data.completion_status != platform::kStatusSuccess) {
      std::function<void()> hook;
      {
        std::lock_guard lock(mutex_);
        hook = after_failed_fetch_;
      }
      if (hook) hook();
    }
    return answered;
  }
  platform::HResult register_sync_root(const std::filesystem::path& root, const platform::SyncRegistration& registration,
                                       const platform::SyncPolicies& policies, uint32_t flags) override {
    return layer_->register_sync_root(root, registration, policies, flags);
  }
  platform::HResult unregister_sync_root(const std::filesystem::path& root) override {
    return layer_->unregister_sync_root(root);
  }
  platform::HResult connect_sync_root(const std::filesystem::path& root,
                                      std::span<const platform::CallbackRegistration> callbacks, uint32_t flags,
                                      platform::ConnectionKey* key, std::string* failure_detail = nullptr) override {
    return layer_->connect_sync_root(root, callbacks, flags, key, failure_detail);
  }
  platform::HResult disconnect_sync_root(platform::ConnectionKey key) override { return layer_->disconnect_sync_root(key); }
  platform::HResult create_placeholders(const std::filesystem::path& directory,
                                        std::span<platform::PlaceholderCreateInfo> entries, uint32_t flags,
                                        uint32_t* entries_processed) override {
    return layer_->create_placeholders(directory, entries, flags, entries_processed);
  }
  void release_stale_mount(const std::filesystem::path& root) override { layer_->release_stale_mount(root); }
  std::optional<std::filesystem::path> content_folder(platform::ConnectionKey key) const override {
    return layer_->content_folder(key);
  }
  void on_connection_lost(std::function<void(platform::ConnectionKey)> handler) override {
    layer_->on_connection_lost(std::move(handler));
  }
  Status shell_register(const platform::ShellSyncRootInfo& info) override { return layer_->shell_register(info); }
  Status shell_unregister(const std::string& id) override { return layer_->shell_unregister(id); }
  Status delete_registration_key(std::string_view key) override { return layer_->delete_registration_key(key); }

 private:
  const std::shared_ptr<platform::CloudFiles> layer_;
  std::mutex mutex_;
  std::function<void()> after_failed_fetch_;
};

class MountedSides : public ::testing::Test, protected DriveSides {
 protected:
  void SetUp() override {
    if (auto reason = platform::fuse_unavailable_reason()) GTEST_SKIP() << *reason;
    std::filesystem::create_directories(world.root());
    mount();
  }
  void TearDown() override { unmount(); }
  // The program dies, its mount with it, and starts again on the same data and drive.
  void restart_program() override {
    unmount();
    world.restart();
    world.use_drive(drive);
    mount();
  }
  void sync() override {
    DriveSides::sync();
    auto failed = provider::start_windows_provider(*state, world.core);
    ASSERT_FALSE(failed) << *failed;
  }

  void mount() {
    const auto data = world.core->config.data_dir;
    fuse = std::make_shared<platform::FuseCloudFiles>(data / "sync-roots", data / "drive-content");
    layer = std::make_shared<HookedLayer>(fuse);
    state = std::make_unique<provider::ProviderState>(layer, provider::ProviderSettings{std::chrono::milliseconds(5000)});
    auto failed = provider::start_windows_provider(*state, world.core);
    ASSERT_FALSE(failed) << *failed;
  }
  void unmount() {
    if (state) provider::disconnect_provider(*state);
    state.reset();
    layer.reset();
    fuse.reset();
  }

  std::shared_ptr<platform::FuseCloudFiles> fuse;
  std::shared_ptr<HookedLayer> layer;
  std::unique_ptr<provider::ProviderState> state;
};

}  // namespace velmora::core::testing
