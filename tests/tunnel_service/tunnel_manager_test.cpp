// Connect and disconnect against a scripted velmora-sc, with waits that move a fake clock.
#include "tunnel_service/src/tunnel_manager.h"

#include "platform/data_protection.h"
#include "tests/tunnel_service/tunnel_fixture.h"

namespace velmora::tunnel {
namespace {

using State = testing::ScriptedSc::State;
using Verbs = std::vector<std::string>;

// The configuration contains the word PrivateKey so that a test can search the stored file for it
// and notice text that was not sealed.
const ConnectRequest kRequest{{"a-1", "node-7", "peer-3"}, "[Interface]\nPrivateKey = k\n"};

// Calls connect_tunnel and disconnect_tunnel directly, without the HTTP service, and judges them
// by the verbs they ran, the files they left and the time they waited.
class TunnelManagerTest : public TunnelFixture {
 protected:
  std::filesystem::path config_path() const { return env_.data_dir() / "tunnels" / "VelmoraTunnel.conf.dpapi"; }
  std::filesystem::path assignment_path() const { return env_.data_dir() / "pelgrun-assignment.dpapi"; }
};

TEST_F(TunnelManagerTest, ConnectInstallsAFreshServiceWaitsStoresAndAnswersConnected) {
  sc_.set_state(State::running);  // an earlier tunnel is replaced
  // Successive looks at the service see these states in turn, and the last one stays.
  sc_.after_start({State::start_pending, State::start_pending, State::running});
  Result<VpnStatus> status = connect_tunnel(settings_, kRequest);
  ASSERT_TRUE(status.ok()) << status.error().full();
  EXPECT_EQ(status->state, "connected");
  EXPECT_EQ(status->connectedNodeId, "node-7");
  // The query after stop confirms that the old tunnel has ended before it is deleted. Of the four
  // after start, three belong to the wait (pending, pending, running) and the last is the final
  // status read.
  EXPECT_EQ(sc_.verbs(), (Verbs{"stop", "query", "delete", "create", "sidtype", "description", "start", "query",
                                "query", "query", "query"}));
  // Each option name ending in "=" and its value are separate arguments. Inside the binPath value
  // both paths have their own quotes, so a space in a folder name does not split the command line.
  EXPECT_EQ(sc_.last_args("create"),
            (Verbs{"create", "WireGuardTunnel$VelmoraTunnel", "binPath=",
                   "\"" + settings_.executable_path + "\" --run-tunnel \"" + config_path().string() + "\"", "start=",
                   "demand", "type=", "own", "error=", "normal", "DisplayName=", "Morvek", "depend=", "Nsi/TcpIp"}));
  EXPECT_EQ(sc_.last_args("sidtype"), (Verbs{"sidtype", "WireGuardTunnel$VelmoraTunnel", "unrestricted"}));
  EXPECT_EQ(sc_.last_args("description"),
            (Verbs{"description", "WireGuardTunnel$VelmoraTunnel", "Morvek secure Pelgrun tunnel."}));
  // The configuration is protected, never written in the clear.
  std::string blob = testing::read_file(config_path());
  EXPECT_EQ(blob.find("PrivateKey"), std::string::npos);
  // Opening the file with the key gives back the exact text, so the word is missing above because
  // the content is sealed and not because it was lost.
  EXPECT_EQ(*platform::unprotect_data(blob, key_file()), kRequest.configText);
  EXPECT_TRUE(read_stored_assignment(key_file()).has_value());
  // There is a pause after each of the two pending looks and none after the running one.
  EXPECT_EQ(sleeper_.count(), 2u);
  EXPECT_NE(log_text().find("] INFO connect: Morvek tunnel is connected\n"), std::string::npos);
}

TEST_F(TunnelManagerTest, ConfigurationAndAssignmentAreReplacedWholeNeverRewrittenInPlace) {
  sc_.after_start({State::running});
  ASSERT_TRUE(connect_tunnel(settings_, kRequest).ok());
  // Second names for the files as they are: an in-place write would change what they show.
  std::filesystem::create_hard_link(config_path(), env_.root() / "config-before");
  // A hard link stays with the old file's content when another file is renamed over the path, but
  // it would show new bytes if the file were written in place.
  std::filesystem::create_hard_link(assignment_path(), env_.root() / "assignment-before");
  std::string config_before = testing::read_file(config_path());
  std::string assignment_before = testing::read_file(assignment_path());
  sc_.after_start({State::running});
  ASSERT_TRUE(connect_tunnel(settings_, {{"a-2", "node-8", "peer-4"}, "[Interface]\nPrivateKey = other\n"}).ok());
  EXPECT_EQ(testing::read_file(env_.root() / "config-before"), config_before);
  EXPECT_EQ(testing::read_file(env_.root() / "assignment-before"), assignment_before);
  EXPECT_NE(testing::read_file(config_path()), config_before);
  EXPECT_EQ(read_stored_assignment(key_file())->assignment.nodeId, "node-8");
  for (const auto& entry : std::filesystem::directory_iterator(config_path().parent_path()))
    EXPECT_EQ(entry.path().filename(), config_path().filename()) << "no temporary file is left";
}

TEST_F(TunnelManagerTest, StartThatFindsItRunningIsLoggedAndGoesOn) {
  sc_.set_state(State::stopped);
  // 1056 is the Windows code for a service that is already running, which connect must treat as
  // success.
  sc_.fail_verb("start", 1056);
  // Code 0 forces a success that does not change the scripted state, so create and delete leave
  // the service as it was set.
  sc_.fail_verb("create", 0);
  sc_.fail_verb("delete", 0);
  // 1062 means that the service was not started, so there is no stop to wait for.
  sc_.fail_verb("stop", 1062);
  // The forced answers leave the state alone: make the wait see it running.
  sc_.set_state(State::running);
  Result<VpnStatus> status = connect_tunnel(settings_, kRequest);
  ASSERT_TRUE(status.ok()) << status.error().full();
  EXPECT_NE(log_text().find("] INFO connect: Morvek tunnel was already running\n"), std::string::npos);
}

TEST_F(TunnelManagerTest, TunnelThatNeverRunsFailsAfterTwentySecondsWithoutStoring) {
  // A single pending state repeats for every look, so the wait can end only through its time
  // limit.
  sc_.after_start({State::start_pending});
  Result<VpnStatus> status = connect_tunnel(settings_, kRequest);
  ASSERT_FALSE(status.ok());
  EXPECT_EQ(status.error().full(), "wait for Morvek to start: Morvek tunnel did not reach Running");
  // These are seconds of the fake clock. The exact total pins the limit down without the test
  // taking that long.
  EXPECT_EQ(sleeper_.total(), std::chrono::seconds(20));
  // The assignment is stored only after the tunnel has been seen running, while the configuration
  // must be on disk before the start because the service's command line names it.
  EXPECT_FALSE(std::filesystem::exists(assignment_path()));
  EXPECT_TRUE(std::filesystem::exists(config_path()));  // nothing is rolled back
  EXPECT_EQ(sc_.state(), State::start_pending);
}

TEST_F(TunnelManagerTest, TunnelThatEndsBeforeRunningFailsAtOnce) {
  // What a tunnel role does when a tool it needs is missing: it ends right after its start.
  for (State ended : {State::stopped, State::missing}) {
    // A new sleeper for each pass starts its total at zero, so a wait in the first pass can't be
    // counted in the second. ScopedTime puts it in use until the end of the pass.
    RecordingSleeper sleeper(&clock_);
    ScopedTime time(&clock_, &sleeper);
    sc_.after_start({ended});
    Result<VpnStatus> status = connect_tunnel(settings_, kRequest);
    ASSERT_FALSE(status.ok());
    EXPECT_EQ(status.error().full(), "wait for Morvek to start: Morvek tunnel did not reach Running");
    EXPECT_EQ(sleeper.total(), std::chrono::milliseconds(0)) << "no wait for a state that never comes";
  }
}

TEST_F(TunnelManagerTest, StopThatNeverEndsGivesUpAfterFifteenSecondsAndDeletesAnyway) {
  sc_.set_state(State::running);
  // The service stays in this state however often it is asked, so the wait for the stop runs to
  // its limit.
  sc_.after_stop({State::stop_pending});
  Result<VpnStatus> status = disconnect_tunnel(settings_);
  ASSERT_TRUE(status.ok()) << status.error().full();
  EXPECT_EQ(sleeper_.total(), std::chrono::seconds(15));
  EXPECT_EQ(sc_.verbs().back(), "query");  // the final status read
  EXPECT_EQ(sc_.last_args("delete"), (Verbs{"delete", "WireGuardTunnel$VelmoraTunnel"}));
}

TEST_F(TunnelManagerTest, FinalStatusNotRunningFailsButKeepsTheAssignment) {
  // The wait uses up the first state and the final status read gets the second, which is a tunnel
  // that ends just after it came up.
  sc_.after_start({State::running, State::stopped});
  Result<VpnStatus> status = connect_tunnel(settings_, kRequest);
  ASSERT_FALSE(status.ok());
  EXPECT_EQ(status.error().full(), "Morvek tunnel process started but is not running.");
  // The assignment is written between those two looks and is not taken back when the second one
  // fails.
  EXPECT_TRUE(read_stored_assignment(key_file()).has_value());
}

TEST_F(TunnelManagerTest, FailuresNameTheirStep) {
  struct Case {
    const char* verb;
    int code;
    std::string error_prefix;
  };
  // The rows follow the order in which connect runs its steps. The prefixes end before text that
  // varies, such as the path after binPath, and the sidtype row also shows that the tool's output
  // is part of the error.
  const Case cases[] = {
      {"stop", 5, "stop Morvek tunnel component: sc.exe stop WireGuardTunnel$VelmoraTunnel failed with code 5: "},
      {"delete", 1061, "delete Morvek tunnel component: sc.exe delete WireGuardTunnel$VelmoraTunnel failed with code 1061"},
      {"create", 1073, "install Morvek tunnel component: sc.exe create WireGuardTunnel$VelmoraTunnel binPath= \""},
      {"sidtype", 5, "set Morvek tunnel service SID: sc.exe sidtype WireGuardTunnel$VelmoraTunnel unrestricted failed with code 5: [SC] sidtype FAILED denied"},
      {"description", 5, "set Morvek tunnel description: sc.exe description"},
      {"start", 1053, "start Morvek tunnel component: sc.exe start WireGuardTunnel$VelmoraTunnel failed with code 1053"},
  };
  for (const Case& c : cases) {
    // A new script for each row, so a verb made to fail in one pass does not fail in the next.
    testing::ScriptedSc fresh(processes_, "velmora-sc-scripted");
    fresh.set_state(State::stopped);
    fresh.fail_verb(c.verb, c.code, "denied");
    Result<VpnStatus> status = connect_tunnel(settings_, kRequest);
    ASSERT_FALSE(status.ok()) << c.verb;
    // rfind with position 0 can match only at the very start, so this checks for a prefix.
    EXPECT_EQ(status.error().full().rfind(c.error_prefix, 0), 0u) << status.error().full();
  }
}

TEST_F(TunnelManagerTest, MissingTunnelLibraryFailsBeforeAnyFileOrServiceStep) {
  std::filesystem::remove(env_.root() / "bin" / kTunnelLibraryName);
  Result<VpnStatus> status = connect_tunnel(settings_, kRequest);
  ASSERT_FALSE(status.ok());
  EXPECT_EQ(status.error().full(),
            "Morvek runtime file is missing: " + (env_.root() / "bin" / kTunnelLibraryName).string());
  // The library is looked for first, so a broken installation leaves an earlier tunnel and its
  // files as they were.
  EXPECT_TRUE(sc_.verbs().empty());
  EXPECT_FALSE(std::filesystem::exists(config_path()));
}

TEST_F(TunnelManagerTest, DisconnectWhenNothingIsInstalledIsIdleWithoutWaiting) {
  Result<VpnStatus> status = disconnect_tunnel(settings_);
  ASSERT_TRUE(status.ok());
  EXPECT_EQ(status->state, "idle");
  // No query stands between stop and delete: when stop finds no service, there is nothing to wait
  // for. The one query is the final status read.
  EXPECT_EQ(sc_.verbs(), (Verbs{"stop", "delete", "query"}));
  EXPECT_EQ(sleeper_.count(), 0u);
}

TEST_F(TunnelManagerTest, DisconnectOfAnInstalledButStoppedTunnelSkipsTheWaitAndRemovesTheFiles) {
  sc_.after_start({State::running});
  // A real connect comes first so that both files exist and their removal can be seen.
  ASSERT_TRUE(connect_tunnel(settings_, kRequest).ok());
  sc_.set_state(State::stopped);  // 1062 from stop
  Result<VpnStatus> status = disconnect_tunnel(settings_);
  ASSERT_TRUE(status.ok());
  EXPECT_EQ(status->state, "idle");
  EXPECT_FALSE(std::filesystem::exists(config_path()));
  EXPECT_FALSE(std::filesystem::exists(assignment_path()));
}

TEST_F(TunnelManagerTest, SealsWithTheKeyFileResolvedAtStartUpWhereverTheEnvironmentPointsLater) {
  // As the service's entry sets it up, then the environment names another account's folder.
  settings_.data_protection_key_file = default_tunnel_settings().data_protection_key_file;
  EXPECT_EQ(key_file(), env_.env_key_file());
  const std::filesystem::path elsewhere = env_.root() / "elsewhere";
  // Both variables change only after the key path has been resolved, and they stay changed until
  // the test ends. Code that looked the path up again would now get another folder.
  testing::ScopedEnv home("HOME", elsewhere.c_str());
  testing::ScopedEnv config_home("XDG_CONFIG_HOME", (elsewhere / ".config").c_str());

  sc_.after_start({State::running});
  Result<VpnStatus> status = connect_tunnel(settings_, kRequest);
  ASSERT_TRUE(status.ok()) << status.error().full();
  EXPECT_EQ(status->connectedNodeId, "node-7") << "the assignment was read back with the same key";
  // value_or turns a failed opening into an empty text, so the test reports a mismatch instead of
  // reading a result that isn't there.
  EXPECT_EQ(platform::unprotect_data(testing::read_file(config_path()), env_.env_key_file()).value_or(""),
            kRequest.configText);
  EXPECT_TRUE(platform::unprotect_data(testing::read_file(assignment_path()), env_.env_key_file()).ok());
  // Nothing was created under the new location, so no step made a second key there.
  EXPECT_FALSE(std::filesystem::exists(elsewhere));
}

TEST_F(TunnelManagerTest, DisconnectThatCannotDeleteKeepsBothFiles) {
  sc_.after_start({State::running});
  ASSERT_TRUE(connect_tunnel(settings_, kRequest).ok());
  sc_.fail_verb("delete", 5);
  Result<VpnStatus> status = disconnect_tunnel(settings_);
  ASSERT_FALSE(status.ok());
  // message() gives just the failed step, while full(), used in the other tests, adds the causes
  // behind it.
  EXPECT_EQ(status.error().message(), "delete Morvek tunnel component");
  // The service is still installed and its command line still names the configuration, so removing
  // the files would leave it pointing at nothing.
  EXPECT_TRUE(std::filesystem::exists(config_path()));
  EXPECT_TRUE(std::filesystem::exists(assignment_path()));
}

}  // namespace
}  // namespace velmora::tunnel
