// The command bridge's records: argument readers (object and array forms, their failure texts)
// and the reply writers' exact bytes.
#include "core/src/bridge/command_records.h"

#include <gtest/gtest.h>

namespace velmora::core {
namespace {

using nlohmann::json;

// Success and failure are reduced to one string, so a single table column can hold either and the
// readers' different result types need no separate checks.
template <class R>
std::string outcome(const Result<R>& r) {
  return r.ok() ? "ok" : r.error().full();
}

TEST(CommandArgumentRecordsTest, ReadingFailuresNameTheFirstFaultyMember) {
  struct Case {
    const char* record;
    const char* value;
    const char* expected;  // "ok" or the reader's text
  };
  // Object members may be missing when optional, and unknown ones are ignored, so "cache_key" or
  // "Email" shows up as the real name missing. Arrays are stricter: "error" needs all three
  // places, with null for absent details, and too many values give a different text from too few.
  // The dashboard record is the exception, since its body may be left off the end: two values pass
  // and one fails. Contents are not judged here, so "not an address" is accepted as a URL.
  const Case cases[] = {
      {"error", R"({"source":"s","message":"m"})", "ok"},
      {"error", R"({"source":"s","message":"m","details":null})", "ok"},
      {"error", R"({"source":"s"})", "missing field `message`"},
      {"error", R"({})", "missing field `source`"},
      {"error", R"({"message":null,"source":"s"})", "invalid type: null, expected a string"},
      {"error", R"(["a","b"])", "invalid length 2, expected struct ErrorReportRequest with 3 elements"},
      {"error", R"(["a","b",null])", "ok"},
      {"error", R"(["a","b",null,"d"])", "invalid length 4, expected fewer elements in array"},
      {"error", R"([])", "invalid length 0, expected struct ErrorReportRequest with 3 elements"},
      {"error", R"("text")", "invalid type: string \"text\", expected struct ErrorReportRequest"},
      // "message" comes before "source" in key order, so its type error wins.
      {"log", R"({"source":1,"message":2})", "invalid type: integer `2`, expected a string"},
      {"log", R"({"source":"s","message":"m","level":7})", "invalid type: integer `7`, expected a string"},
      {"log", R"([null,"s","m",null])", "ok"},
      {"log", R"([])", "invalid length 0, expected struct ClientLogRequest with 4 elements"},
      {"asset", R"({"url":"not an address"})", "ok"},
      {"asset", R"({"category":"avatars"})", "missing field `url`"},
      {"asset", R"([])", "invalid length 0, expected struct CachedAssetRequest with 4 elements"},
      {"lookup", R"({"cacheKey":"k"})", "ok"},
      {"lookup", R"({"cache_key":"k"})", "missing field `cacheKey`"},
      {"lookup", R"({"category":"c"})", "missing field `cacheKey`"},
      {"lookup", R"({"url":{"deep":[1]},"cacheKey":"k"})", "ok"},
      {"lookup", R"([])", "invalid length 0, expected struct CachedAssetLookupRequest with 3 elements"},
      {"login", R"({"email":" a@b.c ","password":""})", "ok"},
      {"login", R"({"email":"e","password":5})", "invalid type: integer `5`, expected a string"},
      {"login", R"({"Email":"e","password":"p"})", "missing field `email`"},
      {"login", R"({"email":"e","password":"p","extra":[null]})", "ok"},
      {"login", R"(null)", "invalid type: null, expected struct LoginRequest"},
      {"login", R"(12)", "invalid type: integer `12`, expected struct LoginRequest"},
      {"login", R"(true)", "invalid type: boolean `true`, expected struct LoginRequest"},
      {"login", R"([])", "invalid length 0, expected struct LoginRequest with 2 elements"},
      {"dashboard", R"(["GET","/api/x"])", "ok"},
      {"dashboard", R"(["GET"])", "invalid length 1, expected struct DashboardApiRequest with 3 elements"},
      {"dashboard", R"([])", "invalid length 0, expected struct DashboardApiRequest with 3 elements"},
      {"dashboard", R"(["GET","/x",null,1])", "invalid length 4, expected fewer elements in array"},
      {"dashboard", R"([1,"/x"])", "invalid type: integer `1`, expected a string"},
  };
  for (const auto& c : cases) {
    const json value = json::parse(c.value);
    // It starts empty and no case expects an empty text, so a misspelt record name fails instead
    // of passing without any reader being run.
    std::string got;
    // Copying into a std::string makes the comparisons below compare text; on the raw pointers
    // they would compare addresses.
    const std::string record = c.record;
    if (record == "error") got = outcome(read_error_report_request(value));
    if (record == "log") got = outcome(read_client_log_request(value));
    if (record == "asset") got = outcome(read_cached_asset_request(value));
    if (record == "lookup") got = outcome(read_cached_asset_lookup_request(value));
    if (record == "login") got = outcome(read_login_request(value));
    if (record == "dashboard") got = outcome(read_dashboard_api_request(value));
    EXPECT_EQ(got, c.expected) << c.record << " " << c.value;
  }
}

TEST(CommandArgumentRecordsTest, ValuesReachTheBodyUntouched) {
  auto log = read_client_log_request(json::parse(R"(["warn","ui.widget","m",null])")).value();
  EXPECT_EQ(log.level, "warn");
  EXPECT_EQ(log.source, "ui.widget");
  EXPECT_EQ(log.details, std::nullopt);

  // Blanks around the email and password must come through, because trimming at this stage would
  // change what the user typed.
  auto login = read_login_request(json::parse(R"({"email":"  a@b.c\t","password":" p "})")).value();
  EXPECT_EQ(login.email, "  a@b.c\t");
  EXPECT_EQ(login.password, " p ");

  // An empty category stays an empty string, distinct from an absent one, which reads as nullopt
  // like the source version here.
  auto lookup = read_cached_asset_lookup_request(json::parse(R"({"cacheKey":"k","category":""})")).value();
  EXPECT_EQ(lookup.category, "");
  EXPECT_EQ(lookup.source_version, std::nullopt);

  // In the array form, null marks an optional value as absent while keeping the later ones in
  // their places.
  auto asset = read_cached_asset_request(json::parse(R"(["u",null,"k","v1"])")).value();
  EXPECT_EQ(asset.url, "u");
  EXPECT_EQ(asset.category, std::nullopt);
  EXPECT_EQ(asset.cache_key, "k");
  EXPECT_EQ(asset.source_version, "v1");

  struct BodyCase {
    const char* value;
    std::optional<json> body;
  };
  // A null body and a missing body both read as no body, in either form. Other JSON values count
  // as a body, even false, and a null nested deeper is kept.
  const BodyCase bodies[] = {
      {R"({"method":"GET","url":"/"})", std::nullopt},
      {R"({"method":"GET","url":"/","body":null})", std::nullopt},
      {R"(["POST","/",null])", std::nullopt},
      {R"({"method":"GET","url":"/","body":false})", json(false)},
      {R"({"method":"GET","url":"/","body":"text"})", json("text")},
      {R"(["POST","/",{"b":[1,{"c":null}]}])", json::parse(R"({"b":[1,{"c":null}]})")},
  };
  for (const auto& b : bodies) {
    auto request = read_dashboard_api_request(json::parse(b.value)).value();
    EXPECT_EQ(request.body, b.body) << b.value;
  }
}

// The comparison is on the exact text, so renaming, reordering or dropping a key fails the test.
TEST(CommandResultRecordsTest, SyncStatusWritesThirteenKeysInOrder) {
  SyncStatus status;
  status.status.state = SyncState::Syncing;
  status.status.auth_state = AuthState::SessionValid;
  // The quotes and the line break have to be escaped, while the slash and the é are written as
  // they are.
  status.status.message = "Line \"one\"\n/é";
  status.status.active_jobs = 1;
  status.status.authenticated = true;
  status.status.worker_active = true;
  // This is the largest 32-bit unsigned value; treating it as signed on the way out would print
  // -1.
  status.status.local_item_count = 4294967295u;
  status.status.kossam_folder = "/home/u/Kossam";
  status.status.pending_mutation_count = 2;
  status.provider_running = true;
  status.status.signed_in = true;
  // The last sync time was not set, yet its key is still written, with null. The test does not set
  // canLogin either, so its true comes from the record's default or from the other fields.
  EXPECT_EQ(write_sync_status(status),
            R"({"state":"syncing","authState":"session_valid","message":"Line \"one\"\n/é","activeJobs":1,)"
            R"("authenticated":true,"workerActive":true,"lastSuccessfulSyncAt":null,"localItemCount":4294967295,)"
            R"("kossamFolder":"/home/u/Kossam","canLogin":true,"pendingMutationCount":2,"providerRunning":true,)"
            R"("signedIn":true})");

