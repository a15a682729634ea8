// The desktop error-report log: where it lives, the exact bytes of an entry, and its failures.
#include "core/src/log/error_report_log.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <thread>

#include "base/clock.h"
#include "tests/core/core_fixture.h"
#include "tests/support/temp_dir.h"

namespace velmora::core {
namespace {

using velmora::testing::read_file;
using velmora::testing::ScopedEnv;
using velmora::testing::TempDir;

// The order of the members matters: the log path is built from dir, and time points at clock, so
// each must be declared after what it uses. They are then destroyed in reverse. The clock stands
// at 1700000000 seconds, which entries show in milliseconds as 1700000000000.
class ErrorReportLogTest : public ::testing::Test {
 protected:
  TempDir dir;
  testing::ScopedErrorReportLog log_file{dir / "Kossam" / "desktop-error-report.log"};
  ManualClock clock = ManualClock::at_unix_seconds(1700000000);
  ScopedTime time{&clock};

  // Opens the path anew on each call, so it shows the file that bears the name now, even after a
  // rename or roll-over.
  std::string log_text() { return read_file(dir / "Kossam" / "desktop-error-report.log"); }
};

TEST_F(ErrorReportLogTest, TheFirstEntryCreatesAPrivateFolderAndFile) {
  ASSERT_FALSE(std::filesystem::exists(dir / "Kossam"));
  ASSERT_TRUE(append_error_report("INFO", "tray.menu", "Quitting desktop app").ok());
  EXPECT_EQ(log_text(), "[1700000000000] INFO tray.menu: Quitting desktop app\n\n");
  EXPECT_EQ(std::filesystem::status(dir / "Kossam").permissions(), std::filesystem::perms::owner_all);
  // The file is 0600: its owner may read and write it, and nobody may execute it.
  EXPECT_EQ(std::filesystem::status(dir / "Kossam" / "desktop-error-report.log").permissions(),
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
}

TEST_F(ErrorReportLogTest, WithoutAFileSetNothingIsWrittenAnywhere) {
  // This overrides the fixture's path until the test ends.
  testing::ScopedErrorReportLog unset{""};
  // With TMPDIR pointing at the watched folder, a fallback to the temporary folder would show up
  // in the emptiness check below.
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
  // Details that are empty or hold nothing but white space add no line, and the ideographic space
  // counts as white space. Other details are kept untrimmed: "  kept as is \n" ends in its own
  // newline plus the two that close an entry, three in all. An empty level leaves two spaces after
  // the stamp.
  const std::vector<Case> cases = {
      {"INFO", "app.startup", "Starting", std::nullopt, "[1700000000123] INFO app.startup: Starting\n\n"},
      {"ERROR", "a.b", "m", "", "[1700000000123] ERROR a.b: m\n\n"},
      {"ERROR", "a.b", "m", " \t\r\n \xE3\x80\x80", "[1700000000123] ERROR a.b: m\n\n"},
      {"ERROR", "a.b", "m", "  kept as is \n", "[1700000000123] ERROR a.b: m\n  kept as is \n\n\n"},
      {"INFO", "a.b", "two\nlines", "d1\nd2", "[1700000000123] INFO a.b: two\nlines\nd1\nd2\n\n"},
      {"", "x.y", "empty level", std::nullopt, "[1700000000123]  x.y: empty level\n\n"},
  };
  // The fixture's whole second plus 123 ms gives the stamp 1700000000123, which shows that
  // milliseconds are not rounded away.
  clock.advance(std::chrono::milliseconds(123));
  std::string expected;
  for (const auto& c : cases) {
    ASSERT_TRUE(append_error_report(c.level, c.target, c.message, c.details).ok());
    // The entries pile up in one file, so the comparison also covers their order and the blank
    // line between them.
    expected += c.expected;
  }
  EXPECT_EQ(log_text(), expected);
}

TEST_F(ErrorReportLogTest, AClockBeforeTheEpochWritesZero) {
  // Five seconds before the epoch would be -5000 ms; the stamp is held at 0 and the entry is still
  // written.
  clock.set_unix_seconds(-5);
  ASSERT_TRUE(append_error_report("INFO", "a.b", "m").ok());
  EXPECT_EQ(log_text(), "[0] INFO a.b: m\n\n");
}

TEST_F(ErrorReportLogTest, AFileThatCannotBeOpenedGivesTheSystemText) {
  // A directory under the log's own name makes opening it for writing fail with EISDIR, number 21.
  std::filesystem::create_directories(dir / "Kossam" / "desktop-error-report.log");
  Status status = append_error_report("INFO", "a.b", "m");
  ASSERT_FALSE(status.ok());
  EXPECT_EQ(status.error().message(), "Is a directory (os error 21)");
}

TEST_F(ErrorReportLogTest, AFolderThatCannotBeCreatedGivesTheSystemText) {
  // Here the parent is a regular file, so the failure comes before the log can be opened.
  velmora::testing::write_file(dir / "Kossam", "a file where the folder should be");
  Status status = append_error_report("INFO", "a.b", "m");
  ASSERT_FALSE(status.ok());
  EXPECT_EQ(status.error().message(), "Not a directory (os error 20)");
}

TEST_F(ErrorReportLogTest, ALongEntryIsCutToItsCapAndMarked) {
  struct Case {
    const char* name;
    std::string details;
  };
  // Both details are 102400 bytes long, the second as 51200 characters of two bytes, and both are
  // above the cap.
  const Case cases[] = {
      {"ascii", std::string(100 * 1024, 'd')},
      // Two-byte characters: the cut never splits one.
      {"two-byte", [] {
         std::string text;
         for (int i = 0; i < 50 * 1024; ++i) text += "\xC3\xA9";
         return text;
       }()},
  };
  for (const auto& c : cases) {
    // Each case needs a log with a single entry, because the sizes below are taken from the whole
    // file.
    std::filesystem::remove(dir / "Kossam" / "desktop-error-report.log");
    ASSERT_TRUE(append_error_report("ERROR", "a.b", "m", c.details).ok()) << c.name;
    const std::string text = log_text();
    EXPECT_LE(text.size(), kMaxErrorReportEntry) << c.name;
    // The mark and the closing newlines count towards the cap. One byte may stay unused, since a
    // two-byte character that would straddle the limit is dropped whole.
    EXPECT_GE(text.size(), kMaxErrorReportEntry - 1) << c.name;
    EXPECT_TRUE(text.starts_with("[1700000000000] ERROR a.b: m\n" + c.details.substr(0, 100))) << c.name;
    EXPECT_TRUE(text.ends_with(std::string(kCutMark) + "\n\n")) << c.name;
    const std::string kept = text.substr(0, text.size() - kCutMark.size() - 2);
    // With the mark, the two newlines and the head line taken off, what is left must be a prefix
    // of the original details, so nothing before the mark was altered.
    EXPECT_EQ(c.details.find(kept.substr(kept.find('\n') + 1)), 0u) << c.name;
  }
  // At the cap exactly, nothing is cut.
  std::filesystem::remove(dir / "Kossam" / "desktop-error-report.log");
  const std::string head = "[1700000000000] ERROR a.b: m\n";
  // The head, the details and the two closing newlines add up to the cap exactly, so this pins the
  // boundary as inclusive.
  const std::string fits(kMaxErrorReportEntry - head.size() - 2, 'x');
  ASSERT_TRUE(append_error_report("ERROR", "a.b", "m", fits).ok());
  EXPECT_EQ(log_text(), head + fits + "\n\n");
}

TEST_F(ErrorReportLogTest, AFullLogRollsOverKeepingOneOlderFile) {
  const auto log = dir / "Kossam" / "desktop-error-report.log";
  const auto older = dir / "Kossam" / "desktop-error-report.log.1";
  const std::string entry = "[1700000000000] INFO a.b: m\n\n";
  std::filesystem::create_directories(dir / "Kossam");
  // Room for exactly one more entry: it is appended.
  velmora::testing::write_file(log, std::string(kErrorReportRollOverSize - entry.size(), 'o'));
  ASSERT_TRUE(append_error_report("INFO", "a.b", "m").ok());
  EXPECT_EQ(std::filesystem::file_size(log), kErrorReportRollOverSize);
  EXPECT_FALSE(std::filesystem::exists(older));
  // One byte more would pass the limit: the full file becomes the older one.
  ASSERT_TRUE(append_error_report("INFO", "a.b", "m").ok());
  // The size is checked before the write, so the entry that would pass the limit opens the new
  // file and the full one moves aside unchanged.
  EXPECT_EQ(log_text(), entry);
  EXPECT_EQ(std::filesystem::file_size(older), kErrorReportRollOverSize);
  // A later roll-over replaces the older file; only one is kept.
  velmora::testing::write_file(log, std::string(kErrorReportRollOverSize, 'n'));
  ASSERT_TRUE(append_error_report("INFO", "a.b", "m").ok());
  EXPECT_EQ(log_text(), entry);
  EXPECT_EQ(read_file(older), std::string(kErrorReportRollOverSize, 'n'));
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(dir / "Kossam")) names.push_back(e.path().filename());
  // Directory iteration has no fixed order, so the names are sorted before they are compared.
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"desktop-error-report.log", "desktop-error-report.log.1"}));
}

