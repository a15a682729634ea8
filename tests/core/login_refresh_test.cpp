// The stored-login refresh against the fake backend: freshness margin, one refresh shared by
// concurrent callers, failures that keep the old login, and refreshes that end after a sign-out or a
// new login.
#include "core/src/backend/login_refresh.h"

#include <gtest/gtest.h>

#include "core/src/startup/core_startup.h"
#include "tests/core/core_fixture.h"

#include <future>
#include <thread>

#include "tests/core/session_fixture.h"

namespace velmora::core {
namespace {

using testing::SessionWorld;
using velmora::testing::BackendRequest;
using velmora::testing::BackendResponse;

// The margin is tested at its edge: 61 seconds of remaining life count as fresh, 60 do not. The
// clock is frozen before either sign-in, so no second can pass and blur that boundary.
TEST(LoginRefresh, AFreshLoginIsReturnedWithoutAnyRequestAndAStaleOneIsRefreshed) {
  SessionWorld w;
  ManualClock clock = ManualClock::at_unix_seconds(1'800'000'000);
  ScopedTime time(&clock);

  StoredLogin fresh = w.sign_in(61);
  auto same = ensure_fresh_session(*w.core);
  ASSERT_TRUE(same.ok());
  EXPECT_EQ(*same, fresh);
  EXPECT_EQ(w.backend.requests().size(), 0u);

  StoredLogin stale = w.sign_in(60);
  auto refreshed = ensure_fresh_session(*w.core);
  ASSERT_TRUE(refreshed.ok()) << refreshed.error().full();
  EXPECT_NE(refreshed->access_token, stale.access_token);
  // The new expiry counts from the clock's present time, not from the old login's expiry 60
  // seconds later, which gives 1'800'003'600.
  EXPECT_EQ(refreshed->expires_at_unix, 1'800'000'000 + 3600);
  auto sent = w.backend.requests_to("/auth/refresh");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].body, R"({"refresh_token":")" + stale.refresh_token + R"("})");
  // The vector comparison pins both the names and their order, so an added header fails here just
  // as a missing one does.
  EXPECT_EQ(sent[0].header_names(), (std::vector<std::string>{"Host", "Accept", "Content-Type", "Content-Length"}));
  EXPECT_EQ(sent[0].header("Content-Type"), "application/json");

  EXPECT_EQ(w.login_in_memory(), *refreshed);
  EXPECT_EQ(load_stored_login(w.core->stored_login_path, w.core->config.data_protection_key_file), *refreshed);  // written to disk as well
  EXPECT_EQ(w.auth(), (std::pair<AuthState, std::string>{AuthState::RegisteringDevice,
                                                          "Login refreshed. Registering desktop session."}));
}

// One caller refreshes while the others wait; when their turn comes they must look at the login
// again, find it fresh and return it without a request. Skipping that second look would raise the
// count from 1 to as many as 5.
TEST(LoginRefresh, FiveConcurrentCallersWithAStaleLoginShareOneRefresh) {
  SessionWorld w;
  w.sign_in(10);
  w.backend.on("POST", "/auth/refresh", [&](const BackendRequest& request) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));  // keep the others waiting on the lock
    return w.backend.default_reply(request);
  });
  // Declared after the world, so these futures are destroyed first. A future from std::async waits
  // for its thread on destruction, so even a failed ASSERT leaves no caller using a world that is
  // gone.
  std::vector<std::future<Result<StoredLogin>>> callers;
  // The async policy forces real threads; a deferred call would run only inside get(), one after
  // another, and nothing would overlap.
  for (int i = 0; i < 5; ++i)
    callers.push_back(std::async(std::launch::async, [&] { return ensure_fresh_session(*w.core); }));
  std::vector<StoredLogin> got;
  for (auto& caller : callers) {
    auto result = caller.get();
    ASSERT_TRUE(result.ok()) << result.error().full();
    got.push_back(*result);
  }
  EXPECT_EQ(w.backend.count("POST", "/auth/refresh"), 1u);
  for (const auto& login : got) EXPECT_EQ(login, got.front());
  EXPECT_EQ(w.login_in_memory(), got.front());
}

TEST(LoginRefresh, WithoutALoginFailsAtOnceAndTouchesNothing) {
  SessionWorld w;
  // Taken beforehand because the missing login must be noticed before the state turns to
  // SessionExpired, the value a started refresh leaves behind.
  auto before = w.auth();
  auto result = ensure_fresh_session(*w.core);
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error().full(), "Supabase login is required before Kossam sync");
  EXPECT_EQ(w.auth(), before);
  EXPECT_TRUE(w.backend.requests().empty());
}

