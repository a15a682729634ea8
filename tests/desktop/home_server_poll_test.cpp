// One pending-command poll cycle at a time against the fake service and the fake backend: what is
// sent in which order for each kind of backend answer and service state.
#include "desktop/src/home_server/pending_command_poll.h"

#include <gtest/gtest.h>

#include "desktop/src/main/setup_hook.h"
#include "tests/desktop/home_server_fixture.h"

namespace velmora::desktop::testing {
namespace {

using Lines = std::vector<std::string>;

// The fixture gives the backend a success answer for the node list, registration, deregistration
// and both reports, so a test states just the pending-command answer and the service's state. The
// service and the backend keep separate logs, which are compared as whole ordered lists: an extra
// or swapped request fails, while the order between the two logs is not checked.
class HomeServerPollTest : public HomeServerTest {
 public:
  void SetUp() override {
    start_home();
    fake_backend.reply("GET", "/api/vpn/nodes", 200, R"({"nodes":[]})");
    fake_backend.reply("POST", "/api/home-server/register", 200, "{}");
    fake_backend.reply("DELETE", "/api/home-server/deregister", 200, "{}");
    fake_backend.reply("POST", "/api/home-server/local-devices", 200, "{}");
    fake_backend.reply("POST", "/api/home-server/connection-stats", 200, "{}");
  }
  // Fixes the status at 200; a test that wants a failing pending request sets the route itself, as
  // the idle cases do.
  void pending(const std::string& reply) {
    fake_backend.reply("GET", "/api/home-server/pending-command", 200, reply);
  }
  void poll() { home_server::poll_home_server_commands(*core, home->inputs); }

