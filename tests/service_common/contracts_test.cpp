// Each loopback API's contract: what one side writes the other reads back whole, in the exact
// wire texts both sides have always used.
#include <gtest/gtest.h>

#include "service_common/contracts/home_server_contract.h"
#include "service_common/contracts/tunnel_contract.h"

namespace velmora {
namespace {

// Pins the loopback contracts down twice: as exact JSON texts and constants, and as round trips
// through the reader. The round trips use read_back, which reports a failed parse together with
// the text and then returns a default T, so the checks after it still run. The exact texts are
// needed beside the round trips, because a key renamed in both writer and reader would still read
// back whole. The tests share no state, so their order does not matter.
template <class T>
T read_back(const std::string& text) {
  Result<T> read = from_json_text<T>(text);
  EXPECT_TRUE(read.ok()) << text << ": " << read.error().full();
  // EXPECT_TRUE does not leave the function, so the result is tested again before its value is
  // moved out.
  return read.ok() ? std::move(read).value() : T{};
}

TEST(TunnelContract, WhereTheApiIsAndWhatGuardsIt) {
  EXPECT_EQ(tunnel_contract::default_url(), "http://127.0.0.1:48739");
  EXPECT_STREQ(tunnel_contract::kTokenHeader, "x-velmora-pelgrun-token");
  EXPECT_STREQ(tunnel_contract::kTokenFile, "pelgrun-token");
}

TEST(TunnelContract, StatusAndConnectRequestReadBackAsWritten) {
  using tunnel_contract::VpnStatus;
  VpnStatus idle{"idle", false, false, false, "Pelgrun is off.", std::nullopt, std::nullopt};
  // An empty optional in a status is written as null, with its key kept. Add-peer bodies differ:
  // there an empty wgIp drops the key.
  EXPECT_EQ(tunnel_contract::vpn_status_json(idle),
            R"({"state":"idle","connected":false,"reconnecting":false,"killSwitchEnforced":false,"message":"Pelgrun is off.","connectedNodeId":null,"assignment":null})");
  // The message holds a quote, a line feed and a two-byte UTF-8 letter, so the round trip fails if
  // escaping loses or doubles any of them.
  VpnStatus connected{"connected", true, false, true, "m \"q\"\n\xC3\xA9", "node-7", {{"a-1", "node-7", "peer-3"}}};
  const std::string text = tunnel_contract::vpn_status_json(connected);
  // Only the nested object is compared as text, which leaves the escaped spelling of the message
  // open.
  EXPECT_NE(text.find(R"("assignment":{"id":"a-1","nodeId":"node-7","peerId":"peer-3"})"), std::string::npos) << text;
  for (const VpnStatus& status : {idle, connected}) {
    VpnStatus back = read_back<VpnStatus>(tunnel_contract::vpn_status_json(status));
    EXPECT_EQ(back.state, status.state);
    EXPECT_EQ(back.connected, status.connected);
    EXPECT_EQ(back.reconnecting, status.reconnecting);
    EXPECT_EQ(back.killSwitchEnforced, status.killSwitchEnforced);
    EXPECT_EQ(back.message, status.message);
    EXPECT_EQ(back.connectedNodeId, status.connectedNodeId);
    EXPECT_EQ(back.assignment, status.assignment);
  }

  tunnel_contract::ConnectRequest request{{"a", "n", "p"}, "[Interface]\nPrivateKey = k\n"};
  const std::string body = tunnel_contract::connect_request_json(request);
  // In the raw string \n is a backslash and an n: the line feeds of the config must arrive as JSON
  // escapes.
  EXPECT_EQ(body, R"({"assignment":{"id":"a","nodeId":"n","peerId":"p"},"configText":"[Interface]\nPrivateKey = k\n"})");
  auto back = read_back<tunnel_contract::ConnectRequest>(body);
  EXPECT_EQ(back.assignment, request.assignment);
  EXPECT_EQ(back.configText, request.configText);
}

TEST(HomeServerContract, WhereTheApiIsAndWhatGuardsIt) {
  EXPECT_EQ(home_server_contract::default_url(), "http://127.0.0.1:48740");
  EXPECT_STREQ(home_server_contract::kTokenHeader, "x-velmora-private-server-token");
  EXPECT_STREQ(home_server_contract::kTokenFile, "private-server-token");
  EXPECT_STREQ(home_server_contract::kPublicKeyFile, "private-server-pubkey.txt");
  EXPECT_EQ(home_server_contract::HomeServerStatus{}.listenPort, 51821);
}

TEST(HomeServerContract, RecordsReadBackAsWritten) {
  using home_server_contract::HomeServerStatus;
  // The second record fills both optionals and uses the largest 64-bit count,
  // 18446744073709551615. A reader going through a double would round it and fail the comparison.
  const HomeServerStatus statuses[] = {
      {false, std::nullopt, 51821, std::nullopt, "missing", 0},
      {true, "K=", 1, "relay.example:443", "running", UINT64_MAX},
  };
  EXPECT_EQ(home_server_contract::home_server_status_json(statuses[0]),
            R"({"enabled":false,"publicKey":null,"listenPort":51821,"relayEndpoint":null,"tunnelState":"missing","peerCount":0})");
  for (const HomeServerStatus& status : statuses)
    EXPECT_EQ(read_back<HomeServerStatus>(home_server_contract::home_server_status_json(status)), status);

  home_server_contract::Peer peer{"u", "K", "10.100.0.2", 1700000000};
  EXPECT_EQ(home_server_contract::peer_json(peer),
            R"({"userId":"u","publicKey":"K","wgIp":"10.100.0.2","addedAt":1700000000})");
  EXPECT_EQ(read_back<home_server_contract::Peer>(home_server_contract::peer_json(peer)), peer);
}

TEST(HomeServerContract, PeerRequestBodiesKeepTheirKeyOrder) {
  EXPECT_EQ(home_server_contract::add_peer_request_json({"K", "u", "10.100.0.7"}),
            R"({"publicKey":"K","userId":"u","wgIp":"10.100.0.7"})");
  // No address leaves wgIp out, while an empty address below is still sent as "". An empty userId
  // is sent too.
  EXPECT_EQ(home_server_contract::add_peer_request_json({"K", "", std::nullopt}), R"({"publicKey":"K","userId":""})");
  EXPECT_EQ(home_server_contract::add_peer_request_json({"K", "", ""}), R"({"publicKey":"K","userId":"","wgIp":""})");
  EXPECT_EQ(home_server_contract::remove_peer_request_json("K"), R"({"publicKey":"K"})");
}

}  // namespace
}  // namespace velmora
