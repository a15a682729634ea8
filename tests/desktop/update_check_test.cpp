// The update check against a fake backend on the loopback interface, and its reply's exact bytes.
#include "desktop/src/updates/update_check.h"

#include <gtest/gtest.h>

#include "tests/desktop/command_fixture.h"
#include "tests/support/loopback_server.h"
#include "tests/support/raw_tcp_server.h"

namespace velmora::desktop {
namespace {

using velmora::testing::LoopbackServer;

// Builds a reply that parses. `minimum` is inserted without escaping, so it must not contain
// quotes or backslashes. `extra` follows the last field directly and has to bring its own leading
// comma.
std::string discovery(const std::string& minimum, const std::string& extra = "") {
  return R"({"success":true,"kossam":{"baseUrl":"https://drive.example","environment":"test",)"
         R"("minimumDesktopVersion":")" +
         minimum + R"(","maintenance":false)" + extra + "}}";
}

class UpdateCheckTest : public testing::CommandTest {
 protected:
  LoopbackServer backend;
  void SetUp() override { start(backend.url() + "/"); }  // the trailing "/" is dropped at start
  void reply(int status, std::string body) { backend.reply("GET", "/api/kossam/desktop/discovery", status, std::move(body)); }
  // Spells out the reply as text, so the order of the fields and the spacing count too. The
  // download address is built from the backend's URL without the slash added in SetUp; a slash
  // that was not dropped would show up as a double one.
  std::string expected_reply(bool available, const std::string& latest) {
    return std::string(R"("ok":{"updateAvailable":)") + (available ? "true" : "false") +
           R"(,"currentVersion":"0.1.742","latestVersion":")" + latest + R"(","downloadUrl":")" + backend.url() +
           R"(/desktop/windows/download"})";
  }
};

TEST_F(UpdateCheckTest, ComparesTheLatestVersionWithOurOwn) {
  struct Case {
    std::string minimum;
    bool available;
  };
  // The check asks whether the versions differ, not which is newer: 0.1.700 is lower than 0.1.742
  // and still counts as an update. A leading "v" or dashes for dots make no difference, but a
  // fourth part does. A blank version means no update.
  const Case cases[] = {
      {"0.1.742", false}, {"0.1.743", true}, {"0.1.700", true}, {"v0.1.742", false},
      {"0-1-742", false}, {"0.1.742.0", true}, {"", false},     {"   ", false},
  };
  for (const auto& c : cases) {
    reply(200, discovery(c.minimum));
    // The latest version comes back exactly as the server wrote it, blanks and "v" included; the
    // tolerance applies only to the comparison.
    EXPECT_EQ(call_raw("check_for_update"), expected_reply(c.available, c.minimum)) << c.minimum;
  }
  // One plain GET per check, without authentication or a body.
  auto request = backend.last_request().value();
  // This looks at the last request of the loop, the one for the blank version.
  EXPECT_EQ(request.method, "GET");
  EXPECT_EQ(request.target(), "/api/kossam/desktop/discovery");
  EXPECT_FALSE(request.header("Authorization").has_value());
  EXPECT_FALSE(request.header("X-App-Signature").has_value());
  EXPECT_EQ(request.body, "");
  EXPECT_EQ(log_text(), "");  // the check logs nothing
}

TEST_F(UpdateCheckTest, MaintenanceAndOtherFieldsDoNotMatter) {
  // Only the version decides: success=false, maintenance=true, an empty base address and an
  // unknown field all leave the result alone, as long as the required fields are there with the
  // right types.
  reply(200, R"({"success":false,"kossam":{"maintenance":true,"minimumDesktopVersion":"1.0.0",)"
             R"("environment":"prod","baseUrl":"","unknown":{"x":[1]}}})");
  EXPECT_EQ(call_raw("check_for_update"), expected_reply(true, "1.0.0"));
  reply(302, discovery("0.1.742"));  // not a failure status, and the body parses
  EXPECT_EQ(call_raw("check_for_update"), expected_reply(false, "0.1.742"));
}

