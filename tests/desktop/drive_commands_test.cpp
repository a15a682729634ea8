// The drive's commands through the dispatcher: manual sync, reveal, opening the folder and the status
// poll, with the fake drive service on loopback and a process runner that only records.
#include "desktop/src/drive/drive_commands.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>

#include "base/rfc3339.h"
#include "core/src/db/item_paths.h"
#include "core/src/db/item_store.h"
#include "drive/placeholders/src/provider/placeholders.h"
#include "drive/sync/drive_folder.h"
#include "platform/file_manager.h"
#include "tests/desktop/command_fixture.h"
#include "tests/support/fake_drive_service.h"

namespace velmora::desktop::testing {
namespace {

class DriveCommandTest : public CommandTest {
 protected:
  void use_drive() {
    core::DriveSession session;
    session.token = "drive-token-secret";
    session.expires_at = format_rfc3339_utc(kNow + 3600).value_or("");
    session.kossam_base_url = drive.base_url();
    session.device_id = "device-1";
    core->with_state([&](core::CoreState& s) {
      s.stored_login = core::StoredLogin{"access", "refresh", kNow + 3600};
      s.drive_session = session;
      s.auth_state = core::AuthState::SessionValid;
    });
  }
  std::filesystem::path root() const { return world.root() / "profile" / "Kossam"; }
  nlohmann::json status() { return nlohmann::json::parse(ok_of(call("get_status"))); }

