// Cached dashboard sections as the commands and the "dashboard-cache-updated" event hand them out.
#include "core/src/dashboard/dashboard_publication.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include "tests/core/session_fixture.h"

namespace velmora::core {
namespace {

using nlohmann::json;
using testing::RecordingShell;
using testing::SessionWorld;

using Read = Result<CachedDashboardEntry> (*)(const DesktopCore&);
// Pairs the key of each cache row with the function that reads it, so that one loop can cover the
// six sections. The keys here are those of the table; the event names its members in camel case.
const std::pair<const char*, Read> kSections[] = {
    {"account_summary", &read_cached_account_summary}, {"usage", &read_cached_usage},
    {"notifications", &read_cached_notifications},    {"store_data", &read_cached_store_data},
    {"profile_data", &read_cached_profile_data},       {"ai_session", &read_cached_ai_session}};

// Writes a row by plain SQL, past the cache's own write function, so that a test can store broken
// JSON and a time of its choice.
void put_row(const SessionWorld& w, const std::string& key, const std::string& payload, int64_t updated_at) {
  int rc = w.core->database.with_connection([&](sqlite3* db) {
    sqlite3_stmt* stmt = nullptr;
    sqlite3_prepare_v2(db, "INSERT OR REPLACE INTO dashboard_cache (cache_key, payload_json, updated_at) VALUES (?1, ?2, ?3)",
                       -1, &stmt, nullptr);
    sqlite3_bind_text(stmt, 1, key.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(stmt, 2, payload.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_int64(stmt, 3, updated_at);
    // The result is kept until the statement is finalized, so that the statement is released on
    // failure too and the check can run outside the connection's callback.
    int step = sqlite3_step(stmt);
    sqlite3_finalize(stmt);
    return step;
  });
  ASSERT_EQ(rc, SQLITE_DONE);
}

// A section without a row is no error: its data and its time are both null, in the single read and
// in the event alike.
TEST(CachedSections, AnEmptyCacheGivesTwoNullsForEverySectionAndInTheEvent) {
  SessionWorld w;
  for (const auto& [key, read] : kSections) {
    auto entry = read(*w.core);
    ASSERT_TRUE(entry.ok()) << key;
    EXPECT_EQ(write_cached_dashboard_entry(*entry), R"({"data":null,"updatedAt":null})") << key;
  }
  RecordingShell shell;
  publish_dashboard_cache(shell, *w.core);
  ASSERT_EQ(shell.events().size(), 1u);
  json expected;
  for (const char* name : {"accountSummary", "usage", "notifications", "storeData", "profileData", "aiSession"})
    expected[name] = json{{"data", nullptr}, {"updatedAt", nullptr}};
  EXPECT_EQ(shell.events()[0].second, expected);
}

// The time tells a stored null from a missing row, so the null payload still carries one, and
// second 0 counts as a real time. 400'000'000'000 lies past the end of year 9999, at
// 253'402'300'799, and so gives an empty text instead of null.
TEST(CachedSections, RowsGiveTheirPayloadAndTimeTextEvenForNullAndTheEpoch) {
  SessionWorld w;
  put_row(w, "usage", "{}", 1'797'183'106);
  put_row(w, "notifications", "null", 0);
  put_row(w, "store_data", R"({"plans":[1]})", 400'000'000'000);
  EXPECT_EQ(write_cached_dashboard_entry(*read_cached_usage(*w.core)), R"({"data":{},"updatedAt":"2026-12-13T17:31:46+00:00"})");
  EXPECT_EQ(write_cached_dashboard_entry(*read_cached_notifications(*w.core)),
            R"({"data":null,"updatedAt":"1970-01-01T00:00:00+00:00"})");
  EXPECT_EQ(write_cached_dashboard_entry(*read_cached_store_data(*w.core)), R"({"data":{"plans":[1]},"updatedAt":""})");
}

// The two ways of reading treat a broken row differently. The single read returns the error, while
// the event puts a bare null in place of the whole member, unlike the pair of nulls of a section
// without a row. The other members are unaffected, and there are still six.
TEST(CachedSections, APayloadThatIsNotJsonFailsItsReadAndIsNullOnlyForItsMemberOfTheEvent) {
  SessionWorld w;
  put_row(w, "ai_session", "{broken", 10);
  put_row(w, "usage", R"({"u":1})", 10);
  auto entry = read_cached_ai_session(*w.core);
  ASSERT_FALSE(entry.ok());
  EXPECT_EQ(entry.error().message(), "parse dashboard cache");
  json snapshot = dashboard_cache_snapshot(*w.core);
  EXPECT_EQ(snapshot["aiSession"], json(nullptr));
  EXPECT_EQ(snapshot["usage"]["data"], (json{{"u", 1}}));
  EXPECT_EQ(snapshot["accountSummary"], (json{{"data", nullptr}, {"updatedAt", nullptr}}));
  EXPECT_EQ(snapshot.size(), 6u);
}

}  // namespace
}  // namespace velmora::core
