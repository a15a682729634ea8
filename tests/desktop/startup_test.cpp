// Start-up before the window shell: the error-report log's age boundary, the single-instance guard
// (a second start leaves without a trace), a core that cannot open, the local services' settings and
// poisoned state locks.
#include "desktop/src/main/startup.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "base/clock.h"
#include "desktop/src/vpn/tunnel_client.h"
#include "tests/core/core_fixture.h"
#include "tests/support/fake_private_server.h"
#include "tests/support/loopback_port.h"
#include "tests/support/temp_dir.h"

namespace velmora::desktop {
namespace {

using namespace std::chrono;
using velmora::testing::read_file;
using velmora::testing::ScopedEnv;
using velmora::testing::TempDir;
using velmora::testing::write_file;

// Sets the file's modification time to `at` (to the nanosecond).
void set_modified(const std::filesystem::path& file, system_clock::time_point at) {
  // Splits the time into whole seconds and the rest in nanoseconds, the two parts a timespec
  // needs. 1'800'000'000.25 s becomes 1'800'000'000 and 250'000'000. duration_cast truncates
  // toward zero, so `at` must not lie before 1970: the rest would be negative, which utimensat
  // refuses.
  const auto since = at.time_since_epoch();
  const auto secs = duration_cast<seconds>(since);
  timespec times[2];
  // The first entry is the access time and the second the modification time. Both get the same
  // value, although only the second matters here.
  times[0] = times[1] = timespec{static_cast<time_t>(secs.count()),
                                 static_cast<long>(duration_cast<nanoseconds>(since - secs).count())};
  // This works for folders as well as files, which the pruning test relies on. A failing ASSERT
  // leaves only this helper, so the calling test would carry on with the wrong time.
  ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), times, 0), 0);
}

