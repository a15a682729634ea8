// The relay client against a fake relay on loopback, with a UDP echo standing in for the home
// tunnel's WireGuard port.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <future>
#include <optional>
#include <set>
#include <thread>

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <nlohmann/json.hpp>

#include "base/base64.h"
#include "base/clock.h"
#include "private_server_service/src/relay/relay_client.h"
#include "private_server_service/src/relay/relay_messages.h"
#include "tests/support/eventually.h"
#include "tests/support/fake_relay.h"
#include "tests/support/raw_tcp_server.h"

namespace velmora::private_server {
namespace {

using namespace std::chrono_literals;
using testing::FakeRelayConnection;
using testing::FakeRelayServer;
using testing::RelayFrame;
using testing::UdpEcho;
using velmora::testing::eventually;

const std::string kPublicKey = "q0uWHvZkYQqCv2nZ0qkGvDPQ9t5mRC6HtA1Cj3zZ4mU=";

// The message is built as a JSON object, so quotes or backslashes in the client name come out
// escaped. nlohmann::json keeps members sorted by key, which gives the order clientAddr, data,
// type, and dump() without arguments adds no whitespace.
std::string packet(const std::string& client, const std::string& bytes) {
  return nlohmann::json{{"clientAddr", client}, {"data", base64_encode(bytes)}, {"type", "packet"}}.dump();
}

// A port on 127.0.0.1 that nothing listens on.
uint16_t unused_port() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  // Zero-initialising the address leaves port 0, which tells the kernel to choose a free port at
  // bind. listen() is never called and the socket is closed before returning, so a connect to that
  // port is refused.
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t n = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &n);
  ::close(fd);
  return ntohs(a.sin_port);
}

// The connection's loop does its work after the calls that asked for it returned; the limit is only a
// safety net.
constexpr auto kRelayWaitLimit = 5s;

// Holds both far ends of the client under test: the relay it connects to and the UDP port it
// forwards to. A test sets options, starts connecting and then plays the relay's part by hand. The
// live counts belong to no single connection, so each test must leave none behind.
class RelayClientTest : public ::testing::Test {
 protected:
  // Runs before the members are destroyed, so connections stop while the relay, the echo and the
  // clock still exist. The thread count must be zero as soon as the stop returns; the client count
  // may take up to kRelayWaitLimit to fall.
  void TearDown() override {
    stop_relay_connections();
    EXPECT_EQ(live_relay_threads(), 0u);
    EXPECT_TRUE(eventually([] { return live_relay_clients() == 0u; }, kRelayWaitLimit));
  }

  // connect_relay blocks until the relay has answered, so it runs on a thread of its own while the
  // test answers. The lambda copies token and path but reaches options through this, so options
  // must be set before the call. Keep the future: one from std::async waits in its destructor for
  // the task to end.
  std::future<Result<std::string>> start_connect(std::optional<std::string> token = std::nullopt,
                                                 std::string path = "/relay") {
    return std::async(std::launch::async, [this, token, path] {
      return connect_relay(relay.url(path), kPublicKey, token, wireguard.port(), options);
    });
  }

  // Connects, answers the register message and returns the relay's side of the connection.
  std::shared_ptr<FakeRelayConnection> connect_registered() {
    // The order matters: connect_relay returns after the `registered` reply, so waiting for the
    // result before sending that reply would hang until the time-out.
    auto result = start_connect();
    auto connection = relay.next_connection();
    EXPECT_TRUE(connection);
    // Taking the register message off the queue leaves later reads with what the test itself
    // causes. The checks are EXPECTs because ASSERT returns void and can't stand in a function
    // with a return value.
    EXPECT_TRUE(connection->next_text());
    connection->send_text(R"({"relayPort":40000,"type":"registered"})");
    auto endpoint = result.get();
    EXPECT_TRUE(endpoint.ok()) << endpoint.error().full();
    return connection;
  }

