// Running the service manager front: accepted codes, failure texts, and the state query.
#include "service_common/src/sc_runner.h"

#include <gtest/gtest.h>

#include "tests/support/recording_process_runner.h"

namespace velmora::service {
namespace {

using testing::RecordingProcessRunner;

// Runs run_sc and the state query against scripted exit codes and outputs, and checks both the
// results and the recorded arguments. A test first installs a RecordingProcessRunner through
// ScopedProcessRunner and scripts its reply, then makes the call. An accepted code hands the
// output back, while another one becomes an error. The flag here picks between the two wordings of
// that error, "failed with code 5" and "failed (code 5)", and the context text that goes with
// each.
ScRunner runner_for(bool parenthesised) {
  return ScRunner{"velmora-sc-test", parenthesised ? "run sc.exe" : "run Windows service control", parenthesised};
}

TEST(ScRunner, AcceptedCodeGivesUntrimmedOutput) {
  RecordingProcessRunner processes;
  ScopedProcessRunner installed(&processes);
  processes.on_run("velmora-sc-test", RecordingProcessRunner::exits_with(1062, "  out\n"));
  // 1062 is not zero but is in the accepted list, so the call succeeds and the caller gets the
  // code to judge.
  Result<ScOutput> out = run_sc(runner_for(false), {"stop", "svc"}, {0, 1060, 1062});
  ASSERT_TRUE(out.ok());
  EXPECT_EQ(out->exit_code, 1062);
  EXPECT_EQ(out->stdout_text, "  out\n");
  auto calls = processes.calls_of("velmora-sc-test");
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].args, (std::vector<std::string>{"stop", "svc"}));
  EXPECT_FALSE(calls[0].stdin_bytes.has_value());
}

TEST(ScRunner, RefusedCodeNamesArgumentsCodeAndBothTrimmedOutputs) {
  RecordingProcessRunner processes;
  ScopedProcessRunner installed(&processes);
  // Output and error text are trimmed one by one and joined with a blank: "denied" and "no access"
  // become "denied no access".
  processes.on_run("velmora-sc-test", RecordingProcessRunner::exits_with(5, " denied \n", "\tno access\n"));
  Result<ScOutput> tunnel_form = run_sc(runner_for(false), {"sidtype", "WireGuardTunnel$X", "unrestricted"}, {0});
  ASSERT_FALSE(tunnel_form.ok());
  EXPECT_EQ(tunnel_form.error().full(), "sc.exe sidtype WireGuardTunnel$X unrestricted failed with code 5: denied no access");
  // Arguments are joined with blanks and get no quotes of their own; those in the expected text
  // belong to the argument.
  Result<ScOutput> home_form = run_sc(runner_for(true), {"create", "S", "binPath=", "\"a b\" --run-tunnel \"c\""}, {0});
  ASSERT_FALSE(home_form.ok());
  EXPECT_EQ(home_form.error().full(),
            "sc.exe create S binPath= \"a b\" --run-tunnel \"c\" failed (code 5): denied no access");
}

TEST(ScRunner, ProgramThatCannotStartFailsUnderTheServicesContext) {
  // No recording runner is installed here, so a real start is tried and fails.
  ScRunner missing{"/nonexistent/velmora-sc", "run sc.exe", true};
  Result<ScOutput> out = run_sc(missing, {"query", "x"}, {0});
  ASSERT_FALSE(out.ok());
  EXPECT_EQ(out.error().message(), "run sc.exe");
}

TEST(ScRunner, LinuxExitStatusesMapBackToTheWindowsCodes) {
  // A Linux exit status keeps only eight bits, so 1060 would arrive as 36. These codes travel as
  // smaller statuses and are mapped back; the values below pass unchanged.
  for (int code : {1056, 1060, 1062, 1072, 1073}) EXPECT_EQ(sc_windows_code(sc_exit_status(code)), code);
  EXPECT_EQ(sc_windows_code(0), 0);
  EXPECT_EQ(sc_windows_code(87), 87);
  EXPECT_EQ(sc_windows_code(1), 1);
}

TEST(ScQuery, StateTable) {
  struct Case {
    int code;
    std::string out;
    TunnelServiceState state;
  };
  // The state word decides, in either letter case, and not the number before it. The text counts
  // only after the exit code is accepted.
  const Case cases[] = {
      {0, "        STATE              : 4  RUNNING\n", TunnelServiceState::Running},
      {0, "STATE : 1 STOPPED (was RUNNING)", TunnelServiceState::Running},  // RUNNING is looked for first
      {0, "state : 2 start_pending", TunnelServiceState::StartPending},
      {0, "STATE : 3 STOP_PENDING", TunnelServiceState::StopPending},
      {0, "STATE : 1 STOPPED", TunnelServiceState::Stopped},
      {0, "nothing useful", TunnelServiceState::Other},
      {1060, "STATE : 4 RUNNING", TunnelServiceState::Missing},  // 1060 decides, whatever the text
      {5, "STATE : 4 RUNNING", TunnelServiceState::Other},       // refused code
  };
  for (const Case& c : cases) {
    // A new recorder for each case makes call 0 below this case's own query.
    RecordingProcessRunner processes;
    ScopedProcessRunner installed(&processes);
    processes.on_run("velmora-sc-test", RecordingProcessRunner::exits_with(c.code, c.out));
    EXPECT_EQ(query_tunnel_service_state(runner_for(false), "svc"), c.state) << c.code << " " << c.out;
    EXPECT_EQ(processes.calls_of("velmora-sc-test").at(0).args, (std::vector<std::string>{"query", "svc"}));
  }
  ScRunner missing{"/nonexistent/velmora-sc", "run", false};
  // A program that cannot start says nothing about the service, so the answer is Other and not
  // Missing.
  EXPECT_EQ(query_tunnel_service_state(missing, "svc"), TunnelServiceState::Other);
}

TEST(ScQuery, StateNames) {
  EXPECT_EQ(tunnel_service_state_name(TunnelServiceState::Missing), "Missing");
  EXPECT_EQ(tunnel_service_state_name(TunnelServiceState::StartPending), "StartPending");
  EXPECT_EQ(tunnel_service_state_name(TunnelServiceState::StopPending), "StopPending");
  EXPECT_EQ(tunnel_service_state_name(TunnelServiceState::Running), "Running");
}

}  // namespace
}  // namespace velmora::service