// Another writer (the provider's) may roll the log over, or the user may remove it: the next entry
// goes to the file the path names now, never into the one moved away.
TEST_F(ErrorReportLogTest, AnEntryAfterTheLogWasMovedOrRemovedGoesToTheFileThePathNames) {
  const auto log = dir / "Kossam" / "desktop-error-report.log";
  const std::string entry = "[1700000000000] INFO a.b: m\n\n";
  ASSERT_TRUE(append_error_report("INFO", "a.b", "m").ok());
  // The rename leaves the same file under another name. A writer that held on to its open
  // descriptor would put the next entry in moved.log.
  std::filesystem::rename(log, dir / "moved.log");
  ASSERT_TRUE(append_error_report("INFO", "a.b", "m").ok());
  EXPECT_EQ(log_text(), entry);
  EXPECT_EQ(read_file(dir / "moved.log"), entry);
  std::filesystem::remove(log);
  ASSERT_TRUE(append_error_report("INFO", "a.b", "m").ok());
  EXPECT_EQ(log_text(), entry);
  // Replaced by a file of the same name: the new one takes the entry.
  velmora::testing::write_file(dir / "other.log", "other\n");
  // The rename puts a different file at the log's path without a moment when the path is empty, so
  // checking that the path exists would not notice the change.
  std::filesystem::rename(dir / "other.log", log);
  ASSERT_TRUE(append_error_report("INFO", "a.b", "m").ok());
  EXPECT_EQ(log_text(), "other\n" + entry);
}

