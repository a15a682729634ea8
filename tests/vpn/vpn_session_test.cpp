// Session reports, the disconnect command's order and the logout teardown, against the fakes.
#include "desktop/src/vpn/vpn_session.h"

#include <gtest/gtest.h>

#include "desktop/src/vpn/tunnel_client.h"
#include "tests/vpn/vpn_fixture.h"

namespace velmora::desktop::vpn {
namespace {

using testing::VpnWorld;
using velmora::testing::FakeTunnelService;

// Drives session reports, the disconnect command and the logout and quit teardown against a fake
// tunnel service and a fake backend. The tunnel fake supplies the status, and the ids in it (as-1,
// node-1, peer-1) must come out again in the backend request. Replies and status are set before
// the call under test; afterwards the tests compare call counts, bodies, order and log text. Each
// scenario builds its own VpnWorld, so recorded calls never carry over.
TEST(VpnSessionReports, ReportOnlyAConnectedStatusThatNamesAnAssignment) {
  const std::string connected = FakeTunnelService::connected_body("as-1", "node-1", "peer-1");
  // Connected but without an assignment, which the status reader accepts, so this row tests the
  // missing ids alone.
  const std::string no_assignment =
      R"({"state":"connected","connected":true,"reconnecting":false,"killSwitchEnforced":false,"message":"m"})";
  // The opposite case: the ids are there, but connected is false.
  const std::string reconnecting =
      R"({"state":"reconnecting","connected":false,"reconnecting":true,"killSwitchEnforced":false,"message":"m",)"
      R"("assignment":{"id":"a","nodeId":"n","peerId":"p"}})";
  const struct {
    std::string status;
    bool service_up;
    bool reports;
  } cases[] = {
      {connected, true, true},
      {no_assignment, true, false},
      {reconnecting, true, false},
      {connected, false, false},
  };
  for (const auto& c : cases) {
    VpnWorld w;
    w.sign_in();
    w.answer("POST", "/api/vpn/session/report", 200, "{}");
    w.tunnel.set_status(c.status);
    // The fake still holds a connected status; without the token file the client cannot use it, so
    // this row differs from the first only in that.
    if (!c.service_up) std::filesystem::remove(w.state.shared_data_dir / "pelgrun-token");
    report_vpn_session_once(w.core(), w.state);
    // This one is an assertion because the body check below needs a recorded request.
    ASSERT_EQ(w.backend().count("POST", "/api/vpn/session/report"), c.reports ? 1u : 0u) << c.status;
    if (c.reports) {
      EXPECT_EQ(w.backend().last_request_to("/api/vpn/session/report").body,
                R"({"assignmentId":"as-1","nodeId":"node-1","peerId":"peer-1"})");
    }
  }
}

TEST(VpnSessionReports, LoopReportsAtOnceThenEveryNinetySecondsThroughFailures) {
  VpnWorld w;
  w.sign_in();
  // Every report is refused, so a count of three shows that a failure does not end the loop.
  w.answer("POST", "/api/vpn/session/report", 500, R"({"error":"refused"})");
  w.tunnel.set_status(FakeTunnelService::connected_body("as-1", "node-1", "peer-1"));
  int passes = 0;
  // The condition is true for 0, 1 and 2 and false on the fourth call, which gives three passes.
  report_vpn_session_loop(w.session.core, w.state, [&] { return passes++ < 3; });
  EXPECT_EQ(w.backend().count("POST", "/api/vpn/session/report"), 3u);
  EXPECT_EQ(w.sleeper.count(), 3u);
  // Three waits of 90 seconds make 270; the last report is followed by a wait as well.
  EXPECT_EQ(w.sleeper.total(), std::chrono::seconds(270));
  EXPECT_EQ(w.log_text(), "");
}

TEST(VpnDisconnect, ReadsStatusThenTearsDownThenStopsTheSession) {
  VpnWorld w;
  w.sign_in();
  std::mutex m;
  std::vector<std::string> order;
  auto note = [&](std::string what) {
    // The hooks of both fakes append to one vector, and the lock keeps that sound if they run on
    // different threads.
    std::lock_guard lock(m);
    order.push_back(std::move(what));
  };
  w.tunnel.set_status(FakeTunnelService::connected_body("as-1", "node-1", "peer-1"));
  w.tunnel.before("/status", [&] { note("status"); });
  w.tunnel.before("/disconnect", [&] { note("disconnect"); });
  w.tunnel.reply("POST", "/disconnect", 200, FakeTunnelService::idle_body());
  // The backend refuses the stop, yet the command must still succeed, since the tunnel is already
  // down by then.
  w.backend().on("POST", "/api/vpn/session/stop", [&](const testing::BackendRequest&) {
    note("session stop");
    return testing::BackendResponse::json(500, "{}");
  });
  auto outcome = disconnect_vpn(w.core(), w.state);
  ASSERT_TRUE(outcome.ok()) << outcome.error().message();
  EXPECT_EQ(outcome->state, "idle");
  // Status has to come first: the tunnel service removes its stored assignment on disconnect, and
  // the session stop needs those ids.
  EXPECT_EQ(order, (std::vector<std::string>{"status", "disconnect", "session stop"}));
  EXPECT_EQ(w.backend().last_request_to("/api/vpn/session/stop").body,
            R"({"assignmentId":"as-1","nodeId":"node-1","peerId":"peer-1"})");
  EXPECT_NE(w.log_text().find("INFO vpn.disconnect: Stopping Pelgrun connection"), std::string::npos);
}

TEST(VpnDisconnect, NoBackendCallWithoutAnAssignmentOrAfterAFailedTeardown) {
  {
    VpnWorld w;
    w.sign_in();
    auto outcome = disconnect_vpn(w.core(), w.state);
    ASSERT_TRUE(outcome.ok());
    // No status was set here, so there is no assignment to stop a session for.
    EXPECT_EQ(w.vpn_calls(), std::vector<std::string>{});
  }
  {
    VpnWorld w;
    w.sign_in();
    w.tunnel.set_status(FakeTunnelService::connected_body("as-1", "node-1", "peer-1"));
    // An assignment exists this time, so the failed teardown alone keeps the backend from being
    // called. The error text of the reply reaches the caller unchanged.
    w.tunnel.reply("POST", "/disconnect", 500,
                   R"({"error":"Morvek could not turn off Pelgrun. Please try again.","success":false})");
    auto outcome = disconnect_vpn(w.core(), w.state);
    ASSERT_FALSE(outcome.ok());
    EXPECT_EQ(outcome.error().message(), "Morvek could not turn off Pelgrun. Please try again.");
    EXPECT_EQ(w.vpn_calls(), std::vector<std::string>{});
  }
  {
    VpnWorld w;
    // Without the token file the command fails with the setting-up text.
    std::filesystem::remove(w.state.shared_data_dir / "pelgrun-token");
    auto outcome = disconnect_vpn(w.core(), w.state);
    ASSERT_FALSE(outcome.ok());
    EXPECT_EQ(outcome.error().message(), kSettingUpText);
  }
}

TEST(VpnDisconnect, LogoutAndQuitOnlyTearDown) {
  VpnWorld w;
  w.sign_in();
  w.tunnel.set_status(FakeTunnelService::connected_body("as-1", "node-1", "peer-1"));
  disconnect_vpn_on_logout(w.state);
  disconnect_vpn_on_quit(w.state);
  // No GET /status comes before either teardown, unlike in the disconnect command, because no
  // session stop follows that would need the ids.
  EXPECT_EQ(w.tunnel.calls(), (std::vector<std::string>{"POST /disconnect", "POST /disconnect"}));
  EXPECT_EQ(w.vpn_calls(), std::vector<std::string>{});
  EXPECT_EQ(w.log_text(), "");
}

}  // namespace
}  // namespace velmora::desktop::vpn
