// Login and logout against the fake backend: the request, the core state at each moment, the log
// lines, the post-login dashboard refresh and every failure text.
#include "core/src/account/login.h"

#include <gtest/gtest.h>

#include "core/src/startup/core_startup.h"
#include "tests/core/core_fixture.h"

#include <future>

#include "core/src/dashboard/dashboard_publication.h"
#include "tests/core/session_fixture.h"

namespace velmora::core {
namespace {

using testing::kBackgroundWorkLimit;
using testing::kTestEmail;
using testing::kTestPassword;
using testing::SessionWorld;
using velmora::testing::BackendRequest;
using velmora::testing::BackendResponse;
using velmora::testing::eventually;

// The parts of the core state that login and logout change, compared as one value; the defaulted
// operator checks all three fields, so a test cannot overlook a job left counted as active.
struct StateView {
  AuthState auth;
  uint32_t jobs;
  std::string message;
  bool operator==(const StateView&) const = default;
};

// All three values are copied in one with_state call, so they describe the same moment.
StateView view(const SessionWorld& w) {
  return w.core->with_state([](CoreState& s) { return StateView{s.auth_state, s.active_jobs, s.message}; });
}

// The post-login refresh runs on the shared pool; let it end before the world goes away.
void wait_for_post_login_refresh(SessionWorld& w) {
  // The time stamp on the cached AI session row serves as the sign that the refresh has ended. A
  // failed read counts as not yet and is tried again until the limit.
  EXPECT_TRUE(eventually([&] {
    auto row = read_cached_ai_session(*w.core);
    return row.ok() && row->updated_at.has_value();
  }, kBackgroundWorkLimit));
}

TEST(Login, SendsTheTrimmedAddressAndStoresTheLoginThenRefreshesTheDashboardInTheBackground) {
  SessionWorld w;
  // The leading blank belongs to the password. The address is trimmed but the password must arrive
  // unchanged, or this account would not match.
  w.backend.add_account("pad@example.com", " leading blank");
  StateView during{};
  std::promise<void> gate;
  std::shared_future<void> released = gate.get_future().share();
  w.backend.on("POST", "/auth/login", [&](const BackendRequest& request) {
    // Taken inside the handler, which is the only point where the state during the request can be
    // seen: one active job, back to 0 once the command has answered.
    during = view(w);
    return w.backend.default_reply(request);
  });
  w.backend.on("GET", "/user/profile", [&](const BackendRequest& request) {
    // The wait is bounded: if the login command waited for the dashboard, it would go on after two
    // seconds and fail the check on the account summary instead of hanging.
    released.wait_for(std::chrono::seconds(2));
    return w.backend.default_reply(request);
  });

  // The address ends in a blank and U+2003, an em space written as three UTF-8 bytes, so trimming
  // has to know Unicode white space and not only ASCII.
  Status done = login_command(w.core, LoginRequest{"\t pad@example.com \xE2\x80\x83", " leading blank"});
  ASSERT_TRUE(done.ok()) << done.error().full();
  // The command has answered while the dashboard refresh still waits on its first source.
  EXPECT_FALSE(read_cached_account_summary(*w.core)->updated_at.has_value());

  auto login_request = w.backend.last_request_to("/auth/login");
  EXPECT_EQ(login_request.body, R"({"email":"pad@example.com","password":" leading blank","source":"desktop","deviceId":")" +
                                    w.core->identity.device_id + R"("})");
  EXPECT_EQ(login_request.header_names(), (std::vector<std::string>{"Host", "Accept", "Content-Type", "Content-Length"}));
  EXPECT_EQ(during, (StateView{AuthState::RegisteringDevice, 1, "Signing in to Velmora AI."}));
  EXPECT_EQ(view(w), (StateView{AuthState::RegisteringDevice, 0, "Login received. Device registration is ready."}));
  auto stored = load_stored_login(w.core->stored_login_path, w.core->config.data_protection_key_file);
  ASSERT_TRUE(stored.has_value());
  EXPECT_EQ(w.login_in_memory(), stored);
  EXPECT_FALSE(w.core->with_state([](CoreState& s) { return s.drive_session.has_value(); }));

  gate.set_value();
  wait_for_post_login_refresh(w);
  // One login request plus the twelve that the dashboard refresh sends.
  EXPECT_EQ(w.backend.requests().size(), 1u + 12u);
  EXPECT_TRUE(w.backend.signature_failures().empty());
  std::string log = w.log_text();
  size_t start = log.find("] INFO auth.login: Starting desktop login\n");
  size_t accepted = log.find("] INFO auth.login: Desktop login accepted\n");
  size_t refresh = log.find("] INFO dashboard.cache: Refreshing dashboard cache after login\n");
  // npos is the largest size_t, so without these checks a missing later line would pass the order
  // comparisons below.
  ASSERT_NE(start, std::string::npos);
  ASSERT_NE(accepted, std::string::npos);
  ASSERT_NE(refresh, std::string::npos);
  EXPECT_LT(start, accepted);
  EXPECT_LT(accepted, refresh);
}

