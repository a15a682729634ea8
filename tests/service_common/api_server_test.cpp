// The token-guarded API server both services are built on, over a real loopback listener: the
// shared table of request rules, against a small route table of its own.
#include "service_common/src/api_server.h"

#include <gtest/gtest.h>

#include <future>

#include "base/json_record.h"
#include "tests/support/api_contract.h"
#include "tests/support/loopback_client.h"

namespace velmora::service {
namespace {

constexpr const char* kToken = "Zm9vYmFyYmF6cXV4MTIzNDU2Nzg5MGFiY2RlZmdoaWo=";

ApiRules test_rules() {
  ApiRules rules;
  rules.reader.read_timeout = std::chrono::seconds(3);
  rules.reader.request_deadline = std::chrono::seconds(3);
  rules.reader.incomplete_text = "incomplete request";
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
          [&](uint16_t port) { listening.set_value(port); });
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

}  // namespace
}  // namespace velmora::service