  // Installs the fixture's manual clock for the rest of the test. It is the fixture's, not the test
  // body's: a connection thread reads the clock until TearDown has stopped it.
  ManualClock& use_manual_clock() {
    // Call this before connecting, so that the connection takes its deadlines from this clock from
    // the start. From then on its time moves when the test calls advance().
    time_.emplace(&clock_);
    return clock_;
  }

  // The next "packet" message the relay receives, as clientAddr and decoded datagram.
  static std::pair<std::string, std::string> next_packet(FakeRelayConnection& connection) {
    auto text = connection.next_text();
    // An empty pair stands for no message, so a comparison in the caller fails instead of
    // dereferencing nothing.
    if (!text) return {};
    auto message = nlohmann::json::parse(*text);
    auto bytes = base64_decode(message.at("data").get<std::string>());
    return {message.at("clientAddr").get<std::string>(), std::string(bytes->begin(), bytes->end())};
  }

  RelayOptions options;
  FakeRelayServer relay;
  UdpEcho wireguard;

 private:
  ManualClock clock_ = ManualClock::at_unix_seconds(1'700'000'000);
  // Declared after clock_ and therefore destroyed before it, so the installed clock is given up
  // while its object still exists. Empty in the tests that run on real time.
  std::optional<ScopedTime> time_;
};

TEST(RelayMessages, RegisterAndPacketAreCompactWithMembersInByteOrder) {
  EXPECT_EQ(relay_register_message("KEY=", std::nullopt), R"({"publicKey":"KEY=","type":"register"})");
  EXPECT_EQ(relay_register_message("KEY=", "tok\"en"), R"({"publicKey":"KEY=","token":"tok\"en","type":"register"})");
  // The length is given because the second byte is NUL. The 24 bits 01 00 ff split into the sixes
  // 0, 16, 3 and 63, which are `A`, `Q`, `D` and `/`, with no padding for a whole group of three
  // bytes.
  EXPECT_EQ(relay_packet_message("198.51.100.4:5000", std::string("\x01\x00\xff", 3)),
            R"({"clientAddr":"198.51.100.4:5000","data":"AQD/","type":"packet"})");
}

// Other order and extra members are fine; what counts is that `type` is exactly `packet`, both
// other members are strings, the address isn't empty and the Base64 is in its one valid spelling.
// A refused message gives an empty optional, without a reason.
TEST(RelayMessages, OnlyCanonicalPacketsWithStringMembersAreTaken) {
  struct Case {
    const char* text;
    bool taken;
  } cases[] = {
      {R"({"type":"packet","clientAddr":"a","data":"aGVsbG8=","extra":[1]})", true},
      {R"({"data":"aGVsbG8=","clientAddr":"a","type":"packet"})", true},
      {R"({"type":"packet","clientAddr":"a","data":"aGVsbG8"})", false},  // padding missing
      {R"({"type":"packet","clientAddr":"a","data":"aGVs\nbG8="})", false},
      {R"({"type":"packet","clientAddr":"a","data":"aGVsbG9="})", false},  // non-zero trailing bits
      {R"({"type":"packet","clientAddr":"a","data":"aGVsbG8=="})", false},
      {R"({"type":"Packet","clientAddr":"a","data":"aGVsbG8="})", false},
      {R"({"type":"packet","clientAddr":7,"data":"aGVsbG8="})", false},
      {R"({"type":"packet","data":"aGVsbG8="})", false},
      {R"({"type":"packet","clientAddr":"","data":"aGVsbG8="})", false},
      {R"(["packet"])", false},
      {R"(not json)", false},
  };
  std::string longest(kMaxClientAddrLength, 'a');
  EXPECT_TRUE(read_relay_packet(packet(longest, "x")).has_value());
  EXPECT_FALSE(read_relay_packet(packet(longest + "a", "x")).has_value());
  for (const auto& c : cases) {
    auto read = read_relay_packet(c.text);
    EXPECT_EQ(read.has_value(), c.taken) << c.text;
    if (read) {
      EXPECT_EQ(read->client_addr, "a");
      EXPECT_EQ(std::string(read->datagram.begin(), read->datagram.end()), "hello");
    }
  }
}

