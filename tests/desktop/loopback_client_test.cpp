// The desktop's one loopback client, as the VPN and home-server code both use it: the token file's
// rules, the header it names, and the texts each API's callers are given.
#include "desktop/src/command/loopback_client.h"

#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "base/clock.h"
#include "tests/support/raw_tcp_server.h"
#include "tests/support/temp_dir.h"

namespace velmora::desktop {
namespace {

using velmora::testing::RawConnection;
using velmora::testing::RawTcpServer;
using velmora::testing::write_file;

constexpr const char* kUnavailable = "service is not there";

TEST(LoopbackToken, FileRulesTable) {
  velmora::testing::TempDir dir;
  write_file(dir.path() / "elsewhere", "secret");
  std::filesystem::create_symlink(dir.path() / "elsewhere", dir.path() / "linked");
  write_file(dir.path() / "largest", std::string(4096, 'a'));
  write_file(dir.path() / "too-large", std::string(4097, 'a'));
  write_file(dir.path() / "binary", std::string("\xff\xfe", 2));
  write_file(dir.path() / "padded", "\t tok\xC2\xA0\r\n");
  struct Case {
    std::filesystem::path folder;
    const char* file;
    std::string token;   // when it reads
    std::string failure; // the full text otherwise
  };
  const Case cases[] = {
      {dir.path(), "padded", "tok", ""},
      {dir.path(), "largest", std::string(4096, 'a'), ""},
      {{}, "padded", "", kUnavailable},
      {dir.path(), "missing", "", std::string(kUnavailable) + ": "},
      {dir.path(), "linked", "", std::string(kUnavailable) + ": linked is a symbolic link"},
      {dir.path(), "too-large", "", std::string(kUnavailable) + ": "},
      {dir.path(), "binary", "", std::string(kUnavailable) + ": binary is not UTF-8 text"},
  };
  for (const Case& c : cases) {
    auto token = read_loopback_token(c.folder, c.file, kUnavailable);
    if (c.failure.empty()) {
      ASSERT_TRUE(token.ok()) << c.file << ": " << token.error().full();
      EXPECT_EQ(*token, c.token) << c.file;
      continue;
    }
    ASSERT_FALSE(token.ok()) << c.file;
    EXPECT_EQ(token.error().message(), kUnavailable) << c.file;
    EXPECT_TRUE(token.error().full().starts_with(c.failure)) << c.file << ": " << token.error().full();
  }
}

class LoopbackRequestTest : public ::testing::Test {
 protected:
  LoopbackApi api(const std::string& url) const {
    return {.base_url = url,
            .shared_data_dir = dir_.path(),
            .token_file = "test-token",
            .token_header = "x-test-token",
            .unavailable_text = kUnavailable,
            .failed_text = "request failed"};
  }
  void SetUp() override { write_file(dir_.path() / "test-token", "t-1\n"); }

  velmora::testing::TempDir dir_;
};

TEST_F(LoopbackRequestTest, SendsTheTokenInTheApisHeaderAndReadsTheReply) {
  RawTcpServer server([](RawConnection& c) {
    (void)c.read_request();
    c.send("HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 8\r\nConnection: close\r\n\r\n{\"a\":1}\n");
  });
  auto reply = loopback_request(api(server.url()), "POST", "/x", std::string("{}"), std::chrono::seconds(5));
  ASSERT_TRUE(reply.ok()) << reply.error().full();
  EXPECT_EQ(*reply, nlohmann::json({{"a", 1}}));
  ASSERT_EQ(server.requests().size(), 1u);
  const std::string sent = server.requests()[0];
  EXPECT_TRUE(sent.starts_with("POST /x HTTP/1.1\r\n")) << sent;
  EXPECT_NE(sent.find("\r\nx-test-token: t-1\r\n"), std::string::npos) << sent;
  EXPECT_NE(sent.find("\r\ncontent-type: application/json\r\n"), std::string::npos) << sent;
  EXPECT_TRUE(sent.ends_with("\r\n\r\n{}")) << sent;
}

// Each API keeps the texts its callers have always been shown for a service nothing answers for.
TEST_F(LoopbackRequestTest, AServiceNobodyAnswersForGivesEachApisText) {
  std::string url;
  {
    RawTcpServer gone([](RawConnection&) {});
    url = gone.url();
  }
  LoopbackApi plain = api(url);
  auto outer = loopback_request(plain, "GET", "/status", std::nullopt, std::chrono::seconds(5));
  ASSERT_FALSE(outer.ok());
  EXPECT_EQ(outer.error().full(), "error sending request for url (" + url + "/status)");

  LoopbackApi whole = plain;
  whole.whole_failure_text = true;
  auto full = loopback_request(whole, "GET", "/status", std::nullopt, std::chrono::seconds(5));
  ASSERT_FALSE(full.ok());
  EXPECT_TRUE(full.error().message().starts_with("error sending request for url (" + url + "/status): "))
      << full.error().message();

  LoopbackApi unavailable = plain;
  unavailable.unreached_is_unavailable = true;
  auto named = loopback_request(unavailable, "GET", "/status", std::nullopt, std::chrono::seconds(5));
  ASSERT_FALSE(named.ok());
  EXPECT_EQ(named.error().full(), kUnavailable);
}

// The whole exchange ends at its time-out on the clock interface, for every API.
TEST_F(LoopbackRequestTest, ASilentServiceIsGivenUpWhenTheClockPassesTheTimeOut) {
  RawTcpServer silent([](RawConnection& c) {
    (void)c.read_request();
    (void)c.wait_for_stop(std::chrono::seconds(120));
  });
  velmora::ManualClock clock = velmora::ManualClock::at_unix_seconds(1700000000);
  velmora::ScopedTime time(&clock);
  auto call = std::async(std::launch::async, [&] {
    return loopback_request(api(silent.url()), "GET", "/status", std::nullopt, std::chrono::seconds(30));
  });
  for (int i = 0; i < 1000 && silent.requests().empty(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  ASSERT_EQ(silent.requests().size(), 1u);
  clock.advance(std::chrono::seconds(29));
  EXPECT_EQ(call.wait_for(std::chrono::milliseconds(400)), std::future_status::timeout) << "gave up early";
  clock.advance(std::chrono::seconds(1));
  ASSERT_EQ(call.wait_for(std::chrono::seconds(10)), std::future_status::ready) << "never gave up";
  auto outcome = call.get();
  ASSERT_FALSE(outcome.ok());
  EXPECT_EQ(outcome.error().full(), "error sending request for url (" + silent.url() + "/status)");
}

}  // namespace
}  // namespace velmora::desktop