// A 401 means the backend no longer knows the login: it is dropped and the user is asked to sign in
// again. Any other failure (a backend that is down or broken) keeps it for the next try.
TEST(LoginRefresh, ARefreshAnswered401DropsTheLoginWhileOtherFailuresKeepIt) {
  struct Case {
    int status;
    const char* body;
    const char* error;
    bool kept;
  };
  // 403 stands beside 401 to show that the exact status decides, not the whole 4xx range. The
  // reply body is appended to the error text unchanged, even when it is not JSON.
  const Case cases[] = {
      {401, R"({"error":"invalid_refresh_token"})",
       R"(desktop session refresh returned an error: HTTP 401 Unauthorized: {"error":"invalid_refresh_token"})", false},
      {503, "down", "desktop session refresh returned an error: HTTP 503 Service Unavailable: down", true},
      {403, "{}", "desktop session refresh returned an error: HTTP 403 Forbidden: {}", true},
  };
  for (const auto& c : cases) {
    // Each case needs its own world, since the 401 case removes the login from memory and disk.
    SessionWorld w;
    StoredLogin stale = w.sign_in(0);
    w.backend.reply("POST", "/auth/refresh", c.status, c.body);
    auto result = ensure_fresh_session(*w.core);
    ASSERT_FALSE(result.ok()) << c.status;
    EXPECT_EQ(result.error().full(), c.error);
    // Status and body sit in a single message with no cause beneath it.
    EXPECT_EQ(result.error().chain().size(), 1u);
    auto on_disk = load_stored_login(w.core->stored_login_path, w.core->config.data_protection_key_file);
    if (c.kept) {
      EXPECT_EQ(w.login_in_memory(), stale) << c.status;
      EXPECT_EQ(on_disk, stale) << c.status;
      // This text is set before the request goes out and stays after the failure, so the state
      // still says expired although the login is kept.
      EXPECT_EQ(w.auth(), (std::pair<AuthState, std::string>{AuthState::SessionExpired, "Refreshing Velmora AI login."}));
    } else {
      EXPECT_FALSE(w.login_in_memory().has_value());
      EXPECT_FALSE(on_disk.has_value());
      EXPECT_EQ(w.auth(), (std::pair<AuthState, std::string>{AuthState::SessionExpired, kLoginRejectedMessage}));
      // The status read by outside callers must agree: not signed in, yet SessionExpired and not
      // the MissingLogin that a sign-out leaves.
      auto status = read_core_status(*w.core);
      ASSERT_TRUE(status.ok());
      EXPECT_FALSE(status->signed_in);
      EXPECT_FALSE(status->authenticated);
      EXPECT_EQ(status->auth_state, AuthState::SessionExpired);
    }
  }
}

// The 401 speaks about the refresh token that was sent, so the login may be dropped only if it is
// still the one the refresh started with. The caller gets the error all the same, even though a
// usable login is now stored.
TEST(LoginRefresh, A401ToALoginThatWasReplacedMeanwhileKeepsTheNewLogin) {
  SessionWorld w;
  w.sign_in(0);
  // Stays empty unless the handler runs, so the has_value check below proves that the login was
  // really replaced during the request.
  std::optional<StoredLogin> replacement;
  w.backend.on("POST", "/auth/refresh", [&](const BackendRequest&) {
    replacement = w.sign_in(3600);
    return BackendResponse::json(401, R"({"error":"invalid_refresh_token"})");
  });
  ASSERT_FALSE(ensure_fresh_session(*w.core).ok());
  ASSERT_TRUE(replacement.has_value());
  EXPECT_EQ(w.login_in_memory(), replacement);
  EXPECT_EQ(load_stored_login(w.core->stored_login_path, w.core->config.data_protection_key_file), replacement);
}

// Only a success is shared. After a 503 the login is still stale, so each waiter sends its own
// request when its turn comes: three callers, three requests.
TEST(LoginRefresh, EachWaiterRetriesAfterAFailedRefreshOneAtATime) {
  SessionWorld w;
  w.sign_in(0);
  w.backend.on("POST", "/auth/refresh", [](const BackendRequest&) {
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    return BackendResponse::json(503, "down");
  });
  std::vector<std::future<Result<StoredLogin>>> callers;
  for (int i = 0; i < 3; ++i)
    callers.push_back(std::async(std::launch::async, [&] { return ensure_fresh_session(*w.core); }));
  for (auto& caller : callers) {
    auto result = caller.get();
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error().full(), "desktop session refresh returned an error: HTTP 503 Service Unavailable: down");
  }
  EXPECT_EQ(w.backend.count("POST", "/auth/refresh"), 3u);
}

