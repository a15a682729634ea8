// A provider test world as a real Linux user has it: no LOCALAPPDATA or USERPROFILE, HOME and the
// temporary folder inside one test folder, a started core, drive items in its database, a kept drive
// session pointing at a loopback server, and the provider state over a chosen cloud-files layer.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include "base/clock.h"
#include "base/rfc3339.h"
#include "core/src/db/item_paths.h"
#include "core/src/db/item_store.h"
#include "core/src/db/mutation_queue.h"
#include "core/src/runtime/desktop_core.h"
#include "core/src/log/error_report_log.h"
#include "core/src/config/desktop_paths.h"
#include "core/src/startup/core_startup.h"
#include "tests/core/core_fixture.h"
#include "drive/placeholders/src/provider/provider_runtime.h"
#include "drive/placeholders/src/provider/sync_root_registration.h"
#include "platform/cloud_files.h"
#include "tests/support/temp_dir.h"

namespace velmora::provider::testing {

// Gives a provider test its own process environment and a started core, then builds the provider
// state on top. HOME and TMPDIR point into a fresh folder before the constructor resolves the
// core's paths, so the data lands there. A test adds items with the helpers, may swap the
// cloud-files layer, then calls start and reads back the log, item states and queued jobs. The
// members depend on one another, so their declaration order is also the build order.
class UserEnvironment {
 public:
  UserEnvironment()
      : local_("LOCALAPPDATA", nullptr),
        profile_("USERPROFILE", nullptr),
        data_("XDG_DATA_HOME", nullptr),
        config_("XDG_CONFIG_HOME", nullptr),
        home_("HOME", make(dir_ / "home").c_str()),
        tmp_("TMPDIR", make(dir_ / "tmp").c_str()),
        backend_("KOSSAM_MAIN_BACKEND_BASE_URL", "http://127.0.0.1:9") {}

  std::filesystem::path home() const { return dir_ / "home"; }
  std::filesystem::path folder() const { return dir_.path(); }

 private:
  static std::filesystem::path make(const std::filesystem::path& p) {
    std::filesystem::create_directories(p);
    return p;
  }
  // Must stay above the variables: members are initialized in declaration order, and home_ and
  // tmp_ make their folders inside dir_.
  velmora::testing::TempDir dir_;
  velmora::testing::ScopedEnv local_, profile_, data_, config_, home_, tmp_, backend_;
};

class ProviderWorld {
 public:
  explicit ProviderWorld(ProviderSettings settings = {}) {
    auto paths = core::resolve_desktop_paths();
    // ASSERT_* cannot be used in a constructor, and no test can go on without a core. So the
    // failure is recorded with its text and the process ends.
    if (!paths.ok()) {
      ADD_FAILURE() << "resolve_desktop_paths: " << paths.error().full();
      std::abort();
    }
    // As the program does: the log in the data folder.
    log_ = std::make_unique<core::testing::ScopedErrorReportLog>(paths->error_report_log());
    auto started = core::core_startup(*paths);
    if (!started.ok()) {
      ADD_FAILURE() << "core_startup: " << started.error().full();
      std::abort();
    }
    core = std::move(started).value();
    in_process = std::make_shared<platform::InProcessCloudFiles>(registration_folder());
    use_layer(in_process, settings);
  }

  // A new provider state over another layer (before any start).
  void use_layer(std::shared_ptr<platform::CloudFiles> cloud_files, ProviderSettings settings = {}) {
    layer = std::move(cloud_files);
    // A call that gives only the layer builds the state with default settings, not those passed to
    // the constructor. The old state is replaced without disconnect_provider, hence the rule that
    // no start comes before.
    state = std::make_unique<ProviderState>(layer, settings);
  }
  // Runs before any member is destroyed, so the disconnect still has the core, the log and the
  // folders. It is also reached after a failed start or an earlier disconnect.
  ~ProviderWorld() { disconnect_provider(*state); }

  std::filesystem::path registration_folder() const { return core->config.data_dir / "sync-roots"; }
  std::filesystem::path drive_root() const { return env.home() / "Kossam"; }
  std::string log_text() const { return velmora::testing::read_file(core::error_report_log_path()); }
  size_t log_count(const std::string& text) const {
    const std::string log = log_text();
    size_t count = 0;
    // The search resumes one character after each hit, so overlapping matches count: "aa" in "aaa"
    // gives 2.
    for (size_t at = log.find(text); at != std::string::npos; at = log.find(text, at + 1)) ++count;
    return count;
  }

  void add_folder(const std::string& id, std::optional<std::string> parent, const std::string& name) {
    core::KossamFolder folder{id, std::move(parent), name, ""};
    ASSERT_TRUE(core::upsert_folder_item(core->database, std::span(&folder, 1)).ok());
    ASSERT_TRUE(core::rebuild_relative_paths(core->database).ok());
  }
  void add_file(const std::string& id, std::optional<std::string> folder, const std::string& name, int64_t size) {
    core::KossamFile file;
    file.id = id;
    file.folder_id = std::move(folder);
    file.display_name = name;
    file.size_bytes = size;
    file.mime_type = "application/octet-stream";
    ASSERT_TRUE(core::upsert_file_item(core->database, std::span(&file, 1)).ok());
    ASSERT_TRUE(core::rebuild_relative_paths(core->database).ok());
  }
  // A current drive session, so hydration asks nothing of the main backend.
  void keep_drive_session(const std::string& base_url) {
    core->with_state([&](core::CoreState& s) {
      core::DriveSession session;
      session.token = "drive-token-secret";
      session.token_type = "Bearer";
      session.expires_at = *format_rfc3339_utc(unix_seconds_now() + 3600);
      session.expires_in_seconds = 3600;
      session.kossam_base_url = base_url;
      session.device_id = "device-1";
      s.drive_session = session;
    });
  }
  std::optional<core::LocalState> local_state(const std::string& id) const {
    auto item = core::read_item(core->database, drive_root(), id);
    // A failed read and an unknown id both give nullopt, so a caller cannot tell them apart.
    if (!item.ok() || !*item) return std::nullopt;
    return (*item)->local_state;
  }
  std::vector<core::MutationJob> jobs() const {
    auto pending = core::list_pending_mutations(core->database);
    // EXPECT, because ASSERT_* cannot be used in a function that returns a value. A failed read
    // fails the test and gives an empty list.
    EXPECT_TRUE(pending.ok());
    return pending.ok() ? *pending : std::vector<core::MutationJob>{};
  }
  std::optional<std::string> start() { return start_windows_provider(*state, core); }

  // Declared first so that HOME is set when the constructor body runs, and so that the test folder
  // outlives the core and the log.
  UserEnvironment env;

 private:
  std::unique_ptr<core::testing::ScopedErrorReportLog> log_;

 public:
  core::CoreHandle core;
  std::shared_ptr<platform::InProcessCloudFiles> in_process;
  std::shared_ptr<platform::CloudFiles> layer;
  std::unique_ptr<ProviderState> state;
};

}  // namespace velmora::provider::testing
