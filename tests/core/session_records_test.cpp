// The main backend's session, discovery and handoff replies, and the exact bytes of the request bodies.
#include "core/src/backend/session_records.h"

#include <gtest/gtest.h>

#include <regex>

#include "core/src/auth/device_identity.h"
#include "core/src/auth/signing_key_file.h"

namespace velmora::core {
namespace {

// The reader's message without its " at line L column C" suffix (which must be there).
std::string message_of(const Error& error) {
  // Anchored at the end, so a similar phrase inside the message stays. Static, so that the pattern
  // is compiled once and not for each failure text.
  static const std::regex position(" at line [0-9]+ column [0-9]+$");
  const std::string& text = error.full();
  // EXPECT and not ASSERT, since a fatal gtest assertion cannot be used in a function that returns
  // a value. If the suffix is missing, the test is marked failed and the text comes back
  // unchanged.
  EXPECT_TRUE(std::regex_search(text, position)) << text;
  return std::regex_replace(text, position, "");
}

// The failure tests edit this text by pattern: 900 and "uploads" must each occur once, and a
// member to be removed needs a comma in front, which token, as the first one, lacks.
constexpr const char* kSession =
    R"({"token":"t","tokenType":"Bearer","expiresAt":"2030-01-01T00:00:00Z","expiresInSeconds":900,)"
    R"("kossamBaseUrl":"http://127.0.0.1:1/k","deviceId":"dev","sourceIp":"127.0.0.1","scopes":["files","uploads"]})";

TEST(SessionRecords, RepliesReadInObjectAndArrayForm) {
  // Unknown members are skipped on both levels, however deeply nested, and success being false
  // does not make the read fail.
  auto discovery = read_service_discovery(
      R"({"success":false,"kossam":{"baseUrl":"b","environment":"prod","minimumDesktopVersion":"0.2.0",)"
      R"("maintenance":true,"notes":{"deep":[1,[2,{}]]}},"extra":[null]})");
  ASSERT_TRUE(discovery.ok()) << discovery.error().full();
  EXPECT_FALSE(discovery->success);
  EXPECT_EQ(discovery->kossam.minimum_desktop_version, "0.2.0");
  EXPECT_TRUE(discovery->kossam.maintenance);
  // In array form the position stands in for the name: success first, then an array of base URL,
  // environment, minimum version and maintenance flag.
  auto positional = read_service_discovery(R"([true,["b","prod","0.2.0",false]])");
  ASSERT_TRUE(positional.ok()) << positional.error().full();
  EXPECT_FALSE(positional->kossam.maintenance);
  EXPECT_EQ(positional->kossam.environment, "prod");

  auto rotated = read_signing_key_registration_response(R"({"rotated":true,"success":true})");
  ASSERT_TRUE(rotated.ok());
  EXPECT_TRUE(rotated->rotated);

  auto desktop = read_desktop_session_response(std::string(R"({"desktopSession":)") + kSession + "}");
  ASSERT_TRUE(desktop.ok()) << desktop.error().full();
  const DriveSession& s = desktop->drive_session;
  EXPECT_EQ(s.token, "t");
  EXPECT_EQ(s.token_type, "Bearer");
  EXPECT_EQ(s.expires_at, "2030-01-01T00:00:00Z");
  EXPECT_EQ(s.expires_in_seconds, 900u);
  EXPECT_EQ(s.kossam_base_url, "http://127.0.0.1:1/k");
  EXPECT_EQ(s.device_id, "dev");
  EXPECT_EQ(s.source_ip, "127.0.0.1");
  EXPECT_EQ(s.scopes, (std::vector<std::string>{"files", "uploads"}));

  auto handoff = read_web_session_token_response(R"({"url":"https://web.example/handoff?code=x"})");
  ASSERT_TRUE(handoff.ok());
  EXPECT_EQ(handoff->url, "https://web.example/handoff?code=x");
}

TEST(SessionRecords, TokenLifetimesAreOptionalSignedIntegers) {
  // A missing lifetime and a null one both read as no value, while a negative one is kept as it
  // is. In the array form null holds the third place, so the 5 lands in expires_at and not in
  // expires_in.
  struct Case {
    const char* session;
    std::optional<int64_t> expires_in;
    std::optional<int64_t> expires_at;
  } cases[] = {
      {R"({"access_token":"a","refresh_token":"r"})", std::nullopt, std::nullopt},
      {R"({"access_token":"a","refresh_token":"r","expires_in":null,"expires_at":null})", std::nullopt, std::nullopt},
      {R"({"access_token":"a","refresh_token":"r","expires_in":-30})", -30, std::nullopt},
      {R"({"access_token":"a","refresh_token":"r","expires_in":3600,"expires_at":1797184440})", 3600, 1797184440},
      {R"(["a","r",null,5])", std::nullopt, 5},
  };
  for (const auto& c : cases) {
    auto r = read_backend_session_response(std::string(R"({"session":)") + c.session + "}");
    ASSERT_TRUE(r.ok()) << c.session << ": " << r.error().full();
    EXPECT_EQ(r->session.access_token, "a");
    EXPECT_EQ(r->session.refresh_token, "r");
    EXPECT_EQ(r->session.expires_in, c.expires_in) << c.session;
    EXPECT_EQ(r->session.expires_at, c.expires_at) << c.session;
  }
}

TEST(SessionRecords, FailureTexts) {
  // Wraps the record in its envelope. A text that reads without error gives "read", so the
  // comparison below fails with a clear value instead of asking a successful result for its error.
  auto session_error = [](const std::string& session) {
    auto r = read_backend_session_response(R"({"session":)" + session + "}");
    return r.ok() ? std::string("read") : message_of(r.error());
  };
  auto desktop_error = [](const std::string& body) {
    auto r = read_desktop_session_response(R"({"desktopSession":)" + body + "}");
    return r.ok() ? std::string("read") : message_of(r.error());
  };
  auto without = [](const std::string& key) {
    std::string s = kSession;
    // Matches the comma, the key and a string, an unsigned number or a flat array. For scopes it
    // cuts ,"scopes":["files","uploads"] and so leaves valid JSON; a nested array would be cut
    // short at its first closing bracket.
    std::regex member(",\"" + key + "\":(\"[^\"]*\"|[0-9]+|\\[[^\\]]*\\])");
    return std::regex_replace(s, member, "");
  };
  // Each got is computed while the table is built, so the loop at the end merely compares and
  // names the failing row. Matching the exact text also fixes which problem is reported: wrong
  // type, missing or duplicate field, range or length.
  struct Case {
    const char* what;
    std::string got;
    const char* expected;
  } cases[] = {
      {"missing refresh token", session_error(R"({"access_token":"a"})"), "missing field `refresh_token`"},
      {"duplicate key, equal values", session_error(R"({"access_token":"a","access_token":"a","refresh_token":"r"})"),
       "duplicate field `access_token`"},
      {"null token", session_error(R"({"access_token":null,"refresh_token":"r"})"),
       "invalid type: null, expected a string"},
      {"fractional lifetime", session_error(R"({"access_token":"a","refresh_token":"r","expires_in":3600.5})"),
       "invalid type: floating point `3600.5`, expected i64"},
      {"lifetime as text", session_error(R"({"access_token":"a","refresh_token":"r","expires_in":"3600"})"),
       "invalid type: string \"3600\", expected i64"},
      {"short array", session_error(R"(["a","r"])"),
       "invalid length 2, expected struct LoginTokenResponse with 4 elements"},
      {"record as text", session_error(R"("a")"), "invalid type: string \"a\", expected struct LoginTokenResponse"},
      {"no session", [] {
         // Called on the spot, as this body has no session and the helper above would add one.
         auto r = read_backend_session_response("{}");
         return r.ok() ? std::string("read") : message_of(r.error());
       }(),
       "missing field `session`"},
      {"desktop session without scopes", desktop_error(without("scopes")), "missing field `scopes`"},
      {"desktop session without source ip", desktop_error(without("sourceIp")), "missing field `sourceIp`"},
      {"negative lifetime", desktop_error(std::regex_replace(std::string(kSession), std::regex("900"), "-1")),
       "invalid value: integer `-1`, expected u64"},
      {"scope that is not text", desktop_error(std::regex_replace(std::string(kSession), std::regex("\"uploads\""), "2")),
       "invalid type: integer `2`, expected a string"},
      {"desktop session short array", desktop_error(R"(["t","Bearer"])"),
       "invalid length 2, expected struct DriveSession with 8 elements"},
      {"success as text", [] {
         auto r = read_signing_key_registration_response(R"({"success":"true","rotated":false})");
         return r.ok() ? std::string("read") : message_of(r.error());
       }(),
       "invalid type: string \"true\", expected a boolean"},
      {"rotated missing", [] {
         auto r = read_signing_key_registration_response(R"({"success":true})");
         return r.ok() ? std::string("read") : message_of(r.error());
       }(),
       "missing field `rotated`"},
      {"discovery short array", [] {
         auto r = read_service_discovery(R"([true])");
         return r.ok() ? std::string("read") : message_of(r.error());
       }(),
       "invalid length 1, expected struct ServiceDiscovery with 2 elements"},
      {"service info short array", [] {
         // The outer object is complete; the one-element array inside it is what fails, and the
         // error names the inner record with its 4 elements.
         auto r = read_service_discovery(R"({"success":true,"kossam":["b"]})");
         return r.ok() ? std::string("read") : message_of(r.error());
       }(),
       "invalid length 1, expected struct KossamServiceInfo with 4 elements"},
      {"handoff trailing text", [] {
         // A complete object followed by more text is refused, whereas trailing blanks, tabs and
         // line breaks pass, as the last check of this test shows.
         auto r = read_web_session_token_response(R"({"url":"u"}{})");
         return r.ok() ? std::string("read") : message_of(r.error());
       }(),
       "trailing characters"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.expected) << c.what;

  // The unedited session must read, or the failures above could come from the sample and not from
  // the edits.
  EXPECT_EQ(desktop_error(kSession), "read");
  EXPECT_TRUE(read_web_session_token_response("{\"url\":\"u\"} \n\t\r").ok());
}

TEST(SessionRecords, RequestBodiesAreCompactInTheirFixedOrder) {
  // Quote, backslash and line break are escaped; the slash and the UTF-8 bytes of the accented
  // letter go out as they are. The expected text is in three pieces because a raw literal would
  // not turn \xC3 into a byte. The writer itself adds source, which is not among the three values
  // passed in.
  EXPECT_EQ(write_desktop_login_request({"me@example.com", "p\"a\\ss\n\xC3\xA9/", "dev-1"}),
            R"({"email":"me@example.com","password":"p\"a\\ss\n)"
            "\xC3\xA9"
            R"(/","source":"desktop","deviceId":"dev-1"})");
  EXPECT_EQ(write_desktop_login_request({"", "", ""}), R"({"email":"","password":"","source":"desktop","deviceId":""})");

  // The access token and the expiry of 5 stay out of the body; only the refresh token is sent.
  EXPECT_EQ(refresh_login_request_body(StoredLogin{"access", "ref\"resh", 5}), R"({"refresh_token":"ref\"resh"})");

  DeviceIdentity identity{"2f1c7e9a-0000-4000-8000-000000000001", "windows", "DESK-1", "0.1.742"};
  EXPECT_EQ(desktop_session_request_body(identity), R"({"deviceId":"2f1c7e9a-0000-4000-8000-000000000001"})");

  // The plus, slash and equals signs of the base64 key must appear unescaped.
  SigningKeyRegistrationRequest registration{identity.device_id, "MFkw+/==", "ECDSA", "P-256",
                                             "kossam-desktop-signing-key", identity.device_name, identity.platform,
                                             identity.app_version};
  EXPECT_EQ(serialize_signing_key_registration(registration),
            R"({"deviceId":"2f1c7e9a-0000-4000-8000-000000000001","publicKeyBase64":"MFkw+/==","algorithm":"ECDSA",)"
            R"("curve":"P-256","keyAlias":"kossam-desktop-signing-key","deviceName":"DESK-1","platform":"windows",)"
            R"("appVersion":"0.1.742"})");
}

}  // namespace
}  // namespace velmora::core
