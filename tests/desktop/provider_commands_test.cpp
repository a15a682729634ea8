// The drive provider in the desktop program: the front-end command, the status poll's flag, logout's
// disconnect and the set-up hook's default start, on the in-process layer as a real user runs them.
#include "desktop/src/drive/provider_commands.h"
#include "core/src/startup/core_startup.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <mutex>

#include "desktop/src/main/commands.h"
#include "desktop/src/main/startup_hooks.h"
#include "tests/provider/provider_world.h"
#include "tests/support/headless_harness.h"
#ifdef VELMORA_TEST_FUSE_DRIVE
#include "platform/fuse/fuse_cloud_files.h"
#endif

namespace velmora::desktop {
namespace {

// Commands travel the same route as from the page: the harness passes them to dispatch_command,
// which works on the runtime and drive the shell manages. The fixture keeps its own pointers to
// both, so a test can also reach the provider's state directly, for instance to take its lock.
class ProviderCommandTest : public ::testing::Test {
 protected:
  // The paths are resolved only here, after the member env has been built. The log scope is opened
  // before the core starts, so that what start-up writes falls inside it too.
  void SetUp() override {
    auto paths = core::resolve_desktop_paths();
    ASSERT_TRUE(paths.ok());
    log = std::make_unique<core::testing::ScopedErrorReportLog>(paths->error_report_log());
    auto started = core::core_startup(*paths);
    ASSERT_TRUE(started.ok()) << started.error().full();
    core = *started;
    runtime = std::make_shared<AppRuntime>(AppRuntime{core});
    // The in-process layer keeps its registration records under sync-roots in the data folder,
    // which is where the logout test looks for them.
    drive = drive_provider_state_over(
        std::make_shared<platform::InProcessCloudFiles>(core->config.data_dir / "sync-roots"));
    app = std::make_unique<velmora::testing::HeadlessHarness>([&](platform::HeadlessShell& shell) {
      shell.manage(runtime);
      shell.manage(drive);
      shell.set_command_handler(dispatch_command);
    });
  }
  // The shell goes first, so no command is left to use the drive while it is being disconnected.
  // The state itself outlives the shell through the fixture's own pointer.
  void TearDown() override {
    app.reset();
    disconnect_drive_provider(*drive);
  }
  // This asks through the front-end command rather than looking at the state. An answer without
  // the flag makes get<bool> throw, which fails the test instead of reading as false.
  bool running() { return app->call("get_status")["ok"]["providerRunning"].get<bool>(); }
  std::string log_text() const { return velmora::testing::read_file(core::error_report_log_path()); }
  std::filesystem::path drive_root() const { return env.home() / "Kossam"; }

  // Declared first, so it is built before the other members and destroyed after them.
  provider::testing::UserEnvironment env;
  std::unique_ptr<core::testing::ScopedErrorReportLog> log;
  core::CoreHandle core;
  std::shared_ptr<AppRuntime> runtime;
  std::shared_ptr<DriveProviderState> drive;
  std::unique_ptr<velmora::testing::HeadlessHarness> app;
};

TEST_F(ProviderCommandTest, StartCommandConnectsAndLogoutDisconnectsWithoutUnregistering) {
  EXPECT_FALSE(running());
  EXPECT_EQ(app->call("start_windows_provider")["ok"], nullptr);
  EXPECT_TRUE(running());
  EXPECT_TRUE(std::filesystem::is_directory(drive_root()));
  EXPECT_NE(log_text().find("INFO provider.start: Drive folder connected\n"), std::string::npos);

  EXPECT_EQ(app->call("logout")["ok"], nullptr);
  EXPECT_FALSE(running());
  // The registration records outlive the connection.
  EXPECT_TRUE(std::filesystem::exists(core->config.data_dir / "sync-roots" /
                                      "provider-{A2B787B6-5B5D-4A79-97FB-766A93B9F347}.json"));
  // A second start in the same process must work with the records that the logout left behind.
  EXPECT_EQ(app->call("start_windows_provider")["ok"], nullptr);
  EXPECT_TRUE(running());
}

// The status poll reads the provider's state without waiting for a start or refresh under way,
// which holds the provider's lock for its whole length (the mount, every placeholder).
TEST_F(ProviderCommandTest, TheStatusPollNeverWaitsForAStartOrRefreshUnderWay) {
  EXPECT_EQ(app->call("start_windows_provider")["ok"], nullptr);
  // Holding the lock here stands in for a start under way, without needing a slow mount.
  std::unique_lock held(drive->provider->mutex);
  // The poll needs a thread of its own, because this one already owns the lock.
  auto polled = std::async(std::launch::async, [&] { return running(); });
  ASSERT_EQ(polled.wait_for(std::chrono::seconds(10)), std::future_status::ready)
      << "the status poll waited for the provider's lock";
  EXPECT_TRUE(polled.get());
  held.unlock();
}

TEST_F(ProviderCommandTest, AFailedStartRejectsTheCommandWithTheWholeChain) {
  // A plain file where the drive folder belongs makes creating that folder fail.
  velmora::testing::write_file(drive_root(), "not a folder");
  auto answer = app->call("start_windows_provider");
  ASSERT_TRUE(answer.contains("error")) << answer.dump();
  // Searching backwards from position 0 can match only at the very start, so this checks the
  // prefix and leaves the system's own reason after it open.
  EXPECT_EQ(answer["error"].get<std::string>().rfind("create local Kossam folder: ", 0), 0u) << answer.dump();
  EXPECT_FALSE(running());
}

TEST_F(ProviderCommandTest, TheSetUpHookStartsTheProviderByDefault) {
  // Nothing is replaced in these hooks, so the call below runs the default start. It returns no
  // text on success, and the status command sees the result because the shell manages the same
  // drive.
  StartupHooks hooks;
  EXPECT_EQ(hooks.start_windows_provider(*runtime, *drive), std::nullopt);
  EXPECT_TRUE(running());
}

// The fixture is not used here, since it passes in a layer itself; this test is about the layer
// that make_drive_provider_state picks from the configuration.
TEST(DriveProviderState, ContentOfTheMountLivesInTheDataFolder) {
  provider::testing::UserEnvironment env;
  auto started = core::core_startup(core::resolve_desktop_paths().value());
  ASSERT_TRUE(started.ok());
  auto drive = make_drive_provider_state((*started)->config);
  ASSERT_NE(drive, nullptr);
  ASSERT_NE(drive->provider, nullptr);
  auto& state = drive->provider;
#ifdef VELMORA_TEST_FUSE_DRIVE
  auto* fuse = dynamic_cast<platform::FuseCloudFiles*>(state->layer.get());
  ASSERT_NE(fuse, nullptr);
  EXPECT_EQ(fuse->backing_folder(), (*started)->config.data_dir / "drive-content");
  // The search gives 0 if the path begins with the drive root and npos otherwise. Content kept
  // below the root would be covered by the mount placed over it.
  EXPECT_EQ(fuse->backing_folder().string().rfind(core::local_drive_root(**started).string(), 0), std::string::npos);
#else
  EXPECT_NE(dynamic_cast<platform::InProcessCloudFiles*>(state->layer.get()), nullptr);
#endif
}

}  // namespace
}  // namespace velmora::desktop
