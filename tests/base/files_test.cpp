// Whole-file reads, folder creation and atomic replacement, including a writer killed mid-write, and
// work through open folders that a link swapped in cannot redirect.
#include "base/files.h"

#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "tests/support/temp_dir.h"

namespace velmora {
namespace {

namespace fs = std::filesystem;

std::vector<std::string> names_in(const fs::path& folder) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder)) names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

mode_t mode_of(const fs::path& path) {
  struct stat info {};
  ::stat(path.c_str(), &info);
  return info.st_mode & 07777;
}

TEST(AtomicWrite, ReplacesContentWithExactModeAndLeavesNoTemporaryFile) {
  testing::TempDir dir;
  fs::path target = dir / "supabase-session.dpapi";
  std::string bytes("secret\0blob", 11);
  ASSERT_TRUE(write_file_atomic(target, "old content that is longer", 0644).ok());
  ASSERT_TRUE(write_file_atomic(target, bytes, 0600).ok());
  EXPECT_EQ(testing::read_file(target), bytes);
  EXPECT_EQ(mode_of(target), 0600u);
  EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"supabase-session.dpapi"});

  ASSERT_TRUE(write_file_atomic(target, "", 0640).ok());
  EXPECT_EQ(testing::read_file(target), "");
  EXPECT_EQ(mode_of(target), 0640u);
}

TEST(AtomicWrite, FailuresCarryTheSystemText) {
  testing::TempDir dir;
  Status missing_folder = write_file_atomic(dir / "absent" / "device.json", "{}");
  ASSERT_FALSE(missing_folder.ok());
  EXPECT_EQ(missing_folder.error().full(), "No such file or directory (os error 2)");

  fs::create_directories(dir / "device.json" / "inside");  // a non-empty folder where the file should go
  Status over_folder = write_file_atomic(dir / "device.json", "{}");
  ASSERT_FALSE(over_folder.ok());
  EXPECT_EQ(over_folder.error().full(), "Is a directory (os error 21)");
  EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"device.json"});
}

// The writer runs in a child process whose file size limit stops it part-way: killed by
// SIGXFSZ (a crash), or failing with EFBIG when the signal is ignored. Either way the old
// content must survive.
class AtomicWriteInterrupted : public ::testing::Test {
 protected:
  void SetUp() override {
    // "fast" forks without re-running the test, so the child writes to this fixture's folder.
    GTEST_FLAG_SET(death_test_style, "fast");
    target_ = dir_ / "private-server-peers.json";
    ASSERT_TRUE(write_file_atomic(target_, "old peers").ok());
  }
  static void limit_file_size(rlim_t bytes) {
    rlimit limit{bytes, bytes};
    setrlimit(RLIMIT_FSIZE, &limit);
  }
  testing::TempDir dir_;
  fs::path target_;
  const std::string big_ = std::string(1 << 20, 'n');
};

TEST_F(AtomicWriteInterrupted, KilledMidWriteLeavesTheOldFile) {
  EXPECT_EXIT(
      {
        limit_file_size(4096);
        (void)write_file_atomic(target_, big_);
        std::_Exit(0);  // not reached: the signal ends the writer
      },
      ::testing::KilledBySignal(SIGXFSZ), "");
  EXPECT_EQ(testing::read_file(target_), "old peers");
}

