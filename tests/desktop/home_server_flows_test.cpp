// Enabling and disabling the home server through the commands, against the fake service and the fake
// backend with the latency probe replaced: requests in order, bodies, events and the logged failures.
#include "desktop/src/home_server/home_server_flows.h"

#include <gtest/gtest.h>

#include "tests/desktop/home_server_fixture.h"

namespace velmora::desktop::testing {
namespace {

using Lines = std::vector<std::string>;

// Label of the event a flow sends when it begins. The tests expect a second event with an empty
// label before the answer, which shows up in the expected lines as a bare "event ".
const std::string kStarting = "event Starting Zendral\u2026";
const std::string kStopping = "event Stopping Zendral\u2026";

class HomeServerFlowTest : public HomeServerTest {
 public:
  void SetUp() override { start_home(); }

  void serve_nodes(const std::string& nodes) { fake_backend.reply("GET", "/api/vpn/nodes", 200, nodes); }
  // By default the registration succeeds with an empty peer list, so a test that does not care
  // about peers sees no add-peer call in the service log.
  void serve_registration(int status = 200, const std::string& body = R"({"server":{"peers":[]}})") {
    fake_backend.reply("POST", "/api/home-server/register", status, body);
  }
};

TEST_F(HomeServerFlowTest, EnableChoosesTheFastestNodeRegistersAddsPeersAndAnswersTheFreshStatus) {
  // Only a, c, d and e qualify for a probe. b has an empty id, f has no host, g has a URL that is
  // not a string, and the last entry is not an object. b and f get the lowest latency below, so
  // wrongly accepting either would change the chosen node.
  serve_nodes(R"({"nodes":[
      {"nodeId":"a","vpnEndpointHost":"a.host","latencyTestUrl":"http://a/ping"},
      {"nodeId":"","vpnEndpointHost":"b.host","latencyTestUrl":"http://b/ping"},
      {"nodeId":"c","vpnEndpointHost":"c.host","latencyTestUrl":"http://c/ping"},
      {"nodeId":"d","vpnEndpointHost":"d.host","latencyTestUrl":"http://d/ping"},
      {"nodeId":"e","vpnEndpointHost":"e.host","latencyTestUrl":"  "},
      {"nodeId":"f","latencyTestUrl":"http://f/ping"},
      {"nodeId":"g","vpnEndpointHost":"g.host","latencyTestUrl":5},
      "not a node"]})");
  latencies["http://a/ping"] = {true, 30, std::nullopt};
  latencies["http://b/ping"] = {true, 1, std::nullopt};
  // c and d tie at 20, and a loses with 30. The expected winner is c, so on equal latency the node
  // earlier in the list is kept.
  latencies["http://c/ping"] = {true, 20, std::nullopt};
  latencies["http://d/ping"] = {true, 20, std::nullopt};
  latencies["http://f/ping"] = {true, 1, std::nullopt};
  fake_backend.reply("POST", "/api/home-server/relay-auth-token", 200, R"({"token":"relay-tok"})");
  // A peer may come as an object or as a pair of key and address. Both forms must reach the
  // service, and the empty address of P2 is passed on as it is.
  serve_registration(200, R"({"server":{"peers":[{"publicKey":"P1","wgIp":"10.100.0.5"},["P2",""]]}})");

  // The peer count of 2 shows that the answer is the status read after the peers were added, not
  // the reply to the enable call.
  EXPECT_EQ(activity_and_answer("enable_home_server", {{"zarvoNetworkName", "Home"}}),
            (Lines{kStarting, "event ",
                   R"(ok {"enabled":true,"publicKey":"HSKEY+/=","listenPort":51821,"relayEndpoint":"relay.example:4242","tunnelState":"running","peerCount":2})"}));
  // The blank URL of e is still probed. It has no entry in the latency map, so the probe reports
  // it as unreachable and e cannot win.
  EXPECT_EQ(probed, (Lines{"http://a/ping", "http://c/ping", "http://d/ping", "  "}));
  // The relay URL is built from the chosen node's host, here c.host with port 51822. The public
  // key is read before enabling because the relay token request has to carry it.
  EXPECT_EQ(service->log(),
            (Lines{"GET /public-key", R"(POST /enable {"relayToken":"relay-tok","relayWsUrl":"ws://c.host:51822"})",
                   R"(POST /add-peer {"publicKey":"P1","userId":"","wgIp":"10.100.0.5"})",
                   R"(POST /add-peer {"publicKey":"P2","userId":"","wgIp":""})", "GET /status"}));
  // The registration combines two sources: the relay endpoint comes from the service and the relay
  // node id from the node list. Adjacent raw strings join into one expected line.
  EXPECT_EQ(backend_log(),
            (Lines{"GET /api/vpn/nodes", R"(POST /api/home-server/relay-auth-token {"publicKey":"HSKEY+/="})",
                   R"(POST /api/home-server/register {"endpointType":"relay","listenPort":51821,"publicKey":"HSKEY+/=",)"
                   R"("relayEndpoint":"relay.example:4242","relayNodeId":"c","zarvoNetworkName":"Home"})"}));
  EXPECT_TRUE(fake_backend.signature_failures().empty()) << ::testing::PrintToString(fake_backend.signature_failures());
}