TEST_F(UpdateCheckTest, FailuresGiveTheShortTextOfTheFailedStep) {
  struct Case {
    int status;
    std::string body;
    std::string error;
  };
  // The first row has a body that would parse, so its error shows that the status is judged first.
  // 400 and 599 are tried as the outer failure statuses. The 200 rows then break the body in turn:
  // not JSON, "success" missing, "environment" missing, a number for the version, text after the
  // end, and nothing at all.
  const Case cases[] = {
      {503, discovery("0.1.743"), "Kossam discovery returned an error"},
      {400, "", "Kossam discovery returned an error"},
      {599, "{}", "Kossam discovery returned an error"},
      {200, "<html>maintenance</html>", "parse Kossam discovery"},
      {200, R"({"kossam":{"baseUrl":"b","environment":"e","minimumDesktopVersion":"1","maintenance":false}})",
       "parse Kossam discovery"},
      {200, R"({"success":true,"kossam":{"baseUrl":"b","minimumDesktopVersion":"1","maintenance":false}})",
       "parse Kossam discovery"},
      {200, R"({"success":true,"kossam":{"baseUrl":"b","environment":"e","minimumDesktopVersion":1,"maintenance":false}})",
       "parse Kossam discovery"},
      {200, discovery("1") + " trailing", "parse Kossam discovery"},
      {200, "", "parse Kossam discovery"},
  };
  for (const auto& c : cases) {
    reply(c.status, c.body);
    // The caller sees only the name of the failed step, without the underlying cause.
    EXPECT_EQ(call_raw("check_for_update"), R"("error":")" + c.error + "\"") << c.status << " " << c.body;
  }
}

// A body that breaks off after the head: the status decides first, then the body's read fails the
// parse step. Only a reply without a head fails the request step.
TEST(UpdateCheckBrokenBodyTest, TheStatusIsCheckedBeforeTheBodyIsRead) {
  struct Case {
    const char* name;
    std::string reply;  // written whole, then the connection closes
    std::string error;
  };
  const std::string body = R"({"success":true,"kossam":{"baseUrl":"b","environment":"e",)";
  // The announced 400 bytes are far more than `body` holds, so the close cuts the read short. "zz"
  // is no hexadecimal chunk size. The last reply ends inside the status line, so there is no
  // status to judge.
  const Case cases[] = {
      {"200 cut short", "HTTP/1.1 200 OK\r\nContent-Length: 400\r\n\r\n" + body, "parse Kossam discovery"},
      {"503 cut short", "HTTP/1.1 503 Service Unavailable\r\nContent-Length: 400\r\n\r\n" + body,
       "Kossam discovery returned an error"},
      {"200 bad chunk", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n", "parse Kossam discovery"},
      {"no head", "HTTP/1.1 20", "request Kossam desktop discovery"},
  };
  for (const auto& c : cases) {
    velmora::testing::RawTcpServer server([&](velmora::testing::RawConnection& connection) {
      // The request is read before answering, because closing a connection with unread data can
      // reset it and lose the reply on its way.
      connection.read_request();
      connection.send(c.reply);
      connection.close();
    });
    auto http = HttpClient::create();
    ASSERT_TRUE(http.ok());
    // Calls the check directly, without the command layer, so the version and address that the app
    // would otherwise supply are filled in by hand.
    core::ApiClient api{server.url(), std::make_shared<HttpClient>(std::move(http).value())};
    core::CoreConfig config;
    config.app_version = "0.1.742";
    config.api_base_url = api.base_url;
    auto result = check_for_update(config, api);
    ASSERT_FALSE(result.ok()) << c.name;
    // message() is the short text of the failed step. full() is used only to make a test failure
    // easier to understand.
    EXPECT_EQ(result.error().message(), c.error) << c.name << ": " << result.error().full();
  }
}

TEST(UpdateCheckUnreachableTest, AnUnreachableBackendFailsTheRequestStep) {
  auto http = HttpClient::create();
  ASSERT_TRUE(http.ok());
  // Relies on nothing listening on this loopback port, so that the connection fails before any
  // reply arrives. The error is the same as for a reply without a head, since both end in the
  // request step.
  core::ApiClient api{"http://127.0.0.1:9", std::make_shared<HttpClient>(std::move(http).value())};
  core::CoreConfig config;
  config.app_version = "0.1.742";
  config.api_base_url = api.base_url;
  auto result = check_for_update(config, api);
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error().message(), "request Kossam desktop discovery");
}

}  // namespace
}  // namespace velmora::desktop
