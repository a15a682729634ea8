// Desktop session registration against the fake backend: key registration, discovery, the signed
// session request, the kept session's currency and the failure texts of each step.
#include "drive/service_client/drive_session_registration.h"
#include "core/src/backend/login_refresh.h"

#include <gtest/gtest.h>

#include "core/src/startup/core_startup.h"
#include "drive/sync/drive_requests.h"
#include "tests/core/core_fixture.h"

#include "core/src/auth/signing_key_file.h"
#include "tests/core/session_fixture.h"

namespace velmora::core {
namespace {

using testing::SessionWorld;
using velmora::testing::SignatureCheck;

// The world starts without the key registered, so the check of `registered_key` below can hold
// only through the first request of this call.
TEST(DesktopSessionRegistration, RegistersTheKeyChecksDiscoveryAndStoresTheSignedSession) {
  SessionWorld w(/*register_key=*/false);
  StoredLogin login = w.sign_in();
  auto session = ensure_drive_session(*w.core);
  ASSERT_TRUE(session.ok()) << session.error().full();

  auto requests = w.backend.requests();
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_EQ(requests[0].method + " " + requests[0].path, "POST /auth/desktop/signing-key");
  EXPECT_EQ(requests[1].method + " " + requests[1].path, "GET /api/kossam/desktop/discovery");
  EXPECT_EQ(requests[2].method + " " + requests[2].path, "POST /api/kossam/desktop/session");

  // The expected body is built from this core's own key and identity, so the comparison holds for
  // whatever key the world was given.
  auto registration = signing_key_registration_body(*w.core->signing_key.get().value(), w.core->identity);
  ASSERT_TRUE(registration.ok());
  EXPECT_EQ(requests[0].body, serialize_signing_key_registration(*registration));
  EXPECT_EQ(requests[0].header("Authorization"), "Bearer " + login.access_token);
  // This request is unsigned and relies on the login alone: it is the one that hands the backend
  // the key by which later signatures are checked.
  EXPECT_EQ(requests[0].signature, SignatureCheck::Absent);
  EXPECT_EQ(w.backend.registered_key(w.core->identity.device_id), encode_spki(*w.core->signing_key.get().value()));

  // Discovery carries neither the login nor a signature, which is why a 401 to it says nothing
  // about the login.
  EXPECT_FALSE(requests[1].header("Authorization").has_value());
  EXPECT_EQ(requests[1].signature, SignatureCheck::Absent);

  // The session request is the only one of the three that carries both the login and a signature.
  // The fake checks that signature against the key registered two requests earlier, so the order
  // of the steps matters.
  EXPECT_EQ(requests[2].body, R"({"deviceId":")" + w.core->identity.device_id + R"("})");
  EXPECT_EQ(requests[2].signature, SignatureCheck::Verified) << requests[2].signature_problem;
  // The names are compared as a list, so a header added, dropped or moved fails the test.
  EXPECT_EQ(requests[2].header_names(),
            (std::vector<std::string>{"Host", "Accept", "Authorization", "Content-Type", "X-App-Device-Id",
                                      "X-App-Timestamp", "X-App-Nonce", "X-App-Signature", "Content-Length"}));

  // The session is both returned and kept in the core, and the two must carry the same token. Its
  // base URL is the backend's with "/drive" added, the prefix that later drive requests use.
  auto kept = current_drive_session(*w.core);
  ASSERT_TRUE(kept.has_value());
  EXPECT_EQ(kept->token, session->token);
  EXPECT_EQ(kept->kossam_base_url, w.backend.url() + "/drive");
  EXPECT_EQ(kept->scopes, (std::vector<std::string>{"files:read", "files:write"}));
  EXPECT_EQ(w.auth(), (std::pair<AuthState, std::string>{AuthState::SessionValid, "Kossam session is active."}));
}

TEST(DesktopSessionRegistration, TheKeptSessionIsReusedUntilThirtySecondsBeforeItsExpiry) {
  SessionWorld w;
  // The clock is declared before the ScopedTime that points to it, so it is destroyed after it and
  // the pointer stays valid throughout.
  ManualClock clock = ManualClock::at_unix_seconds(1'800'000'000);
  ScopedTime time(&clock);
  w.sign_in(1'000'000);
  auto first = ensure_drive_session(*w.core);
  ASSERT_TRUE(first.ok());  // the fake issues sessions that expire an hour after now
  w.backend.clear_requests();

  // At 1'800'003'569 the session has 31 seconds left, and the call is answered from the kept
  // session without any request.
  clock.set_unix_seconds(1'800'000'000 + 3600 - 31);
  auto reused = ensure_drive_session(*w.core);
  ASSERT_TRUE(reused.ok());
  EXPECT_EQ(reused->token, first->token);
  EXPECT_TRUE(w.backend.requests().empty());

  // With exactly 30 seconds left the session no longer counts as current, so it must have more
  // than 30 to be reused. Renewal runs all three steps again, the key registration included.
  clock.set_unix_seconds(1'800'000'000 + 3600 - 30);
  EXPECT_FALSE(current_drive_session(*w.core).has_value());
  auto renewed = ensure_drive_session(*w.core);
  ASSERT_TRUE(renewed.ok());
  EXPECT_NE(renewed->token, first->token);
  EXPECT_EQ(w.backend.requests().size(), 3u);
}

TEST(DesktopSessionRegistration, MaintenanceStopsAfterTheKeyIsRegisteredAndBeforeTheSessionRequest) {
  SessionWorld w;
  w.sign_in();
  w.backend.set_maintenance(true);
  // Maintenance is learned from discovery, the second step, so the key is already registered when
  // the call stops. The status keeps the text set for registration, since this failure does not
  // replace it.
  auto session = ensure_drive_session(*w.core);
  ASSERT_FALSE(session.ok());
  EXPECT_EQ(session.error().full(), "Kossam desktop service is in maintenance mode");
  EXPECT_EQ(w.backend.count("POST", "/auth/desktop/signing-key"), 1u);
  EXPECT_EQ(w.backend.count("POST", "/api/kossam/desktop/session"), 0u);
  EXPECT_EQ(w.auth(), (std::pair<AuthState, std::string>{AuthState::RegisteringDevice, "Registering this computer."}));
}

TEST(DesktopSessionRegistration, DiscoverySuccessFalseStillGoesOn) {
  SessionWorld w;
  w.sign_in();
  // Only `success` is false here. The call goes on because maintenance is false, so a discovery
  // reply is not refused for its `success` flag.
  w.backend.reply("GET", "/api/kossam/desktop/discovery",
                  200, R"({"success":false,"kossam":{"baseUrl":"x","environment":"e","minimumDesktopVersion":"1","maintenance":false}})");
  EXPECT_TRUE(ensure_drive_session(*w.core).ok());
}

TEST(DesktopSessionRegistration, EachStepFailsWithItsOwnText) {
  struct Case {
    const char* method;
    const char* path;
    int status;
    const char* body;
    const char* text;
    size_t requests;  // how many requests were made in all
  };
  // Each row replaces the reply of one step, while the steps before it get the fake's usual
  // replies. The request count therefore equals the number of the failing step, which shows that
  // no later step was tried.
  const Case cases[] = {
      {"POST", "/auth/desktop/signing-key", 409, R"({"error":"conflict"})",
       "desktop signing key registration returned an error", 1},
      {"POST", "/auth/desktop/signing-key", 200, R"({"success":"true","rotated":false})",
       "parse desktop signing key registration", 1},
      {"GET", "/api/kossam/desktop/discovery", 503, "", "Kossam discovery returned an error", 2},
      {"GET", "/api/kossam/desktop/discovery", 200, "{}", "parse Kossam discovery", 2},
      {"POST", "/api/kossam/desktop/session", 401, "{}", "desktop session request returned an error", 3},
      {"POST", "/api/kossam/desktop/session", 200, R"({"success":true})", "parse desktop session", 3},
  };
  for (const auto& c : cases) {
    // A new world for each row keeps a replaced reply or a kept session from reaching the next
    // one.
    SessionWorld w;
    w.sign_in();
    w.backend.reply(c.method, c.path, c.status, c.body);
    auto session = ensure_drive_session(*w.core);
    ASSERT_FALSE(session.ok()) << c.text;
    // `message()` gives the step's own text without the cause below it. The check after the loop
    // uses `full()`, which adds the cause.
    EXPECT_EQ(session.error().message(), c.text);
    EXPECT_EQ(w.backend.requests().size(), c.requests) << c.text;
    EXPECT_FALSE(current_drive_session(*w.core).has_value());
  }
  SessionWorld w;
  w.sign_in();
  w.backend.reply("POST", "/api/kossam/desktop/session", 200, R"({"success":true})");
  // The missing field is reported at the closing brace, which is the 16th character of
  // `{"success":true}`.
  EXPECT_EQ(ensure_drive_session(*w.core).error().full(), "parse desktop session: missing field `desktopSession` at line 1 column 16");
}

// The key registration and the session request carry the login: a 401 to either means the backend
// no longer knows it, so it is dropped and the user is asked to sign in. Discovery carries none.
TEST(DesktopSessionRegistration, A401ToARequestThatCarriesTheLoginDropsIt) {
  struct Case {
    const char* method;
    const char* path;
    bool dropped;
  };
  const Case cases[] = {
      {"POST", "/auth/desktop/signing-key", true},
      {"POST", "/api/kossam/desktop/session", true},
      {"GET", "/api/kossam/desktop/discovery", false},
  };
  for (const auto& c : cases) {
    SessionWorld w;
    StoredLogin login = w.sign_in();
    w.backend.reply(c.method, c.path, 401, R"({"error":"unknown token"})");
    ASSERT_FALSE(ensure_drive_session(*w.core).ok()) << c.path;
    // The stored login is read back from disk and checked apart from the one in memory, because a
    // drop must clear both and a 401 to discovery must leave both as they were.
    auto on_disk = load_stored_login(w.core->stored_login_path, w.core->config.data_protection_key_file);
    if (c.dropped) {
      EXPECT_FALSE(w.login_in_memory().has_value()) << c.path;
      EXPECT_FALSE(on_disk.has_value()) << c.path;
      EXPECT_EQ(w.auth(), (std::pair<AuthState, std::string>{AuthState::SessionExpired, kLoginRejectedMessage}));
    } else {
      EXPECT_EQ(w.login_in_memory(), login) << c.path;
      EXPECT_EQ(on_disk, login) << c.path;
    }
  }
}

// A drive request answered 401: the session goes and the login is refreshed before the next one, so
// the status no longer says the sign-in is restored; a refused refresh then ends the sign-in as any
// refresh's 401 does, an accepted one gives a new session.
TEST(DesktopSessionRegistration, A401FromTheDriveRefreshesTheLoginFirst) {
  for (const bool refresh_refused : {false, true}) {
    SCOPED_TRACE(refresh_refused ? "refresh refused" : "refresh accepted");
    SessionWorld w;
    StoredLogin login = w.sign_in();
    auto session = ensure_drive_session(*w.core);
    ASSERT_TRUE(session.ok()) << session.error().full();
    // Only the listing is refused. The backend's session and refresh routes keep their usual
    // replies, so the accepted case can renew.
    w.backend.reply("GET", "/drive/desktop/user/bootstrap", 401, R"({"error":"session revoked"})");
    // The fetch handles the 401 itself: by the time it returns, the session is dropped and a login
    // refresh is marked as pending, with no further call from here.
    auto listed = fetch_drive_bootstrap(*w.core, *session);
    ASSERT_FALSE(listed.ok());
    EXPECT_NE(listed.error().full().find("401"), std::string::npos) << listed.error().full();

    EXPECT_FALSE(current_drive_session(*w.core).has_value());
    EXPECT_TRUE(login_refresh_pending(*w.core));
    EXPECT_EQ(w.auth(), (std::pair<AuthState, std::string>{AuthState::SessionExpired, "Refreshing Velmora AI login."}));
    auto status = read_core_status(*w.core);
    ASSERT_TRUE(status.ok());
    // The two flags part here: the login is still held, so the user is signed in, but it must be
    // refreshed before it counts as authenticated.
    EXPECT_FALSE(status->authenticated);
    EXPECT_TRUE(status->signed_in);

    if (refresh_refused) w.backend.reply("POST", "/auth/refresh", 401, R"({"error":"invalid_refresh_token"})");
    // Cleared so that the first request recorded below belongs to the renewal and not to the
    // setup.
    w.backend.clear_requests();
    auto renewed = ensure_drive_session(*w.core);
    ASSERT_FALSE(w.backend.requests().empty());
    EXPECT_EQ(w.backend.requests().front().path, "/auth/refresh") << "the login is refreshed before a new session";
    // A refused refresh drops the login, so no new session can be asked for. An accepted one
    // replaces both the login's access token and the session's token.
    if (refresh_refused) {
      EXPECT_FALSE(renewed.ok());
      EXPECT_FALSE(w.login_in_memory().has_value());
      EXPECT_EQ(w.auth(), (std::pair<AuthState, std::string>{AuthState::SessionExpired, kLoginRejectedMessage}));
    } else {
      ASSERT_TRUE(renewed.ok()) << renewed.error().full();
      EXPECT_NE(renewed->token, session->token);
      EXPECT_NE(w.login_in_memory()->access_token, login.access_token);
      EXPECT_FALSE(login_refresh_pending(*w.core));
      EXPECT_EQ(w.auth().first, AuthState::SessionValid);
    }
    // The mark is cleared in either case. After a refusal there is no login left to refresh, so it
    // must not stay pending.
    EXPECT_FALSE(login_refresh_pending(*w.core));
  }
}

// A 401 that answers a session already replaced (another task renewed it) leaves the new one alone.
TEST(DesktopSessionRegistration, A401ToAReplacedSessionChangesNothing) {
  SessionWorld w;
  w.sign_in();
  auto session = ensure_drive_session(*w.core);
  ASSERT_TRUE(session.ok());
  // The token passed is the one the refused request carried. It differs from the kept session's
  // token, so the answer concerns a session already gone, and neither the current session nor the
  // login is touched.
  drive_session_rejected(*w.core, "an older session's token");
  EXPECT_TRUE(current_drive_session(*w.core).has_value());
  EXPECT_FALSE(login_refresh_pending(*w.core));
  EXPECT_EQ(w.auth().first, AuthState::SessionValid);
}

TEST(DesktopSessionRegistration, WithoutALoginReturnsTheLoginErrorAndChangesNothing) {
  SessionWorld w;
  // Taken before the call so that the check below proves the status was left alone, whatever its
  // starting text. The login is looked for before the first step, so no request goes out either.
  auto before = w.auth();
  auto session = ensure_drive_session(*w.core);
  ASSERT_FALSE(session.ok());
  EXPECT_EQ(session.error().full(), "Supabase login is required before Kossam sync");
  EXPECT_EQ(w.auth(), before);
  EXPECT_TRUE(w.backend.requests().empty());
}

TEST(DesktopSessionRegistration, ASignOutWhileTheSessionIsAskedForKeepsNothing) {
  SessionWorld w;
  w.sign_in();
  // The handler runs while `ensure_drive_session` waits for this reply. The user signs out in that
  // gap, and the backend then grants the session as usual. The login must therefore be looked at
  // again after the reply, or a session would be kept for a user who has left.
  w.backend.on("POST", "/api/kossam/desktop/session", [&](const velmora::testing::BackendRequest& request) {
    EXPECT_TRUE(sign_out(*w.core).ok());
    return w.backend.default_reply(request);
  });
  auto session = ensure_drive_session(*w.core);
  ASSERT_FALSE(session.ok());
  EXPECT_EQ(session.error().full(), "Supabase login is required before Kossam sync");
  EXPECT_FALSE(current_drive_session(*w.core).has_value());
  // The text of the sign-out stands: the late reply must not overwrite it with that of an active
  // session.
  EXPECT_EQ(w.auth(),
            (std::pair<AuthState, std::string>{AuthState::MissingLogin, "Signed out of Velmora AI desktop."}));
}

TEST(DesktopSessionRegistration, ANewLoginWhileTheSessionIsAskedForKeepsTheOldAccountsSessionOut) {
  SessionWorld w;
  w.sign_in();
  w.backend.on("POST", "/api/kossam/desktop/session", [&](const velmora::testing::BackendRequest& request) {
    // A second sign-in replaces the login before the reply to the first one's request arrives.
    w.sign_in(7200);
    return w.backend.default_reply(request);
  });
  auto session = ensure_drive_session(*w.core);
  // The call succeeds and its caller gets the session, yet the core does not keep it, because the
  // login now held is another one. The status remains that of the new sign-in.
  ASSERT_TRUE(session.ok()) << session.error().full();
  EXPECT_FALSE(current_drive_session(*w.core).has_value());
  EXPECT_EQ(w.auth().second, "Login received. Device registration is ready.");
}

TEST(DesktopSessionRegistration, ARoutineRefreshWhileTheSessionIsAskedForKeepsTheSession) {
  SessionWorld w;
  StoredLogin first = w.sign_in();
  w.backend.on("POST", "/api/kossam/desktop/session", [&](const velmora::testing::BackendRequest& request) {
    // Another task finds the login near its end and refreshes it: same account, new token pair.
    w.core->with_state([](CoreState& s) { s.stored_login->expires_at_unix = unix_seconds_now() + 10; });
    // This runs inside the outer call's session request and changes the same login, so the outer
    // call must not hold the core's state while it waits for a reply, or neither could finish.
    auto refreshed = ensure_fresh_session(*w.core);
    EXPECT_TRUE(refreshed.ok()) << refreshed.error().full();
    return w.backend.default_reply(request);
  });
  auto session = ensure_drive_session(*w.core);
  ASSERT_TRUE(session.ok()) << session.error().full();
  ASSERT_NE(w.login_in_memory()->access_token, first.access_token);  // the refresh did happen
  // The access token has changed since the request was sent, yet the session is kept. Comparing
  // tokens would throw it away here, so what counts is whether the login still belongs to the same
  // account.
  EXPECT_TRUE(current_drive_session(*w.core).has_value());
  EXPECT_EQ(w.auth(), (std::pair<AuthState, std::string>{AuthState::SessionValid, "Kossam session is active."}));

  // The kept session serves the next call without registering again.
  w.backend.clear_requests();
  ASSERT_TRUE(ensure_drive_session(*w.core).ok());
  EXPECT_TRUE(w.backend.requests().empty());
}

TEST(DesktopSessionRegistration, ABackendThatCannotBeReachedNamesTheKeyRegistration) {
  SessionWorld w;
  w.sign_in();
  // The address must be set before the second core starts, since the first was started with the
  // fake's. The second core finds the login that `w` stored, so it gets past the login check and
  // fails at the first request.
  velmora::testing::ScopedEnv dead("KOSSAM_MAIN_BACKEND_BASE_URL", "http://127.0.0.1:9");
  auto core = core_startup(testing::test_paths());
  ASSERT_TRUE(core.ok());
  auto session = ensure_drive_session(**core);
  ASSERT_FALSE(session.ok());
  // Only the step's own text is compared, as the cause below it comes from the failed connection.
  EXPECT_EQ(session.error().message(), "register desktop signing key");
}

}  // namespace
}  // namespace velmora::core
