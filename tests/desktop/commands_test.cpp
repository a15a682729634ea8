// The command dispatcher: its table and modes, exact name matching, argument extraction and its
// failure texts, and how bodies' results and errors reach the page.
#include "desktop/src/main/commands.h"

#include <gtest/gtest.h>

#include <future>
#include <map>
#include <set>

#include "core/src/bridge/command_records.h"
#include "core/src/runtime/core_state.h"
#include "tests/desktop/command_fixture.h"

namespace velmora::desktop {
namespace {

using nlohmann::json;
using testing::CommandTest;
using testing::ok_of;

// Every command of the front end and its mode; the table holds those whose bodies exist.
const std::map<std::string, CommandMode> kAllCommands = {
    {"login", CommandMode::Pool},
    {"logout", CommandMode::Inline},
    {"get_desktop_auth_session", CommandMode::Pool},
    {"desktop_api_request", CommandMode::Pool},
    {"refresh_dashboard_cache", CommandMode::Pool},
    {"get_cached_account_summary", CommandMode::Inline},
    {"get_cached_usage", CommandMode::Inline},
    {"get_cached_notifications", CommandMode::Inline},
    {"get_cached_store_data", CommandMode::Inline},
    {"get_cached_profile_data", CommandMode::Inline},
    {"get_ai_session_status", CommandMode::Inline},
    {"get_ai_session_token", CommandMode::Inline},
    {"open_authenticated_web_route", CommandMode::Pool},
    {"open_authenticated_external_url", CommandMode::Pool},
    {"get_status", CommandMode::Inline},
    {"pause_sync", CommandMode::Inline},
    {"resume_sync", CommandMode::Inline},
    {"request_manual_sync", CommandMode::Pool},
    {"confirm_kossam_deletions", CommandMode::Inline},
    {"open_kossam_folder", CommandMode::Inline},
    {"reveal_kossam_file", CommandMode::Pool},
    {"start_windows_provider", CommandMode::Pool},
    {"get_cached_asset", CommandMode::Inline},
    {"resolve_cached_asset", CommandMode::Pool},
    {"cleanup_app_cache", CommandMode::Inline},
    {"connect_vpn", CommandMode::Pool},
    {"disconnect_vpn", CommandMode::Pool},
    {"get_vpn_status", CommandMode::Pool},
    {"get_vpn_nodes", CommandMode::Pool},
    {"get_vpn_preferences", CommandMode::Inline},
    {"set_vpn_preferences", CommandMode::Inline},
    {"measure_vpn_node_latency", CommandMode::Pool},
    {"get_home_server_status", CommandMode::Pool},
    {"get_home_server_peer_stats", CommandMode::Pool},
    {"get_local_devices", CommandMode::Pool},
    {"enable_home_server", CommandMode::Pool},
    {"disable_home_server", CommandMode::Pool},
    {"add_home_server_peer", CommandMode::Pool},
    {"remove_home_server_peer", CommandMode::Pool},
    {"get_media_gallery_status", CommandMode::Inline},
    {"install_media_gallery", CommandMode::Pool},
    {"start_media_gallery", CommandMode::Pool},
    {"open_media_gallery", CommandMode::Pool},
    {"check_for_update", CommandMode::Pool},
    {"open_update_download", CommandMode::Inline},
    {"get_desktop_settings", CommandMode::Inline},
    {"set_auto_update_enabled", CommandMode::Inline},
    {"report_client_log", CommandMode::Inline},
    {"report_client_error", CommandMode::Inline},
    {"open_external_url", CommandMode::Inline},
    {"open_external_web_route", CommandMode::Inline},
    {"open_dashboard_route", CommandMode::Pool},
    {"toggle_side_tab_popover", CommandMode::Inline},
    {"set_side_tab_popover_visible", CommandMode::Inline},
    {"hide_side_tab_popover", CommandMode::Inline},
    {"set_side_tab_content_height", CommandMode::Inline},
    {"start_side_tab_drag", CommandMode::Inline},
    {"finish_side_tab_drag", CommandMode::Inline},
    {"set_widget_content_height", CommandMode::Inline},
};

// Checks the table in both directions. The loop proves that each entry is a known command with the
// right mode, listed once and found by its own name; the final comparison proves that no expected
// command is missing. A new command therefore has to be added to `kAllCommands`, to the count and
// to `registered`.
TEST(CommandTableTest, EveryEntryIsACommandWithItsMode) {
  ASSERT_EQ(kAllCommands.size(), 59u);
  std::set<std::string_view> seen;
  for (const auto& entry : command_table()) {
    // The map is keyed by std::string and has no transparent comparison, so the entry's
    // string_view has to be converted for the lookup.
    auto known = kAllCommands.find(std::string(entry.name));
    // This has to be an ASSERT, because the next line dereferences the iterator.
    ASSERT_NE(known, kAllCommands.end()) << entry.name;
    EXPECT_EQ(entry.mode, known->second) << entry.name;
    EXPECT_TRUE(seen.insert(entry.name).second) << "twice: " << entry.name;
    // Compares addresses, so the lookup must return the table's own element and not an equal copy.
    // The loop variable has to stay a reference for this to hold.
    EXPECT_EQ(find_command(entry.name), &entry);
  }
  const std::set<std::string_view> registered = {
      "login", "logout", "get_desktop_auth_session", "desktop_api_request", "refresh_dashboard_cache",
      "get_cached_account_summary", "get_cached_usage", "get_cached_notifications", "get_cached_store_data",
      "get_cached_profile_data", "get_ai_session_status", "get_ai_session_token", "open_authenticated_web_route",
      "open_authenticated_external_url", "get_status", "pause_sync", "resume_sync", "start_windows_provider",
      "request_manual_sync", "confirm_kossam_deletions",
      "open_kossam_folder", "reveal_kossam_file", "get_cached_asset", "resolve_cached_asset",
      "cleanup_app_cache", "check_for_update", "open_update_download", "get_desktop_settings",
      "set_auto_update_enabled", "report_client_log", "report_client_error", "open_external_url",
      "open_external_web_route", "set_widget_content_height", "toggle_side_tab_popover",
      "set_side_tab_popover_visible", "hide_side_tab_popover", "set_side_tab_content_height", "start_side_tab_drag",
      "finish_side_tab_drag", "open_dashboard_route", "get_vpn_status", "connect_vpn", "disconnect_vpn",
      "get_vpn_nodes", "measure_vpn_node_latency", "get_vpn_preferences", "set_vpn_preferences",
      "get_media_gallery_status", "install_media_gallery", "start_media_gallery", "open_media_gallery",
      "get_home_server_status", "add_home_server_peer", "remove_home_server_peer", "get_home_server_peer_stats",
      "get_local_devices", "enable_home_server", "disable_home_server"};
  EXPECT_EQ(seen, registered);
}

// A near miss has to give null, since the dispatcher must not run a command the page did not name.
// The list covers a change of case, added whitespace at either end, a shortened name, the empty
// name and a name longer than the real ones.
TEST(CommandTableTest, NamesMatchExactlyOrNotAtAll) {
  ASSERT_NE(find_command("pause_sync"), nullptr);
  for (std::string_view name : {"Pause_sync", "pause_sync ", " pause_sync", "pause_syn", "pause_sync\n", "pause", "",
                                "get_desktop_settings_and_more_than_31_bytes"})
    EXPECT_EQ(find_command(name), nullptr) << name;
  // The explicit length keeps the NUL inside the view: 10 letters, the NUL and one `x` make 12
  // bytes. Without it the view would end at the NUL and equal the valid name, so this case catches
  // a comparison that stops there.
  EXPECT_EQ(find_command(std::string_view("pause_sync\0x", 12)), nullptr);
}

// For a name it does not know, the dispatcher returns false and leaves the reply unused, so that
// the bridge can answer the page itself. Answering here as well would give one call two answers.
TEST_F(CommandTest, AnUnknownNameIsLeftToTheBridge) {
  start();
  bool answered = false;
  platform::CommandCall unknown;
  // Differs from a registered command in the case of its first letter alone.
  unknown.name = "Get_desktop_settings";
  unknown.reply = std::make_shared<platform::CommandReply>([&](bool, std::string) { answered = true; });
  EXPECT_FALSE(dispatch_command(app->shell(), unknown));
  EXPECT_FALSE(answered);
  // Takes the whole path from the page. The trailing space is part of the name and is echoed back,
  // hence the two spaces before "not found".
  EXPECT_EQ(ok_of(call("get_desktop_settings ")), "rejected: Command get_desktop_settings  not found");
  EXPECT_EQ(log_text(), "");
}

// Reads one argument object through each reader and compares the text of every result. The command
// name given to CommandArgs serves the messages here; no such command has to exist in the table.
TEST_F(CommandTest, ArgumentsAreReadStrictlyAndNamedInFailures) {
  start();
  // Parsed from text so that the spelling of the numbers decides their type: 640 becomes an
  // integer, while 640.0 and 1e3 become floating point. `max` is 2^32 - 1 and `big` is 2^32, the
  // two sides of the u32 limit.
  const json args = json::parse(R"({
    "text": "640", "empty": "", "nothing": null, "number": 640, "fraction": 640.5, "whole_float": 640.0,
    "exponent": 1e3, "negative": -1, "big": 4294967296, "max": 4294967295, "yes": true, "list": ["only"],
    "object": {"a": 1}})");
  CommandArgs in(app->shell(), "some_command", args);
  // Turns a result of any type into one comparable string: the error message on failure, otherwise
  // the value. An optional is shown as "some ..." or "none", so an empty value can't be mistaken
  // for a missing one. Other values go through PrintToString, which puts quotes around strings;
  // that is why the text 640 is expected as "\"640\"" and the integer as "640".
  auto text_of = [](const auto& r) -> std::string {
    if (!r.ok()) return r.error().message();
    if constexpr (std::is_same_v<std::decay_t<decltype(*r)>, std::optional<std::string>>)
      return *r ? "some " + **r : "none";
    else
      return ::testing::PrintToString(*r);
  };
  const std::string prefix = "invalid argument `";
  struct Case {
    std::string got;
    std::string expected;
  };
  // A required text refuses null, while an optional one takes null and a missing field alike as
  // none but still rejects a wrong type. For u32 any floating-point number is an invalid type,
  // even 640.0, whereas the integers -1 and 4294967296 have the right type and are reported as an
  // invalid value. A record may also come as an array of its fields in order, so `["only"]` fails
  // on its length: 1 element where LoginRequest needs 2.
  const Case cases[] = {
      {text_of(in.text("text")), "\"640\""},
      {text_of(in.text("empty")), "\"\""},
      {text_of(in.text("absent")), prefix + "absent` of command `some_command`: missing field `absent`"},
      {text_of(in.text("nothing")),
       prefix + "nothing` of command `some_command`: invalid type: null, expected a string"},
      {text_of(in.text("number")),
       prefix + "number` of command `some_command`: invalid type: integer `640`, expected a string"},
      {text_of(in.optional_text("text")), "some 640"},
      {text_of(in.optional_text("nothing")), "none"},
      {text_of(in.optional_text("absent")), "none"},
      {text_of(in.optional_text("yes")),
       prefix + "yes` of command `some_command`: invalid type: boolean `true`, expected a string"},
      {text_of(in.boolean("yes")), "true"},
      {text_of(in.boolean("text")),
       prefix + "text` of command `some_command`: invalid type: string \"640\", expected a boolean"},
      {text_of(in.boolean("number")),
       prefix + "number` of command `some_command`: invalid type: integer `640`, expected a boolean"},
      {text_of(in.u32("number")), "640"},
      {text_of(in.u32("max")), "4294967295"},
      {text_of(in.u32("fraction")),
       prefix + "fraction` of command `some_command`: invalid type: floating point `640.5`, expected u32"},
      {text_of(in.u32("whole_float")),
       prefix + "whole_float` of command `some_command`: invalid type: floating point `640.0`, expected u32"},
      {text_of(in.u32("exponent")),
       prefix + "exponent` of command `some_command`: invalid type: floating point `1000.0`, expected u32"},
      {text_of(in.u32("negative")),
       prefix + "negative` of command `some_command`: invalid value: integer `-1`, expected u32"},
      {text_of(in.u32("big")),
       prefix + "big` of command `some_command`: invalid value: integer `4294967296`, expected u32"},
      {text_of(in.u32("text")),
       prefix + "text` of command `some_command`: invalid type: string \"640\", expected u32"},
      {text_of(in.record("object", core::read_login_request)),
       prefix + "object` of command `some_command`: missing field `email`"},
      {text_of(in.record("absent", core::read_login_request)),
       prefix + "absent` of command `some_command`: missing field `absent`"},
      {text_of(in.record("nothing", core::read_login_request)),
       prefix + "nothing` of command `some_command`: invalid type: null, expected struct LoginRequest"},
      {text_of(in.record("list", core::read_login_request)),
       prefix + "list` of command `some_command`: invalid length 1, expected struct LoginRequest with 2 elements"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.expected);
}

// Three bodies with visible effects are called with a missing field, a wrong type and an
// incomplete record. Each would leave a trace if it ran: a started process, a preferences file or
// a log entry.
TEST_F(CommandTest, ACommandWithoutItsArgumentIsRejectedBeforeItsBodyRuns) {
  start();
  EXPECT_EQ(ok_of(call("open_external_url")),
            "rejected: invalid argument `url` of command `open_external_url`: missing field `url`");
  // The string "true" is not converted to a boolean.
  EXPECT_EQ(ok_of(call("set_auto_update_enabled", {{"enabled", "true"}})),
            "rejected: invalid argument `enabled` of command `set_auto_update_enabled`: invalid type: string "
            "\"true\", expected a boolean");
  EXPECT_EQ(ok_of(call("report_client_error", {{"request", {{"source", "ui"}}}})),
            "rejected: invalid argument `request` of command `report_client_error`: missing field `message`");
  // The recording runner would hold the browser start if the body of `open_external_url` had run.
  EXPECT_TRUE(runner.calls().empty());
  EXPECT_EQ(log_text(), "");  // no body ran, nothing was logged
  EXPECT_FALSE(std::filesystem::exists(data_dir() / "desktop-preferences.json"));
}

// Arguments are read in the order of the body's parameters, so a missing runtime hides any later
// bad argument. The URL is the fixture's default, repeated here in order to reach the second
// parameter.
TEST_F(CommandTest, WithoutAppRuntimeTheRuntimeArgumentFailsFirst) {
  start("http://127.0.0.1:9", /*with_runtime=*/false);
  const std::string missing = "needs the managed state AppRuntime for its argument `runtime`, and none is registered";
  EXPECT_EQ(ok_of(call("get_ai_session_token")), "rejected: command `get_ai_session_token` " + missing);
  // `runtime` comes before `route`, so its failure is the one reported.
  EXPECT_EQ(ok_of(call("open_external_web_route")), "rejected: command `open_external_web_route` " + missing);
  // A Pool command is rejected with the same text as the Inline ones above.
  EXPECT_EQ(ok_of(call("check_for_update")), "rejected: command `check_for_update` " + missing);
  // Still works, because the settings state is a separate managed state that the fixture registers
  // with or without the runtime.
  EXPECT_EQ(ok_of(call("get_desktop_settings")), R"({"autoUpdateEnabled":false})");
}

// Asks twice and passes an argument the command does not declare, which is ignored and not
// rejected.
TEST_F(CommandTest, TheAiSessionTokenIsAlwaysNull) {
  start();
  for (int i = 0; i < 2; ++i) EXPECT_EQ(ok_of(call("get_ai_session_token", {{"anything", 1}})), "null");
}

// Compares the complete status of a core without a login, so a field added, dropped or renamed in
// the reply fails the test.
TEST_F(CommandTest, StatusPollAnswersTheCoreStatus) {
  start();
  // A rejected call would make `ok_of` return plain text, and the parse would then throw and fail
  // the test.
  auto status = nlohmann::json::parse(ok_of(call("get_status")));
  // The folder lies in the test's private directory and differs between runs, so it is taken from
  // the answer and put into the expected value. That comparison alone proves nothing about the
  // folder, which is why its ending is checked separately below.
  const std::string folder = status.value("kossamFolder", "");
  // Both sides are parsed JSON, so the order of the keys does not matter here.
  EXPECT_EQ(status, nlohmann::json::parse(R"({"state":"idle","authState":"missing_login",)"
                                          R"("message":"Sign in to start Kossam sync.","activeJobs":0,)"
                                          R"("authenticated":false,"workerActive":false,"lastSuccessfulSyncAt":null,)"
                                          R"("localItemCount":0,"kossamFolder":")" + folder +
                                          R"(","canLogin":true,"pendingMutationCount":0,"providerRunning":false,"signedIn":false})"));
  EXPECT_TRUE(folder.ends_with("/Kossam")) << folder;
  // Pauses the core directly and not through a command, which shows that the next poll reads the
  // current state instead of repeating the earlier answer.
  core::pause_core_sync(*core);
  EXPECT_EQ(nlohmann::json::parse(ok_of(call("get_status")))["state"], "paused");
}

// Follows two commands through to the core's state and the log, then repeats the pause with a log
// that can't be written.
TEST_F(CommandTest, PauseAndResumeLogFirstAndChangeTheSyncState) {
  start();
  EXPECT_EQ(ok_of(call("pause_sync")), "null");
  EXPECT_EQ(core->with_state([](core::CoreState& s) { return s.sync_state; }), core::SyncState::Paused);
  EXPECT_EQ(ok_of(call("resume_sync")), "null");
  EXPECT_EQ(core->with_state([](core::CoreState& s) { return s.sync_state; }), core::SyncState::Idle);
  // The stamp is the fixed clock in milliseconds: 1797184312 seconds * 1000. Each entry ends with
  // an empty line, and the whole file is compared, so an extra entry would fail too.
  EXPECT_EQ(log_text(),
            "[1797184312000] INFO sync.pause: Pausing sync\n\n[1797184312000] INFO sync.resume: Resuming sync\n\n");

  // A log that cannot be written does not stop the command.
  std::filesystem::remove(data_dir() / "desktop-error-report.log");
  // A directory in the log's place makes every attempt to open it for writing fail. The file from
  // the earlier entries has to be removed first, because its name is taken.
  std::filesystem::create_directory(data_dir() / "desktop-error-report.log");
  EXPECT_EQ(ok_of(call("pause_sync")), "null");
  // The resume above left the state at Idle, so Paused here can only come from the call made while
  // the log was unwritable.
  EXPECT_EQ(core->with_state([](core::CoreState& s) { return s.sync_state; }), core::SyncState::Paused);
}

// Two errors from different depths, a failed file write and a failed process start, must arrive
// without any prefix or rewording.
TEST_F(CommandTest, ABodyErrorReachesThePageUnchanged) {
  start();
  std::filesystem::create_directory(data_dir() / "desktop-error-report.log");
  // Unlike `pause_sync`, which ignores a failed log write, this command exists to write the log,
  // so the failure is its result.
  EXPECT_EQ(ok_of(call("report_client_log", {{"request", {{"source", "ui"}, {"message", "m"}}}})),
            "rejected: Is a directory (os error 21)");
  // Replaces the recorder's normal success for this program with an error whose text could not
  // come from anywhere else.
  runner.on_spawn("xdg-open", [](const ProcessRequest&) -> Status { return Error("abc"); });
  EXPECT_EQ(ok_of(call("open_external_url", {{"url", "https://example.com/"}})), "rejected: abc");
}

// Writes four log entries and one error entry, then compares the whole file, which fixes both
// their order and their exact layout.
TEST_F(CommandTest, ClientLogCommandsWriteTheirEntries) {
  start();
  // A missing level and a null level both become INFO, but an empty string is kept as the level
  // and leaves two spaces before the source. Other levels are written as given, so "warn" stays in
  // lower case. Details keep their own spaces, as " d " shows, but are left out when they hold
  // nothing except whitespace. The array form lists level, source, message and details in that
  // order.
  const json cases[] = {
      json{{"request", {{"source", "ui.widget"}, {"message", "plain"}}}},
      json{{"request", {{"level", nullptr}, {"source", "ui.widget"}, {"message", "null level"}}}},
      json{{"request", {{"level", "warn"}, {"source", "ui.widget"}, {"message", "m"}, {"details", " d "}}}},
      json{{"request", json::array({"", "ui.widget", "empty level", "  \n"})}},
  };
  for (const auto& args : cases) EXPECT_EQ(ok_of(call("report_client_log", args)), "null");
  // This record has no level: its array starts with the source, and the entry is written as ERROR.
  // The third element lands on a line of its own below the message.
  EXPECT_EQ(ok_of(call("report_client_error", {{"request", json::array({"ui.error", "boom", "stack"})}})), "null");
  EXPECT_EQ(log_text(),
            "[1797184312000] INFO ui.widget: plain\n\n"
            "[1797184312000] INFO ui.widget: null level\n\n"
            "[1797184312000] warn ui.widget: m\n d \n\n"
            "[1797184312000]  ui.widget: empty level\n\n"
            "[1797184312000] ERROR ui.error: boom\nstack\n\n");
}

// Calls commands with small requests to show that each name leads to the right body and request
// reader. The failure texts tell the readers apart, since they name the field or the record they
// expected.
TEST_F(CommandTest, TheCoreBodiesAreWiredWithTheirReaders) {
  start();
  // The raw answer line is compared because parsing would lose the key order; `data` has to come
  // before `updatedAt`. With nothing cached, both are null and the call still succeeds.
  for (const char* section : {"get_cached_account_summary", "get_cached_usage", "get_cached_notifications",
                              "get_cached_store_data", "get_cached_profile_data", "get_ai_session_status"})
    EXPECT_EQ(call_raw(section), R"("ok":{"data":null,"updatedAt":null})") << section;
  // A key that is not in the cache gives null, not an error.
  EXPECT_EQ(call_raw("get_cached_asset", {{"request", {{"cacheKey", "avatar-1"}}}}), R"("ok":null)");
  EXPECT_EQ(call_raw("cleanup_app_cache"), R"("ok":null)");
  // Field names must match exactly: `cache_key` is not accepted for `cacheKey` and counts as a
  // missing field.
  EXPECT_EQ(ok_of(call("get_cached_asset", {{"request", {{"cache_key", "avatar-1"}}}})),
            "rejected: invalid argument `request` of command `get_cached_asset`: missing field `cacheKey`");
  // The array form must have all its elements, so an email without a password stops in the reader
  // and no login is tried.
  EXPECT_EQ(ok_of(call("login", {{"request", json::array({"a@b.c"})}})),
            "rejected: invalid argument `request` of command `login`: invalid length 1, expected struct "
            "LoginRequest with 2 elements");
  EXPECT_EQ(ok_of(call("desktop_api_request", {{"request", "GET /"}})),
            "rejected: invalid argument `request` of command `desktop_api_request`: invalid type: string \"GET /\", "
            "expected struct DashboardApiRequest");
  EXPECT_EQ(ok_of(call("open_authenticated_external_url", {{"url", 5}})),
            "rejected: invalid argument `url` of command `open_authenticated_external_url`: invalid type: integer "
            "`5`, expected a string");
  // Succeeds although nobody is signed in.
  EXPECT_EQ(ok_of(call("logout")), "null");
}

// Calls the dispatcher directly with a reply of its own and waits for the answer through a
// promise, because a Pool command may finish after the dispatcher has returned.
TEST_F(CommandTest, PoolCommandsAreAnsweredAfterTheDispatcherReturns) {
  start();
  std::promise<std::string> answer;
  platform::CommandCall check;
  check.name = "check_for_update";
  // The reply captures the promise by reference, so the test must not end before the answer
  // arrives; the wait at the end ensures that. A second answer would make `set_value` throw, as a
  // promise can be set once.
  check.reply = std::make_shared<platform::CommandReply>(
      [&](bool resolved, std::string text) { answer.set_value((resolved ? "ok " : "error ") + text); });
  // True means that the dispatcher took the call and owes the answer, in contrast to the false for
  // an unknown name. It says nothing about success: this call is accepted and then answered with
  // an error.
  EXPECT_TRUE(dispatch_command(app->shell(), check));
  // Nothing listens on port 9 of the loopback interface.
  EXPECT_EQ(answer.get_future().get(), "error \"request Kossam desktop discovery\"");
}

}  // namespace
}  // namespace velmora::desktop
