// The desktop's one loopback client, as the VPN and home-server code both use it: the token file's
// rules, the header it names, and the texts each API's callers are given.
#include "desktop/src/command/loopback_client.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <future>
#include <thread>

#include "base/clock.h"
#include "tests/support/other_user.h"
#include "tests/support/raw_tcp_server.h"
#include "tests/support/temp_dir.h"

namespace velmora::desktop {
namespace {

using velmora::testing::RawConnection;
using velmora::testing::RawTcpServer;
using velmora::testing::write_file;

// Token failures and, on request, unreached services are reported with this text, so the tests can
// tell it from the client's own wording.
constexpr const char* kUnavailable = "service is not there";

TEST(LoopbackToken, FileRulesTable) {
  velmora::testing::TempDir dir;
  // The link's target is a regular file with a usable token, so the refusal of "linked" can come
  // from the link alone.
  write_file(dir.path() / "elsewhere", "secret");
  std::filesystem::create_symlink(dir.path() / "elsewhere", dir.path() / "linked");
  // The size limit is 4096 bytes inclusive: this file must read and the one a byte longer must
  // not.
  write_file(dir.path() / "largest", std::string(4096, 'a'));
  write_file(dir.path() / "too-large", std::string(4097, 'a'));
  // The length is given because these are raw bytes; neither 0xFF nor 0xFE can occur in UTF-8
  // text.
  write_file(dir.path() / "binary", std::string("\xff\xfe", 2));
  // C2 A0 is the UTF-8 form of the no-break space, so trimming has to know Unicode white space and
  // not just the ASCII kind. What remains is "tok".
  write_file(dir.path() / "padded", "\t tok\xC2\xA0\r\n");
  struct Case {
    std::filesystem::path folder;
    const char* file;
    std::string token;   // when it reads
    std::string failure; // the full text otherwise
  };
  // A failure is matched as the start of the full text. Rows that end in a colon and a blank
  // therefore require that some cause follows without fixing its wording. The row with the empty
  // folder asks for no cause.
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
    // The message is the same short text for every refusal, and the cause appears only in the full
    // text.
    EXPECT_EQ(token.error().message(), kUnavailable) << c.file;
    EXPECT_TRUE(token.error().full().starts_with(c.failure)) << c.file << ": " << token.error().full();
  }
}

class LoopbackRequestTest : public ::testing::Test {
 protected:
  // The owner is this process's own user, because the test servers run inside the process. The two
  // options for an unreached service keep their defaults here, and the tests that need them switch
  // them on in a copy.
  LoopbackApi api(const std::string& url) const {
    return {.base_url = url,
            .shared_data_dir = dir_.path(),
            .token_file = "test-token",
            .token_header = "x-test-token",
            .unavailable_text = kUnavailable,
            .failed_text = "request failed",
            .listener_owner = ::geteuid()};
  }
  // The line end belongs to the file and not to the token; the request must carry plain "t-1",
  // since a line end inside a header would break the head.
  void SetUp() override { write_file(dir_.path() / "test-token", "t-1\n"); }

