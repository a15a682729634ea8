// The local backend a newcomer runs (scripts/run --local), used the way the program uses it: sign in,
// a manual sync of the sample drive with an upload, the VPN nodes with their latency probe and the
// provisioning reply, the home-server poll's route; and a new sign-in starting the drive folder.
#include "tests/support/local_backend.h"

#include <gtest/gtest.h>

#include "core/src/backend/signed_request.h"
#include "desktop/src/home_server/home_server_backend.h"
#include "desktop/src/home_server/home_server_records.h"
#include "desktop/src/vpn/vpn_latency.h"
#include "desktop/src/vpn/vpn_nodes.h"
#include "tests/desktop/command_fixture.h"

namespace velmora::desktop::testing {
namespace {

constexpr const char* kEmail = "dev@velmora.test";
constexpr const char* kPassword = "velmora-dev";

class LocalBackendTest : public CommandTest {
 protected:
  void sign_in() {
    start(local.backend.url());
    drive_state->start_windows_provider = [this](AppRuntime&) -> std::optional<std::string> {
      ++provider_starts;
      return provider_failure;
    };
    ASSERT_EQ(ok_of(call("login", {{"request", {{"email", kEmail}, {"password", kPassword}}}})), "null");
  }
  nlohmann::json status() { return nlohmann::json::parse(ok_of(call("get_status"))); }

  velmora::testing::LocalBackend local{kEmail, kPassword};
  int provider_starts = 0;
  std::optional<std::string> provider_failure;
};

TEST_F(LocalBackendTest, SyncsTheSampleDriveAndKeepsAnUploadInMemory) {
  sign_in();
  const auto root = world.root() / "profile" / "Kossam";
  std::filesystem::create_directories(root);
  velmora::testing::write_file(root / "mine.txt", "written here");

  ASSERT_EQ(ok_of(call("request_manual_sync")), "null") << log_text();
  auto now = status();
  EXPECT_EQ(now["state"], "idle");
  // Three folders, three files, and the upload.
  EXPECT_EQ(now["localItemCount"], 7);
  EXPECT_EQ(now["message"], "Kossam is up to date (4 files).");  // three sample files and the upload
  bool uploaded = false;
  for (const auto& file : local.drive.files())
    if (file.name == "mine.txt") uploaded = file.content == "written here";
  EXPECT_TRUE(uploaded);
}

TEST_F(LocalBackendTest, AnswersTheVpnAndHomeServerRoutesAsTheProgramReadsThem) {
  sign_in();
  auto nodes = vpn::fetch_vpn_node_list(*core);
  ASSERT_TRUE(nodes.ok()) << nodes.error().full();
  ASSERT_TRUE((*nodes)["nodes"].is_array());
  ASSERT_EQ((*nodes)["nodes"].size(), 1u);
  auto probe = vpn::measure_node_latency((*nodes)["nodes"][0]["latencyTestUrl"].get<std::string>());
  EXPECT_TRUE(probe.reachable) << probe.error.value_or("");

  auto provision = core::send_signed_api_request(
      *core, core::DashboardApiRequest{"POST", "/api/vpn/provision", nlohmann::json{{"nodeId", "node-ams"}}});
  ASSERT_TRUE(provision.ok()) << provision.error().full();
  EXPECT_TRUE(provision->ok);
  EXPECT_EQ(provision->body["data"]["assignment"]["nodeId"], "node-ams");

  auto pending = home_server::home_server_backend_request(*core, "GET", "/api/home-server/pending-command?publicKey=k");
  ASSERT_TRUE(pending.ok()) << pending.error().full();
  auto command = home_server::read_pending_command_response(*pending);
  ASSERT_TRUE(command.ok()) << command.error().full();
  EXPECT_FALSE(command->pending.has_value());
  auto registered = home_server::home_server_backend_request(*core, "POST", "/api/home-server/register",
                                                             nlohmann::json{{"publicKey", "k"}, {"listenPort", 51820}});
  EXPECT_TRUE(registered.ok()) << registered.error().full();
}

// Sign-out disconnects the drive folder; a sign-in brings it back as the program's start does, and a
// provider that cannot start is reported without failing the sign-in.
TEST_F(LocalBackendTest, ASignInStartsTheDriveFolderAndReportsAFailedStart) {
  sign_in();
  EXPECT_EQ(provider_starts, 1);
  ASSERT_EQ(ok_of(call("logout")), "null");
  provider_failure = "connect the drive folder failed: FUSE is not available";
  ASSERT_EQ(ok_of(call("login", {{"request", {{"email", kEmail}, {"password", kPassword}}}})), "null");
  EXPECT_EQ(provider_starts, 2);
  auto events = app->events("provider-start-failed", 1);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0]["payload"], "connect the drive folder failed: FUSE is not available");
}

}  // namespace
}  // namespace velmora::desktop::testing
