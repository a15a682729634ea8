// The private server service client and the five direct commands, against the fake service on
// loopback: the error texts, the token and headers, the fallback answers and the peer arguments.
#include "desktop/src/home_server/private_server_client.h"

#include <gtest/gtest.h>

#include "tests/desktop/home_server_fixture.h"
#include "tests/support/raw_tcp_server.h"

namespace velmora::desktop::testing {
namespace {

using home_server::private_server_request;

// FallbackCase further down names this type in its callbacks, so the fixture must stay declared
// ahead of it. Each test begins with start_home() already run and then breaks the one thing it is
// about.
class HomeServerClientTest : public HomeServerTest {
 public:
  void SetUp() override { start_home(); }
  // Folds both outcomes into one string. A success becomes "ok " plus the JSON text, so a null
  // body gives "ok null" and stays distinct from an error whose text is empty, which gives "". For
  // errors this is the short message(), without the cause that full() appends. The endpoint is
  // read from home->inputs at each call, so a test can change its address or time-out between two
  // calls.
  std::string request_error(const std::string& path = "/status") {
    auto result = private_server_request(home->inputs.endpoint, "GET", path);
    return result.ok() ? "ok " + result->dump() : result.error().message();
  }
};

TEST_F(HomeServerClientTest, RequestCarriesTheTrimmedTokenAndTheJsonContentTypeEvenWithoutABody) {
  // The trailing U+00A0 is a no-break space, two bytes in UTF-8. Trimming that knew just the ASCII
  // blanks would leave it in the header value.
  velmora::testing::write_file(shared_dir() / "private-server-token", "\t service-token-1\r\n\u00a0");
  EXPECT_EQ(request_error("/peer-stats"), R"(ok {"peers":[{"bytesSent":10,"publicKey":"P1"}]})");
  auto sent = service->server().last_request();
  // ASSERT, because the following lines dereference the request.
  ASSERT_TRUE(sent);
  EXPECT_EQ(sent->header("x-velmora-private-server-token"), "service-token-1");
  EXPECT_EQ(sent->header("content-type"), "application/json");
  EXPECT_EQ(sent->body, "");
}

// Rows are compared with request_error(), so an expected success starts with "ok ", while an empty
// expected text means an error with an empty message.
struct ErrorCase {
  const char* name;
  int status;
  const char* body;
  const char* content_type;
  const char* expected;  // "{url}" stands for the request URL
};

TEST_F(HomeServerClientTest, FailureRepliesBecomeOneLineOfText) {
  // The body is parsed before the status matters: HTML under a 500 and an empty body under a 200
  // give the same decoding error. Once it parses, a failure status takes a string `error` member
  // word for word, even an empty one; a number, a missing member or an array gets the fixed text
  // instead.
  const ErrorCase cases[] = {
      {"500 with error", 500, R"({"error":"start tunnel: access denied"})", "application/json", "start tunnel: access denied"},
      {"500 with empty error", 500, R"({"error":""})", "application/json", ""},
      {"500 with numeric error", 500, R"({"error":5})", "application/json", "home server request failed"},
      {"500 without error", 500, R"({"message":"x"})", "application/json", "home server request failed"},
      {"500 array", 500, R"(["error"])", "application/json", "home server request failed"},
      {"500 not JSON", 500, "<html>oops</html>", "text/html", "error decoding response body for url ({url})"},
      {"200 not JSON", 200, "", "application/json", "error decoding response body for url ({url})"},
      {"200 null", 200, "null", "application/json", "ok null"},
  };
  const std::string url = service->url() + "/local-devices";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Replaces the previous row's answer for the same path, so one running service can serve the
    // whole table.
    service->server().reply("GET", "/local-devices", c.status, c.body, c.content_type);
    std::string expected = c.expected;
    // 5 is the length of "{url}". Rows without the placeholder keep their text unchanged.
    if (auto at = expected.find("{url}"); at != std::string::npos) expected.replace(at, 5, url);
    EXPECT_EQ(request_error("/local-devices"), expected);
  }
}

TEST_F(HomeServerClientTest, WrongTokenRefusedConnectionTimeOutAndMissingTokenFile) {
  // Blank content trims to an empty token. That is reported as "unauthorized", unlike a missing
  // file, which counts as the service not running.
  velmora::testing::write_file(shared_dir() / "private-server-token", " \n");
  EXPECT_EQ(request_error(), "unauthorized");

  std::filesystem::remove(shared_dir() / "private-server-token");
  // The count is taken first to show that a missing token ends the call before any request reaches
  // the service.
  const size_t before = service->server().request_count();
  EXPECT_EQ(request_error(), home_server::kServiceNotRunning);
  EXPECT_EQ(service->server().request_count(), before);

  // These two bytes are not valid UTF-8. A token file that exists but is not text is treated like
  // a missing one.
  velmora::testing::write_file(shared_dir() / "private-server-token", std::string("\xff\xfe", 2));
  EXPECT_EQ(request_error(), home_server::kServiceNotRunning);

  // A valid token goes back in place so that the failures below come from the connection and not
  // from the token check.
  velmora::testing::write_file(shared_dir() / "private-server-token", "service-token-1");
  // Copied before stop_service(), since the expected error text has to name this address
  // afterwards.
  const std::string url = service->url();
  stop_service();
  EXPECT_EQ(request_error(), "error sending request for url (" + url + "/status)");

  // Accepts and never answers: the exchange's time-out ends the call.
  velmora::testing::RawTcpServer silent([](velmora::testing::RawConnection& connection) {
    (void)connection.read_request();
    (void)connection.wait_for_stop(std::chrono::seconds(30));
  });
  home->inputs.endpoint.base_url = silent.url();
  // Far below the 30 seconds the silent server waits, so it is the client that gives up. The text
  // is the same as for a refused connection.
  home->inputs.endpoint.timeout = std::chrono::milliseconds(300);
  EXPECT_EQ(request_error(), "error sending request for url (" + silent.url() + "/status)");
}

// Both link targets hold usable content. Following the links would therefore yield a working token
// and the key K9, and the expectations below would fail.
TEST_F(HomeServerClientTest, TokenAndPublicKeyFilesAreNeverReadThroughALink) {
  velmora::testing::write_file(shared_dir() / "elsewhere-token", "service-token-1");
  velmora::testing::write_file(shared_dir() / "elsewhere-key", "K9");
  // The real files must go first, as create_symlink throws when the name is already taken.
  std::filesystem::remove(shared_dir() / "private-server-token");
  std::filesystem::remove(shared_dir() / "private-server-pubkey.txt");
  std::filesystem::create_symlink(shared_dir() / "elsewhere-token", shared_dir() / "private-server-token");
  std::filesystem::create_symlink(shared_dir() / "elsewhere-key", shared_dir() / "private-server-pubkey.txt");
  const size_t before = service->server().request_count();
  // Called directly because request_error() drops the cause. The message matches that of a missing
  // file; full() alone tells that a link was the reason.
  auto token = read_private_server_token(home->inputs.endpoint);
  ASSERT_FALSE(token.ok());
  EXPECT_EQ(token.error().message(), home_server::kServiceNotRunning);
  EXPECT_EQ(token.error().full(), std::string(home_server::kServiceNotRunning) + ": private-server-token is a symbolic link");
  EXPECT_EQ(request_error(), home_server::kServiceNotRunning);
  EXPECT_EQ(service->server().request_count(), before);
  // For the key file a link means no key, not an error.
  EXPECT_EQ(read_home_server_public_key_file(home->inputs.endpoint), std::nullopt);
}

TEST(HomeServerEndpoint, SharedDataFolderComesFromProgramData) {
  // Builds the endpoint from a stand-alone environment lookup that knows a single variable, so the
  // result does not depend on the machine running the test.
  auto with = [](std::optional<std::string> value) {
    return home_server::default_private_server_endpoint([value](const char* name) -> std::optional<std::string> {
      if (std::string(name) == "ProgramData") return value;
      return std::nullopt;
    });
  };
  EXPECT_EQ(with("/srv/pd").shared_data_dir, std::filesystem::path("/srv/pd/VelmoraAI"));
  EXPECT_EQ(with(std::nullopt).shared_data_dir, std::filesystem::path("/var/lib/VelmoraAI"));
  EXPECT_EQ(with(std::nullopt).base_url, "http://127.0.0.1:48740");
  EXPECT_EQ(with(std::nullopt).timeout, std::chrono::milliseconds(30'000));
}

TEST_F(HomeServerClientTest, StatusCommandAnswersTheServiceStatusWithoutUnknownKeys) {
  // The reply has its keys in another order, one unknown key and no relayEndpoint. The command's
  // answer has a fixed key order, drops `extra` and fills the missing member with null.
  service->reply("GET", "/status", 200,
                 R"({"tunnelState":"running","peerCount":2,"listenPort":51821,"enabled":true,"publicKey":"K","extra":1})");
  EXPECT_EQ(call_raw("get_home_server_status"),
            R"("ok":{"enabled":true,"publicKey":"K","listenPort":51821,"relayEndpoint":null,"tunnelState":"running","peerCount":2})");
}

struct FallbackCase {
  const char* name;
  // Runs after the service has been restarted and breaks one thing for the row.
  std::function<void(HomeServerClientTest&)> arrange;
  // No value means that no key file exists, which differs from a file holding just blanks, though
  // both give a null key.
  std::optional<std::string> key_file;
  // JSON text placed straight into the expected reply, so a string carries its own quotes and an
  // absent key is written null.
  const char* expected_key;
  // Why the service could not be used, as the reply tells the page.
  const char* expected_problem;
};

// A 200 is not enough: a body lacking most status members, or null, falls back as a 401 or 500
// does. The key then comes from the file, trimmed: " KEY=\n" becomes "KEY=" and " \t\n" becomes
// null.
TEST_F(HomeServerClientTest, StatusFallsBackWheneverTheServiceCannotDeliverAStatus) {
  const FallbackCase cases[] = {
      {"401", [](HomeServerClientTest& t) { velmora::testing::write_file(t.shared_dir() / "private-server-token", "x"); },
       " KEY=\n", R"("KEY=")", nullptr},
      {"not a status", [](HomeServerClientTest& t) { t.service->reply("GET", "/status", 200, R"({"enabled":true})"); },
       std::nullopt, "null", nullptr},
      {"status null", [](HomeServerClientTest& t) { t.service->reply("GET", "/status", 200, "null"); }, " \t\n", "null",
       nullptr},
      {"500", [](HomeServerClientTest& t) { t.service->reply("GET", "/status", 500, R"({"error":"x"})"); }, "K2", R"("K2")",
       R"("serviceProblem":"error","serviceError":"x")"},
      {"token file gone", [](HomeServerClientTest& t) { std::filesystem::remove(t.shared_dir() / "private-server-token"); },
       "K3", R"("K3")", R"("serviceProblem":"not_running")"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Undoes the previous row. The 500 row, for instance, can see the service's text "x" only if
    // the wrong token written by the first row is gone.
    restart_service();
    c.arrange(*this);
    std::filesystem::remove(shared_dir() / "private-server-pubkey.txt");
    if (c.key_file) velmora::testing::write_file(shared_dir() / "private-server-pubkey.txt", *c.key_file);
    const std::string reply = call_raw("get_home_server_status");
    // Just the start of the reply is compared, because the problem members that follow differ from
    // row to row.
    const std::string head = std::string(R"("ok":{"enabled":false,"publicKey":)") + c.expected_key +
                             R"(,"listenPort":51821,"relayEndpoint":null,"tunnelState":"service_unavailable","peerCount":0,)";
    EXPECT_EQ(reply.substr(0, head.size()), head);
    // A row with nullptr still has to report the general "error" problem.
    if (c.expected_problem) EXPECT_NE(reply.find(c.expected_problem), std::string::npos) << reply;
    else EXPECT_NE(reply.find(R"("serviceProblem":"error")"), std::string::npos) << reply;
  }
  stop_service();
  velmora::testing::write_file(shared_dir() / "private-server-pubkey.txt", "K4");
  EXPECT_EQ(call("get_home_server_status")["ok"]["publicKey"], "K4");
}

struct PeerArgsCase {
  const char* name;
  nlohmann::json args;
  const char* sent;  // the body sent, or "" when the call is rejected before any request
};

// publicKey and userId go out untouched, blanks and empty text included, while wgIp is trimmed and
// left out when nothing remains. A wgIp of the wrong type is rejected, not dropped.
TEST_F(HomeServerClientTest, AddPeerSendsItsArgumentsAsTheFrontEndGaveThem) {
  const PeerArgsCase cases[] = {
      {"wgIp trimmed", {{"publicKey", " K "}, {"userId", "u"}, {"wgIp", " \u00a010.100.0.7\t"}},
       R"({"publicKey":" K ","userId":"u","wgIp":"10.100.0.7"})"},
      {"wgIp blank", {{"publicKey", "K"}, {"userId", ""}, {"wgIp", "  "}}, R"({"publicKey":"K","userId":""})"},
      {"wgIp empty", {{"publicKey", "K"}, {"userId", "u"}, {"wgIp", ""}}, R"({"publicKey":"K","userId":"u"})"},
      {"wgIp null", {{"publicKey", "K"}, {"userId", "u"}, {"wgIp", nullptr}}, R"({"publicKey":"K","userId":"u"})"},
      {"wgIp absent", {{"publicKey", "K"}, {"userId", "u"}}, R"({"publicKey":"K","userId":"u"})"},
      {"wgIp number", {{"publicKey", "K"}, {"userId", "u"}, {"wgIp", 5}}, ""},
      {"userId absent", {{"publicKey", "K"}}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each row expects exactly one logged request, or none, so earlier entries must go.
    service->clear_log();
    auto answer = call("add_home_server_peer", c.args);
    if (*c.sent == '\0') {
      EXPECT_TRUE(answer.contains("error"));
      EXPECT_TRUE(service->log().empty());
      continue;
    }
    EXPECT_EQ(service->log(), (std::vector<std::string>{std::string("POST /add-peer ") + c.sent}));
    EXPECT_EQ(answer["ok"]["addedAt"], "2026-12-13T17:51:52Z");
  }
  // With both required arguments missing, the error must name publicKey.
  auto both_missing = call("add_home_server_peer", nlohmann::json::object());
  ASSERT_TRUE(both_missing.contains("error"));
  EXPECT_NE(both_missing["error"].get<std::string>().find("publicKey"), std::string::npos);
}

// Unlike the status and list commands, peer changes have no fallback answer: each failure reaches
// the caller as an error, which ok_of() shows as "rejected: " plus its text.
TEST_F(HomeServerClientTest, PeerChangesReportTheServiceText) {
  service->reply("POST", "/add-peer", 500, R"({"error":"publicKey is required"})");
  EXPECT_EQ(ok_of(call("add_home_server_peer", {{"publicKey", ""}, {"userId", "u"}})), "rejected: publicKey is required");
  // An empty object has no `error` member, so the fixed text takes its place.
  service->reply("DELETE", "/remove-peer", 500, "{}");
  EXPECT_EQ(ok_of(call("remove_home_server_peer", {{"publicKey", "K"}})), "rejected: home server request failed");
  EXPECT_EQ(service->log().back(), R"(DELETE /remove-peer {"publicKey":"K"})");

  const std::string url = service->url();
  stop_service();
  EXPECT_EQ(ok_of(call("remove_home_server_peer", {{"publicKey", "K"}})),
            "rejected: error sending request for url (" + url + "/remove-peer)");
  // The service is stopped as well, yet the missing token is what gets reported: the token is read
  // before any connection is tried.
  std::filesystem::remove(shared_dir() / "private-server-token");
  EXPECT_EQ(ok_of(call("add_home_server_peer", {{"publicKey", "K"}, {"userId", "u"}})),
            "rejected: Velmora home server service is not running");
}

// The lists are passed on unchecked, even an object without `devices`. A 401 or a stopped service
// gives an empty list, so the caller cannot tell a failure from having no entries.
TEST_F(HomeServerClientTest, ListsPassThroughAnyShapeAndFallBackToEmptyLists) {
  service->set_local_devices({{"other", 1}});
  EXPECT_EQ(ok_of(call("get_local_devices")), R"({"other":1})");
  EXPECT_EQ(ok_of(call("get_home_server_peer_stats")), R"({"peers":[{"bytesSent":10,"publicKey":"P1"}]})");
  service->reply("GET", "/peer-stats", 401, R"({"error":"unauthorized"})");
  EXPECT_EQ(ok_of(call("get_home_server_peer_stats")), R"({"peers":[]})");
  stop_service();
  EXPECT_EQ(ok_of(call("get_local_devices")), R"({"devices":[]})");
  EXPECT_EQ(ok_of(call("get_home_server_peer_stats")), R"({"peers":[]})");
}

}  // namespace
}  // namespace velmora::desktop::testing
