// Enable and disable end to end against a scripted velmora-sc and recorded sysctl and nft: the
// order of steps, one row per enable failure, the relay hook, the status and the state files.
#include "private_server_service/src/main/home_server_switch.h"

#include <algorithm>

#include "platform/data_protection.h"
#include "private_server_service/src/main/home_keys.h"
#include "private_server_service/src/peers/peer_store.h"
#include "tests/private_server_service/private_server_fixture.h"

namespace velmora::private_server {
namespace {

using State = testing::ScriptedSc::State;
using Verbs = std::vector<std::string>;

// Runs enable, disable and status through settings_, with the outside effects caught by the
// fixture: sc_ plays the service control tool and holds the tunnel's state, processes_ records the
// sysctl and nft runs, and keep_awake_calls_ notes the keep-awake switches. The tests compare the
// returned status with the files under data() and with the log. Status is read anew from the
// service state and those files, so a test can set either directly. Tests that need a relay call
// wire_relay, which records the arguments of each connection.
class HomeServerSwitchTest : public PrivateServerFixture {
 protected:
  std::vector<std::string> relay_calls_;
  // The hook holds its own copy of the answer. Calling this again replaces hook and answer, while
  // relay_calls_ keeps growing across both.
  void wire_relay(Result<std::string> answer) {
    settings_.connect_relay = [this, answer](const std::string& address, const std::string& key,
                                             const std::optional<std::string>& token, uint16_t port) {
      relay_calls_.push_back(address + "|" + key + "|" + token.value_or("<none>") + "|" + std::to_string(port));
      return answer;
    };
  }
};

TEST_F(HomeServerSwitchTest, EnableBuildsTheTunnelOpensNatAndRecordsTheState) {
  // Stored before enabling, so that this peer must turn up in both the tunnel config and the peer
  // count.
  ASSERT_TRUE(add_peer_to_store(data() / "private-server-peers.json", "u", kPeerKeyA, std::nullopt).ok());
  Result<HomeServerStatus> status = enable_private_server(settings_, "");
  ASSERT_TRUE(status.ok()) << status.error().full();
  // The key is made during the run, so the expected text is built around the one returned.
  EXPECT_EQ(home_server_status_json(*status),
            R"({"enabled":true,"publicKey":")" + *status->publicKey +
                R"(","listenPort":51821,"relayEndpoint":null,"tunnelState":"running","peerCount":1})");
  // Stop and delete come first although no tunnel exists yet, so a leftover service cannot get in
  // the way of create. The SID type has to be set before start, because a service gets its SID
  // when its process starts.
  EXPECT_EQ(sc_.verbs(), (Verbs{"stop", "delete", "create", "sidtype", "start", "query", "query"}));
  EXPECT_EQ(testing::read_file(data() / "private-server-state.json"), R"({"enabled":true})");
  // Status answers from this file, so it must match the key derived from the protected private
  // key.
  EXPECT_EQ(testing::read_file(data() / "private-server-pubkey.txt"), load_home_private_key(data(), key_file())->public_key);
  std::string config =
      *platform::unprotect_data(testing::read_file(data() / "tunnels" / "VelmoraHome.conf.dpapi"), key_file());
  EXPECT_NE(config.find(std::string("PublicKey = ") + kPeerKeyA + "\nAllowedIPs = 10.100.0.2/32\n"), std::string::npos);
  EXPECT_EQ(processes_.calls_of("sysctl-recorded").size(), 1u);
  EXPECT_EQ(processes_.calls_of("nft-recorded").size(), 1u);
  EXPECT_EQ(keep_awake_calls_, std::vector<bool>{true});
  EXPECT_NE(log_text().find("] INFO enable: Velmora home server started\n"), std::string::npos);
}

// One row: arrange breaks a single step before enable runs, and error is what enable must then
// answer. It takes the base fixture because EnableFailureTest is declared later and needs this
// struct as its parameter type. The rows cast the reference down, which holds because they are run
// by EnableFailureTest alone.
struct EnableFailure {
  std::string name;
  std::function<void(HomeServerSwitchTest&)> arrange;
  std::string error;  // the outermost text the API answers
};

