// velmora-sc as a real program with its supervised backend: verbs, exit codes, query text, and a
// service that moves from START_PENDING to RUNNING when it says READY=1.
#include <gtest/gtest.h>

#include <thread>

#include "base/process_runner.h"
#include "service_common/src/sc_runner.h"
#include "tests/support/service_env.h"

namespace velmora::service {
namespace {

class VelmoraScTest : public ::testing::Test {
 protected:
  testing::ServiceEnv env_;
  testing::ScopedEnv backend_{"VELMORA_SC_BACKEND", "supervised"};
  ScRunner sc_{VELMORA_SC, "run sc", false};

  ScOutput run(std::vector<std::string> args) {
    Result<ScOutput> out = run_sc(sc_, args, {0, 1, 87, 1056, 1060, 1062, 1072, 1073});
    EXPECT_TRUE(out.ok()) << out.error().full();
    return out.ok() ? *out : ScOutput{"", -1};
  }

  // Polls the real supervisor; each poll is one short child process.
  TunnelServiceState wait_for(const std::string& name, TunnelServiceState wanted) {
    TunnelServiceState state = TunnelServiceState::Other;
    for (int i = 0; i < 500; ++i) {
      state = query_tunnel_service_state(sc_, name);
      if (state == wanted) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return state;
  }

  void create(const std::string& name, const std::string& bin_path) {
    ASSERT_EQ(run({"create", name, "binPath=", bin_path, "start=", "demand", "type=", "own", "error=", "normal",
                   "DisplayName=", "Test", "depend=", "Nsi/TcpIp"})
                  .exit_code,
              0);
  }
};

TEST_F(VelmoraScTest, LifeCycleWithTheExitCodesOfTheServicesTool) {
  const std::string name = "WireGuardTunnel$ScTest";
  EXPECT_EQ(run({"query", name}).exit_code, 1060);
  EXPECT_EQ(run({"stop", name}).exit_code, 1060);
  EXPECT_EQ(run({"delete", name}).exit_code, 1060);
  EXPECT_EQ(run({"sidtype", name, "unrestricted"}).exit_code, 1060);
  create(name, std::string("\"") + VELMORA_NOTIFY_SERVICE + "\"");
  EXPECT_EQ(run({"create", name, "binPath=", "/bin/true"}).exit_code, 1073);
  EXPECT_EQ(run({"sidtype", name, "unrestricted"}).exit_code, 0);
  EXPECT_EQ(run({"description", name, "A test."}).exit_code, 0);
  ScOutput stopped = run({"query", name});
  EXPECT_EQ(stopped.exit_code, 0);
  EXPECT_NE(stopped.stdout_text.find("STATE              : 1  STOPPED"), std::string::npos) << stopped.stdout_text;
  EXPECT_EQ(run({"stop", name}).exit_code, 1062);

  EXPECT_EQ(run({"start", name}).exit_code, 0);
  EXPECT_EQ(wait_for(name, TunnelServiceState::Running), TunnelServiceState::Running);
  EXPECT_NE(run({"query", name}).stdout_text.find("STATE              : 4  RUNNING"), std::string::npos);
  EXPECT_EQ(run({"start", name}).exit_code, 1056);

  EXPECT_EQ(run({"stop", name}).exit_code, 0);
  EXPECT_EQ(wait_for(name, TunnelServiceState::Stopped), TunnelServiceState::Stopped);
  EXPECT_EQ(run({"delete", name}).exit_code, 0);
  EXPECT_EQ(run({"query", name}).exit_code, 1060);
}

TEST_F(VelmoraScTest, ServiceThatNeverReportsStaysStartPendingAndDeleteWaitsForItsEnd) {
  const std::string name = "WireGuardTunnel$ScSilent";
  create(name, std::string("\"") + VELMORA_NOTIFY_SERVICE + "\" --silent");
  EXPECT_EQ(run({"start", name}).exit_code, 0);
  EXPECT_EQ(query_tunnel_service_state(sc_, name), TunnelServiceState::StartPending);
  // Deleted while it runs: marked, and gone once it has stopped.
  EXPECT_EQ(run({"delete", name}).exit_code, 0);
  EXPECT_EQ(run({"delete", name}).exit_code, 1072);
  EXPECT_EQ(run({"create", name, "binPath=", "/bin/true"}).exit_code, 1072);
  EXPECT_EQ(run({"stop", name}).exit_code, 0);
  EXPECT_EQ(wait_for(name, TunnelServiceState::Missing), TunnelServiceState::Missing);
}

TEST_F(VelmoraScTest, BadNamesAndArgumentsAreRefused) {
  EXPECT_EQ(run({"query", "../escape"}).exit_code, 87);
  EXPECT_EQ(run({"create", "S", "binPath="}).exit_code, 87);
  EXPECT_EQ(run({"create", "S", "binPath=", ""}).exit_code, 87);
  EXPECT_EQ(run({"create", "S", "shell=", "x"}).exit_code, 87);
  EXPECT_EQ(run({"frobnicate", "S"}).exit_code, 87);
}

}  // namespace
}  // namespace velmora::service
