// The signed backend request against the fake backend, which verifies each signature with the
// device's registered public key and records header fields in wire order.
#include "core/src/backend/signed_request.h"

#include <gtest/gtest.h>

#include "tests/core/session_fixture.h"

namespace velmora::core {
namespace {

using testing::SessionWorld;
using velmora::testing::BackendRequest;
using velmora::testing::BackendResponse;
using velmora::testing::SignatureCheck;
using nlohmann::json;

// Drives signed requests through a started core and compares the caller's reply with what the fake
// backend recorded. SessionWorld registers the device key with the backend, so signatures can be
// verified, and sign_in must come before a send that is meant to get there. This helper passes
// method, route and optional body on with the default time limit. An HTTP error status still
// counts as a reply; errors are left for a refused method, a missing login or a request that gets
// no answer.
Result<DashboardApiResponse> send(SessionWorld& w, std::string method, std::string url,
                                  std::optional<json> body = std::nullopt) {
  return send_signed_api_request(*w.core, DashboardApiRequest{std::move(method), std::move(url), std::move(body)});
}

TEST(SignedRequest, SendsBearerContentTypeAndTheFourSignedHeadersInOrder) {
  SessionWorld w;
  // The default login lasts 3600 seconds, so no refresh comes in between.
  StoredLogin login = w.sign_in();
  auto reply = send(w, "get", "usage");
  ASSERT_TRUE(reply.ok()) << reply.error().full();
  EXPECT_EQ(reply->status, 200);
  EXPECT_TRUE(reply->ok);
  EXPECT_EQ(reply->body, json({{"storageBytes", 0}}));

  auto request = w.backend.last_request_to("/usage");
  EXPECT_EQ(request.method, "GET");
  EXPECT_EQ(request.signature, SignatureCheck::Verified) << request.signature_problem;
  // Comparing the whole list catches an added, missing or moved header, not just a wrong value.
  EXPECT_EQ(request.header_names(), (std::vector<std::string>{"Host", "Accept", "Authorization", "Content-Type",
                                                              "X-App-Device-Id", "X-App-Timestamp", "X-App-Nonce",
                                                              "X-App-Signature"}));
  EXPECT_EQ(request.header("Authorization"), "Bearer " + login.access_token);
  EXPECT_EQ(request.header("Content-Type"), "application/json");
  EXPECT_EQ(request.header("X-App-Device-Id"), w.core->identity.device_id);
  EXPECT_EQ(request.body, "");
}

TEST(SignedRequest, RoutesAreSentBelowTheBaseUrlAndSignedWithTheirPathAndQuery) {
  SessionWorld w;
  w.sign_in();
  const std::pair<const char*, const char*> cases[] = {
      {"https://evil.example:8443/a/b?x=1#frag", "/a/b?x=1"},
      {"  /user/profile ", "/user/profile"},
      {"", "/"},
      {"/api/notifications?limit=20", "/api/notifications?limit=20"},
      {"/x?a=1?b=2", "/x?a=1?b=2"},
      {"//other.host/x", "//other.host/x"},
      {"http://", "/http://"},
  };
  for (auto [url, target] : cases) {
    // Dropping earlier records lets the count of one stand for this route alone.
    w.backend.clear_requests();
    auto reply = send(w, "GET", url);
    ASSERT_TRUE(reply.ok()) << url << ": " << reply.error().full();
    auto requests = w.backend.requests();
    ASSERT_EQ(requests.size(), 1u) << url;
    // A route that names another host and port still arrives at the loopback backend, with its
    // path and query kept.
    EXPECT_EQ(requests[0].target, target) << url;
    EXPECT_EQ(requests[0].signature, SignatureCheck::Verified) << url << ": " << requests[0].signature_problem;
  }
}

TEST(SignedRequest, CharactersAUrlCannotCarryAreEncodedOnTheWireButSignedAsGiven) {
  SessionWorld w;
  w.sign_in();
  ASSERT_TRUE(send(w, "GET", "/a b/caf\xC3\xA9?q=x y").ok());
  auto requests = w.backend.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].target, "/a%20b/caf%C3%A9?q=x%20y");
  // The signature covers the text before encoding, with path and query split at the question mark.
  // Signing /a%20b in place of /a b would give a different canonical text, which the next check
  // rules out.
  EXPECT_TRUE(w.backend.signature_covers(requests[0], "/a b/caf\xC3\xA9", "q=x y"));
  EXPECT_FALSE(w.backend.signature_covers(requests[0], "/a%20b/caf%C3%A9", "q=x%20y"));
}

