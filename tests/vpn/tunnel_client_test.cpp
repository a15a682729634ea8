// The tunnel-service client against a fake service on loopback: what it sends, its error table and
// the status fallback.
#include "desktop/src/vpn/tunnel_client.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <future>
#include <thread>

#include "base/clock.h"

#include "desktop/src/vpn/vpn_preferences.h"
#include "tests/support/raw_tcp_server.h"
#include "tests/vpn/vpn_fixture.h"

namespace velmora::desktop::vpn {
namespace {

using testing::VpnWorld;
using velmora::testing::write_file;

// Drives the tunnel-service client against loopback servers and checks the requests it sends and
// what it makes of each kind of failure. VpnWorld holds the client's state and a fake service that
// records requests and takes scripted replies; tests of refused, silent or dropped connections
// point the state at a raw TCP server instead. A disconnect request hands its error back to the
// caller, whereas a status fetch always gives a status and turns a failure into
// "service_unavailable", with the saved preferences still filled in. The token is read from a file
// first, so a token that can't be read means that no request is sent.
TEST(TunnelClient, SendsTheTrimmedTokenAndJsonOnEveryRequest) {
  VpnWorld w;
  (void)write_vpn_preferences(w.state.preferences_dir, {true, "saved"});
  const VpnStatus status = fetch_vpn_status(w.state);
  EXPECT_EQ(status.state, "idle");
  EXPECT_EQ(status.selectedNodeId, "saved");
  EXPECT_TRUE(status.autoConnectOnLogin);
  auto disconnected = request_tunnel_disconnect(w.state);
  ASSERT_TRUE(disconnected.ok()) << disconnected.error().message();

  auto requests = w.tunnel.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].method + " " + requests[0].path, "GET /status");
  EXPECT_EQ(requests[0].body, "");
  EXPECT_EQ(requests[1].method + " " + requests[1].path, "POST /disconnect");
  // A POST with nothing to say still sends an empty JSON object, while the GET above sends no body
  // at all.
  EXPECT_EQ(requests[1].body, "{}");
  for (const auto& r : requests) {
    EXPECT_EQ(r.header("x-velmora-pelgrun-token"), "tunnel-token");
    // The content type is expected on the GET as well, although it has no body.
    EXPECT_EQ(r.header("content-type"), "application/json");
  }
}

TEST(TunnelClient, ErrorTable) {
  // A string in "error" is passed on unchanged, even when it is empty. A number there, or a reply
  // that isn't an object, gives the generic text. The last row shows that status 200 alone is not
  // success: the body must also decode as a status, and this one lacks `message`.
  const struct {
    int status;
    const char* body;
    const char* text;
  } cases[] = {
      {401, R"({"error":"pelgrun_unauthorized","success":false})", "pelgrun_unauthorized"},
      {500, R"({"error":"Morvek could not turn off Pelgrun. Please try again.","success":false})",
       "Morvek could not turn off Pelgrun. Please try again."},
      {500, R"({"error":"","success":false})", ""},
      {500, R"({"error":42})", "Morvek request failed"},
      {404, R"([])", "Morvek request failed"},
      {200, R"({"state":"idle","connected":false,"reconnecting":false,"killSwitchEnforced":false})",
       "missing field `message`"},
  };
  for (const auto& c : cases) {
    // A new world for each row, so scripted replies do not carry over to the next.
    VpnWorld w;
    w.tunnel.reply("POST", "/disconnect", c.status, c.body);
    // Both routes get the same reply, so one body shows both outcomes: the error text from the
    // disconnect and the fallback state from the status fetch.
    w.tunnel.reply("GET", "/status", c.status, c.body);
    auto outcome = request_tunnel_disconnect(w.state);
    ASSERT_FALSE(outcome.ok()) << c.body;
    EXPECT_EQ(outcome.error().message(), c.text) << c.body;
    EXPECT_EQ(fetch_vpn_status(w.state).state, "service_unavailable") << c.body;
  }
}

TEST(TunnelClient, AReplyThatIsNotJsonGivesTheClientTextEvenUnderAFailureStatus) {
  VpnWorld w;
  w.tunnel.reply("POST", "/disconnect", 404, "not json");
  auto outcome = request_tunnel_disconnect(w.state);
  ASSERT_FALSE(outcome.ok());
  // The body is decoded before the status code is judged. A 404 with the JSON body [] gives the
  // generic text in the table above, but a 404 that isn't JSON gives the decoding error.
  EXPECT_NE(outcome.error().message(), "Morvek request failed");
  EXPECT_TRUE(outcome.error().message().starts_with("error decoding response body")) << outcome.error().message();
}