TEST(LoginRefresh, TransportAndReplyFailuresCarryTheirStepNames) {
  SessionWorld w;
  w.sign_in(0);
  w.backend.reply("POST", "/auth/refresh", 200, R"({"session":{"access_token":"a"}})");
  auto unreadable = ensure_fresh_session(*w.core);
  ASSERT_FALSE(unreadable.ok());
  // message() gives only the outermost step, while full() also carries the cause below it, here
  // the missing field.
  EXPECT_EQ(unreadable.error().message(), "parse desktop session refresh");
  EXPECT_NE(unreadable.error().full().find("missing field `refresh_token`"), std::string::npos);

  w.backend.on("POST", "/auth/refresh", [](const BackendRequest&) {
    BackendResponse cut = BackendResponse::json(200, R"({"session":{"access_token":"a","refresh_token":"b"}})");
    // The status arrives but the body ends early. That counts as a failure of the parse step, not
    // of the request step.
    cut.cut_body = true;
    return cut;
  });
  auto cut = ensure_fresh_session(*w.core);
  ASSERT_FALSE(cut.ok());
  EXPECT_EQ(cut.error().message(), "parse desktop session refresh");

  // The address has to be set before core_startup so that the second core is built with it. That
  // core finds its login on disk, which works only because the two failures above kept it there.
  velmora::testing::ScopedEnv dead("KOSSAM_MAIN_BACKEND_BASE_URL", "http://127.0.0.1:9");
  auto started = core_startup(testing::test_paths());
  ASSERT_TRUE(started.ok());
  auto unreachable = ensure_fresh_session(**started);  // the stored login is stale on disk too
  ASSERT_FALSE(unreachable.ok());
  EXPECT_EQ(unreachable.error().message(), "request desktop session refresh");
  // Unlike an HTTP error status, a transport failure has at least one cause below the step name.
  EXPECT_GE(unreachable.error().chain().size(), 2u);
}

// With no lifetime in the reply, 3600 seconds are added to the frozen time, giving 1'900'003'600.
TEST(LoginRefresh, AReplyWithoutExpiryLastsAnHour) {
  SessionWorld w;
  ManualClock clock = ManualClock::at_unix_seconds(1'900'000'000);
  ScopedTime time(&clock);
  w.sign_in(0);
  w.backend.set_token_lifetime(std::nullopt);
  auto refreshed = ensure_fresh_session(*w.core);
  ASSERT_TRUE(refreshed.ok());
  EXPECT_EQ(refreshed->expires_at_unix, 1'900'000'000 + 3600);
}

TEST(LoginRefresh, ARefreshThatEndsAfterASignOutDoesNotBringTheAccountBack) {
  SessionWorld w;
  w.sign_in(0);
  w.backend.on("POST", "/auth/refresh", [&](const BackendRequest& request) {
    // sign_out has to finish while the refresh still waits for its answer; a lock held across the
    // request and also needed by sign_out would hang here.
    EXPECT_TRUE(sign_out(*w.core).ok());  // the user signs out while the refresh is on the wire
    return w.backend.default_reply(request);
  });
  auto result = ensure_fresh_session(*w.core);
  ASSERT_FALSE(result.ok());
  // The backend's reply was a success, but its tokens are thrown away and the caller gets the same
  // error as if nobody had been signed in.
  EXPECT_EQ(result.error().full(), "Supabase login is required before Kossam sync");
  EXPECT_FALSE(w.login_in_memory().has_value());
  EXPECT_FALSE(std::filesystem::exists(w.core->stored_login_path));
  EXPECT_EQ(w.auth(), (std::pair<AuthState, std::string>{AuthState::MissingLogin, "Signed out of Velmora AI desktop."}));
}

// Here the late reply is a success for the old login. The caller receives the newer login rather
// than the refreshed one, so result, memory and disk all agree.
TEST(LoginRefresh, ARefreshThatEndsAfterANewLoginKeepsTheNewLogin) {
  SessionWorld w;
  w.sign_in(0);
  StoredLogin newer;
  w.backend.on("POST", "/auth/refresh", [&](const BackendRequest& request) {
    newer = w.sign_in(7200);
    return w.backend.default_reply(request);
  });
  auto result = ensure_fresh_session(*w.core);
  ASSERT_TRUE(result.ok());
  EXPECT_EQ(*result, newer);
  EXPECT_EQ(w.login_in_memory(), newer);
  EXPECT_EQ(load_stored_login(w.core->stored_login_path, w.core->config.data_protection_key_file), newer);
}

// The refresh itself succeeds and only the save fails. Because the file is written before memory
// changes, memory keeps the old login and never holds one that the disk lacks.
TEST(LoginRefresh, ALoginThatCannotBeSavedIsNotPutIntoMemory) {
  SessionWorld w;
  StoredLogin stale = w.sign_in(0);
  std::filesystem::remove(w.core->stored_login_path);
  std::filesystem::create_directory(w.core->stored_login_path);  // the rename over it fails
  auto result = ensure_fresh_session(*w.core);
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error().message(), "write encrypted Supabase session");
  EXPECT_EQ(w.login_in_memory(), stale);
  EXPECT_EQ(w.auth().first, AuthState::SessionExpired);
}

}  // namespace
}  // namespace velmora::core