TEST(SignedRequest, MethodsAreUpperCasedOnTheWireAndInTheSignature) {
  SessionWorld w;
  w.sign_in();
  for (const char* method : {"Patch", "purge", "DELETE", "options"}) {
    w.backend.clear_requests();
    ASSERT_TRUE(send(w, method, "/m").ok()) << method;
    auto requests = w.backend.requests();
    ASSERT_EQ(requests.size(), 1u);
    std::string upper(method);
    // toupper is undefined for most negative values, which a plain char can hold, hence the cast
    // to unsigned char first.
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    EXPECT_EQ(requests[0].method, upper);
    EXPECT_EQ(requests[0].signature, SignatureCheck::Verified) << method;
  }
}

TEST(SignedRequest, BodiesAreCompactWithSortedKeysForEveryMethodAndNullSendsNone) {
  SessionWorld w;
  w.sign_in();
  // The keys are given out of order: alpha must come out before zeta and a before b, while the
  // array keeps 3 before x.
  json body = json::parse(R"({"zeta":1,"alpha":{"b":true,"a":[3,"x"]}})");
  ASSERT_TRUE(send(w, "POST", "/p", body).ok());
  ASSERT_TRUE(send(w, "GET", "/g", json{{"k", "v"}}).ok());
  // A JSON null given as the body sends nothing, not the four letters null; Content-Type goes out
  // all the same.
  ASSERT_TRUE(send(w, "POST", "/n", json(nullptr)).ok());
  EXPECT_EQ(w.backend.last_request_to("/p").body, R"({"alpha":{"a":[3,"x"],"b":true},"zeta":1})");
  EXPECT_EQ(w.backend.last_request_to("/g").body, R"({"k":"v"})");
  EXPECT_EQ(w.backend.last_request_to("/n").body, "");
  EXPECT_EQ(w.backend.last_request_to("/n").header("Content-Type"), "application/json");
}

TEST(SignedRequest, EveryStatusIsAReplyAndBodiesThatAreNotJsonBecomeTheSuccessObject) {
  SessionWorld w;
  w.sign_in();
  w.backend.reply("GET", "/missing", 404, R"({"error":"gone","b":1})");
  w.backend.reply("GET", "/empty", 204, "");
  w.backend.reply("GET", "/html", 500, "<html>oops</html>", "text/html");
  // 299 and 300 sit on either side of the limit: ok is true for 299 and false for 300, with the
  // body passed on in both cases.
  w.backend.reply("GET", "/edge-ok", 299, "[1]");
  w.backend.reply("GET", "/edge-bad", 300, "[2]");
  // The text null is valid JSON, so it stays null and is not replaced by the success object.
  w.backend.reply("GET", "/null", 200, "null");
  w.backend.reply("GET", "/text", 200, "plain words", "text/plain");
  // A HEAD reply carries no body in HTTP, so the JSON set here must not reach the caller.
  w.backend.reply("HEAD", "/head", 200, R"({"would":"be json"})");
  // A body cut off in transfer is treated like one that is not JSON: the status 200 stands and the
  // body becomes success true.
  w.backend.on("GET", "/cut", [](const BackendRequest&) {
    BackendResponse cut = BackendResponse::json(200, R"({"long":"aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa"})");
    cut.cut_body = true;
    return cut;
  });
  const std::tuple<const char*, const char*, int, bool, json> cases[] = {
      {"GET", "/missing", 404, false, json{{"b", 1}, {"error", "gone"}}},
      {"GET", "/empty", 204, true, json{{"success", true}}},
      {"GET", "/html", 500, false, json{{"success", false}}},
      {"GET", "/edge-ok", 299, true, json::array({1})},
      {"GET", "/edge-bad", 300, false, json::array({2})},
      {"GET", "/null", 200, true, json(nullptr)},
      {"GET", "/text", 200, true, json{{"success", true}}},
      {"GET", "/cut", 200, true, json{{"success", true}}},
      {"HEAD", "/head", 200, true, json{{"success", true}}},
  };
  for (const auto& [method, route, status, ok, body] : cases) {
    auto reply = send(w, method, route);
    // reply.ok() tells whether a reply came at all, reply->ok whether its status was a success; a
    // 404 has the first and not the second.
    ASSERT_TRUE(reply.ok()) << route << ": " << reply.error().full();
    EXPECT_EQ(reply->status, status) << route;
    EXPECT_EQ(reply->ok, ok) << route;
    EXPECT_EQ(reply->body, body) << route;
  }
  EXPECT_EQ(write_dashboard_api_response(*send(w, "GET", "/missing")),
            R"({"status":404,"ok":false,"body":{"b":1,"error":"gone"}})");
}

