// The token-guarded API server both services are built on, over a real loopback listener: the
// shared table of request rules, against a small route table of its own.
#include "service_common/src/api_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <future>

#include "base/json_record.h"
#include "tests/support/api_contract.h"
#include "tests/support/loopback_client.h"
#include "tests/support/other_user.h"

namespace velmora::service {
namespace {

constexpr const char* kToken = "Zm9vYmFyYmF6cXV4MTIzNDU2Nzg5MGFiY2RlZmdoaWo=";

ApiRules test_rules() {
  ApiRules rules;
  rules.reader.request_deadline = std::chrono::seconds(3);
  rules.reader.too_large_text = "request too large";
  rules.token_header = "x-test-token";
  rules.unauthorized_body = R"({"error":"unauthorized"})";
  rules.not_found_body = R"({"error":"not_found"})";
  return rules;
}

// GET /status answers; POST /echo answers its body, and a body that is not JSON ends the request
// without a reply.
Result<std::optional<ApiReply>> route(const HttpRequest& request) {
  if (request.method == "GET" && request.path == "/status") return std::optional(ApiReply{200, R"({"up":true})"});
  if (request.method == "POST" && request.path == "/echo") {
    VEL_CHECK(parse_json_text(request.body));
    return std::optional(ApiReply{200, request.body});
  }
  return std::optional<ApiReply>();
}

class ApiServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::promise<uint16_t> listening;
    server_ = std::async(std::launch::async, [this, &listening] {
      return serve_loopback_api(
          stop_, *open_api_listener(0, "bind test API on 127.0.0.1:"), rules_.reader,
          [this](int fd, HttpRequest request) { (void)serve_api_connection(fd, request, kToken, rules_, route); },
          [&](uint16_t port) { listening.set_value(port); }, {}, token_check(kToken, rules_));
    });
    auto port = listening.get_future();
    ASSERT_EQ(port.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    port_ = port.get();
  }
  void TearDown() override {
    stop_.send();
    ASSERT_EQ(server_.wait_for(std::chrono::seconds(5)), std::future_status::ready);
    EXPECT_TRUE(server_.get().ok());
  }

