// The dashboard cache refresh against the fake backend: the twelve signed sources in order, the six
// assembled sections, sources that fail, and a section that cannot be written.
#include "core/src/dashboard/dashboard_refresh.h"

#include <gtest/gtest.h>

#include "core/src/startup/core_startup.h"
#include "tests/core/core_fixture.h"
#include <sqlite3.h>

#include "core/src/dashboard/dashboard_publication.h"
#include "core/src/db/dashboard_cache.h"
#include "tests/core/session_fixture.h"

namespace velmora::core {
namespace {

using nlohmann::json;
using testing::RecordingShell;
using testing::SessionWorld;
using velmora::testing::BackendRequest;
using velmora::testing::BackendResponse;
using velmora::testing::SignatureCheck;

// Gives the payload of a section, or a marker string when there is no row, so that a stored JSON
// null cannot be taken for a missing row.
json row(const SessionWorld& w, const char* key) {
  auto entry = read_dashboard_cache(w.core->database, key);
  EXPECT_TRUE(entry.ok());
  return entry.ok() && *entry ? (*entry)->payload : json("<no row>");
}

// Runs SQL on the core's own connection. ASSERT_EQ needs a function returning void, and a failure
// leaves this helper but not the test that called it.
void exec(const SessionWorld& w, const std::string& sql) {
  int rc = w.core->database.with_connection([&](sqlite3* db) { return sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr); });
  ASSERT_EQ(rc, SQLITE_OK) << sql;
}

TEST(DashboardRefresh, FetchesTwelveSignedSourcesInOrderAndWritesSixSections) {
  SessionWorld w;
  w.sign_in();
  // The reply is registered for the path alone and still answers the request that carries
  // "?limit=20".
  w.backend.reply("GET", "/api/notifications", 200, R"([{"id":1}])");
  ASSERT_TRUE(rebuild_dashboard_cache(*w.core).ok());

  std::vector<std::string> targets;
  for (const auto& request : w.backend.requests()) {
    targets.push_back(request.method + " " + request.target);
    EXPECT_EQ(request.signature, SignatureCheck::Verified) << request.target;
  }
  // The sources follow the order of the sections: two for the account summary, three for usage,
  // one for notifications, and two each for store, profile and AI session, which makes twelve. The
  // profile is fetched twice, once for each section that holds it.
  EXPECT_EQ(targets, (std::vector<std::string>{
                         "GET /user/profile", "GET /api/web-billing/status", "GET /usage",
                         "GET /api/web-billing/premium-ai/status", "GET /user/zarvo-limits",
                         "GET /api/notifications?limit=20", "GET /api/store/my-store-plans", "GET /my-listings",
                         "GET /user/profile", "GET /user/referral-stats", "GET /api/web-ai/models",
                         "GET /api/web-ai/history?limit=1"}));
  json profile{{"displayName", "Velmora Tester"}};
  EXPECT_EQ(row(w, "account_summary"), (json{{"profile", profile}, {"billing", {{"plan", "free"}, {"active", true}}}}));
  EXPECT_EQ(row(w, "usage"), (json{{"usage", {{"storageBytes", 0}}},
                                   {"premiumAi", {{"enabled", false}}},
                                   {"zarvoLimits", {{"daily", 100}}}}));
  EXPECT_EQ(row(w, "notifications"), json::parse(R"([{"id":1}])"));
  EXPECT_EQ(row(w, "store_data"), (json{{"plans", {{"plans", json::array()}}}, {"listings", {{"listings", json::array()}}}}));
  EXPECT_EQ(row(w, "profile_data"), (json{{"profile", profile}, {"referral", {{"referrals", 0}}}}));
  // This section holds more than its two sources: `ready` and `status` are derived from what was
  // fetched.
  EXPECT_EQ(row(w, "ai_session"), (json{{"ready", true},
                                        {"status", "ready"},
                                        {"models", {{"models", {"velmora-small"}}}},
                                        {"recent", {{"items", json::array()}}},
                                        {"tokenAvailable", false}}));
}

// Without a login no request goes out, and the run still succeeds. The sections keep their shape
// with nulls inside, except notifications, which is its source's body itself and so becomes a bare
// null.
TEST(DashboardRefresh, WithoutALoginEverySectionIsWrittenWithNulls) {
  SessionWorld w;
  ASSERT_TRUE(rebuild_dashboard_cache(*w.core).ok());
  EXPECT_TRUE(w.backend.requests().empty());
  EXPECT_EQ(row(w, "account_summary"), (json{{"profile", nullptr}, {"billing", nullptr}}));
  EXPECT_EQ(row(w, "usage"), (json{{"usage", nullptr}, {"premiumAi", nullptr}, {"zarvoLimits", nullptr}}));
  EXPECT_EQ(row(w, "notifications"), json(nullptr));
  EXPECT_EQ(row(w, "store_data"), (json{{"plans", nullptr}, {"listings", nullptr}}));
  EXPECT_EQ(row(w, "profile_data"), (json{{"profile", nullptr}, {"referral", nullptr}}));
  EXPECT_EQ(row(w, "ai_session"), json::parse(
                                      R"({"ready":false,"status":"warming","models":null,"recent":null,"tokenAvailable":false})"));
}

TEST(DashboardRefresh, AnUnreachableBackendWithAStaleLoginStillWritesSixSectionsOfNulls) {
  SessionWorld w;
  w.sign_in(0);
  // Start-up takes the backend address from the environment, so the variable must change before
  // the second core is started. The core in `w` stays open on the same database file, which lets
  // `row` read what the second one wrote.
  velmora::testing::ScopedEnv dead("KOSSAM_MAIN_BACKEND_BASE_URL", "http://127.0.0.1:9");
  auto core = core_startup(testing::test_paths());  // same data folder: the stale login, but a backend that is not there
  ASSERT_TRUE(core.ok());
  ASSERT_TRUE(rebuild_dashboard_cache(**core).ok());
  EXPECT_EQ(row(w, "notifications"), json(nullptr));
  EXPECT_EQ(row(w, "ai_session")["status"], "warming");
  EXPECT_EQ((*core)->with_state([](CoreState& s) { return std::pair{s.auth_state, s.message}; }),
            (std::pair<AuthState, std::string>{AuthState::SessionExpired, "Refreshing Velmora AI login."}));
}

// Four ways to go wrong: an error status, a source that never answers and a body that stalls
// half-way count as failures and give null, while a 200 whose body is not JSON counts as a success
// without data.
TEST(DashboardRefresh, FailedSourcesContributeNullAndNonJsonSuccessContributesTheSuccessObject) {
  SessionWorld w;
  w.sign_in();
  w.backend.reply("GET", "/api/web-ai/models", 404, R"({"error":"nope"})");
  w.backend.reply("GET", "/api/web-billing/status", 200, "<p>ok</p>", "text/html");
  w.backend.on("GET", "/usage", [](const BackendRequest&) {
    BackendResponse stall;
    stall.stall = true;  // a source that never answers ends as a failed source
    return stall;
  });
  w.backend.on("GET", "/user/referral-stats", [](const BackendRequest&) {
    BackendResponse slow = BackendResponse::json(200, R"({"invited":3,"joined":1})");
    slow.stall_after_head = true;  // the time-out runs out in the middle of the body
    return slow;
  });
  // The short time-out bounds a single source, not the run: /usage and the referral statistics
  // both use it up, and the history requested last still arrives.
  ASSERT_TRUE(rebuild_dashboard_cache(*w.core, std::chrono::milliseconds(200)).ok());
  EXPECT_EQ(row(w, "account_summary")["billing"], (json{{"success", true}}));
  EXPECT_EQ(row(w, "usage")["usage"], json(nullptr));
  EXPECT_EQ(row(w, "profile_data")["referral"], json(nullptr));
  EXPECT_EQ(row(w, "usage")["zarvoLimits"], (json{{"daily", 100}}));
  // Readiness hangs on the models: the history arrived, yet the section stays at "warming" because
  // the models failed.
  json ai = row(w, "ai_session");
  EXPECT_EQ(ai["ready"], false);
  EXPECT_EQ(ai["status"], "warming");
  EXPECT_EQ(ai["models"], json(nullptr));
  EXPECT_EQ(ai["recent"], (json{{"items", json::array()}}));
  EXPECT_EQ(w.backend.count("GET", "/api/web-ai/history"), 1u);
}

// A body this deep can exhaust the stack of a parser or destructor that recurses level by level,
// so depth has to be bounded. The refusal counts as a failed source, and the sources around it
// keep their values.
TEST(DashboardRefresh, ASourceNestedSixtyThousandLevelsDeepContributesNullInsteadOfCrashing) {
  SessionWorld w;
  w.sign_in();
  // The brackets are balanced, so the text is valid JSON and its depth is the sole reason to
  // refuse it.
  const std::string deep = std::string(60000, '[') + std::string(60000, ']');
  w.backend.reply("GET", "/user/profile", 200, deep);
  w.backend.reply("GET", "/api/notifications", 200, R"({"a":)" + std::string(512, '[') + std::string(512, ']') + "}");
  RecordingShell shell;
  ASSERT_TRUE(refresh_dashboard_cache_command(*w.core, shell).ok());
  EXPECT_EQ(row(w, "account_summary")["profile"], json(nullptr));
  EXPECT_EQ(row(w, "profile_data")["profile"], json(nullptr));
  // 513 levels in all, one more than the limit: refused as well.
  EXPECT_EQ(row(w, "notifications"), json(nullptr));
  EXPECT_EQ(row(w, "usage")["zarvoLimits"], (json{{"daily", 100}}));
  EXPECT_EQ(shell.events().size(), 1u);
}

// A 2xx answer whose connection closes early is treated like one without JSON: the status decides,
// and the half-received text is dropped. This differs from a body that runs into the time-out,
// which fails its source.
TEST(DashboardRefresh, A2xxBodyThatBreaksOffContributesTheSuccessObject) {
  SessionWorld w;
  w.sign_in();
  for (const char* path : {"/api/web-ai/models", "/usage"}) {
    w.backend.on("GET", path, [](const BackendRequest&) {
      BackendResponse cut = BackendResponse::json(200, R"({"models":["a","b","c"]})");
      cut.cut_body = true;  // announces the whole body, sends half, closes
      return cut;
    });
  }
  w.backend.on("GET", "/user/profile", [](const BackendRequest&) {
    BackendResponse cut = BackendResponse::json(503, R"({"error":"down for a while"})");
    cut.cut_body = true;
    return cut;
  });
  ASSERT_TRUE(rebuild_dashboard_cache(*w.core, std::chrono::seconds(10)).ok());
  EXPECT_EQ(row(w, "usage")["usage"], (json{{"success", true}}));
  // A failing status still fails the source, whatever its body did.
  EXPECT_EQ(row(w, "account_summary")["profile"], json(nullptr));
  // The success object is enough to make the section ready, as it is a value for the models and
  // not null.
  json ai = row(w, "ai_session");
  EXPECT_EQ(ai["ready"], true);
  EXPECT_EQ(ai["status"], "ready");
  EXPECT_EQ(ai["models"], (json{{"success", true}}));
}

TEST(DashboardRefresh, TheSixRowsOfARunAreOneCommit) {
  SessionWorld w;
  w.sign_in();
  int commits = 0;
  // SQLite turns the commit into a rollback when this hook returns anything but zero, hence the 0
  // after the comma.
  int (*count_commit)(void*) = [](void* count) { return ++*static_cast<int*>(count), 0; };
  auto hook = [&](bool on) {
    w.core->database.with_connection([&](sqlite3* db) {
      sqlite3_commit_hook(db, on ? count_commit : nullptr, on ? &commits : nullptr);
      return 0;
    });
  };
  hook(true);
  ASSERT_TRUE(rebuild_dashboard_cache(*w.core).ok());
  // The hook is taken off before `commits` goes out of scope: `w` was declared earlier, so its
  // connection outlives the counter that the hook points to.
  hook(false);
  EXPECT_EQ(commits, 1);
  EXPECT_EQ(row(w, "ai_session")["status"], "ready");
}

TEST(DashboardRefresh, ASectionThatCannotBeWrittenStopsTheRunAndTheCommandPublishesNothing) {
  SessionWorld w;
  // This run without a login fills the rows with nulls. The second run has a login, so a row it
  // replaced can be told from one it left alone.
  ASSERT_TRUE(rebuild_dashboard_cache(*w.core).ok());  // old rows, all nulls
  w.sign_in();
  // Two triggers refuse the usage section, so it cannot get through as an insert or as an update.
  exec(w, "CREATE TRIGGER block_usage_insert BEFORE INSERT ON dashboard_cache WHEN NEW.cache_key = 'usage' "
          "BEGIN SELECT RAISE(ABORT, 'blocked'); END;");
  exec(w, "CREATE TRIGGER block_usage_update BEFORE UPDATE ON dashboard_cache WHEN NEW.cache_key = 'usage' "
          "BEGIN SELECT RAISE(ABORT, 'blocked'); END;");
  // The count at the end is then that of the command alone.
  w.backend.clear_requests();

  RecordingShell shell;
  Status done = refresh_dashboard_cache_command(*w.core, shell);
  ASSERT_FALSE(done.ok());
  EXPECT_EQ(done.error().full(), "write dashboard cache usage");
  EXPECT_TRUE(shell.events().empty());
  // Usage is the second section written. ABORT undoes the refused statement but leaves the
  // transaction open, so the account summary written before it is kept, while the sections after
  // it are not attempted.
  EXPECT_EQ(row(w, "account_summary")["profile"], (json{{"displayName", "Velmora Tester"}}));  // new
  EXPECT_EQ(row(w, "notifications"), json(nullptr));                                         // old
  EXPECT_EQ(row(w, "ai_session")["status"], "warming");                                      // old
  // Every source is fetched before the one transaction of writes.
  EXPECT_EQ(w.backend.requests().size(), 12u);
}

// A failed emission must not turn a finished refresh into an error, since the rows are already
// stored. The shell records the event even though it reports a failure.
TEST(DashboardRefresh, TheCommandPublishesTheSixSectionsAfterASuccessfulRun) {
  SessionWorld w;
  w.sign_in();
  RecordingShell shell;
  shell.fail_emitting("no windows");  // an emission error changes nothing
  ASSERT_TRUE(refresh_dashboard_cache_command(*w.core, shell).ok());
  auto events = shell.events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].first, "dashboard-cache-updated");
  const json& snapshot = events[0].second;
  EXPECT_EQ(snapshot.size(), 6u);
  for (const char* key : {"accountSummary", "usage", "notifications", "storeData", "profileData", "aiSession"}) {
    ASSERT_TRUE(snapshot.contains(key)) << key;
    // A time that is a string proves that the section has a readable row; without one it would be
    // null.
    EXPECT_TRUE(snapshot[key]["updatedAt"].is_string()) << key;
  }
  EXPECT_EQ(snapshot["aiSession"]["data"]["status"], "ready");
}

}  // namespace
}  // namespace velmora::core