// The kind of reply and the port are told apart. A `registered` message with an unusable port
// still counts as the relay's answer, so the caller can fail at once instead of waiting on; the
// other messages here are skipped. 40000.0 and 4e4 equal 40000 in value, but they are parsed as
// floating point, so neither is a port.
TEST(RelayMessages, RegisteredNeedsAPlainIntegerPortFromOneTo65535) {
  struct Case {
    const char* text;
    RegistrationReply reply;
    std::optional<uint16_t> port;
  } cases[] = {
      {R"({"type":"registered","relayPort":40000})", RegistrationReply::registered, 40000},
      {R"({"relayPort":1,"type":"registered","other":1})", RegistrationReply::registered, 1},
      {R"({"type":"registered","relayPort":65535})", RegistrationReply::registered, 65535},
      {R"({"relayPort":0,"type":"registered"})", RegistrationReply::registered, std::nullopt},
      {R"({"type":"registered","relayPort":65536})", RegistrationReply::registered, std::nullopt},
      {R"({"type":"registered","relayPort":70000})", RegistrationReply::registered, std::nullopt},
      {R"({"type":"registered","relayPort":"40000"})", RegistrationReply::registered, std::nullopt},
      {R"({"type":"registered","relayPort":-1})", RegistrationReply::registered, std::nullopt},
      {R"({"type":"registered","relayPort":40000.0})", RegistrationReply::registered, std::nullopt},
      {R"({"type":"registered","relayPort":4e4})", RegistrationReply::registered, std::nullopt},
      {R"({"type":"registered"})", RegistrationReply::registered, std::nullopt},
      {R"({"type":"packet","relayPort":1})", RegistrationReply::skip, std::nullopt},
      {R"("registered")", RegistrationReply::skip, std::nullopt},
      {R"({"type":"registered")", RegistrationReply::skip, std::nullopt},
  };
  for (const auto& c : cases) {
    // Starts with a value no row expects, so a call that leaves the old port in place is caught,
    // also in the rows that want it cleared.
    std::optional<uint16_t> port = 9;
    EXPECT_EQ(read_registration_reply(c.text, port), c.reply) << c.text;
    EXPECT_EQ(port, c.port) << c.text;
  }
}

TEST(RelayMessages, EndpointHostAndConnectTargetFromTheAddress) {
  struct Case {
    const char* address;
    const char* host;
  } hosts[] = {
      {"ws://10.1.2.3:51822", "10.1.2.3"},         {"wss://10.1.2.3:443/relay/x", "10.1.2.3"},
      {"ws://relay.example/path:1", "relay.example"}, {"http://10.1.2.3:51822", "relay"},
      {"WS://10.1.2.3", "relay"},
      {"wss://[2001:db8::7]:443/relay", "[2001:db8::7]"}, {"ws://[::1]", "[::1]"},
  };
  for (const auto& c : hosts) EXPECT_EQ(relay_host_for_endpoint(c.address), c.host) << c.address;

  auto url = parse_relay_url("wss://relay.example/a/b?x=1");
  ASSERT_TRUE(url.ok());
  EXPECT_TRUE(url->tls);
  EXPECT_EQ(url->host, "relay.example");
  EXPECT_EQ(url->port, "443");
  EXPECT_EQ(url->target, "/a/b?x=1");
  url = parse_relay_url("ws://[::1]:51822");
  ASSERT_TRUE(url.ok());
  EXPECT_EQ(url->host, "::1");
  EXPECT_EQ(url->port, "51822");
  EXPECT_EQ(url->target, "/");
  EXPECT_EQ(url->host_header, "[::1]:51822");
  for (const char* bad : {"http://h", "ws://", "ws://:80", "ws://h:0", "ws://h:99999", "ws://h:x", "ws://u@h",
                          "ws://[::1"}) {
    EXPECT_FALSE(parse_relay_url(bad).ok()) << bad;
  }
}

