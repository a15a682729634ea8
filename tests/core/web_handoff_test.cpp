// The authenticated web handoff against the fake backend: the exact request body, the allow-list,
// the browser and widget steps, and each failure text.
#include "core/src/backend/web_handoff.h"

#include <gtest/gtest.h>

#include "tests/core/session_fixture.h"

namespace velmora::core {
namespace {

using testing::RecordingShell;
using testing::SessionWorld;
using velmora::testing::BackendRequest;
using velmora::testing::BackendResponse;
using velmora::testing::SignatureCheck;

// The spaces around the route must be trimmed before it is compared with the allow-list, otherwise
// this route would fall back to the dashboard.
TEST(WebHandoff, AnAllowedRouteIsSentAsRedirectAndTheBackendsUrlIsOpened) {
  SessionWorld w;
  StoredLogin login = w.sign_in();
  RecordingShell shell;
  Status done = open_authenticated_web_route(*w.core, shell, "  /app/billing ");
  ASSERT_TRUE(done.ok()) << done.error().full();

  auto request = w.backend.last_request_to("/auth/web-token");
  // The whole body is compared as text, so a change in key order or an added key fails here.
  EXPECT_EQ(request.body, R"({"refresh_token":")" + login.refresh_token + R"(","deviceId":")" +
                              w.core->identity.device_id + R"(","redirect":"/app/billing"})");
  EXPECT_EQ(request.signature, SignatureCheck::Verified) << request.signature_problem;
  // The list covers names and order, so an extra, missing or moved header fails too.
  EXPECT_EQ(request.header_names(),
            (std::vector<std::string>{"Host", "Accept", "Authorization", "Content-Type", "X-App-Device-Id",
                                      "X-App-Timestamp", "X-App-Nonce", "X-App-Signature", "Content-Length"}));
  EXPECT_EQ(request.header("Authorization"), "Bearer " + login.access_token);
  ASSERT_EQ(shell.opened().size(), 1u);
  // The address opened is the one from the backend's reply, not one built from the route.
  EXPECT_TRUE(shell.opened()[0].starts_with(w.backend.url() + "/web/handoff?code="));
  EXPECT_EQ(shell.hides(), 1);
}

// A route off the list is replaced, not refused, so the call still succeeds. The closing brace in
// the searched text also shows that redirect is the last key.
TEST(WebHandoff, ARouteOffTheListOpensTheDashboardRoute) {
  SessionWorld w;
  w.sign_in();
  RecordingShell shell;
  ASSERT_TRUE(open_authenticated_web_route(*w.core, shell, "/app/settings").ok());
  EXPECT_NE(w.backend.last_request_to("/auth/web-token").body.find(R"("redirect":"/app/dashboard"})"), std::string::npos);
}

TEST(WebHandoff, AnExternalUrlIsTrimmedAndSentWithoutRedirect) {
  SessionWorld w;
  StoredLogin login = w.sign_in();
  RecordingShell shell;
  ASSERT_TRUE(open_authenticated_external_url(*w.core, shell, " https://shop.example/x?y=\"1\" ").ok());
  EXPECT_EQ(w.backend.last_request_to("/auth/web-token").body,
            R"({"refresh_token":")" + login.refresh_token + R"(","deviceId":")" + w.core->identity.device_id +
                R"(","externalUrl":"https://shop.example/x?y=\"1\""})");

  // A URL of nothing but white space is empty after trimming and is refused before a request goes
  // out, so the count stays at the one from the call above.
  auto blank = open_authenticated_external_url(*w.core, shell, " \t ");
  ASSERT_FALSE(blank.ok());
  EXPECT_EQ(blank.error().full(), "external URL is required");
  EXPECT_EQ(w.backend.count("POST", "/auth/web-token"), 1u);
}

TEST(WebHandoff, FailuresRejectWithTheOutermostTextOpenNothingAndLeaveTheWidget) {
  struct Case {
    int status;
    const char* body;
    bool stall;
    const char* text;
  };
  // The rows cover an error status, valid JSON without the expected field, a reply that is not
  // JSON, and no reply in time. The second and third share one text because both fail while the
  // reply is parsed.
  const Case cases[] = {
      {401, R"({"error":"unauthorized"})", false, "authenticated web handoff returned an error"},
      {200, R"({"link":"https://x"})", false, "parse authenticated web handoff"},
      {200, "not json", false, "parse authenticated web handoff"},
      {0, "", true, "request authenticated web handoff"},
  };
  for (const auto& c : cases) {
    SessionWorld w;
    w.sign_in();
    // The handler keeps c by reference. That holds because w, which owns the backend, is destroyed
    // at the end of the same pass, while the case table lives on.
    w.backend.on("POST", "/auth/web-token", [&](const BackendRequest&) {
      BackendResponse response = BackendResponse::json(c.status, c.body);
      response.stall = c.stall;
      return response;
    });
    RecordingShell shell;
    // Only the stalled reply waits out the time-out; the others keep the program's own, so a loaded
    // machine's slow answer is never taken for a stall.
    Status done = c.stall ? open_authenticated_web_route(*w.core, shell, "/app/store", std::chrono::milliseconds(200))
                          : open_authenticated_web_route(*w.core, shell, "/app/store");
    ASSERT_FALSE(done.ok());
    EXPECT_EQ(done.error().full(), c.text);
    EXPECT_TRUE(shell.opened().empty());
    EXPECT_EQ(shell.hides(), 0);
  }
  // This world never signs in, so the call fails for want of a stored login.
  SessionWorld w;
  RecordingShell shell;
  EXPECT_EQ(open_authenticated_web_route(*w.core, shell, "/app/store").error().full(),
            "Supabase login is required before Kossam sync");
}

// The backend answers normally here, so the failure comes from the last step. The widget is hidden
// after the browser has started, so a failed start leaves the user something to look at.
TEST(WebHandoff, ABrowserThatCannotStartRejectsWithItsTextAndTheWidgetStays) {
  SessionWorld w;
  w.sign_in();
  RecordingShell shell;
  shell.fail_opening("xdg-open: not found");
  Status done = open_authenticated_web_route(*w.core, shell, "/app/store");
  ASSERT_FALSE(done.ok());
  EXPECT_EQ(done.error().full(), "xdg-open: not found");
  EXPECT_EQ(shell.hides(), 0);
}

}  // namespace
}  // namespace velmora::core
