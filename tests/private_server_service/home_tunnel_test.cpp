// The home tunnel's configuration text, the service manager steps and the NAT commands, against a
// scripted velmora-sc and recorded sysctl and nft runs.
#include "private_server_service/src/main/home_tunnel.h"

#include "platform/data_protection.h"
#include "private_server_service/src/main/home_nat.h"
#include "tests/private_server_service/private_server_fixture.h"

namespace velmora::private_server {
namespace {

using State = testing::ScriptedSc::State;
using Verbs = std::vector<std::string>;

// The text is compared byte for byte because the tunnel reads it as configuration. A peer that
// fails a check is left out whole and does not fail the call: of the five below only u1 and u5
// come out, in their given order, each with its address narrowed to a /32.
TEST(HomeTunnelConfig, ExactText) {
  // With no peers the text ends after the interface section. Each peer section brings its own
  // leading blank line, so none is left dangling here.
  EXPECT_EQ(home_tunnel_config_text("PRIV", {}),
            "[Interface]\nPrivateKey = PRIV\nAddress = 10.100.0.254/24\nListenPort = 51821\n");
  // Each bad row breaks one rule. The line break in u2 matters most: written as it stands, the
  // rest of the key would become a configuration line of its own.
  std::vector<Peer> peers = {
      {"u1", kPeerKeyA, "10.100.0.2", 1},
      {"u2", std::string(kPeerKeyB) + "\nPostUp = x", "10.100.0.3", 2},  // a line break in the key
      {"u3", kPeerKeyB, "10.100.0.4 ", 3},                               // a blank in the address
      {"u4", "c2hvcnQ=", "10.100.0.5", 4},                               // not 32 bytes
      {"u5", kPeerKeyB, "10.100.0.6", 5},
  };
  EXPECT_EQ(home_tunnel_config_text("PRIV", peers),
            std::string("[Interface]\nPrivateKey = PRIV\nAddress = 10.100.0.254/24\nListenPort = 51821\n") +
                "\n[Peer]\nPublicKey = " + kPeerKeyA + "\nAllowedIPs = 10.100.0.2/32\n" +
                "\n[Peer]\nPublicKey = " + kPeerKeyB + "\nAllowedIPs = 10.100.0.6/32\n");
}

class HomeTunnelTest : public PrivateServerFixture {};

// The file on disk is protected, so its content can only be compared after unprotecting it with
// the same key file that was given for writing.
TEST_F(HomeTunnelTest, ConfigurationFileIsProtectedUnderTunnels) {
  Result<std::filesystem::path> path = write_home_tunnel_config(data(), key_file(), "PRIV", {});
  ASSERT_TRUE(path.ok());
  EXPECT_EQ(*path, data() / "tunnels" / "VelmoraHome.conf.dpapi");
  EXPECT_EQ(*platform::unprotect_data(testing::read_file(*path), key_file()), home_tunnel_config_text("PRIV", {}));
}

TEST_F(HomeTunnelTest, InstallStopsDeletesCreatesAndSetsTheSid) {
  // Starting from a running service makes install take its longest path: the old service has to be
  // stopped, and seen stopped, before it is deleted and created anew.
  sc_.set_state(State::running);
  ASSERT_TRUE(install_home_tunnel_service(settings_, "/d/tunnels/VelmoraHome.conf.dpapi").ok());
  // The query is the stop wait looking at the state; it comes before the delete. The SID type is
  // set last because it changes a service that must already exist.
  EXPECT_EQ(sc_.verbs(), (Verbs{"stop", "query", "delete", "create", "sidtype"}));
  // Each option name ending in "=" and its value are separate arguments, as sc expects. The
  // binPath value is a single argument that holds its own quotes around the program and the
  // configuration path, so blanks in either do not split the command line.
  EXPECT_EQ(sc_.last_args("create"),
            (Verbs{"create", "WireGuardTunnel$VelmoraHome", "binPath=",
                   "\"" + settings_.executable_path + "\" --run-tunnel \"/d/tunnels/VelmoraHome.conf.dpapi\"", "start=",
                   "demand", "type=", "own", "error=", "normal", "DisplayName=", "Velmora Home Server", "depend=",
                   "Nsi/TcpIp"}));
  EXPECT_EQ(sc_.last_args("sidtype"), (Verbs{"sidtype", "WireGuardTunnel$VelmoraHome", "unrestricted"}));
}

TEST_F(HomeTunnelTest, StepFailuresCarryTheirContexts) {
  struct Case {
    const char* verb;
    std::function<Status()> step;
    std::string error;
  };
  auto install = [&] { return install_home_tunnel_service(settings_, "/c"); };
  // Each expected text is the step's context, then the command, exit code and output. The command
  // is joined with plain blanks: "Velmora Home Server" appears unquoted, while the quotes in
  // binPath are there because they belong to the argument itself.
  const Case cases[] = {
      {"stop", [&] { return stop_home_tunnel_service(settings_); },
       "stop home server tunnel: sc.exe stop WireGuardTunnel$VelmoraHome failed (code 5): [SC] stop FAILED no"},
      {"delete", [&] { return delete_home_tunnel_service(settings_); },
       "delete home server tunnel: sc.exe delete WireGuardTunnel$VelmoraHome failed (code 5): [SC] delete FAILED no"},
      {"create", install,
       "install home server tunnel: sc.exe create WireGuardTunnel$VelmoraHome binPath= \"" + settings_.executable_path +
           "\" --run-tunnel \"/c\" start= demand type= own error= normal DisplayName= Velmora Home Server depend= "
           "Nsi/TcpIp failed (code 5): [SC] create FAILED no"},
      {"sidtype", install,
       "set tunnel service SID: sc.exe sidtype WireGuardTunnel$VelmoraHome unrestricted failed (code 5): [SC] sidtype FAILED no"},
      {"start", [&] { return start_home_tunnel_service(settings_); },
       "start home server tunnel: sc.exe start WireGuardTunnel$VelmoraHome failed (code 5): [SC] start FAILED no"},
  };
  for (const Case& c : cases) {
    // A new script for each row keeps the verb failed in one row from failing in the next, which
    // matters because the create and sidtype rows both run the whole install.
    testing::ScriptedSc fresh(processes_, "velmora-sc-scripted");
    fresh.set_state(State::running);
    fresh.fail_verb(c.verb, 5, "no");
    Status status = c.step();
    ASSERT_FALSE(status.ok()) << c.verb;
    EXPECT_EQ(status.error().full(), c.error);
  }
}

// A missing or already stopped service counts as a successful stop. The answer to the stop verb
// settles it, so there is no state to wait for and no query.
TEST_F(HomeTunnelTest, StopWithoutARunningServiceNeverQueries) {
  for (State state : {State::missing, State::stopped}) {
    testing::ScriptedSc fresh(processes_, "velmora-sc-scripted");
    fresh.set_state(state);
    ASSERT_TRUE(stop_home_tunnel_service(settings_).ok());
    EXPECT_EQ(fresh.verbs(), (Verbs{"stop"}));
  }
}

TEST_F(HomeTunnelTest, WaitsGiveUpAfterTheirWholeSeconds) {
  sc_.set_state(State::running);
  // The service never leaves stop_pending, so the stop wait uses up its 15 seconds. Giving up is
  // still a success for the caller, unlike the start wait below.
  sc_.after_stop({State::stop_pending});
  ASSERT_TRUE(stop_home_tunnel_service(settings_).ok());
  EXPECT_EQ(sleeper_.total(), std::chrono::seconds(15));

  sc_.set_state(State::stopped);
  Status wait = wait_for_home_tunnel_running(settings_);
  ASSERT_FALSE(wait.ok());
  EXPECT_EQ(wait.error().full(), "home server tunnel failed to start: home server tunnel did not reach Running");
  // The sleeper's total runs on from the stop above, so the start wait took 35 - 15 = 20 seconds.
  // The service was never seen starting here, which is why a stopped state is waited on instead of
  // ending the wait at once.
  EXPECT_EQ(sleeper_.total(), std::chrono::seconds(35));
}

// The start wait follows the tunnel process: a slow start (a loaded machine) is waited for past
// 20 seconds, a process that ends is given up at once.
TEST_F(HomeTunnelTest, StartWaitFollowsTheTunnelProcess) {
  struct Case {
    std::string name;
    std::vector<State> states;
    bool ok;
    // The times follow from half a second of sleep per look: 80 pending looks make 40 seconds and
    // 6 make 3 seconds. The hung start is cut off at 300 seconds, after 600 looks, well before its
    // 1000 states run out.
    std::chrono::milliseconds slept;
  };
  std::vector<State> slow(80, State::start_pending);
  slow.push_back(State::running);
  std::vector<State> ended(6, State::start_pending);
  ended.push_back(State::stopped);
  std::vector<State> hung(1000, State::start_pending);
  for (const Case& c : std::vector<Case>{{"slow start", slow, true, std::chrono::seconds(40)},
                                         {"ended while starting", ended, false, std::chrono::seconds(3)},
                                         {"hung start", hung, false, std::chrono::seconds(300)}}) {
    sc_.set_state(State::stopped);
    sc_.after_start(c.states);
    ASSERT_TRUE(start_home_tunnel_service(settings_).ok());
    // The total adds up over all rows, so each row is measured from its own starting point.
    std::chrono::milliseconds before = sleeper_.total();
    Status wait = wait_for_home_tunnel_running(settings_);
    EXPECT_EQ(wait.ok(), c.ok) << c.name;
    EXPECT_EQ(sleeper_.total() - before, c.slept) << c.name;
  }
}

TEST_F(HomeTunnelTest, StartThatFindsItRunningSucceedsAndTheWaitSeesRunningAtOnce) {
  sc_.set_state(State::running);
  ASSERT_TRUE(start_home_tunnel_service(settings_).ok());
  ASSERT_TRUE(wait_for_home_tunnel_running(settings_).ok());
  // Not a single sleep means the wait looks at the state before it first sleeps.
  EXPECT_EQ(sleeper_.count(), 0u);
}

TEST_F(HomeTunnelTest, RuntimeCheckNamesTheMissingLibrary) {
  // The check passes first, which shows that the removal below is what makes it fail.
  ASSERT_TRUE(check_tunnel_library(settings_).ok());
  std::filesystem::remove(env_.root() / "bin" / service::kTunnelLibraryFile);
  Status missing = check_tunnel_library(settings_);
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().full(),
            "required WireGuard file missing: " + (env_.root() / "bin" / service::kTunnelLibraryFile).string());
}

TEST_F(HomeTunnelTest, TunnelRoleWithoutTheLibraryFailsWithTheLoadContext) {
  std::filesystem::remove(env_.root() / "bin" / service::kTunnelLibraryFile);
  // Nothing in this test creates the configuration at this path, yet the error reported is the
  // library's. Only the message is compared, so the system's own wording of the load failure does
  // not matter.
  Status ran = run_home_tunnel_service(settings_, "/x/VelmoraHome.conf.dpapi");
  ASSERT_FALSE(ran.ok());
  EXPECT_EQ(ran.error().message(), "load " + (env_.root() / "bin" / service::kTunnelLibraryFile).string());
}

TEST_F(HomeTunnelTest, NatCommandTable) {
  ASSERT_TRUE(enable_home_nat(settings_, "VelmoraHome").ok());
  auto sysctl = processes_.calls_of("sysctl-recorded");
  auto nft = processes_.calls_of("nft-recorded");
  ASSERT_EQ(sysctl.size(), 1u);
  EXPECT_EQ(sysctl[0].args, (Verbs{"-w", "net.ipv4.ip_forward=1"}));
  ASSERT_EQ(nft.size(), 1u);
  EXPECT_EQ(nft[0].args, (Verbs{"-f", "-"}));
  // Declaring the table first lets the delete succeed even when no table exists, and the delete
  // keeps a repeated enable from stacking up rules. nft applies a file as one transaction, so the
  // swap is never half done. The rule masquerades tunnel addresses leaving by an interface other
  // than the tunnel.
  EXPECT_EQ(nft[0].stdin_bytes,
            "table ip velmora_nat\ndelete table ip velmora_nat\ntable ip velmora_nat {\n  chain postrouting {\n"
            "    type nat hook postrouting priority srcnat; policy accept;\n"
            "    ip saddr 10.100.0.0/24 oifname != \"VelmoraHome\" masquerade\n  }\n}\n");
  processes_.clear();
  disable_home_nat(settings_);
  auto calls = processes_.calls();
  ASSERT_EQ(calls.size(), 2u);
  // Disable undoes enable in reverse order: the NAT table goes first, then forwarding.
  EXPECT_EQ(calls[0].request.program, "nft-recorded");
  EXPECT_EQ(calls[0].request.args, (Verbs{"delete", "table", "ip", "velmora_nat"}));
  EXPECT_EQ(calls[1].request.program, "sysctl-recorded");
  EXPECT_EQ(calls[1].request.args, (Verbs{"-w", "net.ipv4.ip_forward=0"}));
}

// The value found before the first enable is recorded in a file and written back by disable. With
// "0" found, the second enable sees 1 but the record stays 0, so disable writes 0. With "1" found,
// disable writes 1 and a machine that already forwarded goes on doing so.
TEST_F(HomeTunnelTest, ForwardingFoundAtTheFirstEnableIsPutBackOnce) {
  std::filesystem::path record = data() / kForwardingRecordFile;
  struct Case {
    std::string found;
    std::string put_back;
  };
  // One value ends in a line break and the other does not; both must be read.
  for (const Case& c : std::vector<Case>{{"0\n", "net.ipv4.ip_forward=0"}, {"1", "net.ipv4.ip_forward=1"}}) {
    processes_.clear();
    testing::write_file(settings_.ip_forward_file, c.found);
    ASSERT_TRUE(enable_home_nat(settings_, "VelmoraHome").ok());
    // A second enable (a restart that re-enables) finds forwarding on, and must keep the first value.
    testing::write_file(settings_.ip_forward_file, "1\n");
    ASSERT_TRUE(enable_home_nat(settings_, "VelmoraHome").ok());
    EXPECT_TRUE(home_nat_left_behind());

    // A put-back that fails keeps the record for the next stop or start.
    processes_.on_run("sysctl-recorded", testing::RecordingProcessRunner::exits_with(1));
    disable_home_nat(settings_);
    EXPECT_TRUE(home_nat_left_behind());
    processes_.on_run("sysctl-recorded", testing::RecordingProcessRunner::exits_with(0));
    processes_.clear();
    disable_home_nat(settings_);
    auto sysctl = processes_.calls_of("sysctl-recorded");
    ASSERT_EQ(sysctl.size(), 1u);
    EXPECT_EQ(sysctl[0].args, (Verbs{"-w", c.put_back})) << c.found;
    // The record is removed only once the put-back has succeeded, so its presence means forwarding
    // still has to be restored.
    EXPECT_FALSE(std::filesystem::exists(record));

    processes_.clear();
    disable_home_nat(settings_);
    EXPECT_TRUE(processes_.calls_of("sysctl-recorded").empty()) << "nothing recorded, nothing to put back";
  }

  // A value that cannot be understood fails the enable, since there would be nothing certain to
  // put back later.
  testing::write_file(settings_.ip_forward_file, "garbage");
  Status unreadable = enable_home_nat(settings_, "VelmoraHome");
  ASSERT_FALSE(unreadable.ok());
  EXPECT_EQ(unreadable.error().full(),
            "enable IP forwarding on WireGuard interface: read IP forwarding: unexpected IP forwarding value");
}

TEST_F(HomeTunnelTest, NatFailuresTable) {
  // Only the error output reaches the message, unchanged down to its line break; "ignored out"
  // does not appear.
  processes_.on_run("sysctl-recorded", testing::RecordingProcessRunner::exits_with(1, "ignored out", "denied\n"));
  Status forwarding = enable_home_nat(settings_, "VelmoraHome");
  ASSERT_FALSE(forwarding.ok());
  EXPECT_EQ(forwarding.error().full(), "enable IP forwarding on WireGuard interface: sysctl failed: denied\n");
  EXPECT_TRUE(processes_.calls_of("nft-recorded").empty()) << "no NAT after failed forwarding";

  processes_.on_run("sysctl-recorded", testing::RecordingProcessRunner::exits_with(0));
  processes_.on_run("nft-recorded", testing::RecordingProcessRunner::exits_with(1, "out only"));
  Status nat = enable_home_nat(settings_, "VelmoraHome");
  ASSERT_FALSE(nat.ok());
  // The same rule with empty error output: the message ends after the colon, and "out only" is not
  // used in its place.
  EXPECT_EQ(nat.error().full(), "create Windows NAT: nft failed: ");

  processes_.on_run("nft-recorded", [](const ProcessRequest&) -> Result<ProcessOutput> { return Error("program not found"); });
  Status missing = enable_home_nat(settings_, "VelmoraHome");
  ASSERT_FALSE(missing.ok());
  // A program that could not be run at all gets a "run nft" context of its own, unlike one that
  // ran and exited with a failure.
  EXPECT_EQ(missing.error().chain().at(1), "run nft");

  // Disable runs both steps whatever the first did, and never fails.
  processes_.clear();
  processes_.on_run("sysctl-recorded", testing::RecordingProcessRunner::exits_with(1));
  disable_home_nat(settings_);
  // Two calls also show that the failed enables above left the forwarding record in place, because
  // without it disable would not run sysctl.
  EXPECT_EQ(processes_.calls().size(), 2u);
}

}  // namespace
}  // namespace velmora::private_server