// Everything sent before the `registered` reply arrives while the client waits for it. Garbage, a
// binary frame and an early packet must neither end that wait nor count as the answer.
TEST_F(RelayClientTest, AnswersPingsSkipsNoiseAndReturnsTheEndpoint) {
  auto result = start_connect("relay-token");
  auto connection = relay.next_connection();
  ASSERT_TRUE(connection);
  EXPECT_EQ(connection->next_text(),
            R"({"publicKey":")" + kPublicKey + R"(","token":"relay-token","type":"register"})");
  ASSERT_TRUE(connection->send_ping("are-you-there"));
  ASSERT_TRUE(connection->send_text("this is not json"));
  ASSERT_TRUE(connection->send_binary("\x01\x02"));
  ASSERT_TRUE(connection->send_text(packet("lost:1", "early")));
  ASSERT_TRUE(connection->send_text(R"({"type":"registered","relayPort":40000})"));
  auto endpoint = result.get();
  ASSERT_TRUE(endpoint.ok()) << endpoint.error().full();
  EXPECT_EQ(*endpoint, "127.0.0.1:40000");
  auto pong = connection->next_frame();
  ASSERT_TRUE(pong);
  EXPECT_EQ(pong->kind, RelayFrame::Kind::pong);
  EXPECT_EQ(pong->payload, "are-you-there");
  // A packet before the registration is lost, not forwarded.
  EXPECT_TRUE(wireguard.wait_for(1, 100ms).empty());
}

TEST_F(RelayClientTest, RegisterWithoutTokenCarriesTwoMembers) {
  auto result = start_connect();
  auto connection = relay.next_connection();
  ASSERT_TRUE(connection);
  EXPECT_EQ(connection->next_text(), R"({"publicKey":")" + kPublicKey + R"(","type":"register"})");
  connection->send_text(R"({"type":"registered","relayPort":1})");
  EXPECT_TRUE(result.get().ok());
}

TEST_F(RelayClientTest, UnusableRelayPortFailsAtOnceAndCloses) {
  for (const char* reply : {R"({"type":"registered","relayPort":"40000"})", R"({"type":"registered","relayPort":-1})",
                            R"({"type":"registered","relayPort":70000})", R"({"type":"registered","relayPort":0})"}) {
    auto result = start_connect();
    auto connection = relay.next_connection();
    ASSERT_TRUE(connection);
    connection->next_text();
    connection->send_text(reply);
    auto endpoint = result.get();
    ASSERT_FALSE(endpoint.ok());
    EXPECT_EQ(endpoint.error().full(), "relay did not return a port");
    EXPECT_TRUE(eventually([&] {
      auto frame = connection->next_frame(1s);
      return frame && frame->kind == RelayFrame::Kind::gone;
    }, kRelayWaitLimit));
    EXPECT_EQ(live_relay_threads(), 0u);
  }
}

