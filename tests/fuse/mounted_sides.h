// Both sides of one drive with the drive folder served by the real FUSE mount: each cycle is followed
// by the placeholder refresh the program asks for. A test on it skips where /dev/fuse cannot be used.
#pragma once

#include <gtest/gtest.h>

#include <memory>

#include "drive/placeholders/src/provider/sync_root_registration.h"
#include "platform/fuse/fuse_cloud_files.h"
#include "tests/sync/drive_sides.h"

namespace velmora::core::testing {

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
    state = std::make_unique<provider::ProviderState>(fuse, provider::ProviderSettings{std::chrono::milliseconds(5000)});
    auto failed = provider::start_windows_provider(*state, world.core);
    ASSERT_FALSE(failed) << *failed;
  }
  void unmount() {
    if (state) provider::disconnect_provider(*state);
    state.reset();
    fuse.reset();
  }

  std::shared_ptr<platform::FuseCloudFiles> fuse;
  std::unique_ptr<provider::ProviderState> state;
};

}  // namespace velmora::core::testing