  // The key HSKEY+/= as a query value: + becomes %2B, / becomes %2F and = becomes %3D. The report
  // bodies below carry the same key unencoded, because JSON text needs no such escaping.
  static constexpr const char* kPendingWithKey = "GET /api/home-server/pending-command?publicKey=HSKEY%2B%2F%3D";
  // Expected log lines are compared as text, so the order of the JSON members counts: devices
  // comes before publicKey, as nlohmann's sorted objects write them.
  static constexpr const char* kDevicesReport =
      R"(POST /api/home-server/local-devices {"devices":[{"ip":"192.168.1.20","isOnline":true}],"publicKey":"HSKEY+/="})";
  static constexpr const char* kStatsReport =
      R"(POST /api/home-server/connection-stats {"peers":[{"bytesSent":10,"publicKey":"P1"}],"publicKey":"HSKEY+/="})";
};

TEST(HomeServerPollKey, QueryValuesAreFullyPercentEncoded) {
  EXPECT_EQ(home_server::percent_encode_public_key("a+b/c="), "a%2Bb%2Fc%3D");
  // A blank must become %20 and not a plus sign. The é is two bytes in UTF-8, C3 and A9, and each
  // is encoded by itself, while - . _ and ~ stay as they are.
  EXPECT_EQ(home_server::percent_encode_public_key("k %&#?\u00e9-._~"), "k%20%25%26%23%3F%C3%A9-._~");
}

TEST_F(HomeServerPollTest, EnabledServerWithScanRequestScansThenReportsAndRunsNoCommand) {
  service->set_enabled(true);
  pending(R"({"pending":null,"scanRequested":true,"peers":[]})");
  poll();
  // The scan has to come before the device list is read, so that the report holds what the scan
  // found.
  EXPECT_EQ(service->log(), (Lines{"GET /status", "POST /scan-now", "GET /local-devices", "GET /peer-stats"}));
  EXPECT_EQ(backend_log(), (Lines{kPendingWithKey, kDevicesReport, kStatsReport}));
  EXPECT_TRUE(fake_backend.signature_failures().empty()) << ::testing::PrintToString(fake_backend.signature_failures());
}

TEST_F(HomeServerPollTest, EnabledServerAddsTheListedPeersEveryCycleAndDisablesAfterTheReports) {
  service->set_enabled(true);
  pending(R"({"pending":"disable","peers":[{"publicKey":"P1","wgIp":"10.100.0.9"}]})");
  poll();
  // The listed peer has no userId, and the service is sent an empty string for it. Peers are added
  // before the peer statistics are read.
  EXPECT_EQ(service->log(), (Lines{"GET /status", R"(POST /add-peer {"publicKey":"P1","userId":"","wgIp":"10.100.0.9"})",
                                   "GET /local-devices", "GET /peer-stats", "POST /disable", "GET /status"}));
  // The deregistration must be last: the reports still go out in the cycle that turns the server
  // off.
  EXPECT_EQ(backend_log(), (Lines{kPendingWithKey, kDevicesReport, kStatsReport,
                                  R"(DELETE /api/home-server/deregister {"publicKey":"HSKEY+/="})"}));
}

TEST_F(HomeServerPollTest, DisabledServerOnEnableRunsTheActivationWithoutReportsOrNetworkName) {
  // Both scanRequested and a valid peer, here in its array form, are given on purpose. A disabled
  // server must ignore them, so neither a scan nor an add-peer appears in the service's log.
  pending(R"({"pending":"enable","scanRequested":true,"peers":[["P1","10.100.0.9"]]})");
  poll();
  EXPECT_EQ(service->log(), (Lines{"GET /status", "GET /public-key", "POST /enable {}", "GET /status"}));
  EXPECT_EQ(backend_log(), (Lines{kPendingWithKey, "GET /api/vpn/nodes",
                                  R"(POST /api/home-server/register {"listenPort":51821,"publicKey":"HSKEY+/="})"}));
}

// One answer that must lead to no command. The reports flag tells whether the cycle still gets as
// far as the device and statistics reports.
struct IdleCase {
  const char* name;
  bool enabled;
  const char* reply;
  int reply_status;
  bool reports;
};

TEST_F(HomeServerPollTest, CommandsThatDoNotApplyDoNothing) {
  // Command words match exactly, so "Enable" and " disable" count as unknown. An unknown or
  // inapplicable command still lets an enabled server report. An answer that cannot be read ends
  // the cycle before the reports: the one without peers holds a valid disable, yet nothing is
  // disabled, because peers is a required field.
  const IdleCase cases[] = {
      {"enable in another case", false, R"({"pending":"Enable","peers":[]})", 200, false},
      {"disable with a blank", true, R"({"pending":" disable","peers":[]})", 200, true},
      {"empty command", true, R"({"pending":"","peers":[]})", 200, true},
      {"enable while enabled", true, R"({"pending":"enable","peers":[]})", 200, true},
      {"disable while disabled", false, R"({"pending":"disable","peers":[{"publicKey":"P","wgIp":"i"}],"scanRequested":true})", 200, false},
      {"no peers ends the cycle", true, R"({"pending":"disable"})", 200, false},
      {"not a record", true, R"(["disable"])", 200, false},
      {"pending request fails", true, R"({"error":"nope"})", 500, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The exact comparisons below need logs of one cycle, so the service is restarted and the
    // backend's requests are cleared. The enabled state is set after the restart, on the service
    // that will be polled.
    restart_service();
    service->set_enabled(c.enabled);
    fake_backend.clear_requests();
    fake_backend.reply("GET", "/api/home-server/pending-command", c.reply_status, c.reply);
    poll();
    Lines expected_service{"GET /status"};
    Lines expected_backend{kPendingWithKey};
    if (c.reports) {
      expected_service.insert(expected_service.end(), {"GET /local-devices", "GET /peer-stats"});
      expected_backend.insert(expected_backend.end(), {kDevicesReport, kStatsReport});
    }
    EXPECT_EQ(service->log(), expected_service);
    EXPECT_EQ(backend_log(), expected_backend);
  }
}

TEST_F(HomeServerPollTest, StoppedServiceSendsOnlyThePendingRequestAndTheFailingActivationStaysSilent) {
  stop_service();
  // With the service stopped the key comes from this file. The blank and the line end around it
  // must be trimmed, or they would show up encoded in the query.
  velmora::testing::write_file(shared_dir() / "private-server-pubkey.txt", " a+b/c=\n");
  pending(R"({"pending":"enable","scanRequested":true,"peers":[]})");
  poll();
  EXPECT_EQ(backend_log(), (Lines{"GET /api/home-server/pending-command?publicKey=a%2Bb%2Fc%3D"}));

  // Without the file there is no key from either source, and the query is left out altogether
  // instead of being sent empty.
  std::filesystem::remove(shared_dir() / "private-server-pubkey.txt");
  fake_backend.clear_requests();
  pending(R"({"pending":"disable","peers":[]})");
  poll();
  EXPECT_EQ(backend_log(), (Lines{"GET /api/home-server/pending-command"}));
}

TEST_F(HomeServerPollTest, ReportsFollowWhatTheServiceListsAndFailedReportsAreLogged) {
  service->set_enabled(true);
  // Without a key the query and the publicKey member of the device report disappear, and the
  // deregistration has no body. A device list that fails to load is still reported, as an empty
  // one, while this statistics answer leads to no statistics report.
  service->set_public_key(std::nullopt);
  service->server().reply("GET", "/local-devices", 500, R"({"error":"scan failed"})");
  service->set_peer_stats({{"stats", 1}});
  fake_backend.reply("POST", "/api/home-server/local-devices", 502, "bad gateway", "text/plain");
  pending(R"({"pending":"disable","peers":[]})");
  poll();
  EXPECT_EQ(backend_log(), (Lines{"GET /api/home-server/pending-command", R"(POST /api/home-server/local-devices {"devices":[]})",
                                  "DELETE /api/home-server/deregister"}));
  // The disable ran to its closing status read although the device report had been answered with
  // 502.
  EXPECT_EQ(service->log().back(), "GET /status");
  const std::string log = log_text();
  EXPECT_NE(log.find("home_server.report: Home server report failed: /api/home-server/local-devices"), std::string::npos)
      << log;
  EXPECT_NE(log.find("home server API request failed"), std::string::npos) << log;
}

TEST_F(HomeServerPollTest, TheBackgroundRefreshPollsOverTheManagedState) {
  pending(R"({"pending":null,"peers":[]})");
  // With no hook set, the returned function does the real poll, which the one status read and the
  // one pending request below show.
  auto wired = home_server_poll(app->shell(), StartupHooks{});
  ASSERT_TRUE(wired);
  wired(core);
  EXPECT_EQ(service->log(), (Lines{"GET /status"}));
  EXPECT_EQ(backend_log(), (Lines{kPendingWithKey}));

  bool hooked = false;
  StartupHooks hooks;
  hooks.poll_home_server_commands = [&](core::CoreHandle) { hooked = true; };
  home_server_poll(app->shell(), hooks)(core);
  EXPECT_TRUE(hooked);
  // Still the single line from the first poll, so the hook replaced the real poll instead of
  // running beside it.
  EXPECT_EQ(service->log().size(), 1u);
}

}  // namespace
}  // namespace velmora::desktop::testing
