// The rules both services' loopback APIs keep, as one table of raw requests: the token header
// checked before any route, exact matching of method and path, the request reader's limits, and
// the reply's framing. Each service runs the table against its own listener with its contract's
// header and fixed replies, then adds rows for its own routes.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace velmora::testing {

struct ApiContractCase {
  std::string name;
  std::string request;
  int status;  // 0: closed without a reply
  std::string body;
};

// What the table needs of one API.
struct ApiUnderTest {
  std::string token_header;  // as its contract names it (lower case)
  std::string token;
  std::string unauthorized_body;
  std::string not_found_body;
  // GET /status with the token, and what it answers.
  std::string status_body;
  // A POST route that reads a JSON body.
  std::string body_route;
};

// The header line that carries `api`'s token.
std::string token_line(const ApiUnderTest& api);

// The rows every API answers the same way.
std::vector<ApiContractCase> api_contract_cases(const ApiUnderTest& api);

// Sends each case to 127.0.0.1:port and checks the reply: its status, its body and the head the
// shared reply writer frames it with.
void expect_api_replies(uint16_t port, const std::vector<ApiContractCase>& cases);

}  // namespace velmora::testing