TEST(SignedRequest, ABadMethodSendsNothingAndStartsNoRefresh) {
  SessionWorld w;
  w.sign_in(0);  // stale: any accepted call would refresh first
  for (const char* method : {"", "GE T"}) {
    auto reply = send(w, method, "/usage");
    ASSERT_FALSE(reply.ok());
    EXPECT_EQ(reply.error().full(), std::string("parse dashboard method ") + method);
  }
  // An empty record shows that the method is checked before the login is refreshed; the other
  // order would leave a call to /auth/refresh here.
  EXPECT_TRUE(w.backend.requests().empty());
}

TEST(SignedRequest, FailsWithoutALoginAndWhenNothingCanBeSent) {
  SessionWorld w;
  auto signed_out = send(w, "GET", "/usage");
  ASSERT_FALSE(signed_out.ok());
  EXPECT_EQ(signed_out.error().full(), "Supabase login is required before Kossam sync");

  w.sign_in();
  w.backend.on("GET", "/stall", [](const BackendRequest&) {
    BackendResponse stall;
    stall.stall = true;
    return stall;
  });
  // Called directly, as send has no time limit parameter; 200 ms keeps the stalled route from
  // holding up the test.
  auto timed_out = send_signed_api_request(*w.core, DashboardApiRequest{"GET", "/stall", std::nullopt},
                                           std::chrono::milliseconds(200));
  ASSERT_FALSE(timed_out.ok());
  EXPECT_EQ(timed_out.error().message(), "request dashboard API");
  EXPECT_NE(timed_out.error().full().find("error sending request"), std::string::npos);
  // The access token never shows in an error text.
  EXPECT_EQ(timed_out.error().full().find(w.login_in_memory()->access_token), std::string::npos);
}

TEST(SignedRequest, AStaleLoginIsRefreshedBeforeTheRequestAndTheNewTokenIsUsed) {
  SessionWorld w;
  // Five seconds left already counts as stale, so one send causes two requests: the refresh, then
  // the call itself.
  StoredLogin stale = w.sign_in(5);
  auto reply = send(w, "GET", "/auth/session");
  ASSERT_TRUE(reply.ok());
  EXPECT_TRUE(reply->ok);
  auto requests = w.backend.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].path, "/auth/refresh");
  EXPECT_NE(requests[1].header("Authorization"), "Bearer " + stale.access_token);
  // The refreshed login must also be in the core state, since the header is compared with the
  // token held there.
  EXPECT_EQ(requests[1].header("Authorization"), "Bearer " + w.login_in_memory()->access_token);
}

}  // namespace
}  // namespace velmora::core
