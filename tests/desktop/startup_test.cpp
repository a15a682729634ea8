// Start-up before the window shell: the error-report log's age boundary, the single-instance guard
// (a second start leaves without a trace), a core that cannot open, and poisoned state locks.
#include "desktop/src/main/startup.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "base/clock.h"
#include "tests/core/core_fixture.h"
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
  const auto since = at.time_since_epoch();
  const auto secs = duration_cast<seconds>(since);
  timespec times[2];
  times[0] = times[1] = timespec{static_cast<time_t>(secs.count()),
                                 static_cast<long>(duration_cast<nanoseconds>(since - secs).count())};
  ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), times, 0), 0);
}

TEST(ErrorReportPruningTest, OnlyALogOlderThanADayInWholeSecondsIsDeleted) {
  TempDir dir;
  const auto log = dir / "desktop-error-report.log";
  const auto now = system_clock::time_point(seconds(1'800'000'000)) + milliseconds(250);
  struct Case {
    const char* name;
    system_clock::duration age;
    bool deleted;
  };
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
    write_file(log, "[1] INFO app.startup: old\n\n");
    set_modified(log, now - c.age);
    EXPECT_EQ(prune_error_report_log(log, now), c.deleted) << c.name;
    EXPECT_EQ(std::filesystem::exists(log), !c.deleted) << c.name;
  }
  std::filesystem::remove(log);
  EXPECT_FALSE(prune_error_report_log(log, now));
  // Something that cannot be deleted is left alone without complaint.
  std::filesystem::create_directories(log / "inside");
  set_modified(log, now - hours(48));
  EXPECT_FALSE(prune_error_report_log(log, now));
  EXPECT_TRUE(std::filesystem::exists(log / "inside"));
  // Only a file is deleted: an old, empty folder under the log's name is not the log.
  std::filesystem::remove_all(log);
  std::filesystem::create_directory(log);
  set_modified(log, now - hours(48));
  EXPECT_FALSE(prune_error_report_log(log, now));
  EXPECT_TRUE(std::filesystem::is_directory(log));
}

class PrepareTest : public ::testing::Test {
 protected:
  core::testing::CoreWorld world;
  TempDir runtime_dir;
  ScopedEnv runtime_env{"XDG_RUNTIME_DIR", runtime_dir.path().c_str()};
  std::filesystem::path log() const { return world.data_dir() / "desktop-error-report.log"; }
  void SetUp() override { std::filesystem::create_directories(world.data_dir()); }
};

TEST_F(PrepareTest, AStaleLogMakesWayForTheStartUpLineAndTheStatesAreBuilt) {
  write_file(log(), "[1] INFO app.startup: yesterday's news\n\n");
  set_modified(log(), system_clock::now() - hours(25));

  auto started = prepare_desktop_app(core::testing::test_paths());
  ASSERT_TRUE(started.app.has_value());
  const std::string text = read_file(log());
  EXPECT_TRUE(text.starts_with("[")) << text;
  EXPECT_TRUE(text.ends_with("] INFO app.startup: Starting Velmora AI desktop app\n\n")) << text;
  EXPECT_EQ(text.find("yesterday"), std::string::npos);

  const PreparedApp& app = *started.app;
  ASSERT_TRUE(app.runtime && app.runtime->core);
  EXPECT_EQ(app.vpn->vpn.get().preferences_dir, world.data_dir());
  EXPECT_FALSE(app.side_tab->anchor.get().has_value());
  EXPECT_FALSE(app.side_tab->content_height.get().has_value());
  EXPECT_FALSE(app.widget->content_height.get().has_value());
  EXPECT_EQ(app.instance.lock_file().parent_path(), runtime_dir.path());
}

TEST_F(PrepareTest, AFreshLogIsKept) {
  write_file(log(), "[1] INFO app.startup: earlier today\n\n");
  set_modified(log(), system_clock::now() - hours(23));
  auto started = prepare_desktop_app(core::testing::test_paths());
  ASSERT_TRUE(started.app.has_value());
  EXPECT_TRUE(read_file(log()).starts_with("[1] INFO app.startup: earlier today\n\n"));
}

TEST_F(PrepareTest, ASecondStartLeavesAtOnceWithoutATrace) {
  auto first = prepare_desktop_app(core::testing::test_paths());
  ASSERT_TRUE(first.app.has_value());
  const std::string log_before = read_file(log());
  ASSERT_NE(log_before, "");

  ::testing::internal::CaptureStderr();
  auto second = prepare_desktop_app(core::testing::test_paths());
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  EXPECT_FALSE(second.app.has_value());
  EXPECT_EQ(second.exit_code, 0);
  EXPECT_EQ(read_file(log()), log_before);

  // Once the first one is gone, a start goes through again.
  first.app.reset();
  auto third = prepare_desktop_app(core::testing::test_paths());
  EXPECT_TRUE(third.app.has_value());
}

TEST_F(PrepareTest, ACoreThatCannotOpenEndsWithStatus101) {
  // The data folder's place is taken by a file, so neither the core nor the log can use it.
  std::filesystem::remove_all(world.data_dir());
  write_file(world.root() / "appdata" / "Kossam", "not a folder");
  ::testing::internal::CaptureStderr();
  auto started = prepare_desktop_app(core::testing::test_paths());
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_FALSE(started.app.has_value());
  EXPECT_EQ(started.exit_code, 101);
  EXPECT_TRUE(err.starts_with("failed to open Kossam core: ")) << err;
}

TEST_F(PrepareTest, WithoutAUsableGuardTheProgramLeavesQuietly) {
  ScopedEnv missing{"XDG_RUNTIME_DIR", (runtime_dir / "missing").c_str()};
  auto started = prepare_desktop_app(core::testing::test_paths());
  EXPECT_FALSE(started.app.has_value());
  EXPECT_EQ(started.exit_code, 0);
  EXPECT_FALSE(std::filesystem::exists(log()));
}

TEST(NamedLockDeathTest, APoisonedLockStopsTheNextTaker) {
  NamedLock<VpnState> vpn("vpn state lock");
  try {
    vpn.with([](VpnState&) -> int { throw std::runtime_error("failed while holding"); });
  } catch (const std::runtime_error&) {
  }
  EXPECT_EXIT(vpn.get(), ::testing::ExitedWithCode(101), "vpn state lock poisoned");
}

}  // namespace
}  // namespace velmora::desktop
