// The desktop error-report log: where it lives, the exact bytes of an entry, and its failures.
#include "core/src/log/error_report_log.h"

#include <gtest/gtest.h>

#include <thread>

#include "base/clock.h"
#include "tests/core/core_fixture.h"
#include "tests/support/temp_dir.h"

namespace velmora::core {
namespace {

using velmora::testing::read_file;
using velmora::testing::ScopedEnv;
using velmora::testing::TempDir;

class ErrorReportLogTest : public ::testing::Test {
 protected:
  TempDir dir;
  testing::ScopedErrorReportLog log_file{dir / "Kossam" / "desktop-error-report.log"};
  ManualClock clock = ManualClock::at_unix_seconds(1700000000);
  ScopedTime time{&clock};

  std::string log_text() { return read_file(dir / "Kossam" / "desktop-error-report.log"); }
};

TEST_F(ErrorReportLogTest, TheFirstEntryCreatesAPrivateFolderAndFile) {
  ASSERT_FALSE(std::filesystem::exists(dir / "Kossam"));
  ASSERT_TRUE(append_error_report("INFO", "tray.menu", "Quitting desktop app").ok());
  EXPECT_EQ(log_text(), "[1700000000000] INFO tray.menu: Quitting desktop app\n\n");
  EXPECT_EQ(std::filesystem::status(dir / "Kossam").permissions(), std::filesystem::perms::owner_all);
  EXPECT_EQ(std::filesystem::status(dir / "Kossam" / "desktop-error-report.log").permissions(),
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
}

TEST_F(ErrorReportLogTest, WithoutAFileSetNothingIsWrittenAnywhere) {
  testing::ScopedErrorReportLog unset{""};
  ScopedEnv tmp("TMPDIR", dir.path().c_str());
  EXPECT_FALSE(append_error_report("INFO", "a.b", "m").ok());
  EXPECT_TRUE(std::filesystem::is_empty(dir.path()));
}

TEST_F(ErrorReportLogTest, EntriesFollowTheFormatExactly) {
  struct Case {
    std::string level, target, message;
    std::optional<std::string> details;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"INFO", "app.startup", "Starting", std::nullopt, "[1700000000123] INFO app.startup: Starting\n\n"},
      {"ERROR", "a.b", "m", "", "[1700000000123] ERROR a.b: m\n\n"},
      {"ERROR", "a.b", "m", " \t\r\n \xE3\x80\x80", "[1700000000123] ERROR a.b: m\n\n"},
      {"ERROR", "a.b", "m", "  kept as is \n", "[1700000000123] ERROR a.b: m\n  kept as is \n\n\n"},
      {"INFO", "a.b", "two\nlines", "d1\nd2", "[1700000000123] INFO a.b: two\nlines\nd1\nd2\n\n"},
      {"", "x.y", "empty level", std::nullopt, "[1700000000123]  x.y: empty level\n\n"},
  };
  clock.advance(std::chrono::milliseconds(123));
  std::string expected;
  for (const auto& c : cases) {
    ASSERT_TRUE(append_error_report(c.level, c.target, c.message, c.details).ok());
    expected += c.expected;
  }
  EXPECT_EQ(log_text(), expected);
}

TEST_F(ErrorReportLogTest, AClockBeforeTheEpochWritesZero) {
  clock.set_unix_seconds(-5);
  ASSERT_TRUE(append_error_report("INFO", "a.b", "m").ok());
  EXPECT_EQ(log_text(), "[0] INFO a.b: m\n\n");
}

TEST_F(ErrorReportLogTest, AFileThatCannotBeOpenedGivesTheSystemText) {
  std::filesystem::create_directories(dir / "Kossam" / "desktop-error-report.log");
  Status status = append_error_report("INFO", "a.b", "m");
  ASSERT_FALSE(status.ok());
  EXPECT_EQ(status.error().message(), "Is a directory (os error 21)");
}

TEST_F(ErrorReportLogTest, AFolderThatCannotBeCreatedGivesTheSystemText) {
  velmora::testing::write_file(dir / "Kossam", "a file where the folder should be");
  Status status = append_error_report("INFO", "a.b", "m");
  ASSERT_FALSE(status.ok());
  EXPECT_EQ(status.error().message(), "Not a directory (os error 20)");
}

TEST_F(ErrorReportLogTest, EntriesFromManyThreadsStayWhole) {
  const std::string details(3000, 'd');
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([&] {
      for (int i = 0; i < 50; ++i) (void)append_error_report("INFO", "a.b", "m", details);
    });
  for (auto& t : threads) t.join();
  const std::string entry = "[1700000000000] INFO a.b: m\n" + details + "\n\n";
  std::string text = log_text();
  ASSERT_EQ(text.size(), entry.size() * 400);
  for (size_t at = 0; at < text.size(); at += entry.size()) ASSERT_EQ(text.compare(at, entry.size(), entry), 0);
}

}  // namespace
}  // namespace velmora::core
