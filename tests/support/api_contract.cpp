// The shared table of the loopback APIs' request rules.
#include "tests/support/api_contract.h"

#include <gtest/gtest.h>

#include "tests/support/loopback_client.h"

namespace velmora::testing {

// Pairs raw HTTP requests with the exact status and body a loopback API must give, then plays them
// against a port. api_contract_cases builds its rows from one ApiUnderTest, so the same rules
// apply to APIs that differ in header name, token and fixed replies. expect_api_replies sends the
// rows in order, each through its own send_raw_request call, and goes on after a mismatch so that
// one run reports every failing row.
std::string token_line(const ApiUnderTest& api) { return api.token_header + ": " + api.token; }

std::vector<ApiContractCase> api_contract_cases(const ApiUnderTest& api) {
  const std::string t = api.token;
  const std::string right = token_line(api);
  std::string shouted = api.token_header;
  // toupper is undefined for negative values other than EOF, so a plain char goes through unsigned
  // char first.
  for (char& c : shouted) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // XOR with 0x20 flips the case of an ASCII letter, e.g. 'a' (0x61) to 'A' (0x41), so the token
  // should begin with a letter for this to test case. It must not be empty, since substr(1) would
  // throw.
  const std::string other_case = std::string(1, static_cast<char>(t[0] ^ 0x20)) + t.substr(1);
  // Limits are probed from both sides: 99 token lines plus Host make 100 headers and pass, one
  // more is closed. A Content-Length of 1048576 with no token gets its 401 before any body
  // arrives, while 1048577 with the token is closed unanswered.
  return {
      {"status", make_request("GET", "/status", {right}), 200, api.status_body},
      {"no token", make_request("GET", "/status", {}), 401, api.unauthorized_body},
      {"wrong token", make_request("GET", "/status", {api.token_header + ": nope"}), 401, api.unauthorized_body},
      {"token in other case", make_request("GET", "/status", {api.token_header + ": " + other_case}), 401,
       api.unauthorized_body},
      {"header name case and blanks", make_request("GET", "/status", {"  " + shouted + " \t:   " + t + "  "}), 200,
       api.status_body},
      {"wrong then right", make_request("GET", "/status", {api.token_header + ": bad", right}), 401,
       api.unauthorized_body},
      {"401 before 404", make_request("GET", "/nowhere", {}), 401, api.unauthorized_body},
      {"token-less body never read", make_request("POST", api.body_route, {}, "{\"x\":1}"), 401, api.unauthorized_body},
      {"token-less head answered before its body",
       "POST " + api.body_route + " HTTP/1.1\r\nContent-Length: 1048576\r\n\r\n", 401, api.unauthorized_body},
      {"unknown path", make_request("GET", "/nowhere", {right}), 404, api.not_found_body},
      {"trailing slash", make_request("GET", "/status/", {right}), 404, api.not_found_body},
      {"query string", make_request("GET", "/status?x=1", {right}), 404, api.not_found_body},
      {"lower-case method", make_request("get", "/status", {right}), 404, api.not_found_body},
      {"HEAD", make_request("HEAD", "/status", {right}), 404, api.not_found_body},
      {"wrong method", make_request("POST", "/status", {right}), 404, api.not_found_body},
      {"method alone", "GET\r\n" + right + "\r\n\r\n", 404, api.not_found_body},
      {"tab in request line", "GET\t/status HTTP/1.1\r\n" + right + "\r\n\r\n", 200, api.status_body},
      {"body never parsed on status", make_request("GET", "/status", {right}, "{{not json"), 200, api.status_body},
      {"bad content length", "GET /status HTTP/1.1\r\nContent-Length: 12a\r\n" + right + "\r\n\r\nignored", 200,
       api.status_body},
      {"blank line first", "\r\n\r\n", 0, ""},
      {"LF-only lines", "GET /status HTTP/1.1\n" + right + "\n\n", 0, ""},
      {"body cut short", "POST " + api.body_route + " HTTP/1.1\r\nContent-Length: 50\r\n" + right + "\r\n\r\n{}", 0, ""},
      {"body over the cap",
       "POST " + api.body_route + " HTTP/1.1\r\nContent-Length: 1048577\r\n" + right + "\r\n\r\n", 0, ""},
      {"head over the cap", "GET /status HTTP/1.1\r\n" + right + "\r\nX: " + std::string(1048576, 'a'), 0, ""},
      // Host and the token lines.
      {"101 headers", make_request("GET", "/status", std::vector<std::string>(100, right)), 0, ""},
      {"100 headers", make_request("GET", "/status", std::vector<std::string>(99, right)), 200, api.status_body},
  };
}

void expect_api_replies(uint16_t port, const std::vector<ApiContractCase>& cases) {
  for (const ApiContractCase& c : cases) {
    RawReply reply = send_raw_request(port, c.request);
    if (c.status == 0) {
      EXPECT_TRUE(reply.closed_without_reply) << c.name << ": " << reply.bytes;
      continue;
    }
    EXPECT_EQ(reply.status, c.status) << c.name;
    EXPECT_EQ(reply.body, c.body) << c.name;
    // The leading line break and the closing blank line pin these three fields as the last of the
    // head, adjacent and in this order. The length comes from the expected body, so a body of {}
    // needs Content-Length: 2.
    EXPECT_NE(reply.bytes.find("\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(c.body.size()) +
                               "\r\nConnection: close\r\n\r\n"),
              std::string::npos)
        << c.name << ": " << reply.bytes;
  }
}

}  // namespace velmora::testing
