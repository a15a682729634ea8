// Moving unreadable files aside: the name, a counter within one second, missing files, failures.
#include "base/quarantine.h"

#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "base/clock.h"
#include "base/process_runner.h"
#include "tests/support/temp_dir.h"

namespace velmora {
namespace {

namespace fs = std::filesystem;
// This is 17:51:52 UTC on 13 December 2026. The expected backup names below spell these digits
// out, so the value and those strings have to change together.
constexpr int64_t k20261213175152 = 1797184312;

// Each test gets a new fixture, so its clock starts at the same second. clock_ comes before time_,
// which is given its address: members are destroyed in reverse order, so the clock outlives its
// user. quarantine_invalid_file is handed no clock, yet its names follow this one.
class Quarantine : public ::testing::Test {
 protected:
  ManualClock clock_ = ManualClock::at_unix_seconds(k20261213175152);
  ScopedTime time_{&clock_};
  testing::TempDir dir_;
};

TEST_F(Quarantine, RenamesBesideItselfWithTheUtcTime) {
  testing::write_file(dir_ / "device.json", "{broken");
  clock_.advance(std::chrono::milliseconds(999));  // still the same second
  ASSERT_TRUE(quarantine_invalid_file(dir_ / "device.json", "quarantine invalid local device file").ok());
  EXPECT_FALSE(fs::exists(dir_ / "device.json"));
  // The old name stays whole in front of the ending, and 52.999 seconds is cut to 52, not rounded
  // to 53.
  EXPECT_EQ(testing::read_file(dir_ / "device.json.invalid.20261213175152.bak"), "{broken");
}

TEST_F(Quarantine, SameSecondKeepsEveryBackupUnderACounter) {
  for (const char* content : {"first", "second", "third"}) {
    testing::write_file(dir_ / "kossam.sqlite3", content);
    ASSERT_TRUE(quarantine_invalid_file(dir_ / "kossam.sqlite3", "quarantine invalid local database").ok());
  }
  EXPECT_EQ(testing::read_file(dir_ / "kossam.sqlite3.invalid.20261213175152.bak"), "first");
  EXPECT_EQ(testing::read_file(dir_ / "kossam.sqlite3.invalid.20261213175152-1.bak"), "second");
  EXPECT_EQ(testing::read_file(dir_ / "kossam.sqlite3.invalid.20261213175152-2.bak"), "third");
  EXPECT_EQ(std::distance(fs::directory_iterator(dir_.path()), fs::directory_iterator()), 3);

  // A folder in the way is passed over like a file.
  fs::create_directories(dir_ / "device.json.invalid.20261213175152.bak" / "occupied");
  testing::write_file(dir_ / "device.json", "x");
  ASSERT_TRUE(quarantine_invalid_file(dir_ / "device.json", "quarantine invalid local device file").ok());
  EXPECT_EQ(testing::read_file(dir_ / "device.json.invalid.20261213175152-1.bak"), "x");

  // The counter belongs to a single second: at 17:51:53 the plain name is free again, so no -3
  // appears.
  clock_.advance(std::chrono::seconds(1));
  testing::write_file(dir_ / "kossam.sqlite3", "fourth");
  ASSERT_TRUE(quarantine_invalid_file(dir_ / "kossam.sqlite3", "quarantine invalid local database").ok());
  EXPECT_EQ(testing::read_file(dir_ / "kossam.sqlite3.invalid.20261213175153.bak"), "fourth");
}

TEST_F(Quarantine, EveryCounterOfTheSecondTakenFailsAndKeepsTheFile) {
  testing::write_file(dir_ / "device.json", "x");
  testing::write_file(dir_ / "device.json.invalid.20261213175152.bak", "0");
  // With the plain name above, this takes 100 names, the last ending in -99, which is as far as
  // the search goes before it gives up.
  for (int n = 1; n <= 99; ++n)
    testing::write_file(dir_ / ("device.json.invalid.20261213175152-" + std::to_string(n) + ".bak"), std::to_string(n));
  Status moved = quarantine_invalid_file(dir_ / "device.json", "quarantine invalid local device file");
  ASSERT_FALSE(moved.ok());
  EXPECT_EQ(moved.error().full(), "quarantine invalid local device file: File exists (os error 17)");
  EXPECT_EQ(testing::read_file(dir_ / "device.json"), "x");
  EXPECT_EQ(testing::read_file(dir_ / "device.json.invalid.20261213175152-99.bak"), "99");
}

TEST_F(Quarantine, MissingFileIsSuccessAndCreatesNothing) {
  EXPECT_TRUE(quarantine_invalid_file(dir_ / "supabase-session.dpapi", "quarantine invalid local auth file").ok());
  // Here the parent folder is missing too. That also counts as nothing to move, and the folder is
  // not created.
  EXPECT_TRUE(quarantine_invalid_file(dir_ / "absent" / "device.json", "quarantine invalid local device file").ok());
  EXPECT_TRUE(fs::is_empty(dir_.path()));
}

TEST_F(Quarantine, NameThatIsNotUtf8BecomesBak) {
  // 0xFF and 0xFE cannot occur in UTF-8. The whole name, .json included, is then replaced by "bak"
  // before the usual ending.
  std::string name = "dev\xff\xfe.json";
  testing::write_file(dir_ / name, "x");
  ASSERT_TRUE(quarantine_invalid_file(dir_ / name, "quarantine invalid local device file").ok());
  EXPECT_EQ(testing::read_file(dir_ / "bak.invalid.20261213175152.bak"), "x");
}

TEST_F(Quarantine, FailedRenameGivesTheCallersContextOverTheSystemError) {
  // A name that fits, but not with the quarantine ending added.
  const std::string name(240, 'd');
  // The ending .invalid.20261213175152.bak adds 27 bytes: 240 + 27 = 267, past the 255 that common
  // Linux file systems allow for a name, while 240 alone fits.
  testing::write_file(dir_ / name, "x");
  Status moved = quarantine_invalid_file(dir_ / name, "quarantine invalid local device file");
  ASSERT_FALSE(moved.ok());
  EXPECT_EQ(moved.error().message(), "quarantine invalid local device file");
  EXPECT_EQ(moved.error().full(), "quarantine invalid local device file: File name too long (os error 36)");
  EXPECT_EQ(testing::read_file(dir_ / name), "x");
}

TEST_F(Quarantine, UnwritableFolderFails) {
  fs::path locked = dir_ / "locked";
  fs::create_directories(locked);
  testing::write_file(locked / "supabase-session.dpapi", "x");
  // A rename needs write permission on the folder, not on the file, so mode 0500 makes it fail for
  // an ordinary user.
  if (::geteuid() != 0) {
    ::chmod(locked.c_str(), 0500);
    Status moved = quarantine_invalid_file(locked / "supabase-session.dpapi", "quarantine invalid local auth file");
    ::chmod(locked.c_str(), 0700);
    // The mode is put back before this check, because a failing ASSERT returns at once and would
    // leave the folder locked.
    ASSERT_FALSE(moved.ok());
    EXPECT_EQ(moved.error().full(), "quarantine invalid local auth file: Permission denied (os error 13)");
    return;
  }
  // Root ignores permissions: make the folder a read-only mount in a private mount namespace of
  // a forked child instead.
  ProcessRequest probe;
  // Running true under unshare -m shows whether a mount namespace can be created; being root does
  // not guarantee it, for example in a container.
  probe.program = "unshare";
  probe.args = {"-m", "true"};
  auto can_unshare = system_process_runner().run(probe);
  if (!can_unshare.ok() || !can_unshare->success()) GTEST_SKIP() << "no mount namespaces here";
  // The fast style forks and runs the block straight away, so the child sees this test's own
  // folder; the threadsafe style would run the test again in a new process.
  GTEST_FLAG_SET(death_test_style, "fast");
  // Exit code 2 means the mounts failed, 1 a wrong result, 0 success. Making the mounts private
  // first keeps the later ones out of the parent's namespace, and read-only takes a second call
  // because the first bind ignores that flag. std::_Exit skips destructors, so the child does not
  // clean up the folder the parent still reads.
  EXPECT_EXIT(
      {
        bool mounted = ::unshare(CLONE_NEWNS) == 0 &&
                       ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0 &&
                       ::mount(locked.c_str(), locked.c_str(), nullptr, MS_BIND, nullptr) == 0 &&
                       ::mount(nullptr, locked.c_str(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr) == 0;
        if (!mounted) std::_Exit(2);
        Status moved = quarantine_invalid_file(locked / "supabase-session.dpapi", "quarantine invalid local auth file");
        bool expected = !moved.ok() &&
                        moved.error().full() == "quarantine invalid local auth file: Read-only file system (os error 30)";
        std::_Exit(expected ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
  EXPECT_EQ(testing::read_file(locked / "supabase-session.dpapi"), "x");
}

}  // namespace
}  // namespace velmora