  velmora::testing::FakeDriveService drive;
};

TEST_F(DriveCommandTest, ManualSyncWithoutLoginIsRejectedWithTheWholeChainAndLeavesTheErrorState) {
  start();
  EXPECT_EQ(ok_of(call("request_manual_sync")), "rejected: Supabase login is required before Kossam sync");
  auto now = status();
  EXPECT_EQ(now["state"], "error");
  EXPECT_EQ(now["authState"], "missing_login");
  EXPECT_EQ(now["message"], "Sign in to sync Kossam.");
  EXPECT_EQ(now["activeJobs"], 0);
  const std::string log = log_text();
  EXPECT_NE(log.find("INFO sync.manual: Starting manual sync"), std::string::npos) << log;
  EXPECT_NE(log.find("ERROR sync.manual: Supabase login is required before Kossam sync"), std::string::npos) << log;
}

TEST_F(DriveCommandTest, ManualSyncPushesPullsAndReportsItsOutcome) {
  start();
  use_drive();
  drive.add_folder({"d1", "Docs"});
  drive.add_file({"f1", "a.txt", "d1", "abc"});
  std::filesystem::create_directories(root());
  velmora::testing::write_file(root() / "new.txt", "fresh");

  EXPECT_EQ(ok_of(call("request_manual_sync")), "null");
  auto now = status();
  EXPECT_EQ(now["state"], "idle");
  EXPECT_EQ(now["authState"], "session_valid");
  EXPECT_EQ(now["message"], "Kossam is up to date (2 files).");  // a.txt and the uploaded new.txt; the folder Docs is no file
  EXPECT_EQ(now["pendingMutationCount"], 0);
  EXPECT_TRUE(now["lastSuccessfulSyncAt"].is_string());
  EXPECT_EQ(drive.storage_requests("wasabi").size(), 2u);  // new.txt's upload and a.txt's download
  EXPECT_EQ(velmora::testing::read_file(root() / "Docs" / "a.txt"), "abc");  // the folder is plain: a full copy
  EXPECT_NE(log_text().find("INFO sync.manual: Manual sync completed"), std::string::npos);
  EXPECT_EQ(log_text().find("drive-token-secret"), std::string::npos);
}

// A sign-out while a manual sync pushes: the request under way is cut off rather than awaited, no later
// file goes out with the session signed out of, and the sync answers that it was stopped.
TEST_F(DriveCommandTest, SignOutStopsTheManualSyncUnderWay) {
  start();
  use_drive();
  std::filesystem::create_directories(root());
  for (int i = 0; i < 6; ++i) velmora::testing::write_file(root() / ("n" + std::to_string(i) + ".txt"), "bytes");
  // Shared with the server's thread, which may take the held request up after this test has ended.
  struct Gate {
    std::mutex mutex;
    std::condition_variable changed;
    bool reached = false, open = false;
  };
  auto gate = std::make_shared<Gate>();
  auto completes = std::make_shared<std::atomic<int>>(0);
  drive.before_reply([gate, completes](const velmora::testing::RecordedRequest& request) {
    if (request.method != "POST" || !request.path.ends_with("/complete") || ++*completes != 2) return;
    std::unique_lock lock(gate->mutex);
    gate->reached = true;
    gate->changed.notify_all();
    gate->changed.wait_for(lock, std::chrono::seconds(10), [&] { return gate->open; });
  });
  const auto release = [gate] {
    std::lock_guard lock(gate->mutex);
    gate->open = true;
    gate->changed.notify_all();
  };
  app->send_line(R"({"id":77,"cmd":"request_manual_sync","args":{}})");
  {
    std::unique_lock lock(gate->mutex);
    ASSERT_TRUE(gate->changed.wait_for(lock, std::chrono::seconds(10), [&] { return gate->reached; }));
  }
  EXPECT_EQ(ok_of(call("logout")), "null");
  const auto answered = app->answer(77);
  release();
  EXPECT_EQ(ok_of(answered), "rejected: the sync was stopped");
  EXPECT_EQ(completes->load(), 2) << "no upload after the sign-out";
  // The cut-off cycle ends as soon as it sees the stop, before the sign-out or after it; the status
  // then says the user signed out, or that a sign-in is needed to sync.
  const auto now = status();
  EXPECT_EQ(now["authState"], "missing_login");
  const std::string told = now["message"];
  EXPECT_TRUE(told == "Signed out of Velmora AI desktop." || told == "Sign in to sync Kossam.") << told;
  EXPECT_NE(log_text().find("INFO sync.manual: the sync was stopped"), std::string::npos) << log_text();
}

TEST_F(DriveCommandTest, ManualSyncEndsWithTheProviderRefreshAndAnswersItsFailure) {
  start();
  use_drive();
  drive.add_file({"f1", "a.txt", std::nullopt, "abc"});
  int refreshes = 0;
  bool pulled_first = false;
  std::optional<std::string> failure;
  drive_state->start_windows_provider = [&](AppRuntime&) {
    ++refreshes;
    auto item = core::local_item_path(*core, "f1");
    pulled_first = item.ok() && item->has_value();
    return failure;
  };

  EXPECT_EQ(ok_of(call("request_manual_sync")), "null");
  EXPECT_EQ(refreshes, 1);
  EXPECT_TRUE(pulled_first);

  // The cycle completed and the folder could not be shown: the answer is the folder's failure, and the
  // log says the sync completed and names the provider's failure apart, never as a failed sync.
  failure = "register Kossam sync root: access denied";
  const size_t before = log_text().size();
  EXPECT_EQ(ok_of(call("request_manual_sync")), "rejected: register Kossam sync root: access denied");
  EXPECT_EQ(refreshes, 2);
  std::string added = log_text().substr(before);
  EXPECT_NE(added.find("INFO sync.manual: Manual sync completed"), std::string::npos) << added;
  EXPECT_NE(added.find("ERROR provider.refresh: register Kossam sync root: access denied"), std::string::npos) << added;
  EXPECT_EQ(added.find("ERROR sync"), std::string::npos) << added;

  // A refresh a quit or sign-out stopped is no failure at all.
  failure = provider::kRefreshStoppedText;
  const size_t stopped_at = log_text().size();
  EXPECT_EQ(ok_of(call("request_manual_sync")), std::string("rejected: ") + provider::kRefreshStoppedText);
  added = log_text().substr(stopped_at);
  EXPECT_NE(added.find(std::string("INFO provider.refresh: ") + provider::kRefreshStoppedText), std::string::npos)
      << added;
  EXPECT_EQ(added.find("ERROR"), std::string::npos) << added;
  EXPECT_EQ(refreshes, 3);

  // A cycle that failed asks for no refresh.
  core->with_state([](core::CoreState& s) {
    s.stored_login.reset();
    s.drive_session.reset();
  });
  EXPECT_EQ(ok_of(call("request_manual_sync")), "rejected: Supabase login is required before Kossam sync");
  EXPECT_EQ(refreshes, 3);
  EXPECT_NE(log_text().find("ERROR sync.manual: Supabase login is required before Kossam sync"), std::string::npos);
}

// Deletions a cycle held back wait for the front end's confirmation, which the next sync carries out.
TEST_F(DriveCommandTest, ConfirmingHeldDeletionsLetsTheNextSyncSendThem) {
  start();
  use_drive();
  std::filesystem::create_directories(root());
  for (int i = 0; i < 60; ++i) velmora::testing::write_file(root() / ("f" + std::to_string(i) + ".txt"), "bytes");
  ASSERT_EQ(ok_of(call("request_manual_sync")), "null");
  ASSERT_EQ(drive.files().size(), 60u);
  EXPECT_EQ(ok_of(call("confirm_kossam_deletions")), "rejected: No Kossam deletions wait for confirmation.");

  for (int i = 0; i < 60; ++i) std::filesystem::remove(root() / ("f" + std::to_string(i) + ".txt"));
  EXPECT_EQ(ok_of(call("request_manual_sync")), "null");
  auto now = status();
  EXPECT_EQ(now["state"], "error");
  EXPECT_EQ(now["message"], "Kossam found 60 files deleted here. Confirm to delete them on the drive too, or restore them.");
  EXPECT_EQ(drive.files().size(), 60u);

  EXPECT_EQ(ok_of(call("confirm_kossam_deletions")), "null");
  EXPECT_EQ(ok_of(call("request_manual_sync")), "null");
  EXPECT_TRUE(drive.files().empty());
  EXPECT_NE(log_text().find("INFO sync.confirm_deletions: Deletions confirmed by the user"), std::string::npos)
      << log_text();
}

TEST_F(DriveCommandTest, RevealSyncsStartsTheProviderAndSelectsTheFile) {
  start();
  use_drive();
  drive.add_folder({"d1", "My Docs"});
  drive.add_file({"f1", "a b.txt", "d1", "abc"});
  int provider_starts = 0;
  drive_state->start_windows_provider = [&](AppRuntime&) {
    ++provider_starts;
    // The provider lays the placeholder down where nothing stands (in a plain folder the pull put the file there).
    std::filesystem::create_directories(root() / "My Docs");
    if (!std::filesystem::exists(root() / "My Docs" / "a b.txt"))
      velmora::testing::write_file(root() / "My Docs" / "a b.txt", "");
    return std::optional<std::string>();
  };

  EXPECT_EQ(ok_of(call("reveal_kossam_file", {{"fileId", " \u00a0f1\u3000 "}})), "null");
  EXPECT_EQ(provider_starts, 1);
  auto shown = runner.calls_of("gdbus");
  ASSERT_EQ(shown.size(), 1u);
  EXPECT_EQ(shown[0].args.at(8), "['" + platform::file_uri(root() / "My Docs" / "a b.txt") + "']");
  EXPECT_NE(shown[0].args.at(8).find("My%20Docs/a%20b.txt"), std::string::npos);
  EXPECT_NE(log_text().find("INFO drive.reveal_file: Revealing Kossam file in the file manager\nf1\n"), std::string::npos)
      << log_text();

  // No file manager answers the call: the folder opens instead.
  runner.on_run("gdbus", velmora::testing::RecordingProcessRunner::exits_with(1));
  EXPECT_EQ(ok_of(call("reveal_kossam_file", {{"fileId", "f1"}})), "null");
  auto opened = runner.calls_of("xdg-open");
  ASSERT_EQ(opened.size(), 1u);
  EXPECT_EQ(opened[0].args, std::vector<std::string>({(root() / "My Docs").string()}));
}

TEST_F(DriveCommandTest, RevealErrorTexts) {
  start();
  // Blank ids are refused before anything is logged or synced.
  EXPECT_EQ(ok_of(call("reveal_kossam_file", {{"fileId", " \t "}})), "rejected: Kossam file id is required");
  EXPECT_EQ(log_text().find("drive.reveal_file"), std::string::npos);
  // Without a login the cycle fails.
  EXPECT_EQ(ok_of(call("reveal_kossam_file", {{"fileId", "f1"}})),
            "rejected: Supabase login is required before Kossam sync");

  use_drive();
  drive.add_file({"f1", "a.txt", std::nullopt, "abc"});
  // Its download fails, so nothing stands at its place.
  drive.set_download_status(500);
  drive.set_fallback_stream(std::nullopt);
  EXPECT_EQ(ok_of(call("reveal_kossam_file", {{"fileId", "nope"}})),
            "rejected: Kossam file is not available in local sync metadata");
  EXPECT_EQ(ok_of(call("reveal_kossam_file", {{"fileId", "f1"}})),
            "rejected: Kossam file placeholder is not available on disk yet");
  drive_state->start_windows_provider = [](AppRuntime&) {
    return std::optional<std::string>("register Kossam sync root: access denied");
  };
  EXPECT_EQ(ok_of(call("reveal_kossam_file", {{"fileId", "f1"}})), "rejected: register Kossam sync root: access denied");
  EXPECT_TRUE(runner.calls_of("gdbus").empty());
}

TEST_F(DriveCommandTest, OpenFolderLogsFirstThenOpensTheDriveRoot) {
  start();
  EXPECT_EQ(ok_of(call("open_kossam_folder")), "null");
  auto opened = runner.calls_of("xdg-open");
  ASSERT_EQ(opened.size(), 1u);
  EXPECT_EQ(opened[0].args, std::vector<std::string>({root().string()}));
  EXPECT_TRUE(std::filesystem::is_directory(root() / "Nembra" / "Files"));

  std::filesystem::remove_all(root());
  velmora::testing::write_file(root(), "in the way");
  const size_t lines_before = log_text().size();
  EXPECT_EQ(ok_of(call("open_kossam_folder")), "rejected: create local Kossam folder");
  EXPECT_NE(log_text().find("INFO drive.open_folder: Opening Kossam folder in the file manager", lines_before), std::string::npos);

  runner.on_spawn("xdg-open", [](const ProcessRequest&) -> Status { return Error("program not found"); });
  std::filesystem::remove(root());
  EXPECT_EQ(ok_of(call("open_kossam_folder")), "rejected: program not found");
}

TEST_F(DriveCommandTest, StatusReportsTheProviderAsItsStateSays) {
  start();
  EXPECT_EQ(status()["providerRunning"], false);
  drive_state->provider_running = [] { return true; };
  EXPECT_EQ(status()["providerRunning"], true);
}

}  // namespace
}  // namespace velmora::desktop::testing
