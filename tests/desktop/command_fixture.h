// A desktop program in a test: a private data world, a started core, the headless shell with the
// command dispatcher and AppRuntime, a fixed clock, and a process runner that only records.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "base/clock.h"
#include "base/process_runner.h"
#include "core/src/startup/core_startup.h"
#include "desktop/src/drive/drive_state.h"
#include "desktop/src/command/app_runtime.h"
#include "desktop/src/main/commands.h"
#include "desktop/src/settings/desktop_settings.h"
#include "tests/core/core_fixture.h"
#include "tests/support/headless_harness.h"
#include "tests/support/recording_process_runner.h"
#include "tests/support/temp_dir.h"

namespace velmora::desktop::testing {

inline constexpr int64_t kNow = 1797184312;  // 2026-12-13 17:51:52 UTC

class CommandTest : public ::testing::Test {
 protected:
  core::testing::CoreWorld world;
  ManualClock clock = ManualClock::at_unix_seconds(kNow);
  ScopedTime time{&clock};
  velmora::testing::RecordingProcessRunner runner;
  ScopedProcessRunner scoped_runner{&runner};
  std::unique_ptr<velmora::testing::ScopedEnv> backend;
  // The browser opener must be startable on PATH; the recording runner then takes its start.
  std::unique_ptr<velmora::testing::ScopedEnv> path_with_opener;
  core::CoreHandle core;
  std::unique_ptr<velmora::testing::HeadlessHarness> app;
  std::shared_ptr<DriveProviderState> drive_state = std::make_shared<DriveProviderState>();

  // Starts the core against `backend_url` and the shell with the dispatcher; `with_runtime` false
  // leaves AppRuntime unregistered.
  void start(const std::string& backend_url = "http://127.0.0.1:9", bool with_runtime = true) {
    backend = std::make_unique<velmora::testing::ScopedEnv>("KOSSAM_MAIN_BACKEND_BASE_URL", backend_url.c_str());
    const auto bin = world.root() / "bin";
    std::filesystem::create_directories(bin);
    velmora::testing::write_file(bin / "xdg-open", "#!/bin/sh\nexit 0\n");
    std::filesystem::permissions(bin / "xdg-open", std::filesystem::perms::owner_all);
    path_with_opener = std::make_unique<velmora::testing::ScopedEnv>("PATH", bin.c_str());
    auto started = core::core_startup(core::testing::test_paths());
    ASSERT_TRUE(started.ok()) << started.error().full();
    core = *started;
    app = std::make_unique<velmora::testing::HeadlessHarness>([&](platform::HeadlessShell& shell) {
      if (with_runtime) shell.manage(std::make_shared<AppRuntime>(AppRuntime{core}));
      shell.manage(std::make_shared<DesktopSettingsState>(DesktopSettingsState{data_dir()}));
      shell.manage(drive_state);
      shell.set_command_handler(dispatch_command);
    });
  }

  void TearDown() override { app.reset(); }

  nlohmann::json call(const std::string& name, const nlohmann::json& args = nlohmann::json::object()) {
    return app->call(name, args);
  }

  // The answer line exactly as the bridge wrote it (key order and spacing included).
  std::string call_raw(const std::string& name, const nlohmann::json& args = nlohmann::json::object()) {
    auto answer = app->call(name, args);
    const std::string prefix = "{\"id\":" + answer["id"].dump() + ",";
    for (const auto& line : app->lines())
      if (line.starts_with(prefix)) return line.substr(prefix.size(), line.size() - prefix.size() - 1);
    return "";
  }

  std::filesystem::path data_dir() const { return world.data_dir(); }
  std::string log_text() const { return velmora::testing::read_file(data_dir() / "desktop-error-report.log"); }
};

// The answer's value when resolved, for short assertions.
inline std::string ok_of(const nlohmann::json& answer) {
  return answer.contains("ok") ? answer["ok"].dump() : "rejected: " + answer.value("error", std::string("?"));
}

}  // namespace velmora::desktop::testing