TEST_F(RelayClientTest, SilentRelayTimesOutTenSecondsAfterRegisterOnTheClock) {
  ManualClock& clock = use_manual_clock();
  auto result = start_connect();
  auto connection = relay.next_connection();
  ASSERT_TRUE(connection);
  ASSERT_TRUE(connection->next_text());
  // A pong comes only from the registration wait, so the client has taken its deadline by then.
  ASSERT_TRUE(connection->send_ping("sync"));
  auto pong = connection->next_frame();
  ASSERT_TRUE(pong && pong->kind == RelayFrame::Kind::pong);
  // One millisecond short of 10 seconds. The wait of 150 ms is in real time and gives the client
  // the chance to end too early; the next advance reaches 10,000 ms exactly, and that must be
  // enough.
  clock.advance(9'999ms);
  EXPECT_EQ(result.wait_for(150ms), std::future_status::timeout);
  clock.advance(1ms);
  ASSERT_EQ(result.wait_for(5s), std::future_status::ready);
  auto endpoint = result.get();
  ASSERT_FALSE(endpoint.ok());
  EXPECT_EQ(endpoint.error().full(), "timed out waiting for relay port assignment");
  auto frame = connection->next_frame();
  ASSERT_TRUE(frame);
  EXPECT_EQ(frame->kind, RelayFrame::Kind::gone);
  EXPECT_EQ(live_relay_threads(), 0u);
}

TEST_F(RelayClientTest, CloseWhileWaitingIsAWebSocketError) {
  auto result = start_connect();
  auto connection = relay.next_connection();
  ASSERT_TRUE(connection);
  connection->next_text();
  connection->send_close();
  auto endpoint = result.get();
  ASSERT_FALSE(endpoint.ok());
  EXPECT_TRUE(endpoint.error().message().starts_with("relay WebSocket error: ")) << endpoint.error().full();
}

TEST_F(RelayClientTest, ConnectFailuresNameTheAddress) {
  std::string refused = "ws://127.0.0.1:" + std::to_string(unused_port()) + "/relay";
  auto endpoint = connect_relay(refused, kPublicKey, std::nullopt, wireguard.port(), options);
  ASSERT_FALSE(endpoint.ok());
  // message() is the outermost link of the error and names the address; the chain must hold at
  // least one more link with the cause.
  EXPECT_EQ(endpoint.error().message(), "connect to relay " + refused);
  EXPECT_GE(endpoint.error().chain().size(), 2u);

  endpoint = connect_relay("tcp://127.0.0.1:1", kPublicKey, std::nullopt, wireguard.port(), options);
  ASSERT_FALSE(endpoint.ok());
  EXPECT_EQ(endpoint.error().message(), "connect to relay tcp://127.0.0.1:1");
}

TEST_F(RelayClientTest, HandshakeThatNeverAnswersIsBoundedByTheConnectTimeOut) {
  // Accepts the TCP connection and then stays silent, so connecting succeeds and it is the
  // WebSocket handshake that hangs. The server would hold on for up to 10 seconds, so an end
  // within 3 points to connect_timeout.
  testing::RawTcpServer silent([](testing::RawConnection& connection) { connection.wait_for_stop(10s); });
  options.connect_timeout = 200ms;
  std::string address = "ws://127.0.0.1:" + std::to_string(silent.port()) + "/relay";
  auto started = std::chrono::steady_clock::now();
  auto endpoint = connect_relay(address, kPublicKey, std::nullopt, wireguard.port(), options);
  ASSERT_FALSE(endpoint.ok());
  EXPECT_EQ(endpoint.error().full(), "connect to relay " + address + ": connection timed out");
  EXPECT_LT(std::chrono::steady_clock::now() - started, 3s);
}

// The server answers in plain text where the client expects TLS records, so the TLS handshake
// fails before a WebSocket request is sent. The cause's wording is left unchecked.
TEST_F(RelayClientTest, WssToAPlainServerFailsInTheHandshake) {
  testing::RawTcpServer plain([](testing::RawConnection& connection) {
    connection.send("HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\n\r\n");
    connection.close();
  });
  std::string address = "wss://127.0.0.1:" + std::to_string(plain.port()) + "/relay";
  auto endpoint = connect_relay(address, kPublicKey, std::nullopt, wireguard.port(), options);
  ASSERT_FALSE(endpoint.ok());
  EXPECT_EQ(endpoint.error().message(), "connect to relay " + address);
}

TEST_F(RelayClientTest, EachRemoteClientGetsItsOwnSourcePortBothWays) {
  auto connection = connect_registered();
  connection->send_text(packet("203.0.113.5:1111", "first"));
  connection->send_text(packet("203.0.113.5:1111", "second"));
  connection->send_text(packet("198.51.100.9:2222", "third"));
  auto seen = wireguard.wait_for(3);
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[0].bytes, "first");
  EXPECT_EQ(seen[1].bytes, "second");
  EXPECT_EQ(seen[2].bytes, "third");
  // The source port is what the UDP side sees of a remote client: equal for the first two
  // datagrams, which share an address, and different for the third.
  EXPECT_EQ(seen[0].from_port, seen[1].from_port);
  EXPECT_NE(seen[0].from_port, seen[2].from_port);

  // Every answer of the WireGuard port goes back whole under the client's own name.
  std::multiset<std::pair<std::string, std::string>> answers;
  // The two clients' answers come through separate sockets and may arrive in either order, so they
  // are compared as a multiset. A plain set would hide a duplicate.
  for (int i = 0; i < 3; ++i) answers.insert(next_packet(*connection));
  EXPECT_EQ(answers, (std::multiset<std::pair<std::string, std::string>>{{"203.0.113.5:1111", "echo:first"},
                                                                          {"203.0.113.5:1111", "echo:second"},
                                                                          {"198.51.100.9:2222", "echo:third"}}));
}

