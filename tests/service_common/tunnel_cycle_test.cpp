// The shared tunnel cycle against a scripted velmora-sc: both start-wait rules side by side, the
// install steps with and without a description, and the program roles.
#include "service_common/src/tunnel_cycle.h"

#include <gtest/gtest.h>

#include "service_common/src/tunnel_library.h"
#include "tests/support/scripted_sc.h"
#include "tests/support/temp_dir.h"

namespace velmora::service {
namespace {

using State = testing::ScriptedSc::State;
using Verbs = std::vector<std::string>;

// The texts differ from one another, so an expected message also proves which step produced it.
constexpr TunnelTexts kTexts{
    .resolve_executable = "resolve for check",
    .no_executable_folder = "no folder",
    .library_missing = "library missing: ",
    .create_config_folder = "create folder",
    .protect_failed = "cannot protect",
    .protect_config = "protect",
    .write_config = "write",
    .stop = "stop it",
    .remove = "delete it",
    .resolve_install_executable = "resolve for install",
    .install = "install it",
    .display_name = "Test Tunnel",
    .set_sid = "set sid",
    .description = "A test tunnel.",
    .set_description = "set description",
    .start = "start it",
    .tunnel = "test tunnel",
    .wait_running = "wait for it",
    .resolve_role_executable = "resolve for role",
    .tunnel_failed = "tunnel failed",
};

// The first time bounds the wait while the tunnel still shows Stopped, the second the wait while
// it is starting. With true, a tunnel found stopped or missing ends the wait at once.
constexpr RunningWait kEndsAtOnce{std::chrono::seconds(20), std::chrono::seconds(20), true};
constexpr RunningWait kFollowsTheProcess{std::chrono::seconds(20), std::chrono::seconds(300), false};

// The scripted sc_, the sleeper_ and processes_ come from the fixture base. Waits are read from
// the sleeper's total, which is why the tests can compare them exactly.
class TunnelCycleTest : public ::testing::Test, protected testing::ScriptedScFixture {
 protected:
  TunnelService tunnel(const RunningWait& wait = kEndsAtOnce, const TunnelTexts& texts = kTexts) const {
    return {runner_, "WireGuardTunnel$Test", executable_, texts, wait};
  }