  status.status.last_successful_sync_at = "2026-12-13T17:54:00+00:00";
  // Searching for the time together with the next key shows that a set value takes the place of
  // the null without moving.
  EXPECT_NE(write_sync_status(status).find(R"("lastSuccessfulSyncAt":"2026-12-13T17:54:00+00:00","localItemCount")"),
            std::string::npos);
}

TEST(CommandResultRecordsTest, CachedDashboardEntryIsNeverABareNull) {
  // An empty entry still gives an object with both keys, so a reader of the reply can look up data
  // without first checking for null.
  EXPECT_EQ(write_cached_dashboard_entry({}), R"({"data":null,"updatedAt":null})");
  // Object keys come out sorted at each depth, because nlohmann::json keeps them in an ordered
  // map: z, a becomes a, z, and y, b becomes b, y. Array items keep their order.
  EXPECT_EQ(write_cached_dashboard_entry({json::parse(R"({"z":1,"a":[2,{"y":0,"b":1}]})"), "1970-01-01T00:00:00+00:00"}),
            R"({"data":{"a":[2,{"b":1,"y":0}],"z":1},"updatedAt":"1970-01-01T00:00:00+00:00"})");
  EXPECT_EQ(write_cached_dashboard_entry({json(42), "x"}), R"({"data":42,"updatedAt":"x"})");
}

TEST(CommandResultRecordsTest, DashboardApiResponseReadsTheBodyOrFallsBack) {
  struct Case {
    uint16_t status;
    const char* body;
    const char* expected;
  };
  // A body that parses is passed on as it is, so the text "null" gives null and not the fallback.
  // One that does not parse, whether empty, HTML or cut short, becomes {"success": ...} with the
  // same value as ok. That value depends only on the status being 200 to 299, so the broken {"a":
  // under 200 still reports success true. The 199 and 300 cases sit just outside the range.
  const Case cases[] = {
      {404, R"({"error":"not found","code":7})", R"({"status":404,"ok":false,"body":{"code":7,"error":"not found"}})"},
      {204, "", R"({"status":204,"ok":true,"body":{"success":true}})"},
      {500, "<html>oops</html>", R"({"status":500,"ok":false,"body":{"success":false}})"},
      {200, R"({"a":)", R"({"status":200,"ok":true,"body":{"success":true}})"},
      {200, " [1,2] \n", R"({"status":200,"ok":true,"body":[1,2]})"},
      {299, "null", R"({"status":299,"ok":true,"body":null})"},
      {199, "1", R"({"status":199,"ok":false,"body":1})"},
      {300, "\"moved\"", R"({"status":300,"ok":false,"body":"moved"})"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(write_dashboard_api_response(make_dashboard_api_response(c.status, c.body).value()), c.expected)
        << c.status;
}

}  // namespace
}  // namespace velmora::core