  ApiRules rules_ = test_rules();
  StopChannel stop_;
  std::future<Status> server_;
  uint16_t port_ = 0;
};

TEST_F(ApiServerTest, RequestTable) {
  testing::ApiUnderTest api{rules_.token_header, kToken, rules_.unauthorized_body, rules_.not_found_body,
                            R"({"up":true})", "/echo"};
  std::vector<testing::ApiContractCase> cases = testing::api_contract_cases(api);
  const testing::ApiContractCase own[] = {
      {"body read to its length", "POST /echo HTTP/1.1\r\nContent-Length: 7\r\n" + testing::token_line(api) +
                                      "\r\n\r\n[1,2,3]456",
       200, "[1,2,3]"},
      {"route error ends without a reply", testing::make_request("POST", "/echo", {testing::token_line(api)}, "{"), 0, ""},
  };
  cases.insert(cases.end(), std::begin(own), std::end(own));
  testing::expect_api_replies(port_, cases);
}

// A request without the token is refused on its head: an announced body that never comes keeps
// nothing waiting, and one that comes is never read.
TEST_F(ApiServerTest, ARequestWithoutTheTokenIsRefusedBeforeItsBody) {
  const std::string head = "POST /echo HTTP/1.1\r\nContent-Length: 1048576\r\nx-test-token: nope\r\n\r\n";
  // Well inside the request deadline, and without the write side closed.
  testing::RawReply reply = testing::send_raw_request(port_, {head}, false, std::chrono::seconds(2));
  EXPECT_EQ(reply.status, 401);
  EXPECT_EQ(reply.body, rules_.unauthorized_body);
  reply = testing::send_raw_request(port_, {head + std::string(200000, '{')}, false, std::chrono::seconds(2));
  EXPECT_EQ(reply.status, 401);
  // The token holder's announced body is still waited for and read.
  std::string body = "[" + std::string(300000, ' ') + "]";
  reply = testing::send_raw_request(
      port_, {"POST /echo HTTP/1.1\r\nContent-Length: " + std::to_string(body.size()) + "\r\nx-test-token: " + kToken +
                  "\r\n\r\n",
              body});
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(reply.body, body);
}

// What another user sees of each of `count` (at most 256) connections on which it sent `bytes`
// (without the write side closed): 'r' for a 401, 'c' for a close without a reply, '?' for
// anything else or nothing within three seconds in all. Only system calls after the fork.
void other_user_sends(uint16_t port, std::string_view bytes, int count, char* seen) {
  ASSERT_LE(count, 256);
  int out[2];
  ASSERT_EQ(::pipe2(out, O_CLOEXEC), 0);
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::close(out[0]);
    if (!testing::become_other_user()) ::_exit(2);
    int fds[256];
    for (int i = 0; i < count; ++i) {
      fds[i] = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      struct sockaddr_in address {};
      address.sin_family = AF_INET;
      address.sin_port = htons(port);
      address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      if (::connect(fds[i], reinterpret_cast<struct sockaddr*>(&address), sizeof address) != 0) ::_exit(3);
      (void)::send(fds[i], bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    }
    struct timespec start {};
    ::clock_gettime(CLOCK_MONOTONIC, &start);
    for (int i = 0; i < count; ++i) {
      char reply[16] = {};
      size_t got = 0;
      bool timed_out = false;
      struct pollfd waiting {fds[i], POLLIN, 0};
      while (got < sizeof reply) {
        struct timespec now {};
        ::clock_gettime(CLOCK_MONOTONIC, &now);
        long left = 3000 - ((now.tv_sec - start.tv_sec) * 1000 + (now.tv_nsec - start.tv_nsec) / 1000000);
        if (left <= 0 || ::poll(&waiting, 1, static_cast<int>(left)) <= 0) {
          timed_out = true;
          break;
        }
        ssize_t n = ::recv(fds[i], reply + got, sizeof reply - got, 0);
        if (n <= 0) break;
        got += static_cast<size_t>(n);
      }
      char mark = std::string_view(reply, got).starts_with("HTTP/1.1 401 ") ? 'r' : got == 0 && !timed_out ? 'c' : '?';
      (void)!::write(out[1], &mark, 1);
    }
    ::_exit(0);
  }
  ::close(out[1]);
  ssize_t total = 0;
  while (total < count) {
    ssize_t n = ::read(out[0], seen + total, static_cast<size_t>(count - total));
    if (n <= 0) break;
    total += n;
  }
  ::close(out[0]);
  int status = 0;
  ::waitpid(child, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

// Another user's heads of a mebibyte of short lines are refused on the caps, with no reply, and
// its slow bodies are answered on their heads; the token holder is answered meanwhile.
TEST_F(ApiServerTest, AnotherUsersFloodedHeadsAndSlowBodiesHoldNothing) {
  if (::geteuid() != 0) GTEST_SKIP() << "another user's connections need root to switch users";
  std::string flood = "GET /status HTTP/1.1\r\n";
  while (flood.size() < (1u << 20)) flood += "a:\r\n";
  flood += "\r\n";
  std::string slow = "POST /echo HTTP/1.1\r\nContent-Length: 1048576\r\n\r\n" + std::string(128 << 10, 'x');
  const testing::ApiUnderTest api{rules_.token_header, kToken, "", "", "", ""};
  const std::string status = testing::make_request("GET", "/status", {testing::token_line(api)});
  struct Case {
    std::string name;
    const std::string* bytes;
    int count;
    char each;
  };
  const Case cases[] = {{"heads of short lines", &flood, 8, 'c'}, {"slow bodies", &slow, 200, 'r'}};
  for (const Case& c : cases) {
    std::string seen(static_cast<size_t>(c.count), '-');
    auto holder = std::async(std::launch::async, [&] {
      int answered = 0;
      for (int i = 0; i < 20; ++i) answered += testing::send_raw_request(port_, status).status == 200;
      return answered;
    });
    other_user_sends(port_, *c.bytes, c.count, seen.data());
    EXPECT_EQ(seen, std::string(static_cast<size_t>(c.count), c.each)) << c.name;
    EXPECT_EQ(holder.get(), 20) << c.name;
  }
}

}  // namespace
}  // namespace velmora::service