// Runs the pruning rule against a fixed "now", so the boundary can be hit exactly and the result
// does not depend on the clock.
TEST(ErrorReportPruningTest, OnlyALogOlderThanADayInWholeSecondsIsDeleted) {
  TempDir dir;
  const auto log = dir / "desktop-error-report.log";
  // The quarter second is there to tell two ways of counting apart. For the age of 86'400.9 s the
  // file's time is 1'799'913'599.35. Subtracting first and then truncating gives 86'400 s, so the
  // log stays. Truncating both times first would give 86'401 s and delete it.
  const auto now = system_clock::time_point(seconds(1'800'000'000)) + milliseconds(250);
  struct Case {
    const char* name;
    system_clock::duration age;
    bool deleted;
  };
  // The limit is exclusive: 86'400 whole seconds keep the log and 86'401 delete it. A negative age
  // means a modification time after `now`, and such a log is kept however far ahead it lies.
  const Case cases[] = {
      {"an hour", hours(1), false},
      {"exactly a day", seconds(86'400), false},
      {"a day and 0.9 seconds", seconds(86'400) + milliseconds(900), false},
      {"a day and a second", seconds(86'401), true},
      {"ten days", hours(240), true},
      {"in the future", -seconds(10), false},
      {"far in the future", -hours(1000), false},
  };
  for (const auto& c : cases) {
    // Written anew for each case because the one before may have deleted it. The time is set
    // afterwards, since writing would move it to the present.
    write_file(log, "[1] INFO app.startup: old\n\n");
    set_modified(log, now - c.age);
    EXPECT_EQ(prune_error_report_log(log, now), c.deleted) << c.name;
    EXPECT_EQ(std::filesystem::exists(log), !c.deleted) << c.name;
  }
  // The last case keeps its file, so it has to go before the missing log can be tried. Nothing to
  // delete gives false, not an error.
  std::filesystem::remove(log);
  EXPECT_FALSE(prune_error_report_log(log, now));
  // Something that cannot be deleted is left alone without complaint.
  std::filesystem::create_directories(log / "inside");
  // Set only after the inner folder exists, because creating an entry updates the parent folder's
  // modification time and would make it look fresh.
  set_modified(log, now - hours(48));
  EXPECT_FALSE(prune_error_report_log(log, now));
  EXPECT_TRUE(std::filesystem::exists(log / "inside"));
  // Only a file is deleted: an old, empty folder under the log's name is not the log.
  std::filesystem::remove_all(log);
  // An empty folder needs its own check because std::filesystem::remove would delete one, unlike
  // the filled folder above, which it refuses.
  std::filesystem::create_directory(log);
  set_modified(log, now - hours(48));
  EXPECT_FALSE(prune_error_report_log(log, now));
  EXPECT_TRUE(std::filesystem::is_directory(log));
}

// Puts each value into one setting at a time while the other stays unset. This shows both that the
// value is judged correctly and that it does not leak into the other setting.
TEST(ServiceSettingsTest, LoopbackAddressesFromTheEnvironmentElseTheFixedOnes) {
  struct Case {
    const char* name;
    std::optional<std::string> value;
    std::string tunnel, home;  // what each setting gives for `value`
  };
  const std::string tunnel = "http://127.0.0.1:48739", home = "http://127.0.0.1:48740";
  const Case cases[] = {
      {"unset", std::nullopt, tunnel, home},
      {"empty", "", tunnel, home},
      {"a loopback port", "http://127.0.0.1:5123", "http://127.0.0.1:5123", "http://127.0.0.1:5123"},
      {"trailing slashes", "http://127.0.0.1:65535//", "http://127.0.0.1:65535", "http://127.0.0.1:65535"},
      {"another host", "http://10.0.0.1:5123", tunnel, home},
      {"a name", "http://localhost:5123", tunnel, home},
      {"https", "https://127.0.0.1:5123", tunnel, home},
      {"a path", "http://127.0.0.1:5123/api", tunnel, home},
      {"a user", "http://u@127.0.0.1:5123", tunnel, home},
      {"port 0", "http://127.0.0.1:0", tunnel, home},
      {"leading zero", "http://127.0.0.1:05123", tunnel, home},
      {"too large", "http://127.0.0.1:65536", tunnel, home},
      {"no port", "http://127.0.0.1:", tunnel, home},
  };
  for (const auto& c : cases) {
    for (const char* name : {kTunnelServiceUrlSetting, kPrivateServerUrlSetting}) {
      const std::string set = name;
      // Stands in for the environment. `set` is a std::string, so the comparison is by text and
      // not by pointer, whichever pointer the reader passes in.
      auto settings = read_service_settings([&](const char* asked) -> std::optional<std::string> {
        if (asked == set) return c.value;
        if (std::string(asked) == "ProgramData") return "/srv/pd";
        return std::nullopt;
      });
      // Only the setting under test follows the table's column; the other must still show its
      // default.
      const bool tunnel_set = set == kTunnelServiceUrlSetting;
      EXPECT_EQ(settings.tunnel_service_url, tunnel_set ? c.tunnel : tunnel) << c.name << " " << name;
      EXPECT_EQ(settings.private_server.base_url, tunnel_set ? home : c.home) << c.name << " " << name;
      // Checked in every round: the shared folder comes from ProgramData plus a fixed subfolder,
      // whatever the address settings hold.
      EXPECT_EQ(settings.private_server.shared_data_dir, std::filesystem::path("/srv/pd/VelmoraAI"));
    }
  }
}

// Uses states that were never given settings. If their shared folder led to a relative path, the
// lookup would land in the working folder, so that folder is filled with stray files that must not
// be picked up.
TEST(ServiceSettingsTest, StatesLeftAsTheyAreFindNoTokenNotEvenInTheWorkingFolder) {
  TempDir dir;
  write_file(dir / "pelgrun-token", "stray-token\n");
  write_file(dir / "private-server-token", "stray-token\n");
  write_file(dir / "private-server-pubkey.txt", "STRAYKEY\n");
  const auto before = std::filesystem::current_path();
  // The working folder belongs to the whole process. All reads therefore happen before it is put
  // back, and the assertions come after that: a failing ASSERT returns at once and would leave
  // later tests in a folder that is about to go.
  std::filesystem::current_path(dir.path());
  const auto vpn_token = vpn::read_pelgrun_token(VpnState{}.shared_data_dir);
  const auto endpoint = HomeServerState{}.inputs.endpoint;
  const auto home_token = home_server::read_private_server_token(endpoint);
  const auto status = home_server::fetch_home_server_status(endpoint);
  std::filesystem::current_path(before);
  ASSERT_FALSE(vpn_token.ok());
  EXPECT_EQ(vpn_token.error().message(), vpn::kSettingUpText);
  ASSERT_FALSE(home_token.ok());
  EXPECT_EQ(home_token.error().message(), home_server::kServiceNotRunning);
  EXPECT_FALSE(status.enabled);
  EXPECT_EQ(status.publicKey, std::nullopt);
  EXPECT_EQ(status.tunnelState, "service_unavailable");
}

// Gives each test its own data folder, runtime folder and service addresses, then runs the real
// start-up through prepare(). Members are initialized in the order they are declared, so the
// folder must stay above the variable that names it, and the ports and `world` above `services`.
class PrepareTest : public ::testing::Test {
 protected:
  core::testing::CoreWorld world;
  TempDir runtime_dir;
  ScopedEnv runtime_env{"XDG_RUNTIME_DIR", runtime_dir.path().c_str()};
  // Services nobody answers for: closed ports and a shared folder of the test's own.
  velmora::testing::LoopbackPort no_tunnel_service, no_private_server;
  ServiceSettings services{"http://127.0.0.1:" + std::to_string(no_tunnel_service.port()),
                           {"http://127.0.0.1:" + std::to_string(no_private_server.port()),
                            world.root() / "programdata" / "VelmoraAI"}};
  std::filesystem::path log() const { return world.data_dir() / "desktop-error-report.log"; }
  // The data folder must exist beforehand so that a test can place an old log in it before
  // start-up.
  void SetUp() override { std::filesystem::create_directories(world.data_dir()); }
  // Reads `services` at the time of the call, so a test may point it at a fake server first. The
  // returned outcome owns the app and with it the single-instance guard: keep it alive for as long
  // as the guard should hold.
  StartupOutcome prepare() { return prepare_desktop_app(core::testing::test_paths(), services); }
};

TEST_F(PrepareTest, AStaleLogMakesWayForTheStartUpLineAndTheStatesAreBuilt) {
  write_file(log(), "[1] INFO app.startup: yesterday's news\n\n");
  // Start-up is given no time here, so the age is set against the real clock. 25 hours here and 23
  // in the fresh-log test each leave an hour's margin around the one-day limit.
  set_modified(log(), system_clock::now() - hours(25));

  auto started = prepare();
  ASSERT_TRUE(started.app.has_value());
  const std::string text = read_file(log());
  EXPECT_TRUE(text.starts_with("[")) << text;
  EXPECT_TRUE(text.ends_with("] INFO app.startup: Starting Velmora AI desktop app\n\n")) << text;
  // The start-up line alone would also end a log that was merely appended to; the old text being
  // gone shows that the log was deleted first.
  EXPECT_EQ(text.find("yesterday"), std::string::npos);

  const PreparedApp& app = *started.app;
  ASSERT_TRUE(app.runtime && app.runtime->core);
  EXPECT_EQ(app.vpn->vpn.get().preferences_dir, world.data_dir());
  EXPECT_FALSE(app.side_tab->anchor.get().has_value());
  EXPECT_FALSE(app.side_tab->content_height.get().has_value());
  EXPECT_FALSE(app.widget->content_height.get().has_value());
  // The lock file sits directly in XDG_RUNTIME_DIR, which is why the fixture redirects that
  // variable: the tests cannot then collide with a running app.
  EXPECT_EQ(app.instance.lock_file().parent_path(), runtime_dir.path());
}

TEST_F(PrepareTest, TheStatesReachTheServicesTheSettingsName) {
  // Shares its folder with the settings, so the server and the app under test look in the same
  // place.
  velmora::testing::FakePrivateServer home(services.private_server.shared_data_dir);
  home.set_enabled(true);
  services.tunnel_service_url = "http://127.0.0.1:5123";
  services.private_server.base_url = home.url();
  auto started = prepare();
  ASSERT_TRUE(started.app.has_value());
  const PreparedApp& app = *started.app;
  const VpnState vpn = app.vpn->vpn.get();
  EXPECT_EQ(vpn.tunnel_service_url, "http://127.0.0.1:5123");
  EXPECT_EQ(vpn.shared_data_dir, services.private_server.shared_data_dir);
  EXPECT_EQ(app.home_server->inputs.endpoint.base_url, home.url());
  EXPECT_EQ(app.home_server->inputs.endpoint.shared_data_dir, services.private_server.shared_data_dir);
  // The gallery asks the same service whether the home server is on.
  EXPECT_TRUE(app.gallery->home_server_enabled(*app.runtime->core));
  // The log also covers prepare(), so a start-up that polled the home server on its own would show
  // up as a second entry.
  EXPECT_EQ(home.log(), std::vector<std::string>{"GET /status"});
}

TEST_F(PrepareTest, DownloadsCutOffByTheLastExitLeaveNoTemporaryFileBehind) {
  const auto drive = world.root() / "profile" / "Kossam";
  // Lies in a subfolder, so the clean-up has to descend into the drive folder. The neighbour
  // "kept.part" shares only the ending, which shows that the ending alone does not mark a file as
  // temporary.
  const auto temp = drive / "Docs" / ".~kossam-0b5e7f3c-1d2a-4c4e-9a57-0c0ffee00001.part";
  std::filesystem::create_directories(drive / "Docs");
  write_file(temp, "half a download");
  ASSERT_TRUE(std::filesystem::exists(temp));
  write_file(drive / "Docs" / "kept.part", "the user's own");
  auto started = prepare();
  ASSERT_TRUE(started.app.has_value());
  EXPECT_FALSE(std::filesystem::exists(temp));
  EXPECT_EQ(read_file(drive / "Docs" / "kept.part"), "the user's own");
}

TEST_F(PrepareTest, AFreshLogIsKept) {
  write_file(log(), "[1] INFO app.startup: earlier today\n\n");
  set_modified(log(), system_clock::now() - hours(23));
  auto started = prepare();
  ASSERT_TRUE(started.app.has_value());
  // Only the beginning is compared, because the start-up line may follow the older text.
  EXPECT_TRUE(read_file(log()).starts_with("[1] INFO app.startup: earlier today\n\n"));
}

// `first` stays in scope and holds the guard while the second start is tried.
TEST_F(PrepareTest, ASecondStartLeavesAtOnceWithoutATrace) {
  auto first = prepare();
  ASSERT_TRUE(first.app.has_value());
  const std::string log_before = read_file(log());
  // With an empty log the later comparison would prove nothing, so the first start must have
  // written something.
  ASSERT_NE(log_before, "");

  ::testing::internal::CaptureStderr();
  auto second = prepare();
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  EXPECT_FALSE(second.app.has_value());
  EXPECT_EQ(second.exit_code, 0);
  // An unchanged log means that the guard is asked before the log is written.
  EXPECT_EQ(read_file(log()), log_before);

  // Once the first one is gone, a start goes through again.
  first.app.reset();
  // Resetting the first app above destroyed it and so released the guard, without the process
  // having to end.
  auto third = prepare();
  EXPECT_TRUE(third.app.has_value());
}

TEST_F(PrepareTest, ACoreThatCannotOpenEndsWithStatus101) {
  // The data folder's place is taken by a file, so neither the core nor the log can use it.
  std::filesystem::remove_all(world.data_dir());
  // A file at this path keeps the folder from being created. The failure can then be reported only
  // on standard error, which is captured for that reason.
  write_file(world.root() / "appdata" / "Kossam", "not a folder");
  ::testing::internal::CaptureStderr();
  auto started = prepare();
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_FALSE(started.app.has_value());
  EXPECT_EQ(started.exit_code, 101);
  EXPECT_TRUE(err.starts_with("failed to open Kossam core: ")) << err;
}

TEST_F(PrepareTest, WithoutAUsableGuardTheProgramLeavesQuietly) {
  // Overrides the fixture's value with a folder that does not exist, so no lock file can be made
  // there. The outcome matches that of a second start: no app, status 0 and no log.
  ScopedEnv missing{"XDG_RUNTIME_DIR", (runtime_dir / "missing").c_str()};
  auto started = prepare();
  EXPECT_FALSE(started.app.has_value());
  EXPECT_EQ(started.exit_code, 0);
  EXPECT_FALSE(std::filesystem::exists(log()));
}

TEST(NamedLockDeathTest, APoisonedLockStopsTheNextTaker) {
  NamedLock<VpnState> vpn("vpn state lock");
  try {
    // The exception leaves the callback while the lock is held, and that is what poisons it. It
    // still reaches the caller, hence the catch.
    vpn.with([](VpnState&) -> int { throw std::runtime_error("failed while holding"); });
  } catch (const std::runtime_error&) {
  }
  // get() ends the process, so EXPECT_EXIT runs it in a child process and checks the status and
  // standard error there. The message starts with the name given to the constructor, which tells
  // which lock was poisoned.
  EXPECT_EXIT(vpn.get(), ::testing::ExitedWithCode(101), "vpn state lock poisoned");
}

}  // namespace
}  // namespace velmora::desktop