  velmora::testing::TempDir dir_;
};

TEST_F(LoopbackRequestTest, SendsTheTokenInTheApisHeaderAndReadsTheReply) {
  RawTcpServer server([](RawConnection& c) {
    (void)c.read_request();
    // Content-Length 8 is the seven characters of the object plus the line end after it.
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
  // The body follows the blank line directly and nothing comes after it.
  EXPECT_TRUE(sent.ends_with("\r\n\r\n{}")) << sent;
}

// Each API keeps the texts its callers have always been shown for a service nothing answers for.
TEST_F(LoopbackRequestTest, AServiceNobodyAnswersForGivesEachApisText) {
  // The server lives just for the inner block. Its address is kept after it has gone, which gives
  // a well-formed URL on which nothing listens any more.
  std::string url;
  {
    RawTcpServer gone([](RawConnection&) {});
    url = gone.url();
  }
  LoopbackApi plain = api(url);
  auto outer = loopback_request(plain, "GET", "/status", std::nullopt, std::chrono::seconds(5));
  ASSERT_FALSE(outer.ok());
  // By default even the full text stops at the URL and leaves out the underlying cause.
  EXPECT_EQ(outer.error().full(), "error sending request for url (" + url + "/status)");

  LoopbackApi whole = plain;
  // With this option the message itself goes on after the URL with a colon and the cause, so
  // callers that show only the message still get it.
  whole.whole_failure_text = true;
  auto full = loopback_request(whole, "GET", "/status", std::nullopt, std::chrono::seconds(5));
  ASSERT_FALSE(full.ok());
  EXPECT_TRUE(full.error().message().starts_with("error sending request for url (" + url + "/status): "))
      << full.error().message();

  LoopbackApi unavailable = plain;
  // With this option the connection failure is replaced by the API's own text, without URL or
  // cause.
  unavailable.unreached_is_unavailable = true;
  auto named = loopback_request(unavailable, "GET", "/status", std::nullopt, std::chrono::seconds(5));
  ASSERT_FALSE(named.ok());
  EXPECT_EQ(named.error().full(), kUnavailable);
}

// The whole exchange ends at its time-out on the clock interface, for every API.
TEST_F(LoopbackRequestTest, ASilentServiceIsGivenUpWhenTheClockPassesTheTimeOut) {
  // The server takes the request and then keeps the connection open without answering, so the
  // client sees neither a reply nor a close and can end the call only by its time-out.
  RawTcpServer silent([](RawConnection& c) {
    (void)c.read_request();
    (void)c.wait_for_stop(std::chrono::seconds(120));
  });
  // The 30 seconds of the time-out pass on this clock, which moves only when the test advances it,
  // so the test itself stays short.
  velmora::ManualClock clock = velmora::ManualClock::at_unix_seconds(1700000000);
  velmora::ScopedTime time(&clock);
  // The call blocks until it gives up, so it runs on another thread while this one moves the
  // clock.
  auto call = std::async(std::launch::async, [&] {
    return loopback_request(api(silent.url()), "GET", "/status", std::nullopt, std::chrono::seconds(30));
  });
  // Waits up to five real seconds (1000 times 5 ms) for the request to arrive. Moving the clock
  // earlier could shift the start of the time-out and spoil the count below.
  for (int i = 0; i < 1000 && silent.requests().empty(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  ASSERT_EQ(silent.requests().size(), 1u);
  // At 29 of 30 seconds the call must still be waiting; the 400 real milliseconds give a call that
  // ends too early the time to show it. One more second reaches the limit exactly.
  clock.advance(std::chrono::seconds(29));
  EXPECT_EQ(call.wait_for(std::chrono::milliseconds(400)), std::future_status::timeout) << "gave up early";
  clock.advance(std::chrono::seconds(1));
  ASSERT_EQ(call.wait_for(std::chrono::seconds(10)), std::future_status::ready) << "never gave up";
  auto outcome = call.get();
  ASSERT_FALSE(outcome.ok());
  EXPECT_EQ(outcome.error().full(), "error sending request for url (" + silent.url() + "/status)");
}

// The listener is looked up before the first byte: one of another user than the services' is never
// sent a byte, and the text says whose it is.
TEST_F(LoopbackRequestTest, AListenerOfAnotherUserIsNeverSentTheToken) {
  // This server would answer properly, so a refusal can come only from the check of the owner.
  RawTcpServer server([](RawConnection& c) {
    (void)c.read_request();
    c.send("HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\n{}");
  });
  const uid_t self = ::geteuid();
  LoopbackApi elsewhere = api(server.url());
  // The listener belongs to this process's user, so expecting the next uid is enough for a
  // mismatch and needs no second account.
  elsewhere.listener_owner = self + 1;
  auto refused = loopback_request(elsewhere, "GET", "/status", std::nullopt, std::chrono::seconds(5));
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().full(), "the listener on 127.0.0.1:" + std::to_string(server.port()) + " belongs to uid " +
                                        std::to_string(self) + ", not to the services' uid " +
                                        std::to_string(self + 1) + "; the token was not sent");
  // The refusal alone would not prove that the token stayed here; the server must have recorded no
  // request.
  EXPECT_TRUE(server.requests().empty());
  // The same API with the owner it runs as goes through.
  auto reply = loopback_request(api(server.url()), "GET", "/status", std::nullopt, std::chrono::seconds(5));
  ASSERT_TRUE(reply.ok()) << reply.error().full();
  EXPECT_EQ(server.requests().size(), 1u);
}

// Another user took the service's port while it was away (a restart): their listener accepts the
// connection but is given nothing, and the caller learns why.
TEST_F(LoopbackRequestTest, APortSquattedByAnotherUserGetsNoByteOfTheRequest) {
  if (::geteuid() != 0) GTEST_SKIP() << "another user needs root to switch to";
  // The child reports twice through this pipe: first its port, then the number of bytes it
  // received.
  int to_parent[2];
  ASSERT_EQ(::pipe2(to_parent, O_CLOEXEC), 0);
  // Only system calls after the fork: the parent's other threads may hold the allocator's lock.
  pid_t squatter = ::fork();
  if (squatter == 0) {
    ::close(to_parent[0]);
    // The user is switched before the socket is created, so that the socket belongs to the other
    // user. The exit codes 2, 3 and 4 tell the failed steps apart: switching, listening and
    // reporting.
    if (!velmora::testing::become_other_user()) ::_exit(2);
    int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // The port is left at zero, so the kernel picks a free one and getsockname reads it back.
    struct sockaddr_in address {};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (listener < 0 || ::bind(listener, reinterpret_cast<sockaddr*>(&address), length) != 0 || ::listen(listener, 4) != 0 ||
        ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length) != 0)
      ::_exit(3);
    // The port goes to the parent once the socket listens, so the parent cannot connect too early.
    int report[2] = {ntohs(address.sin_port), 0};
    if (::write(to_parent[1], report, sizeof report) != sizeof report) ::_exit(4);
    int connection = ::accept(listener, nullptr, nullptr);
    char buffer[4096];
    ssize_t got = 0;
    // Up to the end of a head, or until the client gives up.
    while (connection >= 0 && (got = ::read(connection, buffer, sizeof buffer)) > 0) {
      // Counts whatever arrives, so even part of a request would make the parent's check fail.
      report[1] += static_cast<int>(got);
      if (::memmem(buffer, static_cast<size_t>(got), "\r\n\r\n", 4)) break;
    }
    if (::write(to_parent[1], &report[1], sizeof report[1]) != sizeof report[1]) ::_exit(4);
    ::_exit(0);
  }
  ASSERT_GT(squatter, 0);
  ::close(to_parent[1]);
  // The parent has closed its own write end, so if the child exits early this read meets the end
  // of the pipe and the test fails instead of hanging.
  int report[2] = {0, -1};
  ASSERT_EQ(::read(to_parent[0], report, sizeof report), static_cast<ssize_t>(sizeof report));
  const std::string url = "http://127.0.0.1:" + std::to_string(report[0]);
  LoopbackApi service = api(url);
  service.listener_owner = 0;  // as the program has it
  auto refused = loopback_request(service, "POST", "/connect", std::string("{}"), std::chrono::seconds(5));
  // Starts at -1 so that a failed read cannot pass for a report of zero bytes.
  int received = -1;
  EXPECT_EQ(::read(to_parent[0], &received, sizeof received), static_cast<ssize_t>(sizeof received));
  ::close(to_parent[0]);
  int status = 0;
  // Reaps the child before the checks that can leave the test, so that it does not remain as a
  // zombie.
  ASSERT_EQ(::waitpid(squatter, &status, 0), squatter);
  EXPECT_EQ(received, 0) << "bytes of the request reached the squatter";
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().full(), "the listener on 127.0.0.1:" + std::to_string(report[0]) +
                                        " belongs to uid 65534, not to the services' uid 0; the token was not sent");
}

}  // namespace
}  // namespace velmora::desktop