TEST_F(RelayClientTest, WireGuardSizedDatagramsCrossWhole) {
  auto connection = connect_registered();
  std::string datagram(1420, '\0');
  for (size_t i = 0; i < datagram.size(); ++i) datagram[i] = static_cast<char>(i * 7);
  connection->send_text(packet("c:1", datagram));
  auto seen = wireguard.wait_for(1);
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].bytes, datagram);
  EXPECT_EQ(next_packet(*connection), std::make_pair(std::string("c:1"), "echo:" + datagram));
}

TEST_F(RelayClientTest, BadPacketsAreDroppedAndTheConnectionStaysUp) {
  auto connection = connect_registered();
  connection->send_text(R"({"type":"packet","clientAddr":"c:1","data":"YmFk"})");  // "bad", kept
  connection->send_text(R"({"type":"packet","clientAddr":"c:1","data":"aGVsbG8"})");
  connection->send_text(R"({"type":"packet","clientAddr":"c:1","data":"aGVs\nbG8="})");
  connection->send_text(R"({"type":"packet","clientAddr":"c:1","data":17})");
  connection->send_text("{{{");
  connection->send_binary(packet("c:1", "binary"));
  // Also serves as the end marker: messages are handled in order, so once `good` is through, the
  // bad ones before it have been dealt with.
  connection->send_text(packet("c:1", "good"));
  auto seen = wireguard.wait_for(2);
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].bytes, "bad");
  EXPECT_EQ(seen[1].bytes, "good");
  EXPECT_TRUE(wireguard.wait_for(3, 50ms).size() == 2u);
}

// A hostile relay: long client addresses get no table entry and no forwarder, and a message over
// the size cap ends the connection instead of being held.
TEST_F(RelayClientTest, HostileRelayCannotMakeTheServiceHoldMore) {
  auto connection = connect_registered();
  // The number at the end makes 20 different addresses, so a client that kept a socket per name
  // would show 21 of them below instead of one.
  for (int i = 0; i < 20; ++i) connection->send_text(packet(std::string(4096, 'a') + std::to_string(i), "x"));
  connection->send_text(packet("c:1", "good"));
  // The messages are taken in order: once "good" is through, none before it made a datagram.
  auto seen = wireguard.wait_for(1);
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].bytes, "good");
  EXPECT_EQ(live_relay_clients(), 1u) << "one socket, for the one usable client";
  EXPECT_EQ(live_relay_threads(), 1u);

  // The datagram alone has the size of the cap, and Base64 turns every 3 bytes into 4 characters,
  // so the message is surely over it.
  connection->send_text(packet("c:2", std::string(kMaxRelayMessageBytes, 'x')));
  EXPECT_TRUE(eventually([&] {
    auto frame = connection->next_frame(1s);
    return frame && frame->kind == RelayFrame::Kind::gone;
  }, kRelayWaitLimit));
  EXPECT_EQ(wireguard.wait_for(2, 100ms).size(), 1u);
}