// The helpers are public so that the lambdas in the rows can call them; the fixture members they
// touch are not reachable from there.
class EnableFailureTest : public HomeServerSwitchTest, public ::testing::WithParamInterface<EnableFailure> {
 public:
  void arrange_sc_fail(const char* verb) { sc_.fail_verb(verb, 5, "refused"); }
  // The start itself succeeds, but the service never gets past pending, so it is the wait that has
  // to give up.
  void never_running() { sc_.after_start({State::start_pending}); }
  void nft_fails() { processes_.on_run("nft-recorded", testing::RecordingProcessRunner::exits_with(1, "", "no")); }
  void remove_library() { std::filesystem::remove(env_.root() / "bin" / service::kTunnelLibraryFile); }
  // A folder where a file is due makes the write fail for every user, while missing write
  // permission would not stop root.
  void block(const char* file) { std::filesystem::create_directories(data() / file); }
  void bad_key() {
    std::filesystem::create_directories(data());
    // The file can be read but was not made by protect_data, so unprotecting is the step that
    // fails.
    testing::write_file(data() / "private-server-key.dpapi", "garbage");
  }
  void block_tunnels() {
    std::filesystem::create_directories(data());
    // The reverse of block: a plain file stands where the tunnels folder has to be created.
    testing::write_file(data() / "tunnels", "a file");
  }
};

TEST_P(EnableFailureTest, EndsWithItsContextAndLeavesTheStateFileAlone) {
  GetParam().arrange(*this);
  Result<HomeServerStatus> status = enable_private_server(settings_, "");
  ASSERT_FALSE(status.ok());
  EXPECT_EQ(status.error().message(), GetParam().error) << status.error().full();
  // Asks for a regular file and not for mere existence, because the "state" row itself puts a
  // folder at this path.
  EXPECT_FALSE(std::filesystem::is_regular_file(data() / "private-server-state.json"));
  // This holds even for the "state" row, where the tunnel is up and only the record cannot be
  // written.
  EXPECT_EQ(log_text().find("Velmora home server started"), std::string::npos);
}

// Each row leaves the other steps working, so the message has to name the broken one. A new step
// that can fail needs a helper above and a row here with its own text.
INSTANTIATE_TEST_SUITE_P(
    Rows, EnableFailureTest,
    ::testing::Values(
        EnableFailure{"runtime", [](HomeServerSwitchTest& t) { static_cast<EnableFailureTest&>(t).remove_library(); },
                      "WireGuard runtime DLLs missing"},
        EnableFailure{"key", [](HomeServerSwitchTest& t) { static_cast<EnableFailureTest&>(t).bad_key(); },
                      "decrypt private key"},
        EnableFailure{"config", [](HomeServerSwitchTest& t) { static_cast<EnableFailureTest&>(t).block_tunnels(); },
                      "create tunnel config directory"},
        EnableFailure{"stop", [](HomeServerSwitchTest& t) { static_cast<EnableFailureTest&>(t).arrange_sc_fail("stop"); },
                      "stop home server tunnel"},
        EnableFailure{"install", [](HomeServerSwitchTest& t) { static_cast<EnableFailureTest&>(t).arrange_sc_fail("create"); },
                      "install home server tunnel"},
        EnableFailure{"sid", [](HomeServerSwitchTest& t) { static_cast<EnableFailureTest&>(t).arrange_sc_fail("sidtype"); },
                      "set tunnel service SID"},
        EnableFailure{"start", [](HomeServerSwitchTest& t) { static_cast<EnableFailureTest&>(t).arrange_sc_fail("start"); },
                      "start home server tunnel"},
        EnableFailure{"wait", [](HomeServerSwitchTest& t) { static_cast<EnableFailureTest&>(t).never_running(); },
                      "home server tunnel failed to start"},
        EnableFailure{"nat", [](HomeServerSwitchTest& t) { static_cast<EnableFailureTest&>(t).nft_fails(); },
                      "failed to enable NAT"},
        EnableFailure{"public key",
                      [](HomeServerSwitchTest& t) { static_cast<EnableFailureTest&>(t).block("private-server-pubkey.txt"); },
                      "write public key"},
        EnableFailure{"state",
                      [](HomeServerSwitchTest& t) { static_cast<EnableFailureTest&>(t).block("private-server-state.json"); },
                      "write server state"}),
    [](const ::testing::TestParamInfo<EnableFailure>& info) {
      std::string name = info.param.name;
      // Test names may hold only letters, digits and underscores, so "public key" becomes
      // public_key.
      std::replace(name.begin(), name.end(), ' ', '_');
      return name;
    });

