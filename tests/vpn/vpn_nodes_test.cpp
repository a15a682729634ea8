// The node list: the merge of the discovery's servers and the command's two requests.
#include "desktop/src/vpn/vpn_nodes.h"

#include <gtest/gtest.h>

#include "tests/vpn/vpn_fixture.h"

namespace velmora::desktop::vpn {
namespace {

using nlohmann::json;
using testing::VpnWorld;

// Builds the node list from two backend replies: the VPN nodes, with the discovered home servers
// appended to their "nodes" array. The merge is checked alone on JSON values, then through
// get_vpn_nodes, where the nodes are required and discovery is optional.
TEST(VpnNodes, MergeTable) {
  // The extra pair of braces makes "servers" an array holding one object; with one pair fewer, as
  // in the {"k", 2} row, it is a plain object.
  const json servers = {{"servers", {{{"id", "S"}}}}};
  // A missing or null "nodes" becomes an array, and a null reply becomes an object. A "nodes" of
  // another type, or a reply that is an array, is returned unchanged, and servers that are not an
  // array add nothing.
  const struct {
    json nodes;
    json discovery;
    json merged;
  } cases[] = {
      {{{"nodes", {"A", "B"}}, {"x", 1}}, servers, {{"nodes", {"A", "B", {{"id", "S"}}}}, {"x", 1}}},
      {{{"x", 1}}, {{"servers", json::array()}}, {{"x", 1}, {"nodes", json::array()}}},
      {{{"nodes", nullptr}}, servers, {{"nodes", {{{"id", "S"}}}}}},
      {{{"nodes", {{"k", 1}}}}, {{"servers", {{"k", 2}}}}, {{"nodes", {{"k", 1}}}}},
      {nullptr, servers, {{"nodes", {{{"id", "S"}}}}}},
      {json::array({1}), servers, json::array({1})},
      {{{"nodes", {"A"}}}, nullptr, {{"nodes", {"A"}}}},
  };
  for (const auto& c : cases) EXPECT_EQ(merge_home_servers(c.nodes, c.discovery), c.merged) << c.nodes.dump();
}

TEST(VpnNodes, DiscoveryFailureLeavesTheNodesAndANodeFailureRejects) {
  VpnWorld w;
  w.sign_in();
  w.answer("GET", "/api/vpn/nodes", 200, R"({"nodes":[{"nodeId":"a"}]})");
  // The failed reply still carries a server list, which must be ignored because of its status.
  w.answer("GET", "/api/home-server/discover", 500, R"({"servers":[{"id":"S"}]})");
  auto nodes = get_vpn_nodes(w.core());
  ASSERT_TRUE(nodes.ok()) << nodes.error().message();
  EXPECT_EQ(*nodes, json::parse(R"({"nodes":[{"nodeId":"a"}]})"));
  EXPECT_EQ(w.vpn_calls(), (std::vector<std::string>{"GET /api/vpn/nodes", "GET /api/home-server/discover"}));

  w.answer("GET", "/api/vpn/nodes", 403, R"({"error":"no plan"})");
  // Clears the first call's requests, so the last check shows that a refused node request is not
  // followed by discovery.
  w.backend().clear_requests();
  auto rejected = get_vpn_nodes(w.core());
  ASSERT_FALSE(rejected.ok());
  EXPECT_EQ(rejected.error().message(), "no plan");
  EXPECT_EQ(w.vpn_calls(), (std::vector<std::string>{"GET /api/vpn/nodes"}));
}

}  // namespace
}  // namespace velmora::desktop::vpn