TEST_F(ErrorReportLogTest, UrlsLoseTheirCredentialsAndQueryValues) {
  struct Case {
    std::string in, out;
  };
  // Each query value becomes an ellipsis, the bytes E2 80 A6, while its name stays: "?a=&=b" gives
  // "?a=…&=…", so an empty value is marked too. A parameter without "=" is replaced whole.
  // Credentials are what stands before "@" in the host part, so the "@" in the path /p@q stays.
  // Text after "#" is left alone, as are other schemes, and the scheme matches in either case.
  const Case cases[] = {
      {"GET https://api.test/x?token=abc&b=2#frag done", "GET https://api.test/x?token=\xE2\x80\xA6&b=\xE2\x80\xA6#frag done"},
      {"url (http://user:pw@host.test:8080/p?q) failed", "url (http://host.test:8080/p?\xE2\x80\xA6) failed"},
      {"HTTPS://u@h.test/?a=&=b", "HTTPS://h.test/?a=\xE2\x80\xA6&=\xE2\x80\xA6"},
      {"\"https://h.test/p@q?x=1\"", "\"https://h.test/p@q?x=\xE2\x80\xA6\""},
      {"https://h.test/#?not=query", "https://h.test/#?not=query"},
      {"no address here, only ftp://u:p@h/?a=1", "no address here, only ftp://u:p@h/?a=1"},
      {"two: http://a@b.test?x=1 and https://c.test/?y=2", "two: http://b.test?x=\xE2\x80\xA6 and https://c.test/?y=\xE2\x80\xA6"},
  };
  std::string expected;
  for (const auto& c : cases) {
    // The same text goes in as message and as details, because both must be cleaned.
    ASSERT_TRUE(append_error_report("ERROR", "a.b", c.in, c.in).ok());
    expected += "[1700000000000] ERROR a.b: " + c.out + "\n" + c.out + "\n\n";
  }
  EXPECT_EQ(log_text(), expected);
}

TEST_F(ErrorReportLogTest, EntriesFromManyThreadsStayWhole) {
  // Each entry is 3030 bytes, so the 400 of them take 1212000 bytes. That must stay within the
  // roll-over size, or the log would not hold them all.
  const std::string details(3000, 'd');
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([&] {
      // The status is dropped here, but a failed append would still show as a short file in the
      // size check.
      for (int i = 0; i < 50; ++i) (void)append_error_report("INFO", "a.b", "m", details);
    });
  for (auto& t : threads) t.join();
  const std::string entry = "[1700000000000] INFO a.b: m\n" + details + "\n\n";
  std::string text = log_text();
  ASSERT_EQ(text.size(), entry.size() * 400);
  // The entries are identical, so the order of the threads does not matter. Stepping by one
  // entry's length finds any that were interleaved or torn.
  for (size_t at = 0; at < text.size(); at += entry.size()) ASSERT_EQ(text.compare(at, entry.size(), entry), 0);
}

}  // namespace
}  // namespace velmora::core
