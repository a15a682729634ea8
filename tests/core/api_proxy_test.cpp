// The auth-session and API proxy commands: replies, rejection texts and the log lines around a
// proxied call.
#include "core/src/backend/api_proxy.h"

#include <gtest/gtest.h>

#include "core/src/startup/core_startup.h"
#include "tests/core/core_fixture.h"

#include "tests/core/session_fixture.h"

namespace velmora::core {
namespace {

using nlohmann::json;
using testing::SessionWorld;

TEST(DesktopApiRequest, LogsTheRequestAsSentAndForwardsItBelowTheBaseUrl) {
  SessionWorld w;
  w.sign_in();
  w.backend.reply("POST", "/api/vpn/connect", 404, R"({"error":"no node"})");
  auto reply = desktop_api_request(*w.core, DashboardApiRequest{"post", "https://elsewhere.example/api/vpn/connect?node=3", json{{"a", 1}}});
  ASSERT_TRUE(reply.ok()) << reply.error().full();
  EXPECT_EQ(write_dashboard_api_response(*reply), R"({"status":404,"ok":false,"body":{"error":"no node"}})");
  EXPECT_EQ(w.backend.last_request_to("/api/vpn/connect").target, "/api/vpn/connect?node=3");
  std::string log = w.log_text();
  // The query's values never reach the log.
  EXPECT_NE(log.find("] INFO dashboard.api: Starting local dashboard API request\n"
                     "post https://elsewhere.example/api/vpn/connect?node=\xE2\x80\xA6\n"),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("] INFO dashboard.api: Completed local dashboard API request\nstatus=404 ok=false\n"), std::string::npos);
}

TEST(DesktopApiRequest, AFailureIsLoggedAndRejectedWithItsFullText) {
  SessionWorld w;
  w.sign_in();
  auto bad = desktop_api_request(*w.core, DashboardApiRequest{"GE T", "/usage", std::nullopt});
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().full(), "parse dashboard method GE T");
  EXPECT_NE(w.log_text().find("] ERROR dashboard.api: parse dashboard method GE T\nGE T /usage\n"), std::string::npos);

  velmora::testing::ScopedEnv dead("KOSSAM_MAIN_BACKEND_BASE_URL", "http://127.0.0.1:9");
  auto unreachable_core = core_startup(testing::test_paths());
  ASSERT_TRUE(unreachable_core.ok());
  (*unreachable_core)->with_state([&](CoreState& s) { s.stored_login = w.login_in_memory(); });
  auto unreachable = desktop_api_request(**unreachable_core, DashboardApiRequest{"GET", "/usage", std::nullopt});
  ASSERT_FALSE(unreachable.ok());
  EXPECT_TRUE(unreachable.error().full().starts_with("request dashboard API: error sending request for url ("));
  EXPECT_EQ(unreachable.error().chain().size(), 1u);  // the full text is the one message
}

// A value nested `depth` arrays deep, built by moves so that no copy recurses.
json nested_arrays(size_t depth) {
  json value = json::array();
  for (size_t i = 1; i < depth; ++i) {
    json outer = json::array();
    outer.push_back(std::move(value));
    value = std::move(outer);
  }
  return value;
}

TEST(DesktopApiRequest, ADeeplyNestedReplyIsRefusedWithAClearErrorAndADeepBodyIsSentWhole) {
  SessionWorld w;
  w.sign_in();
  const std::string deep = std::string(60000, '[') + std::string(60000, ']');
  w.backend.reply("POST", "/api/echo", 200, deep);
  auto refused = desktop_api_request(*w.core, DashboardApiRequest{"POST", "/api/echo", nested_arrays(60000)});
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().full(), "read dashboard API reply: nesting deeper than 512 levels at line 1 column 513");
  EXPECT_EQ(w.backend.last_request_to("/api/echo").body, deep);  // the page's own body is written, not refused

  const std::string limit = std::string(512, '[') + std::string(512, ']');
  w.backend.reply("GET", "/api/echo", 200, limit);
  auto deepest = desktop_api_request(*w.core, DashboardApiRequest{"GET", "/api/echo", std::nullopt});
  ASSERT_TRUE(deepest.ok()) << deepest.error().full();
  EXPECT_EQ(write_dashboard_api_response(*deepest), R"({"status":200,"ok":true,"body":)" + limit + "}");
}

TEST(DesktopAuthSession, RepliesWithTheBodyWhateverTheStatus) {
  SessionWorld w;
  w.sign_in();
  auto ok = get_desktop_auth_session(*w.core);
  ASSERT_TRUE(ok.ok());
  EXPECT_EQ(*ok, (json{{"user", {{"email", "tester@example.com"}}}}));
  w.backend.reply("GET", "/auth/session", 401, R"({"error":"expired"})");
  EXPECT_EQ(*get_desktop_auth_session(*w.core), (json{{"error", "expired"}}));
  w.backend.reply("GET", "/auth/session", 502, "Bad gateway", "text/plain");
  EXPECT_EQ(*get_desktop_auth_session(*w.core), (json{{"success", false}}));
  EXPECT_EQ(w.log_text(), "");  // this command writes no log line
}

TEST(DesktopAuthSession, SignedOutRejectsWithTheShortText) {
  SessionWorld w;
  auto reply = get_desktop_auth_session(*w.core);
  ASSERT_FALSE(reply.ok());
  EXPECT_EQ(reply.error().full(), "Supabase login is required before Kossam sync");
}

}  // namespace
}  // namespace velmora::core
