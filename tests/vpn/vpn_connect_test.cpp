// The connect flow against the fake backend and a fake tunnel service: the provisioning body, the
// reply checks, the session start's retries and roll-back, and connects that never overlap.
#include "desktop/src/vpn/vpn_connect.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <thread>

#include "desktop/src/vpn/tunnel_client.h"
#include "desktop/src/vpn/vpn_preferences.h"
#include "tests/vpn/vpn_fixture.h"

namespace velmora::desktop::vpn {
namespace {

using testing::provision_reply;
using testing::VpnWorld;

// Follows a connect from the provisioning request, through the reply checks and the tunnel
// service's /connect, to the backend's session start. Each test fixes the answer at one stage,
// then checks the resulting error text and that later stages ran, or did not. The requests
// recorded by the fakes are the evidence for order and retries, and the recording sleeper lets
// retry delays be counted without waiting. Most cases go through connect_vpn; the retry test calls
// provision_and_connect directly.
TEST(VpnConnect, ProvisioningBodyTable) {
  // The rows separate absent from empty: a blank node becomes null but " n 1 " is sent untrimmed,
  // latency 0 stays 0 while an unset one is null, and the mode defaults to "auto" while an
  // explicit empty string is kept.
  const struct {
    VpnConnectRequest request;
    const char* body;
  } cases[] = {
      {{}, R"({"fullTunnel":true,"latencyMs":null,"platform":"desktop","selectedNodeId":null,"selectionMode":"auto"})"},
      {{" \t", 0, ""}, R"({"fullTunnel":true,"latencyMs":0,"platform":"desktop","selectedNodeId":null,"selectionMode":""})"},
      {{"", 12, "manual"},
       R"({"fullTunnel":true,"latencyMs":12,"platform":"desktop","selectedNodeId":null,"selectionMode":"manual"})"},
      {{" n 1 ", std::nullopt, "manual"},
       R"({"fullTunnel":true,"latencyMs":null,"platform":"desktop","selectedNodeId":" n 1 ","selectionMode":"manual"})"},
  };
  for (const auto& c : cases) {
    VpnWorld w;
    w.sign_in();
    // A 500 ends the flow right after the request under test, so the body can be inspected while
    // the tunnel service stays untouched.
    w.answer("POST", "/api/vpn/provision", 500, R"({"error":"stop here"})");
    auto outcome = connect_vpn(w.core(), w.state, c.request);
    ASSERT_FALSE(outcome.ok());
    EXPECT_EQ(outcome.error().message(), "stop here");
    EXPECT_EQ(w.backend().last_request_to("/api/vpn/provision").body, c.body);
    EXPECT_TRUE(w.tunnel.requests().empty());
  }
}

TEST(VpnConnect, ProvisioningReplyTable) {
  // Two refusals are told apart: data without an assignment key, and an assignment without a text
  // configText. A null assignment counts as present and so gets the second text. For a failed
  // status, a string error is passed on even when empty, while a non-string one falls back to the
  // general text.
  const struct {
    int status;
    const char* reply;
    const char* text;
  } cases[] = {
      {200, "not json", "VPN provisioning response did not include an assignment."},
      {200, R"({"data":[]})", "VPN provisioning response did not include an assignment."},
      {200, R"({"data":{}})", "VPN provisioning response did not include an assignment."},
      {200, R"({"data":{"assignment":null}})", "VPN provisioning response did not include a WireGuard config."},
      {200, R"({"data":{"assignment":{"configText":42}}})", "VPN provisioning response did not include a WireGuard config."},
      {400, R"({"error":""})", ""},
      {400, R"({"error":{"x":1}})", "VPN API request failed"},
  };
  for (const auto& c : cases) {
    VpnWorld w;
    w.sign_in();
    w.answer("POST", "/api/vpn/provision", c.status, c.reply);
    auto outcome = connect_vpn(w.core(), w.state, {});
    ASSERT_FALSE(outcome.ok()) << c.reply;
    EXPECT_EQ(outcome.error().message(), c.text) << c.reply;
    // The failure must also be logged, not just returned to the caller.
    EXPECT_NE(w.log_text().find(std::string("ERROR vpn.connect")), std::string::npos) << w.log_text();
    EXPECT_TRUE(w.tunnel.requests().empty());
  }
}

TEST(VpnConnect, WithoutALoginTheWholeChainIsTheText) {
  VpnWorld w;
  // No sign-in comes first. The login text is searched for rather than compared, since it is one
  // part of a longer chained message.
  auto outcome = connect_vpn(w.core(), w.state, {});
  ASSERT_FALSE(outcome.ok());
  EXPECT_NE(outcome.error().message().find("Supabase login is required before Kossam sync"), std::string::npos)
      << outcome.error().message();
}

TEST(VpnConnect, ConnectsAndStartsTheSessionFromTheProvisionedAssignment) {
  VpnWorld w;
  w.sign_in();
  (void)write_vpn_preferences(w.state.preferences_dir, {true, "saved"});
  // The assignment has no id and an empty configText. Both are accepted: the missing id travels as
  // "" to the tunnel service and to the session start, and only a configText that is not a string
  // would be refused.
  w.answer("POST", "/api/vpn/provision", 200,
           R"({"data":{"assignment":{"nodeId":"node-1","peerId":"peer-1","configText":""}}})");
  // Status 200 alone makes the session start a success; "success":false in the body neither fails
  // it nor causes a retry, as the sleep count of 0 confirms.
  w.answer("POST", "/api/vpn/session/start", 200, R"({"success":false})");
  w.tunnel.set_status(velmora::testing::FakeTunnelService::connected_body("x", "node-1", "peer-1"));
  auto outcome = connect_vpn(w.core(), w.state, {"other", std::nullopt, "manual"});
  ASSERT_TRUE(outcome.ok()) << outcome.error().message();
  EXPECT_TRUE(outcome->connected);
  // The reply's selectedNodeId comes from the saved preferences, not from the request's "other",
  // so connecting does not change the stored choice.
  EXPECT_EQ(outcome->selectedNodeId, "saved");
  EXPECT_TRUE(outcome->autoConnectOnLogin);
  EXPECT_EQ(w.tunnel.calls(), (std::vector<std::string>{"POST /connect"}));
  EXPECT_EQ(w.tunnel.requests()[0].body,
            R"({"assignment":{"id":"","nodeId":"node-1","peerId":"peer-1"},"configText":""})");
  EXPECT_EQ(w.backend().last_request_to("/api/vpn/session/start").body,
            R"({"assignmentId":"","nodeId":"node-1","peerId":"peer-1"})");
  EXPECT_EQ(w.sleeper.count(), 0u);
  EXPECT_NE(w.log_text().find("INFO vpn.connect"), std::string::npos);
  EXPECT_EQ(w.log_text().find("ERROR"), std::string::npos);
}

TEST(VpnConnect, SessionStartRetriesThenRollsBack) {
  // Five attempts are the limit. With 3 failures the fourth succeeds after 3 sleeps; with 5
  // failures there are 4 sleeps between attempts, none after the last, and the tunnel is taken
  // down again.
  for (int failures : {3, 5}) {
    VpnWorld w;
    w.sign_in();
    w.answer("POST", "/api/vpn/provision", 200, provision_reply());
    int seen = 0;
    // Numbering the error texts shows which attempt's error is finally returned.
    w.backend().on("POST", "/api/vpn/session/start", [&seen, failures](const testing::BackendRequest&) {
      ++seen;
      if (seen <= failures) return testing::BackendResponse::json(503, R"({"error":"attempt )" + std::to_string(seen) + "\"}");
      return testing::BackendResponse::json(200, "{}");
    });
    // The roll-back's disconnect fails as well, yet the caller must still see "attempt 5", the
    // reason for the roll-back, and not "also failed".
    w.tunnel.reply("POST", "/disconnect", 500, R"({"error":"also failed"})");
    auto outcome = provision_and_connect(w.core(), w.state, {});
    if (failures == 3) {
      ASSERT_TRUE(outcome.ok()) << outcome.error().message();
      EXPECT_EQ(w.backend().count("POST", "/api/vpn/session/start"), 4u);
      EXPECT_EQ(w.sleeper.count(), 3u);
      EXPECT_EQ(w.tunnel.calls(), (std::vector<std::string>{"POST /connect"}));
    } else {
      ASSERT_FALSE(outcome.ok());
      EXPECT_EQ(outcome.error().message(), "attempt 5");
      EXPECT_EQ(w.backend().count("POST", "/api/vpn/session/start"), 5u);
      EXPECT_EQ(w.sleeper.count(), 4u);
      // The delays add up to 12 seconds, but the fixture's sleeper only records them, so the test
      // does not wait.
      EXPECT_EQ(w.sleeper.total(), std::chrono::seconds(12));
      EXPECT_EQ(w.tunnel.calls(), (std::vector<std::string>{"POST /connect", "POST /disconnect"}));
    }
  }
}

TEST(VpnConnect, AFailedTunnelConnectStartsNoSessionAndUndoesNothing) {
  VpnWorld w;
  w.sign_in();
  w.answer("POST", "/api/vpn/provision", 200, provision_reply());
  // The tunnel service's own error text has to reach the caller unchanged.
  w.tunnel.reply("POST", "/connect", 500, std::string(R"({"error":")") + kSettingUpText + R"(","success":false})");
  auto outcome = connect_vpn(w.core(), w.state, {});
  ASSERT_FALSE(outcome.ok());
  EXPECT_EQ(outcome.error().message(), kSettingUpText);
  EXPECT_EQ(w.backend().count("POST", "/api/vpn/session/start"), 0u);
  // There is no POST /disconnect: the roll-back is for a tunnel that came up, and this one did
  // not.
  EXPECT_EQ(w.tunnel.calls(), (std::vector<std::string>{"POST /connect"}));
}

TEST(VpnConnect, TwoConnectsNeverOverlap) {
  VpnWorld w;
  w.sign_in();
  w.answer("POST", "/api/vpn/provision", 200, provision_reply());
  w.answer("POST", "/api/vpn/session/start", 200, "{}");
  std::mutex m;
  std::condition_variable cv;
  bool release = false;
  int in_connect = 0;
  // Holds a connect inside the tunnel service until release is set. The flag stays true
  // afterwards, so the second connect passes straight through.
  w.tunnel.before("/connect", [&] {
    std::unique_lock lock(m);
    ++in_connect;
    cv.notify_all();
    cv.wait(lock, [&] { return release; });
  });
  std::thread first([&] { (void)connect_vpn(w.core(), w.state, {}); });
  {
    std::unique_lock lock(m);
    // The second thread may start only once the first is known to be inside /connect; otherwise
    // either one could be first and the count below would prove nothing.
    ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(5), [&] { return in_connect == 1; }));
  }
  std::thread second([&] { (void)connect_vpn(w.core(), w.state, {}); });
  // The second connect is held before it provisions while the first one's /connect is open.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  // Provisioning is the first backend step of a connect, so a count of 1 shows that the second has
  // not begun its flow, not merely that its /connect is waiting.
  EXPECT_EQ(w.backend().count("POST", "/api/vpn/provision"), 1u);
  {
    std::lock_guard lock(m);
    release = true;
    cv.notify_all();
  }
  first.join();
  second.join();
  // The second connect was delayed, not dropped or merged with the first: it provisions for
  // itself.
  EXPECT_EQ(w.backend().count("POST", "/api/vpn/provision"), 2u);
  EXPECT_EQ(w.tunnel.calls(), (std::vector<std::string>{"POST /connect", "POST /connect"}));
}

}  // namespace
}  // namespace velmora::desktop::vpn