TEST(TunnelClient, NoServiceOrNoTokenGivesTheSettingUpText) {
  VpnWorld w;
  (void)write_vpn_preferences(w.state.preferences_dir, {true, "n"});
  // Nothing listens on a port that was just given up.
  VpnState refused = w.state;
  {
    velmora::testing::RawTcpServer gone([](velmora::testing::RawConnection&) {});
    refused.tunnel_service_url = gone.url();
  }
  auto outcome = request_tunnel_disconnect(refused);
  ASSERT_FALSE(outcome.ok());
  EXPECT_EQ(outcome.error().message(), kSettingUpText);
  const VpnStatus status = fetch_vpn_status(refused);
  EXPECT_EQ(status.state, "service_unavailable");
  EXPECT_EQ(status.message, kSettingUpText);
  // The fallback status claims nothing about the tunnel: the three flags are false and there is no
  // assignment. Only the preferences are filled in.
  EXPECT_FALSE(status.connected || status.reconnecting || status.killSwitchEnforced || status.assignment);
  EXPECT_EQ(status.selectedNodeId, "n");
  EXPECT_TRUE(status.autoConnectOnLogin);
  // The page tells the user which: here the token is readable and nothing listens.
  EXPECT_EQ(status.serviceProblem, "not_running");
  EXPECT_NE(serialize_vpn_status(status).find(R"("serviceProblem":"not_running")"), std::string::npos);

  // Kept so that the working token can be put back for the last part of the test.
  const std::string token = velmora::testing::read_file(w.state.shared_data_dir / "pelgrun-token");
  std::filesystem::remove(w.state.shared_data_dir / "pelgrun-token");
  // The fake service is listening this time, yet a missing token is also reported as
  // "not_running".
  EXPECT_EQ(fetch_vpn_status(w.state).serviceProblem, "not_running");
  auto missing = request_tunnel_disconnect(w.state);
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().message(), kSettingUpText);
  EXPECT_TRUE(w.tunnel.requests().empty());

  // The bytes FF and FE never occur in UTF-8, so a token that isn't text ends in the same message
  // as a missing one.
  write_file(w.state.shared_data_dir / "pelgrun-token", "\xff\xfe");
  EXPECT_EQ(read_pelgrun_token(w.state.shared_data_dir).error().message(), kSettingUpText);
  write_file(w.state.shared_data_dir / "pelgrun-token", " \t\r\n");
  // A file of nothing but blanks is a success with an empty token, unlike one that is missing or
  // undecodable.
  EXPECT_EQ(read_pelgrun_token(w.state.shared_data_dir).value(), "");

  // A service that answers with its own error is not "not running".
  write_file(w.state.shared_data_dir / "pelgrun-token", token);
  // This reply can only be reached with the token restored, because the client gives up before
  // sending when it has none.
  w.tunnel.reply("GET", "/status", 500, R"({"error":"tunnel configuration rejected"})");
  const VpnStatus failing = fetch_vpn_status(w.state);
  EXPECT_EQ(failing.serviceProblem, "error");
  EXPECT_EQ(failing.serviceError, "tunnel configuration rejected");
}

TEST(TunnelClient, ATokenFileThatIsALinkIsNeverFollowed) {
  VpnWorld w;
  const auto token = w.state.shared_data_dir / "pelgrun-token";
  // The link leads to the real token with its contents intact, so the refusal can only be due to
  // the link itself.
  std::filesystem::rename(token, w.state.shared_data_dir / "elsewhere");
  std::filesystem::create_symlink(w.state.shared_data_dir / "elsewhere", token);
  auto read = read_pelgrun_token(w.state.shared_data_dir);
  ASSERT_FALSE(read.ok());
  EXPECT_EQ(read.error().message(), kSettingUpText);
  // The user's text comes first and stays the same; the exact reason is added only in full().
  EXPECT_EQ(read.error().full(), std::string(kSettingUpText) + ": pelgrun-token is a symbolic link");
  EXPECT_FALSE(request_tunnel_disconnect(w.state).ok());
  EXPECT_TRUE(w.tunnel.requests().empty());
}

