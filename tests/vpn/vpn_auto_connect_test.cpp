// The auto-connect after start-up: when it does nothing, the manual and auto modes, the node choice
// with its ties, and a tunnel that is already up.
#include "desktop/src/vpn/vpn_auto_connect.h"

#include <gtest/gtest.h>

#include <map>

#include "desktop/src/vpn/vpn_preferences.h"
#include "tests/vpn/vpn_fixture.h"

namespace velmora::desktop::vpn {
namespace {

using nlohmann::json;
using testing::provision_reply;
using testing::VpnWorld;
using velmora::testing::FakeTunnelService;

// A probe that answers from a table of URL to latency (absent: unreachable) and records the calls.
struct TableProbe {
  // A URL mapped to nullopt and a URL left out of the table both answer as unreachable.
  std::map<std::string, std::optional<uint64_t>> table;
  // Keeps the order of the calls and any repeats, so a test can check which URLs were tried as
  // well as the result.
  std::vector<std::string> probed = {};
  LatencyProbe probe() {
    // The returned function points back at this object, so the TableProbe must outlive it and stay
    // where it is. Copies of the function all append to the same list.
    return [this](std::string url) {
      probed.push_back(url);
      auto it = table.find(url);
      if (it == table.end() || !it->second) return VpnNodeLatency{false, std::nullopt, "http_404"};
      return VpnNodeLatency{true, it->second, std::nullopt};
    };
  }
};

TEST(VpnAutoConnect, ChoosesTheFastestReachableNodeAndTheEarlierOnATie) {
  TableProbe probe{{{"u1", 40}, {"u2", 20}, {"u3", 20}, {"u4", std::nullopt}, {"u5", 5}}};
  // n2 and n3 tie at 20 and beat n1 at 40, so the earlier one, n2, wins. u5 would be fastest at 5,
  // but its two entries have an empty or absent node id.
  const json reply = {{"nodes",
                       {{{"nodeId", "n1"}, {"latencyTestUrl", "u1"}},
                        {{"nodeId", "n2"}, {"latencyTestUrl", "u2"}},
                        {{"nodeId", "n3"}, {"latencyTestUrl", "u3"}},
                        {{"nodeId", "n4"}, {"latencyTestUrl", "u4"}},
                        {{"nodeId", ""}, {"latencyTestUrl", "u5"}},
                        {{"latencyTestUrl", "u5"}},
                        {{"nodeId", "n6"}},
                        "not a node"}}};
  EXPECT_EQ(choose_fastest_node(reply, probe.probe()), "n2");
  // Entries without a usable id or URL, and the one that isn't an object, are passed over before
  // probing, so u5 is not even tried. u4 is tried and found unreachable.
  EXPECT_EQ(probe.probed, (std::vector<std::string>{"u1", "u2", "u3", "u4"}));
  EXPECT_EQ(choose_fastest_node(json{{"nodes", json::array()}}, probe.probe()), std::nullopt);
  // Here "nodes" is an object and not a list. Like the empty list, it gives no choice and no
  // failure.
  EXPECT_EQ(choose_fastest_node(json{{"nodes", {{"nodeId", "x"}}}}, probe.probe()), std::nullopt);
}

TEST(VpnAutoConnect, DoesNothingUnlessSignedInAndAskedFor) {
  // The rows are signed out, switched off despite a chosen node, no file, and a file cut off
  // before its closing brace. The last shows that preferences that don't parse count as not asked
  // for, although the flag in them says true.
  const struct {
    bool signed_in;
    const char* preferences;  // null: no file
  } cases[] = {
      {false, "{\"autoConnectOnLogin\": true}"},
      {true, "{\"autoConnectOnLogin\": false, \"selectedNodeId\": \"n\"}"},
      {true, nullptr},
      {true, "{\"autoConnectOnLogin\": true"},
  };
  for (const auto& c : cases) {
    VpnWorld w;
    if (c.signed_in) w.sign_in();
    if (c.preferences) velmora::testing::write_file(w.state.preferences_dir / "vpn-preferences.json", c.preferences);
    TableProbe probe;
    auto_connect_vpn_on_login(w.session.core, w.state, probe.probe());
    EXPECT_EQ(w.vpn_calls(), std::vector<std::string>{});
    EXPECT_TRUE(w.tunnel.requests().empty());
    // Doing nothing includes the log: not even the line saying that auto connect is enabled is
    // written.
    EXPECT_EQ(w.log_text(), "");
  }
}

TEST(VpnAutoConnect, ModesTable) {
  // A saved node id means manual mode and skips the node list. A blank one is still manual but is
  // sent as null. Without one the mode is auto, and if the list can't be fetched, provisioning
  // goes ahead with a null node.
  const struct {
    std::optional<std::string> saved;
    int nodes_status;
    const char* provision_body;
    bool lists_nodes;
  } cases[] = {
      {"node-9", 200,
       R"({"fullTunnel":true,"latencyMs":null,"platform":"desktop","selectedNodeId":"node-9","selectionMode":"manual"})",
       false},
      {"  ", 200,
       R"({"fullTunnel":true,"latencyMs":null,"platform":"desktop","selectedNodeId":null,"selectionMode":"manual"})",
       false},
      {std::nullopt, 200,
       R"({"fullTunnel":true,"latencyMs":null,"platform":"desktop","selectedNodeId":"n2","selectionMode":"auto"})", true},
      {std::nullopt, 500,
       R"({"fullTunnel":true,"latencyMs":null,"platform":"desktop","selectedNodeId":null,"selectionMode":"auto"})", true},
  };
  for (const auto& c : cases) {
    VpnWorld w;
    w.sign_in();
    // With no saved node the member is written as an explicit null and not left out. dump() adds
    // the quotes for a real id.
    std::string prefs = std::string("{\"autoConnectOnLogin\": true, \"selectedNodeId\": ") +
                        (c.saved ? json(*c.saved).dump() : "null") + "}";
    velmora::testing::write_file(w.state.preferences_dir / "vpn-preferences.json", prefs);
    w.answer("GET", "/api/vpn/nodes", c.nodes_status,
             c.nodes_status == 200
                 ? R"({"nodes":[{"nodeId":"n1","latencyTestUrl":"u1"},{"nodeId":"n2","latencyTestUrl":"u2"}]})"
                 : R"({"error":"nodes are down"})");
    w.answer("POST", "/api/vpn/provision", 200, provision_reply());
    w.answer("POST", "/api/vpn/session/start", 200, "{}");
    // u2 at 10 beats u1 at 30, which is why the auto row expects n2.
    TableProbe probe{{{"u1", 30}, {"u2", 10}}};
    auto_connect_vpn_on_login(w.session.core, w.state, probe.probe());

    // The body is compared as text, so key order and the explicit nulls are part of what is
    // checked.
    EXPECT_EQ(w.backend().last_request_to("/api/vpn/provision").body, c.provision_body) << prefs;
    EXPECT_EQ(w.backend().count("GET", "/api/vpn/nodes"), c.lists_nodes ? 1u : 0u) << prefs;
    // The status is asked before connecting, and the tunnel is brought up in all four rows, even
    // when listing the nodes failed.
    EXPECT_EQ(w.tunnel.calls(), (std::vector<std::string>{"GET /status", "POST /connect"})) << prefs;
    const std::string log = w.log_text();
    EXPECT_NE(log.find("INFO vpn.auto_connect: Auto connect on login is enabled"), std::string::npos) << log;
    // Compares two booleans, so the error line must be there when the list failed and absent when
    // it did not.
    EXPECT_EQ(log.find("ERROR vpn.auto_connect: nodes are down") != std::string::npos, c.nodes_status != 200) << log;
    // A connect made this way is not logged under the vpn.connect name.
    EXPECT_EQ(log.find("vpn.connect"), std::string::npos) << log;
  }
}

TEST(VpnAutoConnect, ATunnelThatIsAlreadyUpIsLeftAlone) {
  VpnWorld w;
  w.sign_in();
  velmora::testing::write_file(w.state.preferences_dir / "vpn-preferences.json", "{\"autoConnectOnLogin\": true}");
  // The fake service reports a connected tunnel, so the run must end after its first status
  // request, with no backend call and no probe.
  w.tunnel.set_status(FakeTunnelService::connected_body("as-1", "node-1", "peer-1"));
  TableProbe probe;
  auto_connect_vpn_on_login(w.session.core, w.state, probe.probe());
  EXPECT_EQ(w.tunnel.calls(), (std::vector<std::string>{"GET /status"}));
  EXPECT_EQ(w.vpn_calls(), std::vector<std::string>{});
  EXPECT_TRUE(probe.probed.empty());
}

TEST(VpnAutoConnect, AFailedSessionStartIsLoggedOnceAfterTheRollBack) {
  VpnWorld w;
  w.sign_in();
  velmora::testing::write_file(w.state.preferences_dir / "vpn-preferences.json",
                               "{\"autoConnectOnLogin\": true, \"selectedNodeId\": \"n\"}");
  w.answer("POST", "/api/vpn/provision", 200, provision_reply());
  // The same refusal answers each attempt, so retrying can't succeed and the run has to give up.
  w.answer("POST", "/api/vpn/session/start", 502, R"({"error":"session refused"})");
  TableProbe probe;
  auto_connect_vpn_on_login(w.session.core, w.state, probe.probe());
  // The session start is sent five times in all before the failure is accepted.
  EXPECT_EQ(w.backend().count("POST", "/api/vpn/session/start"), 5u);
  // The tunnel was already brought up, so giving up on the session also takes it down again.
  // Without that last call it would stay connected with no session behind it.
  EXPECT_EQ(w.tunnel.calls(), (std::vector<std::string>{"GET /status", "POST /connect", "POST /disconnect"}));
  const std::string log = w.log_text();
  // The logged text is the backend's own error, not a generic one.
  EXPECT_NE(log.find("ERROR vpn.auto_connect: session refused"), std::string::npos) << log;
}

}  // namespace
}  // namespace velmora::desktop::vpn