TEST_F(AtomicWriteInterrupted, FailedWriteReportsAndCleansUp) {
  EXPECT_EXIT(
      {
        signal(SIGXFSZ, SIG_IGN);
        limit_file_size(4096);
        Status written = write_file_atomic(target_, big_);
        bool ok = !written.ok() && written.error().full() == "File too large (os error 27)";
        std::_Exit(ok ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
  EXPECT_EQ(testing::read_file(target_), "old peers");
  EXPECT_EQ(names_in(dir_.path()), std::vector<std::string>{"private-server-peers.json"});
}

TEST_F(AtomicWriteInterrupted, AKilledWriteLeavesATemporaryThatTheSweepsRemove) {
  for (const fs::path& killed : {target_, dir_ / "supabase-session.dpapi"}) {
    EXPECT_EXIT(
        {
          limit_file_size(4096);
          (void)write_file_atomic(killed, big_);
          std::_Exit(0);
        },
        ::testing::KilledBySignal(SIGXFSZ), "");
  }
  std::vector<std::string> names = names_in(dir_.path());
  ASSERT_EQ(names.size(), 3u);
  EXPECT_TRUE(names[0].starts_with(".private-server-peers.json.tmp-")) << names[0];
  EXPECT_TRUE(names[1].starts_with(".supabase-session.dpapi.tmp-")) << names[1];
  EXPECT_EQ(testing::read_file(dir_ / names[1]), std::string(4096, 'n'));  // a partial copy stays behind

  // The sweep for one file leaves the other file's leftover alone.
  ASSERT_TRUE(remove_atomic_write_leftovers(dir_ / "supabase-session.dpapi").ok());
  EXPECT_EQ(names_in(dir_.path()), (std::vector<std::string>{names[0], "private-server-peers.json"}));
  ASSERT_TRUE(remove_atomic_write_leftovers_in(dir_.path()).ok());
  EXPECT_EQ(names_in(dir_.path()), std::vector<std::string>{"private-server-peers.json"});
  EXPECT_EQ(testing::read_file(target_), "old peers");
}

TEST(AtomicWriteLeftovers, OnlyFilesOfTheTemporaryFormAreRemoved) {
  struct Case {
    const char* name;
    bool removed_by_folder_sweep;
    bool removed_by_file_sweep;  // the sweep for "login.dpapi"
  };
  const Case cases[] = {
      {".login.dpapi.tmp-a1B2c3", true, true},
      {".device.json.tmp-ZZZZZZ", true, false},
      {".login.dpapi.tmp-a1B2c", false, false},     // too short
      {".login.dpapi.tmp-a1B2c34", false, false},   // too long
      {".login.dpapi.tmp-a1B-c3", false, false},    // not a letter or digit
      {"login.dpapi.tmp-a1B2c3", false, false},     // no leading dot
      {"..tmp-a1B2c3", false, false},               // no file name
      {"login.dpapi", false, false},
      {".login.dpapi.tmp-abcdef.bak", false, false},
  };
  for (bool whole_folder : {true, false}) {
    testing::TempDir dir;
    for (const auto& c : cases) testing::write_file(dir / c.name, "x");
    fs::create_directories(dir / ".folder.tmp-abcdef");  // a folder is never removed
    fs::create_symlink(dir / "login.dpapi", dir / ".link.tmp-abcdef");
    Status swept = whole_folder ? remove_atomic_write_leftovers_in(dir.path())
                                : remove_atomic_write_leftovers(dir / "login.dpapi");
    ASSERT_TRUE(swept.ok());
    for (const auto& c : cases) {
      bool removed = whole_folder ? c.removed_by_folder_sweep : c.removed_by_file_sweep;
      EXPECT_EQ(!fs::exists(dir / c.name), removed) << c.name << (whole_folder ? " (folder)" : " (file)");
    }
    EXPECT_TRUE(fs::is_directory(dir / ".folder.tmp-abcdef"));
    EXPECT_EQ(fs::is_symlink(dir / ".link.tmp-abcdef"), !whole_folder);  // the link itself, never its target
    EXPECT_TRUE(fs::exists(dir / "login.dpapi"));
  }
  EXPECT_TRUE(remove_atomic_write_leftovers_in("/nonexistent-folder-of-a-test").ok());
}

TEST(ReadFileBytes, ReadsEverythingOrGivesTheSystemText) {
  testing::TempDir dir;
  std::string bytes(200000, 'b');
  bytes[5] = '\0';
  testing::write_file(dir / "blob", bytes);
  auto read = read_file_bytes(dir / "blob");
  ASSERT_TRUE(read.ok());
  EXPECT_EQ(*read, bytes);

  auto missing = read_file_bytes(dir / "absent");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().full(), "No such file or directory (os error 2)");
  auto folder = read_file_bytes(dir.path());
  ASSERT_FALSE(folder.ok());
  EXPECT_EQ(folder.error().full(), "Is a directory (os error 21)");
}

TEST(CreateDirectories, CreatesParentsAcceptsExistingAndFailsUnderAFile) {
  testing::TempDir dir;
  ASSERT_TRUE(create_folders(dir / "a" / "b" / "c").ok());
  EXPECT_TRUE(fs::is_directory(dir / "a" / "b" / "c"));
  EXPECT_TRUE(create_folders(dir / "a" / "b").ok());

  testing::write_file(dir / "file", "x");
  Status under_file = create_folders(dir / "file" / "sub");
  ASSERT_FALSE(under_file.ok());
  EXPECT_EQ(under_file.error().full(), "Not a directory (os error 20)");
}

using testing::read_file;
using testing::TempDir;
using testing::write_file;

TEST(FolderHandle, SubFoldersAreOpenedOrMadeButNeverThroughALink) {
  TempDir dir;
  fs::create_directories(dir / "real");
  fs::create_directories(dir / "outside");
  fs::create_directory_symlink(dir / "outside", dir / "link");
  write_file(dir / "file", "x");
  auto parent = FolderHandle::open(dir.path());
  ASSERT_TRUE(parent.ok()) << parent.error().full();

  EXPECT_TRUE(parent->open_folder("real").ok());
  EXPECT_EQ(parent->open_folder("missing").error().full(), "No such file or directory (os error 2)");
  auto made = parent->open_folder("made", 0700);
  ASSERT_TRUE(made.ok()) << made.error().full();
  EXPECT_EQ(made->path(), dir / "made");
  EXPECT_EQ(fs::status(dir / "made").permissions() & fs::perms::all, fs::perms::owner_all);
  EXPECT_EQ(parent->open_folder("link", 0700).error().full(),
            "refusing a symbolic link in place of the folder " + (dir / "link").string());
  EXPECT_EQ(parent->open_folder("file", 0700).error().full(), "not a folder: " + (dir / "file").string());
  EXPECT_FALSE(FolderHandle::open(dir / "link").ok());
  EXPECT_TRUE(FolderHandle::open(dir / "link", true).ok());
  EXPECT_TRUE(fs::is_empty(dir / "outside"));
}

// Everything done through an open folder stays in it when the folder is swapped for a link.
TEST(FolderHandle, WorkThroughAnOpenFolderStaysThereAfterASwap) {
  TempDir dir;
  fs::create_directories(dir / "a" / "from");
  fs::create_directories(dir / "outside" / "from");
  fs::create_directories(dir / "a" / "empty");
  fs::create_directories(dir / "outside" / "empty");
  write_file(dir / "a" / "old", "old");
  write_file(dir / "a" / "from" / "moving", "m");
  write_file(dir / "outside" / "old", "keep me");
  write_file(dir / "outside" / "from" / "moving", "keep me");
  auto a = FolderHandle::open(dir / "a");
  ASSERT_TRUE(a.ok());
  auto from = a->open_folder("from");
  ASSERT_TRUE(from.ok());
  fs::rename(dir / "a", dir / "a.moved");
  fs::create_directory_symlink(dir / "outside", dir / "a");

  ASSERT_TRUE(a->write_file_atomic("record", "new", 0600).ok());
  ASSERT_TRUE(a->remove_file("old").ok());
  ASSERT_TRUE(from->rename_to("moving", *a, "moved").ok());
  auto created = a->create_file("created", 0600);
  ASSERT_TRUE(created.ok());
  ::close(*created);
  ASSERT_TRUE(a->remove_folder("empty").ok());
  EXPECT_EQ(read_file(a->entry_path("record")), "new");  // a path through the descriptor, not the name
  EXPECT_EQ(read_file(dir / "a.moved" / "record"), "new");
  EXPECT_EQ(read_file(dir / "a.moved" / "moved"), "m");
  EXPECT_TRUE(fs::exists(dir / "a.moved" / "created"));
  EXPECT_FALSE(fs::exists(dir / "a.moved" / "old"));
  EXPECT_EQ(read_file(dir / "outside" / "old"), "keep me");
  EXPECT_EQ(read_file(dir / "outside" / "from" / "moving"), "keep me");
  EXPECT_FALSE(fs::exists(dir / "outside" / "record"));
  EXPECT_FALSE(fs::exists(dir / "a.moved" / "empty"));
  EXPECT_TRUE(fs::exists(dir / "outside" / "empty"));

  // A link as the file's own name is neither written through nor read unless asked.
  fs::create_symlink(dir / "outside" / "old", dir / "a.moved" / "planted");
  EXPECT_FALSE(a->create_file("planted", 0600).ok());
  EXPECT_FALSE(a->read_file("planted", false).ok());
  EXPECT_EQ(*a->read_file("planted"), "keep me");
  EXPECT_FALSE(a->remove_folder("planted").ok());  // a link is never removed as a folder
  ASSERT_TRUE(a->remove_file("planted").ok());
  EXPECT_EQ(read_file(dir / "outside" / "old"), "keep me");
}

}  // namespace
}  // namespace velmora