TEST_F(RelayClientTest, DatagramsFromAnyoneButWireGuardAreNotRelayed) {
  auto connection = connect_registered();
  connection->send_text(packet("c:1", "hello"));
  auto seen = wireguard.wait_for(1);
  ASSERT_EQ(seen.size(), 1u);
  ASSERT_EQ(next_packet(*connection).second, "echo:hello");
  UdpEcho stranger;
  // Sent first on purpose: if the socket let it through, it would reach the relay ahead of
  // `genuine` and fail the comparison.
  stranger.send_to(seen[0].from_port, "spoofed");
  wireguard.send_to(seen[0].from_port, "genuine");
  EXPECT_EQ(next_packet(*connection), std::make_pair(std::string("c:1"), std::string("genuine")));
}

TEST_F(RelayClientTest, KeepAlivePingsCarryNoPayload) {
  options.keepalive_interval = 20ms;
  auto connection = connect_registered();
  for (int i = 0; i < 2; ++i) {
    auto frame = connection->next_frame();
    ASSERT_TRUE(frame);
    EXPECT_EQ(frame->kind, RelayFrame::Kind::ping);
    EXPECT_EQ(frame->payload, "");
  }
}

TEST_F(RelayClientTest, CloseFromTheRelayEndsTheConnectionAndItsClients) {
  auto connection = connect_registered();
  connection->send_text(packet("c:1", "hello"));
  ASSERT_EQ(next_packet(*connection).second, "echo:hello");
  EXPECT_EQ(live_relay_threads(), 1u);
  EXPECT_EQ(live_relay_clients(), 1u);
  connection->send_close();
  EXPECT_TRUE(eventually([] { return live_relay_threads() == 0u && live_relay_clients() == 0u; }, kRelayWaitLimit));
}

// Both directions of every client run on the connection's one loop: clients cost a socket each,
// never a thread, and each one's answers come back under its own name.
TEST_F(RelayClientTest, ManyClientsShareTheConnectionsOneThread) {
  auto connection = connect_registered();
  constexpr int kClients = 50;
  for (int i = 0; i < kClients; ++i) connection->send_text(packet("c:" + std::to_string(i), "d" + std::to_string(i)));
  ASSERT_EQ(wireguard.wait_for(kClients).size(), static_cast<size_t>(kClients));
  std::set<std::pair<std::string, std::string>> answers;
  // A set is enough here because the 50 answers differ; their order isn't fixed.
  for (int i = 0; i < kClients; ++i) answers.insert(next_packet(*connection));
  for (int i = 0; i < kClients; ++i)
    EXPECT_EQ(answers.count({"c:" + std::to_string(i), "echo:d" + std::to_string(i)}), 1u) << i;
  EXPECT_EQ(live_relay_clients(), static_cast<size_t>(kClients));
  EXPECT_EQ(live_relay_threads(), 1u);
}

// Two connections with three clients between them: the threads go by connection, the sockets by
// client. After the stop both counts must be zero at once, without waiting, while the relay's side
// may notice the end a little later.
TEST_F(RelayClientTest, StopEndsEveryThreadAndClosesTheRelay) {
  auto first = connect_registered();
  auto second = connect_registered();
  first->send_text(packet("a:1", "x"));
  second->send_text(packet("b:1", "y"));
  second->send_text(packet("b:2", "z"));
  ASSERT_EQ(wireguard.wait_for(3).size(), 3u);
  EXPECT_TRUE(eventually([] { return live_relay_clients() == 3u; }, kRelayWaitLimit));
  EXPECT_EQ(live_relay_threads(), 2u);
  stop_relay_connections();
  EXPECT_EQ(live_relay_threads(), 0u);
  EXPECT_EQ(live_relay_clients(), 0u);
  for (auto* connection : {first.get(), second.get()}) {
    EXPECT_TRUE(eventually([&] {
      auto frame = connection->next_frame(1s);
      return frame && frame->kind == RelayFrame::Kind::gone;
    }, kRelayWaitLimit));
  }
}

