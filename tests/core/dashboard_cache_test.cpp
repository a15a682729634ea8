// The dashboard cache table against a real database: round trips, stored text, times and failures.
#include "core/src/db/dashboard_cache.h"

#include <gtest/gtest.h>

#include "base/clock.h"
#include "tests/core/store_test_db.h"

namespace velmora::core {
namespace {

using nlohmann::json;
using testing::StoreTestDb;

// Each test gets a fresh fixture whose clock stands at 1'765'000'000 until it is advanced. `time_`
// takes the address of `clock_`, so `clock_` must stay declared before it.
class DashboardCache : public ::testing::Test {
 protected:
  ManualClock clock_ = ManualClock::at_unix_seconds(1'765'000'000);
  ScopedTime time_{&clock_};
  StoreTestDb store_;
  const CoreDatabase& db() { return store_.db(); }
};

TEST_F(DashboardCache, WriteThenReadRoundTripsWithCompactSortedText) {
  EXPECT_FALSE(read_dashboard_cache(db(), "usage")->has_value());  // never written: nothing, no error

  // The keys arrive out of order and the é as an escape. The stored text has sorted keys at both
  // levels, the é as two UTF-8 bytes, a bare slash, and 1.0 still written as a float.
  json payload = json::parse(R"({"z":{"b":[1.0,2,"\u00e9/"],"a":null},"a":-3})");
  ASSERT_TRUE(write_dashboard_cache(db(), "usage", payload).ok());
  EXPECT_EQ(store_.value("SELECT payload_json || '|' || updated_at FROM dashboard_cache WHERE cache_key = 'usage'"),
            "{\"a\":-3,\"z\":{\"a\":null,\"b\":[1.0,2,\"\xC3\xA9/\"]}}|1765000000");
  auto read = read_dashboard_cache(db(), "usage");
  ASSERT_TRUE(read.ok() && read->has_value());
  EXPECT_EQ((*read)->payload, payload);
  // The time comes from the clock at the write: 1'765'000'000 is 20'428 days and 20'800 seconds
  // after the epoch, and 20'800 seconds are 05:46:40.
  EXPECT_EQ((*read)->updated_at, "2025-12-06T05:46:40+00:00");

  EXPECT_FALSE(read_dashboard_cache(db(), "Usage")->has_value());  // keys compare exactly
}

// A stored JSON null must stay apart from a missing row: the optional holds a value here, and it
// is the payload inside that is null.
TEST_F(DashboardCache, NullPayloadIsAPresentSection) {
  ASSERT_TRUE(write_dashboard_cache(db(), "ai_session", nullptr).ok());
  EXPECT_EQ(store_.value("SELECT payload_json FROM dashboard_cache"), "null");
  auto read = read_dashboard_cache(db(), "ai_session");
  ASSERT_TRUE(read.ok() && read->has_value());
  EXPECT_TRUE((*read)->payload.is_null());
}

// The key keeps a single row. The clock moves 60 seconds between the writes, so the expected time
// shows that the second write renewed it along with the payload.
TEST_F(DashboardCache, SecondWriteReplacesPayloadAndTime) {
  ASSERT_TRUE(write_dashboard_cache(db(), "store_data", json{{"v", 1}}).ok());
  clock_.advance(std::chrono::seconds(60));
  ASSERT_TRUE(write_dashboard_cache(db(), "store_data", json::array({2})).ok());
  EXPECT_EQ(store_.rows("SELECT cache_key, payload_json, updated_at FROM dashboard_cache"),
            std::vector<std::string>{"store_data|[2]|1765000060"});
}

// Years 0000 to 9999 have a text form; a second outside them reads as an empty string, not as an
// error. Times before the epoch must round down: -86401 is a day and a second before it, so the
// date is 30 December. Year 0000 is a leap year, so 59 days after 1 January is 29 February, and
// 3661 seconds make 01:01:01.
TEST_F(DashboardCache, StoredTimesReadAsRfc3339OrEmpty) {
  struct Case {
    int64_t stored;
    const char* text;
  } cases[] = {
      {0, "1970-01-01T00:00:00+00:00"},
      {-1, "1969-12-31T23:59:59+00:00"},
      {-86401, "1969-12-30T23:59:59+00:00"},
      {951782400, "2000-02-29T00:00:00+00:00"},
      {253402300799, "9999-12-31T23:59:59+00:00"},
      {253402300800, ""},
      {-62135596800, "0001-01-01T00:00:00+00:00"},
      {-62167219200, "0000-01-01T00:00:00+00:00"},
      {-62167219200 + 59 * 86400 + 3661, "0000-02-29T01:01:01+00:00"},
      {-62135596801, "0000-12-31T23:59:59+00:00"},
      {-62167219201, ""},
      {INT64_MIN, ""},
      {INT64_MAX, ""},
  };
  // A write takes its time from the clock, so one row is written properly and its time is then
  // overwritten by SQL for each case.
  ASSERT_TRUE(write_dashboard_cache(db(), "usage", json::object()).ok());
  for (const auto& c : cases) {
    store_.exec("UPDATE dashboard_cache SET updated_at = " + std::to_string(c.stored));
    auto read = read_dashboard_cache(db(), "usage");
    ASSERT_TRUE(read.ok() && read->has_value()) << c.stored;
    EXPECT_EQ((*read)->updated_at, c.text) << c.stored;
  }
}

// A column of the wrong type fails in the read step, while text that is not JSON fails in the
// parse step, and the message tells the two apart. SQLite stores a value it cannot convert to the
// column's type as it is, which is how text and 1.5 get into the time column.
TEST_F(DashboardCache, UnreadableRowsNameTheStep) {
  struct Case {
    const char* row;
    const char* expected;
  } cases[] = {
      {"'', 1", "parse dashboard cache: EOF while parsing a value at line 1 column 0"},
      {"'{\"a\":', 1", "parse dashboard cache: EOF while parsing a value at line 1 column 5"},
      {"'not json', 1", "parse dashboard cache: expected ident at line 1 column 2"},
      {"X'7B7D', 1", "read dashboard cache: Invalid column type Blob at index: 0, name: payload_json"},
      {"'{}', 'yesterday'", "read dashboard cache: Invalid column type Text at index: 1, name: updated_at"},
      {"'{}', 1.5", "read dashboard cache: Invalid column type Real at index: 1, name: updated_at"},
  };
  for (const auto& c : cases) {
    // The case supplies the payload and the time that follow the key. Clearing the table first
    // keeps the former case's row from clashing with the new one.
    store_.exec(std::string("DELETE FROM dashboard_cache; INSERT INTO dashboard_cache VALUES ('k', ") + c.row + ")");
    auto read = read_dashboard_cache(db(), "k");
    ASSERT_FALSE(read.ok()) << c.row;
    EXPECT_EQ(read.error().full(), c.expected) << c.row;
  }
}

TEST_F(DashboardCache, FailedWriteKeepsTheFormerRow) {
  ASSERT_TRUE(write_dashboard_cache(db(), "usage", json{{"old", true}}).ok());
  // The trigger fires on an UPDATE, so the test relies on a second write updating the row in
  // place. A write that deleted and inserted the row would pass by the trigger.
  store_.exec(
      "CREATE TRIGGER refuse BEFORE UPDATE ON dashboard_cache BEGIN SELECT RAISE(ABORT, 'read-only'); END;");
  // With the clock moved on, a write that had changed the time but not the payload would show up
  // below.
  clock_.advance(std::chrono::seconds(5));
  auto written = write_dashboard_cache(db(), "usage", json{{"new", true}});
  ASSERT_FALSE(written.ok());
  EXPECT_EQ(written.error().full(), "write dashboard cache usage: read-only");
  EXPECT_EQ(store_.value("SELECT payload_json || '|' || updated_at FROM dashboard_cache"), "{\"old\":true}|1765000000");

  store_.exec("DROP TABLE dashboard_cache");
  EXPECT_EQ(write_dashboard_cache(db(), "usage", 1).error().full(),
            "write dashboard cache usage: no such table: dashboard_cache");
  EXPECT_EQ(read_dashboard_cache(db(), "usage").error().full(),
            "read dashboard cache: no such table: dashboard_cache");
}

}  // namespace
}  // namespace velmora::core