TEST_F(HomeServerSwitchTest, EnableRequestBodyTable) {
  struct Case {
    std::string body;
    std::optional<std::string> url;
    std::optional<std::string> token;
  };
  const Case cases[] = {
      {"", std::nullopt, std::nullopt},
      {"{}", std::nullopt, std::nullopt},
      {"not json", std::nullopt, std::nullopt},
      {R"(["wss://r"])", std::nullopt, std::nullopt},
      {R"({"relayWsUrl":""})", std::nullopt, std::nullopt},
      {R"({"relayWsUrl":5,"relayToken":"t"})", std::nullopt, "t"},
      {R"({"relayWsUrl":null})", std::nullopt, std::nullopt},
      {R"( {"relayWsUrl":" wss://r ","relayToken":"","x":[1]} )", " wss://r ", std::nullopt},
      {R"({"relayWsUrl":"wss://r"} trailing)", std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) {
    EnableRequest request = read_enable_request(c.body);
    EXPECT_EQ(request.relayWsUrl, c.url) << c.body;
    EXPECT_EQ(request.relayToken, c.token) << c.body;
  }
}

TEST_F(HomeServerSwitchTest, WithoutARelayClientEnableGoesOnDirect) {
  Result<HomeServerStatus> status = enable_private_server(settings_, R"({"relayWsUrl":"wss://127.0.0.1:1"})");
  ASSERT_TRUE(status.ok()) << status.error().full();
  EXPECT_FALSE(status->relayEndpoint.has_value());
  // A missing hook is not treated as a failed connection, so nothing about it is logged.
  EXPECT_EQ(log_text().find("relay"), std::string::npos);
}

TEST_F(HomeServerSwitchTest, RelaySuccessWritesTheEndpointAndFailureIsLoggedOnly) {
  wire_relay(std::string("127.0.0.1:40001"));
  Result<HomeServerStatus> connected =
      enable_private_server(settings_, R"({"relayWsUrl":"ws://127.0.0.1:9","relayToken":"tok"})");
  ASSERT_TRUE(connected.ok());
  EXPECT_EQ(connected->relayEndpoint, "127.0.0.1:40001");
  ASSERT_EQ(relay_calls_.size(), 1u);
  // The hook gets the server's own public key and listen port, so the key pair must exist before
  // the relay is tried.
  EXPECT_EQ(relay_calls_[0], "ws://127.0.0.1:9|" + *connected->publicKey + "|tok|51821");
  EXPECT_NE(log_text().find("] INFO enable: relay connected: 127.0.0.1:40001\n"), std::string::npos);

  // The context goes in front of the cause, which gives the "connect relay: connection refused"
  // looked for in the log below.
  wire_relay(Error("connection refused").context("connect relay"));
  Result<HomeServerStatus> direct = enable_private_server(settings_, R"({"relayWsUrl":"ws://127.0.0.1:9"})");
  ASSERT_TRUE(direct.ok());
  EXPECT_EQ(direct->relayEndpoint, "127.0.0.1:40001") << "the earlier endpoint stays";
  EXPECT_EQ(relay_calls_.back(), "ws://127.0.0.1:9|" + *direct->publicKey + "|<none>|51821");
  std::string log = log_text();
  size_t error_at = log.find("] ERROR enable: relay connection failed (direct only): connect relay: connection refused\n");
  ASSERT_NE(error_at, std::string::npos) << log;
  // The search begins at the relay error, because the first enable has already logged a start
  // line; this one must come after the failure.
  EXPECT_NE(log.find("Velmora home server started", error_at), std::string::npos);

  wire_relay(std::string("127.0.0.1:40002"));
  // The file left by the first success has to go before a folder can take its name.
  std::filesystem::remove(data() / "private-server-relay.txt");
  std::filesystem::create_directories(data() / "private-server-relay.txt");
  Result<HomeServerStatus> unwritable = enable_private_server(settings_, R"({"relayWsUrl":"ws://127.0.0.1:9"})");
  // Failing to reach a relay is tolerated, but an endpoint that was obtained and cannot be saved
  // fails the whole enable.
  ASSERT_FALSE(unwritable.ok());
  EXPECT_EQ(unwritable.error().message(), "write relay endpoint");
}

TEST_F(HomeServerSwitchTest, DisableTearsDownRecordsAndRemovesTheRelayFile) {
  int relay_stops = 0;
  settings_.stop_relay = [&] { ++relay_stops; };
  wire_relay(std::string("127.0.0.1:40001"));
  ASSERT_TRUE(enable_private_server(settings_, R"({"relayWsUrl":"ws://127.0.0.1:9"})").ok());
  // Forgets the runs made by enable, so the nft count below belongs to disable alone.
  processes_.clear();
  Result<HomeServerStatus> status = disable_private_server(settings_);
  ASSERT_TRUE(status.ok()) << status.error().full();
  EXPECT_FALSE(status->enabled);
  // Disable deletes the service and does not just stop it, otherwise this would read "stopped".
  EXPECT_EQ(status->tunnelState, "missing");
  EXPECT_FALSE(status->relayEndpoint.has_value());
  // The public key stays on disk, unlike the relay endpoint, so the server is still the same one
  // for its peers when it is enabled again.
  EXPECT_TRUE(status->publicKey.has_value());
  EXPECT_EQ(testing::read_file(data() / "private-server-state.json"), R"({"enabled":false})");
  EXPECT_EQ(relay_stops, 1);
  // This list was not cleared, so it still begins with the true from enable.
  EXPECT_EQ(keep_awake_calls_, (std::vector<bool>{true, false}));
  EXPECT_EQ(processes_.calls_of("nft-recorded").size(), 1u);
  EXPECT_NE(log_text().find("] INFO disable: Velmora home server stopped\n"), std::string::npos);
}

TEST_F(HomeServerSwitchTest, DisableOnANeverEnabledMachineSucceeds) {
  std::filesystem::create_directories(data());  // made with the token before the API answers
  Result<HomeServerStatus> status = disable_private_server(settings_);
  ASSERT_TRUE(status.ok());
  // The key is null because disabling does not create one; that is left to enable or to a request
  // for the public key.
  EXPECT_EQ(home_server_status_json(*status),
            R"({"enabled":false,"publicKey":null,"listenPort":51821,"relayEndpoint":null,"tunnelState":"missing","peerCount":0})");
}

TEST_F(HomeServerSwitchTest, DisableThatCannotStopChangesNothing) {
  ASSERT_TRUE(enable_private_server(settings_, "").ok());
  // Set only now, because enable calls stop as well and would have failed on it.
  sc_.fail_verb("stop", 5);
  Result<HomeServerStatus> status = disable_private_server(settings_);
  ASSERT_FALSE(status.ok());
  EXPECT_EQ(status.error().message(), "stop home server tunnel");
  // The tunnel could not be stopped, so the record must go on saying it is enabled.
  EXPECT_EQ(testing::read_file(data() / "private-server-state.json"), R"({"enabled":true})");
}

TEST_F(HomeServerSwitchTest, StatusTable) {
  struct Case {
    State state;
    bool enabled;
    const char* name;
  };
  // A tunnel that is still starting already counts as enabled, while one that is stopping no
  // longer does.
  const Case cases[] = {{State::missing, false, "missing"},           {State::stopped, false, "stopped"},
                        {State::start_pending, true, "startpending"}, {State::stop_pending, false, "stoppending"},
                        {State::running, true, "running"}};
  for (const Case& c : cases) {
    // This test writes no private-server-state.json, so enabled follows the service state alone.
    sc_.set_state(c.state);
    HomeServerStatus status = read_private_server_status(settings_);
    EXPECT_EQ(status.enabled, c.enabled) << c.name;
    EXPECT_EQ(status.tunnelState, c.name);
  }
  // A failed query does not make the status fail; it is shown as a state of its own and counts as
  // not enabled.
  sc_.fail_verb("query", 5);
  EXPECT_EQ(read_private_server_status(settings_).tunnelState, "other");
  EXPECT_FALSE(read_private_server_status(settings_).enabled);

  std::filesystem::create_directories(data());
  struct FileCase {
    std::string content;
    std::optional<std::string> read;
  };
  // Both files are trimmed on reading, so the first row loses its spaces and line end but keeps
  // the = sign. Blank or empty content and bytes that are not UTF-8 read as no value.
  const FileCase files[] = {{"  KEY=\r\n", "KEY="}, {" \n", std::nullopt}, {"", std::nullopt}, {"\xFF", std::nullopt}};
  for (const FileCase& f : files) {
    testing::write_file(data() / "private-server-pubkey.txt", f.content);
    testing::write_file(data() / "private-server-relay.txt", f.content);
    HomeServerStatus status = read_private_server_status(settings_);
    EXPECT_EQ(status.publicKey, f.read);
    EXPECT_EQ(status.relayEndpoint, f.read);
  }
  testing::write_file(data() / "private-server-peers.json", "{broken");
  // A peer file that cannot be parsed counts as no peers, so the status can still be answered.
  EXPECT_EQ(read_private_server_status(settings_).peerCount, 0u);
}

TEST_F(HomeServerSwitchTest, PublicKeyIsCreatedOnceAndWritten) {
  // No enable has run here: asking for the public key is enough to create the pair.
  Result<nlohmann::json> first = get_private_server_public_key(settings_);
  ASSERT_TRUE(first.ok()) << first.error().full();
  std::string key = (*first)["publicKey"];
  EXPECT_EQ(testing::read_file(data() / "private-server-pubkey.txt"), key);
  // Calling again must find the stored pair and not make another.
  EXPECT_EQ((*get_private_server_public_key(settings_))["publicKey"], key);
  // The answer holds nothing beside publicKey, so the private key cannot have slipped in.
  EXPECT_EQ(first->size(), 1u);
}

}  // namespace
}  // namespace velmora::private_server
