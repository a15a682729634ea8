// Method names, routes below the base URL, the signing split, the joined URL and the web-route
// allow-list.
#include "core/src/backend/request_targets.h"

#include <gtest/gtest.h>

namespace velmora::core {
namespace {

// Pins down how a caller's method and route become a request target. Method names are upper-cased
// or refused with an error; routes are cut down to a path and query, split in two for signing, and
// appended to the base to form the URL. Web routes are handled apart from that: a listed route or
// pattern comes back trimmed, and other input turns into the dashboard route. The tests are mostly
// tables of input and expected output, so a new case is one more row.
TEST(DashboardMethod, UpperCasesStandardAndExtensionNames) {
  const std::pair<const char*, const char*> cases[] = {
      {"get", "GET"},         {"Get", "GET"},      {"GET", "GET"},    {"Patch", "PATCH"},
      {"propfind", "PROPFIND"}, {"PURGE", "PURGE"}, {"x-y!", "X-Y!"},
      {"po\xC5\xBFt", "POST"},  // long s upper-cases to S
  };
  for (auto [in, out] : cases) {
    auto method = parse_dashboard_method(in);
    ASSERT_TRUE(method.ok()) << in;
    EXPECT_EQ(*method, out) << in;
  }
}

TEST(DashboardMethod, RejectsEmptyBlankAndNonTokenNamesWithTheTextAsGiven) {
  // The error repeats the name untrimmed, blanks and line break included. The long s passes above
  // because its upper case is a plain S, while the accented letter here has no ASCII upper case.
  for (const char* in : {"", "GET ", " get", "g et", "caf\xC3\xA9", "GET\n", "(GET)"}) {
    auto method = parse_dashboard_method(in);
    ASSERT_FALSE(method.ok()) << in;
    EXPECT_EQ(method.error().full(), std::string("parse dashboard method ") + in);
  }
}

TEST(ApiPath, NormalisesRoutesAndAbsoluteUrls) {
  const std::pair<const char*, const char*> cases[] = {
      {"", "/"},
      {"usage", "/usage"},
      {"user/profile", "/user/profile"},
      {"  /user/profile \t", "/user/profile"},
      {"\xE2\x80\x83/x\xC2\xA0", "/x"},  // Unicode white space at both ends
      {"\xC0\xA0/x", "/\xC0\xA0/x"},      // an overlong blank is no white space
      {"/api/notifications?limit=20", "/api/notifications?limit=20"},
      {"https://evil.example:8443/a/b?x=1#frag", "/a/b?x=1"},
      {"http://u:p@other.host/user/profile?limit=20", "/user/profile?limit=20"},
      {"https://h", "/"},
      {"https://h?", "/?"},
      {"https://h/x?", "/x?"},
      {"https://h/a/../b/./c", "/b/c"},
      {"https://h/a b?c d", "/a%20b?c%20d"},
      {"https://h/\xC3\xA9", "/%C3%A9"},
      {"https://h\\x\\y", "/x/y"},
      {"https://h/a\x01\x1F", "/a"},  // C0 controls at the end go before the URL is read
      {"https://h/a\x01" "b", "/a%01b"},
      {"http://", "/http://"},
      {"https://:80/x", "/https://:80/x"},
      {"HTTPS://h/x", "/HTTPS://h/x"},
      {"//other.host/x", "//other.host/x"},
  };
  for (auto [in, out] : cases) EXPECT_EQ(normalize_api_path(in), out) << in;
}

TEST(ApiPath, SplitsAtTheFirstQuestionMark) {
  EXPECT_EQ(split_path_and_query("/x"), (std::pair<std::string, std::string>{"/x", ""}));
  // A bare question mark leaves an empty query, the same result as having none.
  EXPECT_EQ(split_path_and_query("/x?"), (std::pair<std::string, std::string>{"/x", ""}));
  EXPECT_EQ(split_path_and_query("/x?a=1?b=2"), (std::pair<std::string, std::string>{"/x", "a=1?b=2"}));
}

TEST(BackendUrl, JoinsByConcatenationSoNoRouteLeavesTheBackendHost) {
  EXPECT_EQ(*backend_url("http://127.0.0.1:9", "//other.host/x"), "http://127.0.0.1:9//other.host/x");
  EXPECT_EQ(*backend_url("https://api.example/v1", "/usage?x=1"), "https://api.example/v1/usage?x=1");
  // Blanks and non-ASCII bytes are percent-encoded at this step, and the fragment is dropped.
  EXPECT_EQ(*backend_url("http://b", "/a b/\xC3\xA9?q=a b#frag"), "http://b/a%20b/%C3%A9?q=a%20b");
  EXPECT_EQ(backend_url("", "//other.host/x").error().full(), "relative URL without a base");
  EXPECT_FALSE(backend_url("other.host", "/x").ok());
}

TEST(WebRouteAllowList, KeepsListedRoutesAndPatternsAndSendsEverythingElseToTheDashboard) {
  // The longest slug accepted: 161 characters fall back to the dashboard.
  const std::string slug160(160, 's');
  const std::string hex24 = "0123456789abcdefABCDEF01";
  // Checkout ids need exactly 48 hex digits, so 47 and 49 fail; chat ids need 24, so 25 fails, as
  // does a g among them. Both letter cases count as hex.
  const std::string hex48 = hex24 + hex24;
  const std::pair<std::string, std::string> cases[] = {
      {" /app/billing ", "/app/billing"},
      {"/app/store", "/app/store"},
      {"/app/premium-ai", "/app/premium-ai"},
      {"/app/billing/", "/app/dashboard"},
      {"/APP/BILLING", "/app/dashboard"},
      {"/app/billing?x=1", "/app/dashboard"},
      {"/app/settings", "/app/dashboard"},
      {"/store/", "/app/dashboard"},
      {"/store/a", "/store/a"},
      {"/store/" + slug160, "/store/" + slug160},
      {"/store/" + slug160 + "s", "/app/dashboard"},
      {"/store/caf\xC3\xA9", "/store/caf\xC3\xA9"},
      {"/store/a b", "/app/dashboard"},
      {"/store/a#b", "/app/dashboard"},
      {"/store/a?b", "/app/dashboard"},
      {"/store/a/b", "/app/dashboard"},
      {"/store/subscriptions/checkout/" + hex48, "/store/subscriptions/checkout/" + hex48},
      {"/store/subscriptions/checkout/" + hex48 + "0", "/app/dashboard"},
      {"/store/subscriptions/checkout/" + hex48.substr(1), "/app/dashboard"},
      {"/app/billing/chat/" + hex24, "/app/billing/chat/" + hex24},
      {"/app/billing/chat/" + hex24.substr(1) + "g", "/app/dashboard"},
      {"/app/store/chat/" + hex24, "/app/store/chat/" + hex24},
      {"/app/store/chat/" + hex24 + "a", "/app/dashboard"},
      {"", "/app/dashboard"},
      {"https://evil.example/app/billing", "/app/dashboard"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(allowed_web_route(in), out) << in;
}

}  // namespace
}  // namespace velmora::core