TEST_F(RelayClientTest, IdleClientsExpireOnTheClockAndComeBackOnANewSocket) {
  ManualClock& clock = use_manual_clock();
  options.idle_check_interval = 10ms;
  options.client_idle_expiry = 180s;
  auto connection = connect_registered();
  connection->send_text(packet("c:1", "one"));
  ASSERT_EQ(wireguard.wait_for(1).size(), 1u);
  ASSERT_EQ(next_packet(*connection).second, "echo:one");
  ASSERT_EQ(live_relay_clients(), 1u);
  // 179 seconds is one short of the expiry. The real pause that follows leaves room for several
  // idle checks, so a client dropped too early would be seen. With the next second the age is
  // exactly 180, and that already counts as expired.
  clock.advance(179s);
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(live_relay_clients(), 1u);
  clock.advance(1s);
  EXPECT_TRUE(eventually([] { return live_relay_clients() == 0u; }, kRelayWaitLimit));
  connection->send_text(packet("c:1", "two"));
  auto seen = wireguard.wait_for(2);
  ASSERT_EQ(seen.size(), 2u);
  // wait_for returns the datagrams from the start, so seen[0] is still the one from before the
  // expiry. A different source port shows that a new socket was opened.
  EXPECT_NE(seen[0].from_port, seen[1].from_port);
  EXPECT_EQ(next_packet(*connection).second, "echo:two");
}

TEST_F(RelayClientTest, ClientTableIsCapped) {
  ManualClock& clock = use_manual_clock();
  // With room for two, `a:1` and `b:1` fill the table and `c:1` finds no place. The cap holds for
  // new clients: `a:1` is already in, so its second datagram goes through and becomes the third
  // one seen.
  options.max_clients = 2;
  options.idle_check_interval = 10ms;
  auto connection = connect_registered();
  connection->send_text(packet("a:1", "a"));
  connection->send_text(packet("b:1", "b"));
  connection->send_text(packet("c:1", "c"));  // over the cap: dropped
  connection->send_text(packet("a:1", "a2"));
  auto seen = wireguard.wait_for(3);
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[2].bytes, "a2");
  EXPECT_EQ(wireguard.wait_for(4, 50ms).size(), 3u);
  // Takes the three echoes first, so that no answer is still under way when the clock jumps.
  for (int i = 0; i < 3; ++i) ASSERT_FALSE(next_packet(*connection).first.empty());
  // Once the others have gone idle there is room again.
  clock.advance(options.client_idle_expiry);
  EXPECT_TRUE(eventually([] { return live_relay_clients() == 0u; }, kRelayWaitLimit));
  connection->send_text(packet("c:1", "c2"));
  seen = wireguard.wait_for(4);
  ASSERT_EQ(seen.size(), 4u);
  EXPECT_EQ(seen[3].bytes, "c2");
}

// The fake relay itself: a send the client does not take in time fails and ends the connection, so
// nothing of it is still written when the call returns, beside a later send or after it.
TEST(FakeRelay, ASendThatCannotEndInTimeEndsTheConnection) {
  namespace beast = boost::beast;
  FakeRelayServer relay(200ms);
  boost::asio::io_context io;
  // A bare Beast client instead of the relay client, because it reads when told to; the relay
  // client's loop would drain the frame.
  beast::websocket::stream<boost::asio::ip::tcp::socket> client(io);
  client.next_layer().connect({boost::asio::ip::make_address("127.0.0.1"), relay.port()});
  client.handshake("127.0.0.1", "/relay");
  auto connection = relay.next_connection();
  ASSERT_TRUE(connection);
  // Far more than the socket buffers of both ends hold while the client reads nothing.
  const std::string frame(64u << 20, 'x');
  EXPECT_FALSE(connection->send_binary(frame));
  // Beast limits a message to 16 MiB by default. Without the higher limit the read would fail on
  // the 64 MiB frame for its size, and the test would pass even with the connection intact.
  client.read_message_max(2 * frame.size());
  beast::flat_buffer buffer;
  beast::error_code ended;
  client.read(buffer, ended);
  EXPECT_TRUE(ended) << "the failed send's frame still came whole";
  // A frame cut off half way can't be followed by another, so the connection stays closed to later
  // sends.
  EXPECT_FALSE(connection->send_text("later"));
}

}  // namespace
}  // namespace velmora::private_server