TEST(Login, ARejectedLoginShowsTheFullTextAndKeepsAnEarlierLogin) {
  SessionWorld w;
  StoredLogin earlier = w.sign_in();
  Status done = login_command(w.core, LoginRequest{"tester@example.com", "wrong"});
  ASSERT_FALSE(done.ok());
  const std::string text =
      R"(desktop login returned an error: HTTP 401 Unauthorized: {"error":"Invalid login credentials"})";
  EXPECT_EQ(done.error().full(), text);
  // For an HTTP error status the state shows the whole text including the body; transport and
  // parse failures put only the step name there.
  EXPECT_EQ(view(w), (StateView{AuthState::Error, 0, text}));
  EXPECT_EQ(w.login_in_memory(), earlier);
  EXPECT_EQ(load_stored_login(w.core->stored_login_path, w.core->config.data_protection_key_file), earlier);
  EXPECT_NE(w.log_text().find("] ERROR auth.login: " + text + "\n"), std::string::npos);
  EXPECT_EQ(w.log_text().find("Desktop login accepted"), std::string::npos);
}

TEST(Login, TransportAndParseFailuresPutTheStepIntoTheStatusAndTheChainIntoTheRejection) {
  {
    SessionWorld w;
    // This body is 11 characters long, and the missing field is noticed at its closing brace,
    // hence column 11 in the error.
    w.backend.reply("POST", "/auth/login", 200, R"({"user":{}})");
    Status done = login_command(w.core, LoginRequest{kTestEmail, kTestPassword});
    ASSERT_FALSE(done.ok());
    EXPECT_EQ(done.error().full(), "parse desktop login: missing field `session` at line 1 column 11");
    EXPECT_EQ(view(w), (StateView{AuthState::Error, 0, "parse desktop login"}));
  }
  {
    SessionWorld w;
    velmora::testing::ScopedEnv dead("KOSSAM_MAIN_BACKEND_BASE_URL", "http://127.0.0.1:9");
    auto core = core_startup(testing::test_paths());
    ASSERT_TRUE(core.ok());
    Status done = desktop_login(**core, kTestEmail, kTestPassword);
    ASSERT_FALSE(done.ok());
    EXPECT_EQ(done.error().message(), "request desktop login");
    // Only the beginning is compared, since the URL and the transport's own cause follow it.
    EXPECT_TRUE(done.error().full().starts_with("request desktop login: error sending request for url ("));
    EXPECT_EQ((*core)->with_state([](CoreState& s) { return s.message; }), "request desktop login");
  }
}

TEST(Login, AnAcceptedLoginThatCannotBeSavedEndsInTheFailureState) {
  SessionWorld w;
  // A directory with something in it stands where the login file belongs, so the backend accepts
  // the login but the save cannot replace it. The login must then not reach memory, and the job
  // count must still return to 0.
  std::filesystem::create_directories(w.core->stored_login_path / "blocker");
  Status done = login_command(w.core, LoginRequest{kTestEmail, kTestPassword});
  ASSERT_FALSE(done.ok());
  // rfind with position 0 matches only at the start, so this is a prefix test.
  EXPECT_EQ(done.error().message().rfind("write encrypted Supabase session", 0), 0u);
  EXPECT_EQ(view(w), (StateView{AuthState::Error, 0, "write encrypted Supabase session"}));
  EXPECT_FALSE(w.login_in_memory().has_value());
}

TEST(Logout, DisconnectsTheNeighboursThenSignsOutAndResetsTheState) {
  SessionWorld w;
  w.sign_in();
  w.core->with_state([](CoreState& s) {
    DriveSession session;
    session.token = "t";
    session.token_type = "Bearer";
    // Far in the future, so that the drive session missing after logout is due to the logout and
    // not to its expiry.
    session.expires_at = "2999-01-01T00:00:00Z";
    s.drive_session = session;
  });
  bool signed_in_during_disconnect = false;
  // The callback runs before the sign-out, while the login is still in memory, so neighbours can
  // use it to disconnect.
  Status done = logout_command(*w.core, [&] { signed_in_during_disconnect = w.login_in_memory().has_value(); });
  ASSERT_TRUE(done.ok());
  EXPECT_TRUE(signed_in_during_disconnect);
  EXPECT_FALSE(std::filesystem::exists(w.core->stored_login_path));
  EXPECT_FALSE(w.login_in_memory().has_value());
  EXPECT_FALSE(current_drive_session(*w.core).has_value());
  EXPECT_EQ(view(w), (StateView{AuthState::MissingLogin, 0, "Signed out of Velmora AI desktop."}));
  EXPECT_NE(w.log_text().find("] INFO auth.logout: Signing out desktop session\n"), std::string::npos);
  EXPECT_TRUE(logout_command(*w.core).ok());  // nobody signed in: still fine
}

TEST(Logout, AStoredLoginThatCannotBeDeletedRejectsWithTheShortText) {
  SessionWorld w;
  w.sign_in();
  std::filesystem::remove(w.core->stored_login_path);
  // A directory that is not empty cannot be removed like a file, so deleting the stored login
  // fails.
  std::filesystem::create_directories(w.core->stored_login_path / "child");
  Status done = logout_command(*w.core);
  ASSERT_FALSE(done.ok());
  EXPECT_EQ(done.error().full(), "clear Supabase session");
  // The file is deleted before memory is cleared, so a failed logout leaves the user signed in
  // rather than signed out with a login still on disk.
  EXPECT_TRUE(w.login_in_memory().has_value());
}

}  // namespace
}  // namespace velmora::core