// A FIFO in the token's place: the status read and its look at why the service is unusable both
// come back at once, and the request is never made.
TEST(TunnelClient, AFifoInPlaceOfTheTokenNeverHoldsTheStatusRead) {
  VpnWorld w;
  const auto token = w.state.shared_data_dir / "pelgrun-token";
  std::filesystem::remove(token);
  ASSERT_EQ(::mkfifo(token.c_str(), 0600), 0);
  // Opening a FIFO for reading normally blocks until a writer appears, so the fetch runs on its
  // own thread and the test limits the wait to ten seconds.
  auto status = std::async(std::launch::async, [&] { return fetch_vpn_status(w.state); });
  if (status.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
    // Lets the stuck reader go, so the test ends with its failure.
    int writer = ::open(token.c_str(), O_WRONLY | O_NONBLOCK);
    // A non-blocking open for writing fails when no reader has the FIFO open, hence the check.
    // Freeing a stuck reader matters because the future's destructor waits for its task to finish.
    if (writer >= 0) ::close(writer);
    FAIL() << "the status read waited on the FIFO";
  }
  const VpnStatus read = status.get();
  EXPECT_EQ(read.state, "service_unavailable");
  EXPECT_EQ(read.message, kSettingUpText);
  EXPECT_EQ(read_pelgrun_token(w.state.shared_data_dir).error().full(),
            std::string(kSettingUpText) + ": pelgrun-token is not a regular file");
  EXPECT_TRUE(w.tunnel.requests().empty());
}

TEST(TunnelClient, ASilentServiceIsGivenUpAtSixtySecondsForConnectAndThirtyForTheRest) {
  VpnWorld w;
  // Takes the request and then holds the connection without answering. Its 120 seconds lie beyond
  // the longest limit tested, so the client must be the one to give up.
  velmora::testing::RawTcpServer silent([](velmora::testing::RawConnection& connection) {
    (void)connection.read_request();
    (void)connection.wait_for_stop(std::chrono::seconds(120));
  });
  w.state.tunnel_service_url = silent.url();
  struct Case {
    const char* method;
    const char* path;
    std::chrono::seconds limit;
  };
  const Case cases[] = {{"POST", "/connect", std::chrono::seconds(60)},
                        {"GET", "/status", std::chrono::seconds(30)},
                        {"POST", "/disconnect", std::chrono::seconds(30)}};
  for (const Case& c : cases) {
    // Each case starts its own clock, which moves only through the advance calls below. Clock and
    // scope are declared before the future, so they are destroyed after it, once its task has
    // ended.
    velmora::ManualClock clock = velmora::ManualClock::at_unix_seconds(1700000000);
    velmora::ScopedTime time(&clock);
    // The server's request list grows across the cases, so an arrival is measured against the
    // count before the call.
    const size_t before = silent.requests().size();
    auto call = std::async(std::launch::async, [&] {
      return tunnel_service_request(w.state, c.method, c.path, std::string("{}"));
    });
    // The request is on its way before the clock moves.
    for (int i = 0; i < 1000 && silent.requests().size() == before; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    ASSERT_EQ(silent.requests().size(), before + 1) << c.path;
    // For /connect this moves the clock by 59 seconds, and the call must still be pending after
    // 400 ms of real time. One more second makes exactly 60, which already counts as timed out.
    clock.advance(c.limit - std::chrono::seconds(1));
    EXPECT_EQ(call.wait_for(std::chrono::milliseconds(400)), std::future_status::timeout)
        << c.path << " gave up before its limit";
    clock.advance(std::chrono::seconds(1));
    ASSERT_EQ(call.wait_for(std::chrono::seconds(10)), std::future_status::ready) << c.path << " never gave up";
    Result<VpnStatus> outcome = call.get();
    ASSERT_FALSE(outcome.ok());
    EXPECT_NE(outcome.error().full().find("timed out"), std::string::npos) << outcome.error().full();
  }
}

// Asks directly for the limits that the silent-service test sees in use, so a changed value shows
// up here without any waiting.
TEST(TunnelClient, ConnectWaitsLongerThanTheServiceWhileOtherRoutesKeepThirtySeconds) {
  EXPECT_EQ(tunnel_request_timeout("/connect"), std::chrono::seconds(60));
  EXPECT_EQ(tunnel_request_timeout("/status"), std::chrono::seconds(30));
  EXPECT_EQ(tunnel_request_timeout("/disconnect"), std::chrono::seconds(30));
}

TEST(TunnelClient, AConnectionClosedWithoutAReplyIsNotTheSettingUpText) {
  VpnWorld w;
  // The request is read before the close, so the connection itself has succeeded. That sets this
  // case apart from a refused one, which does give the setting-up text.
  velmora::testing::RawTcpServer closing([](velmora::testing::RawConnection& c) {
    (void)c.read_request();
    c.close();
  });
  VpnState state = w.state;
  state.tunnel_service_url = closing.url();
  auto outcome = request_tunnel_disconnect(state);
  ASSERT_FALSE(outcome.ok());
  EXPECT_NE(outcome.error().message(), kSettingUpText);
  // This is the token value sent in the request header; it must not find its way into the error
  // text.
  EXPECT_EQ(outcome.error().message().find("tunnel-token"), std::string::npos);
}

}  // namespace
}  // namespace velmora::desktop::vpn