// One variation of the relay setup: what to arrange, the arguments of the call, the exact bodies
// expected at the service and at the backend, and whether a relay token is asked for.
struct RelayCase {
  const char* name;
  std::function<void(HomeServerFlowTest&)> arrange;
  nlohmann::json args;
  const char* enable_body;
  const char* registration;
  bool token_requested;
};

// The cases also cover the network name: a missing or null name leaves the field out of the
// registration, while an empty string is sent as an empty string.
TEST_F(HomeServerFlowTest, RelayAndTokenAreBestEffort) {
  const RelayCase cases[] = {
      {"empty node list", [](HomeServerFlowTest& t) { t.serve_nodes(R"({"nodes":[]})"); }, nlohmann::json::object(), "{}",
       R"({"listenPort":51821,"publicKey":"HSKEY+/="})", false},
      {"node list fails", [](HomeServerFlowTest& t) { t.fake_backend.reply("GET", "/api/vpn/nodes", 500, "{}"); },
       {{"zarvoNetworkName", ""}}, "{}", R"({"listenPort":51821,"publicKey":"HSKEY+/=","zarvoNetworkName":""})", false},
      {"no reachable node",
       [](HomeServerFlowTest& t) {
         // No latency is set for this URL, so the probe times out. Without a reachable node the
         // flow asks for no token and enables with an empty body.
         t.serve_nodes(R"({"nodes":[{"nodeId":"a","vpnEndpointHost":"a.host","latencyTestUrl":"http://a/ping"}]})");
       },
       {{"zarvoNetworkName", nullptr}}, "{}", R"({"listenPort":51821,"publicKey":"HSKEY+/="})", false},
      {"token fails",
       [](HomeServerFlowTest& t) {
         t.serve_nodes(R"({"nodes":[{"nodeId":"n","vpnEndpointHost":"h","latencyTestUrl":"http://n"}]})");
         t.latencies["http://n"] = {true, 5, std::nullopt};
         // A token that is not a string counts as no token. The relay URL is still sent to the
         // service, and the server still registers as a relay.
         t.fake_backend.reply("POST", "/api/home-server/relay-auth-token", 200, R"({"token":7})");
       },
       nlohmann::json::object(), R"({"relayWsUrl":"ws://h:51822"})",
       R"({"endpointType":"relay","listenPort":51821,"publicKey":"HSKEY+/=","relayEndpoint":"relay.example:4242","relayNodeId":"n"})",
       true},
      {"empty token, relay unreachable for the service",
       [](HomeServerFlowTest& t) {
         t.serve_nodes(R"({"nodes":[{"nodeId":"n","vpnEndpointHost":"h","latencyTestUrl":"http://n"}]})");
         t.latencies["http://n"] = {true, 5, std::nullopt};
         // An empty token is still a string, so it is passed on, unlike the number in the case
         // before.
         t.fake_backend.reply("POST", "/api/home-server/relay-auth-token", 200, R"({"token":""})");
         // The enable body still names the relay, but the registration carries no relay fields, so
         // it follows what the service reports rather than which node was chosen.
         t.service->set_relay_reachable(false);
       },
       nlohmann::json::object(), R"({"relayToken":"","relayWsUrl":"ws://h:51822"})",
       R"({"listenPort":51821,"publicKey":"HSKEY+/="})", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The restart must come before arrange, because a case may change settings on the service
    // object, and a new one replaces them. It also gives an empty log, so index 1 below is this
    // case's enable call.
    restart_service();
    latencies.clear();
    fake_backend.clear_requests();
    serve_registration();
    c.arrange(*this);
    auto answer = call("enable_home_server", c.args);
    ASSERT_TRUE(answer.contains("ok")) << answer.dump();
    auto service_log = service->log();
    // Entry 0 is the public key read and entry 1 the enable call, so the index below needs at
    // least two entries.
    ASSERT_GE(service_log.size(), 2u);
    EXPECT_EQ(service_log[1], std::string("POST /enable ") + c.enable_body);
    EXPECT_EQ(fake_backend.count("POST", "/api/home-server/relay-auth-token"), c.token_requested ? 1u : 0u);
    EXPECT_EQ(fake_backend.last_request_to("/api/home-server/register").body, c.registration);
  }
}

class HomeServerWithoutLoginTest : public HomeServerTest {
 public:
  void SetUp() override { start_home(false); }
};

TEST_F(HomeServerWithoutLoginTest, TheServerIsStillEnabledAndTheFailedRegistrationIsLogged) {
  auto answer = call("enable_home_server");
  ASSERT_TRUE(answer.contains("ok")) << answer.dump();
  EXPECT_EQ(answer["ok"]["enabled"], true);
  // Without a login not even the node list request reaches the backend, so the service is enabled
  // with an empty body.
  EXPECT_TRUE(backend_log().empty());
  EXPECT_EQ(service->log(), (Lines{"GET /public-key", "POST /enable {}", "GET /status"}));
  const std::string log = log_text();
  EXPECT_NE(log.find("home_server.register: Home server registration failed"), std::string::npos) << log;
  EXPECT_NE(log.find("Supabase login is required before Kossam sync"), std::string::npos) << log;
}

TEST_F(HomeServerFlowTest, RegistrationFailureAddsNoPeerAndIsLoggedWhileTheFlowSucceeds) {
  serve_nodes(R"({"nodes":[]})");
  // The error reply carries a peer on purpose: the service log below must show no add-peer call,
  // so peers in a failed reply are ignored.
  serve_registration(409, R"({"error":"server already registered","server":{"peers":[["P","ip"]]}})");
  auto answer = call("enable_home_server");
  ASSERT_TRUE(answer.contains("ok")) << answer.dump();
  EXPECT_EQ(service->log(), (Lines{"GET /public-key", "POST /enable {}", "GET /status"}));
  const std::string log = log_text();
  EXPECT_NE(log.find("home_server.register: Home server registration failed"), std::string::npos) << log;
  EXPECT_NE(log.find("server already registered"), std::string::npos) << log;
}

TEST_F(HomeServerFlowTest, UnreadableRegistrationPeersAddNone) {
  serve_nodes(R"({"nodes":[]})");
  // The three replies have the list outside "server", one entry without an address, and an object
  // in place of the list. In the second, the valid peer P is dropped too: one bad entry discards
  // the whole list.
  for (const char* reply : {R"({"peers":[["P","ip"]]})", R"({"server":{"peers":[["P","ip"],{"publicKey":"Q"}]}})",
                            R"({"server":{"peers":{"P":"ip"}}})"}) {
    SCOPED_TRACE(reply);
    restart_service();
    serve_registration(200, reply);
    ASSERT_TRUE(call("enable_home_server").contains("ok"));
    EXPECT_EQ(service->peers(), nlohmann::json::array());
  }
}

struct EnableFailureCase {
  const char* name;
  std::function<void(HomeServerFlowTest&)> arrange;
  std::string expected;
  // Requests the backend has seen when the flow stops: 0 if the public key cannot be read, 1 if
  // enabling fails, since the node list is fetched in between.
  size_t backend_requests;
};

TEST_F(HomeServerFlowTest, EnableFailsOnlyOnThePublicKeyOrTheServiceEnable) {
  const EnableFailureCase cases[] = {
      {"token file missing", [](HomeServerFlowTest& t) { std::filesystem::remove(t.shared_dir() / "private-server-token"); },
       "failed to get public key from local service: Velmora home server service is not running", 0},
      {"key reply without key", [](HomeServerFlowTest& t) { t.service->reply("GET", "/public-key", 200, R"({"publicKey":1})"); },
       "local service did not return publicKey", 0},
      {"enable fails", [](HomeServerFlowTest& t) { t.service->reply("POST", "/enable", 500, R"({"error":"install service: denied"})"); },
       "install service: denied", 1},
      {"enable answers no status", [](HomeServerFlowTest& t) { t.service->reply("POST", "/enable", 200, R"({"enabled":true})"); },
       "missing field `listenPort`", 1},
  };
  serve_nodes(R"({"nodes":[]})");
  serve_registration();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    restart_service();
    fake_backend.clear_requests();
    c.arrange(*this);
    // The empty label is sent on failure as well, ahead of the error, so the activity text does
    // not stay behind.
    EXPECT_EQ(activity_and_answer("enable_home_server"), (Lines{kStarting, "event ", "error " + c.expected}));
    EXPECT_EQ(backend_log().size(), c.backend_requests);
    EXPECT_EQ(fake_backend.count("POST", "/api/home-server/register"), 0u);
    // The first case deletes the token file, so it is written back for the cases that follow.
    velmora::testing::write_file(shared_dir() / "private-server-token", "service-token-1");
  }
}

TEST_F(HomeServerFlowTest, AnUnreadableNetworkNameSendsNoEvent) {
  // The single line is the answer itself. The argument is rejected before the starting event and
  // before any call to the service.
  EXPECT_EQ(activity_and_answer("enable_home_server", {{"zarvoNetworkName", 5}}).size(), 1u);
  EXPECT_TRUE(service->log().empty());
}

TEST_F(HomeServerFlowTest, DisableStopsReadsTheStatusAndDeregistersWithItsKey) {
  // The service starts out enabled, so the disabled status in the answer is the result of the
  // call.
  service->set_enabled(true);
  fake_backend.reply("DELETE", "/api/home-server/deregister", 200, "{}");
  EXPECT_EQ(activity_and_answer("disable_home_server"),
            (Lines{kStopping, "event ",
                   R"(ok {"enabled":false,"publicKey":"HSKEY+/=","listenPort":51821,"relayEndpoint":null,"tunnelState":"stopped","peerCount":0})"}));
  EXPECT_EQ(service->log(), (Lines{"POST /disable", "GET /status"}));
  EXPECT_EQ(backend_log(), (Lines{R"(DELETE /api/home-server/deregister {"publicKey":"HSKEY+/="})"}));
}

TEST_F(HomeServerFlowTest, DisableAnswersTheStopReplyWhateverFollowsAndLogsAFailedDeregistration) {
  // The status read after the stop fails, so the key comes from the key file; without one no body goes.
  service->reply("POST", "/disable", 200,
                 R"({"enabled":false,"publicKey":"FROM-STOP","listenPort":51821,"tunnelState":"stopped","peerCount":4})");
  // With the status unreadable, the flow has to fall back to the stop reply for its answer and to
  // the key file for the deregistration.
  service->reply("GET", "/status", 503, "{}");
  fake_backend.reply("DELETE", "/api/home-server/deregister", 500, R"({"error":"gone away"})");
  auto answer = call("disable_home_server");
  ASSERT_TRUE(answer.contains("ok")) << answer.dump();
  EXPECT_EQ(answer["ok"]["publicKey"], "FROM-STOP");
  EXPECT_EQ(answer["ok"]["peerCount"], 4);
  // The request goes out without a body although the stop reply had a key: FROM-STOP is used for
  // the answer only.
  EXPECT_EQ(backend_log(), (Lines{"DELETE /api/home-server/deregister"}));
  const std::string log = log_text();
  EXPECT_NE(log.find("home_server.deregister: Home server deregistration failed"), std::string::npos) << log;
  EXPECT_NE(log.find("gone away"), std::string::npos) << log;

  // The newline at the end of the file must not show up in the key that is sent.
  velmora::testing::write_file(shared_dir() / "private-server-pubkey.txt", "FILE-KEY\n");
  fake_backend.clear_requests();
  ASSERT_TRUE(call("disable_home_server").contains("ok"));
  EXPECT_EQ(backend_log(), (Lines{R"(DELETE /api/home-server/deregister {"publicKey":"FILE-KEY"})"}));
}

TEST_F(HomeServerFlowTest, FailedDisableReachesNoBackend) {
  // The error body has no message, so the general text is expected in the answer.
  service->reply("POST", "/disable", 500, "{}");
  EXPECT_EQ(activity_and_answer("disable_home_server"), (Lines{kStopping, "event ", "error home server request failed"}));
  stop_service();
  // Stopping the service leaves the token file in place, so it is removed here to get the "not
  // running" message.
  std::filesystem::remove(shared_dir() / "private-server-token");
  EXPECT_EQ(ok_of(call("disable_home_server")), "rejected: Velmora home server service is not running");
  EXPECT_TRUE(backend_log().empty());
}

}  // namespace
}  // namespace velmora::desktop::testing
