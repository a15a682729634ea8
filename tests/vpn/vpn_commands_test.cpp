// The VPN commands through the dispatcher and the headless shell: arguments, replies, rejections,
// and logout's teardown left running on its own.
#include "desktop/src/vpn/vpn_commands.h"

#include <gtest/gtest.h>

#include "desktop/src/drive/drive_state.h"
#include "desktop/src/command/app_runtime.h"
#include "desktop/src/main/commands.h"
#include "tests/support/headless_harness.h"
#include "tests/vpn/vpn_fixture.h"

namespace velmora::desktop::vpn {
namespace {

using nlohmann::json;
using testing::VpnWorld;

// Drives the VPN commands the way the front end does: a headless shell dispatches a named command
// with JSON arguments, and the tests compare the reply text and the requests that reached the fake
// tunnel service and backend. The members build on each other in declaration order: the world
// first, then the client state made from its VpnState, then the shell whose set-up registers both.
// Each test gets a fresh set, so preferences and recorded calls do not carry over between tests.
class VpnCommandTest : public ::testing::Test {
 protected:
  VpnWorld w;
  std::shared_ptr<VpnClientState> client = std::make_shared<VpnClientState>(w.state);
  velmora::testing::HeadlessHarness app{[this](platform::HeadlessShell& shell) {
    shell.manage(std::make_shared<AppRuntime>(AppRuntime{w.session.core}));
    shell.manage(client);
    shell.manage(std::make_shared<DriveProviderState>());
    shell.set_command_handler(dispatch_command);
  }};

  // The reply exactly as the bridge wrote it (key order included), or "rejected: " and the text.
  std::string call(const std::string& name, const json& args = json::object()) {
    // The parsed answer only supplies the id. The reply text is cut from the raw line, because
    // nlohmann's json sorts object keys and would hide the order written. With id 3, the line
    // {"id":3,"ok":null} loses its prefix and its closing brace, leaving null.
    auto answer = app.call(name, args);
    if (!answer.contains("ok")) return "rejected: " + answer.value("error", std::string("?"));
    const std::string prefix = "{\"id\":" + answer["id"].dump() + ",\"ok\":";
    for (const auto& line : app.lines())
      if (line.starts_with(prefix)) return line.substr(prefix.size(), line.size() - prefix.size() - 1);
    return "";
  }
};

TEST_F(VpnCommandTest, PreferencesRoundTripThroughTheFile) {
  EXPECT_EQ(call("get_vpn_preferences"), R"({"autoConnectOnLogin":false,"selectedNodeId":null})");
  // Reading gives the defaults without creating the file; only a set writes it.
  EXPECT_FALSE(std::filesystem::exists(w.state.preferences_dir / "vpn-preferences.json"));
  EXPECT_EQ(call("set_vpn_preferences", {{"request", {{"autoConnectOnLogin", true}, {"selectedNodeId", " n "}}}}),
            R"({"autoConnectOnLogin":true,"selectedNodeId":"n"})");
  EXPECT_EQ(call("get_vpn_preferences"), R"({"autoConnectOnLogin":true,"selectedNodeId":"n"})");
  // A request lacking autoConnectOnLogin is refused as a whole, so node "m" must not reach the
  // file; the last read still finds "n".
  const std::string rejected = call("set_vpn_preferences", {{"request", {{"selectedNodeId", "m"}}}});
  EXPECT_TRUE(rejected.starts_with("rejected: ")) << rejected;
  EXPECT_NE(rejected.find("missing field `autoConnectOnLogin`"), std::string::npos) << rejected;
  EXPECT_EQ(call("get_vpn_preferences"), R"({"autoConnectOnLogin":true,"selectedNodeId":"n"})");
}

TEST_F(VpnCommandTest, StatusLatencyAndDisconnectAnswerTheirFrontEndForms) {
  EXPECT_EQ(call("get_vpn_status"),
            R"({"state":"idle","connected":false,"reconnecting":false,"killSwitchEnforced":false,)"
            R"("message":"Pelgrun is off.","selectedNodeId":null,"autoConnectOnLogin":false,"connectedNodeId":null,"assignment":null})");
  EXPECT_EQ(call("measure_vpn_node_latency", {{"url", "  "}}),
            R"({"reachable":false,"latencyMs":null,"error":"missing_latency_url"})");
  EXPECT_TRUE(call("measure_vpn_node_latency", {{"url", 5}}).starts_with("rejected: "));
  EXPECT_TRUE(call("disconnect_vpn").starts_with(R"({"state":"idle")"));
  // The first GET /status belongs to get_vpn_status, the second to disconnect_vpn, which asks for
  // the status before it posts. The latency calls never touch the tunnel service.
  EXPECT_EQ(w.tunnel.calls(), (std::vector<std::string>{"GET /status", "GET /status", "POST /disconnect"}));
}

TEST_F(VpnCommandTest, ConnectRejectsWithTheFlowText) {
  w.sign_in();
  w.answer("POST", "/api/vpn/provision", 200, R"({"data":{}})");
  EXPECT_EQ(call("connect_vpn", {{"request", json::object()}}),
            "rejected: VPN provisioning response did not include an assignment.");
  // A negative latency is turned down before the flow begins, so the provision count stays at the
  // one request from the call above.
  EXPECT_TRUE(call("connect_vpn", {{"request", {{"latencyMs", -1}}}}).starts_with("rejected: "));
  EXPECT_EQ(w.backend().count("POST", "/api/vpn/provision"), 1u);
}

TEST_F(VpnCommandTest, LogoutLeavesTheTunnelTeardownRunning) {
  w.sign_in();
  EXPECT_EQ(call("logout"), "null");
  // The reply to logout does not wait for the teardown, so the test polls until the tunnel service
  // has recorded a call.
  EXPECT_TRUE(
      velmora::testing::eventually([&] { return w.tunnel.calls().size() == 1; }, core::testing::kBackgroundWorkLimit));
  EXPECT_EQ(w.tunnel.calls(), (std::vector<std::string>{"POST /disconnect"}));
  // Only backend paths under /api/ are listed here, so this shows that logout sends no VPN session
  // request of its own.
  EXPECT_EQ(w.vpn_calls(), std::vector<std::string>{});
}

}  // namespace
}  // namespace velmora::desktop::vpn