  testing::TempDir dir_;
  // Built from dir_, so dir_ has to stay declared before it. No file is ever created there, so the
  // folder holds no tunnel library either, which the last test relies on.
  std::string executable_ = (dir_.path() / "service").string();
  ScRunner runner_{"velmora-sc-scripted", "run sc", false};
};

// One service gives up on a start as soon as the tunnel is found ended and never waits past 20
// seconds; the other waits through an early Stopped and follows a starting tunnel up to 300.
TEST_F(TunnelCycleTest, StartWaitTable) {
  struct Case {
    std::string name;
    RunningWait wait;
    std::vector<State> states;
    bool ok;
    std::chrono::milliseconds slept;
  };
  // The states a tunnel shows after its start: starting for `polls` queries, then `then`.
  auto starting = [](size_t polls, State then) {
    // starting(6, stopped) gives seven states: six times start_pending, then stopped.
    std::vector<State> states(polls, State::start_pending);
    states.push_back(then);
    return states;
  };
  // One poll takes half a second, as the expected times show: 80 polls are 40 seconds, past the 20
  // second limit but well within the 300, and 6 polls are 3 seconds.
  const std::vector<State> slow = starting(80, State::running);
  const std::vector<State> ended = starting(6, State::stopped);
  // 1000 polls would last 500 seconds, so the 300 second limit is reached before the script runs
  // out.
  const std::vector<State> hung = starting(1000, State::start_pending);
  // The same scripted states appear under both rules where the outcome differs: the slow start
  // fails after 20 seconds under one and succeeds after 40 under the other.
  const std::vector<Case> cases = {
      {"at once: running", kEndsAtOnce, {State::running}, true, std::chrono::seconds(0)},
      {"at once: stopped", kEndsAtOnce, {State::stopped}, false, std::chrono::seconds(0)},
      {"at once: missing", kEndsAtOnce, {State::missing}, false, std::chrono::seconds(0)},
      {"at once: ended while starting", kEndsAtOnce, ended, false, std::chrono::seconds(3)},
      {"at once: slow start", kEndsAtOnce, slow, false, std::chrono::seconds(20)},
      {"follows: stopped before starting", kFollowsTheProcess, {State::stopped}, false, std::chrono::seconds(20)},
      {"follows: ended while starting", kFollowsTheProcess, ended, false, std::chrono::seconds(3)},
      {"follows: slow start", kFollowsTheProcess, slow, true, std::chrono::seconds(40)},
      {"follows: hung start", kFollowsTheProcess, hung, false, std::chrono::seconds(300)},
  };
  for (const Case& c : cases) {
    // Puts the service back to stopped, since the case before may have left it running or missing.
    sc_.set_state(State::stopped);
    sc_.after_start(c.states);
    ASSERT_TRUE(start_tunnel_service(tunnel(c.wait)).ok()) << c.name;
    // The total keeps growing over the cases, so only the difference from here on is the time
    // spent in this wait.
    std::chrono::milliseconds before = sleeper_.total();
    Status wait = wait_for_tunnel_running(tunnel(c.wait));
    EXPECT_EQ(wait.ok(), c.ok) << c.name;
    EXPECT_EQ(sleeper_.total() - before, c.slept) << c.name;
    if (!wait.ok()) {
      // An ended tunnel and an expired limit give the same error; the time slept is what separates
      // them.
      EXPECT_EQ(wait.error().full(), "wait for it: test tunnel did not reach Running") << c.name;
    }
  }
}

TEST_F(TunnelCycleTest, InstallSetsTheDescriptionOnlyWhereTheServiceHasOne) {
  TunnelTexts without = kTexts;
  // A null description means the service has none, and the install then leaves out that step.
  without.description = nullptr;
  for (const TunnelTexts* texts : std::vector<const TunnelTexts*>{&kTexts, &without}) {
    // Each pass gets its own scripted tool, so the recorded verbs belong to that one install.
    testing::ScriptedSc fresh(processes_, "velmora-sc-scripted");
    // A service that is already there and running makes the install stop and delete it before it
    // creates the new one.
    fresh.set_state(State::running);
    ASSERT_TRUE(install_tunnel_service(tunnel(kEndsAtOnce, *texts), "/d/tunnels/Test.conf.dpapi").ok());
    Verbs expected = {"stop", "query", "delete", "create", "sidtype"};
    if (texts->description) expected.push_back("description");
    EXPECT_EQ(fresh.verbs(), expected);
    // Both paths are quoted inside the one binPath value, so a blank in either does not split the
    // command line. The slash in the last argument separates two dependencies.
    EXPECT_EQ(fresh.last_args("create"),
              (Verbs{"create", "WireGuardTunnel$Test", "binPath=",
                     "\"" + executable_ + "\" --run-tunnel \"/d/tunnels/Test.conf.dpapi\"", "start=", "demand",
                     "type=", "own", "error=", "normal", "DisplayName=", "Test Tunnel", "depend=", "Nsi/TcpIp"}));
  }
}

TEST_F(TunnelCycleTest, StartReportsAServiceThatWasAlreadyRunning) {
  sc_.set_state(State::stopped);
  // The fallback is the opposite of the expected value here and below, so a failed result cannot
  // pass for the right answer.
  EXPECT_EQ(start_tunnel_service(tunnel()).value_or(true), false);
  // This code means the goal is already met, so it becomes a success that holds true instead of an
  // error.
  sc_.fail_verb("start", kScServiceAlreadyRunning);
  EXPECT_EQ(start_tunnel_service(tunnel()).value_or(false), true);
  // Another code stays a failure and carries the text of the start step.
  sc_.fail_verb("start", 1053, "timed out");
  Result<bool> failed = start_tunnel_service(tunnel());
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().message(), "start it");
}

TEST_F(TunnelCycleTest, ProgramRunsTheRoleItsCommandLineChooses) {
  std::vector<std::string> tunnels;
  // The two roles return different numbers, so the exit code shows which one ran: 7 for the
  // tunnel, 9 for the service.
  ServiceProgram program{"TestService", "must be started by the service manager\n",
                         [&](const std::string& config_path) {
                           tunnels.push_back(config_path);
                           return 7;
                         },
                         [](StopChannel&) { return 9; }};
  EXPECT_EQ(service_program_main({"svc", "--run-tunnel", "/c.conf.dpapi"}, program), 7);
  EXPECT_EQ(tunnels, Verbs{"/c.conf.dpapi"});
  // Without a service manager the service role is not entered: the result is 0, not the 9 its
  // function would return.
  EXPECT_EQ(service_program_main({"svc"}, program), 0);
  // The tunnel role needs exactly one path after the switch; with two, the command line counts as
  // a console start.
  EXPECT_EQ(service_program_main({"svc", "--run-tunnel", "a", "b"}, program), 0);
  EXPECT_EQ(tunnels.size(), 1u) << "a console start runs no role";
}

TEST_F(TunnelCycleTest, TunnelRoleLogsItsFailureAndExitsWithOne) {
  std::vector<std::string> logged;
  auto log = [&](std::string_view failure) { logged.emplace_back(failure); };
  EXPECT_EQ(run_tunnel_role(tunnel(), "/x/Test.conf.dpapi", log), 1);
  ASSERT_EQ(logged.size(), 1u);
  // Only the start of the message is compared, because what follows the path is the dynamic
  // loader's own wording.
  EXPECT_EQ(logged[0].rfind("load " + (dir_.path() / kTunnelLibraryFile).string() + ": ", 0), 0u) << logged[0];

  // A bare file name has no folder part, so there is no place to look for the library and the role
  // fails before any load.
  TunnelService no_folder{runner_, "WireGuardTunnel$Test", "service", kTexts, kEndsAtOnce};
  EXPECT_EQ(run_tunnel_role(no_folder, "/x/Test.conf.dpapi", log), 1);
  EXPECT_EQ(logged.back(), "no folder");
  Status check = check_tunnel_library(tunnel());
  ASSERT_FALSE(check.ok());
  // The check names the full path it looked for, beside the executable.
  EXPECT_EQ(check.error().full(), "library missing: " + (dir_.path() / kTunnelLibraryFile).string());
}

}  // namespace
}  // namespace velmora::service
