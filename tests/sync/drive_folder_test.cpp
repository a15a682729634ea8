// The drive folder's place and layout, its path tests, the ignore test and stored paths made native.
#include "drive/sync/drive_folder.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "drive/sync/remote_pull.h"
#include "tests/sync/sync_world.h"

namespace velmora::core {
namespace {

using testing::SyncWorld;
using velmora::testing::FakeDriveService;

// Exercises the drive folder helpers in two ways: against a real folder and item store set up by
// SyncWorld, and on fixed path strings under a made-up root. The folder tests build a state on
// disk, call a helper, then check its result together with modes or log text. The path tests run
// tables of cases, including near misses that must not match. Each test makes its own world or
// root, so no state passes between them.
TEST(DriveFolder, LinuxUserGetsKossamInHomeWithRelayFoldersAndFailingRelayIsIgnored) {
  SyncWorld world;
  EXPECT_EQ(local_drive_root(*world.core), world.home() / "Kossam");

  auto made = ensure_local_drive_folder(*world.core);
  ASSERT_TRUE(made.ok()) << made.error().full();
  EXPECT_EQ(*made, world.root());
  for (auto sub : {"Pictures", "Videos", "Files"}) EXPECT_TRUE(std::filesystem::is_directory(world.root() / "Nembra" / sub));
  EXPECT_TRUE(ensure_local_drive_folder(*world.core).ok());  // already there is fine

  auto trash = ensure_trash_dir(*world.core);
  ASSERT_TRUE(trash.ok());
  EXPECT_EQ(*trash, world.root() / "Trash");

  // A file where the relay folder belongs fails the relay folders but not the drive folder.
  std::filesystem::remove_all(world.root());
  SyncWorld::write(world.root() / "Nembra", "x");
  auto relay = ensure_relay_folders(*world.core);
  ASSERT_FALSE(relay.ok());
  // The file blocks the parent of all three relay folders, yet the message names Pictures alone.
  EXPECT_EQ(relay.error().message(), "create Nembra Pictures directory");
  EXPECT_TRUE(ensure_local_drive_folder(*world.core).ok());

  // A file where the drive folder belongs fails with the drive folder's context.
  std::filesystem::remove_all(world.root());
  // The root was just removed, so this makes a regular file at the root's own path.
  SyncWorld::write(world.root(), "x");
  auto blocked = ensure_local_drive_folder(*world.core);
  ASSERT_FALSE(blocked.ok());
  EXPECT_EQ(blocked.error().message(), "create local Kossam folder");
}

// Uses lstat, so a symbolic link is not followed. The mask keeps the set-id and sticky bits, so
// comparing with 0700 also proves those are clear. A path that can't be read gives 0, which fails
// every comparison made here.
mode_t mode_of(const std::filesystem::path& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
}

// The drive is private like the data folder: what the program makes is 0700 (folders) and 0600
// (downloads); a drive folder the user opened to others stays open, and the log says so.
TEST(DriveFolder, WhatTheProgramMakesIsPrivateAndAFolderOpenedByTheUserStaysOpen) {
  FakeDriveService drive;
  SyncWorld world;
  world.use_drive(drive);
  ASSERT_TRUE(ensure_local_drive_folder(*world.core).ok());
  for (auto folder : {world.root(), world.root() / "Nembra", world.root() / "Nembra" / "Files"})
    EXPECT_EQ(mode_of(folder), 0700u) << folder;
  // The parent ids chain one.bin under Files under Nembra, which is where the pull must write it.
  drive.add_folder({"n", "Nembra"});
  drive.add_folder({"fi", "Files", "n"});
  drive.add_file({"r1", "one.bin", "fi", "first", "nembra_relay", "none"});
  // The store knows this item and the disk holds its file, but the service doesn't list it. The
  // pull therefore has something to move, and the Trash folder checked below gets made.
  world.add_file("gone", "gone.txt");
  SyncWorld::write(world.root() / "gone.txt", "mine");  // vanished from the service: to the Trash
  ASSERT_TRUE(pull_remote_tree(*world.core).ok());
  EXPECT_EQ(mode_of(world.root() / "Nembra" / "Files" / "one.bin"), 0600u);
  EXPECT_EQ(mode_of(world.root() / "Trash"), 0700u);
  // Checked before the chmod, so the log entry found later can only come from the opened folder.
  EXPECT_EQ(world.log_text().find("open to other users"), std::string::npos);

  // chmod isn't subject to the umask, so the mode is exactly 0755 before the folder is ensured
  // again.
  ASSERT_EQ(::chmod(world.root().c_str(), 0755), 0);
  ASSERT_TRUE(ensure_local_drive_folder(*world.core).ok());
  EXPECT_EQ(mode_of(world.root()), 0755u);
  EXPECT_NE(world.log_text().find("The drive folder is open to other users; left as it is\n" + world.root().string()),
            std::string::npos)
      << world.log_text();
}

TEST(DriveFolder, TrashAndRelayPathTests) {
  const std::filesystem::path root = "/home/u/Kossam";
  struct Case {
    std::string path;
    bool trash;
    bool relay;
  };
  // Only the first name below the root counts, compared whole and without regard to case:
  // TRASH/x.txt matches, Trashcan and Docs/Trash don't. Backslashes separate names as slashes do,
  // and repeated slashes count as one.
  const Case cases[] = {
      {"/home/u/Kossam", false, false},
      {"/home/u/Other/Trash", false, false},
      {"/home/u/Kossam/Trashcan", false, false},
      {"/home/u/Kossam/Docs/Trash", false, false},
      {"/home/u/Kossam/trash", true, false},
      {"/home/u/Kossam/TRASH/x.txt", true, false},
      {"/home/u/Kossam\\Trash\\a\\b", true, false},
      {"/home/u//Kossam///Trash", true, false},
      {"home/u/Kossam/Trash", false, false},  // no root prefix: never under the root
      {"/home/u/kossam/Trash", false, false},  // the root's own names compare exactly
      {"/home/u/Kossam/Nembra", false, true},
      {"/home/u/Kossam/nembra/Files/a.jpg", false, true},
      {"/home/u/Kossam/Nembra2", false, false},
      {"/home/u/Kossam/Docs/Nembra", false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_trash_path(c.path, root), c.trash) << c.path;
    EXPECT_EQ(is_relay_path(c.path, root), c.relay) << c.path;
  }
}

TEST(DriveFolder, IgnoredNamesAndSystemMark) {
  SyncWorld world;
  std::filesystem::create_directories(world.root());
  struct Case {
    std::string name;
    bool ignored;
  };
  // None of these files exists, so the name alone decides, in any letter case. The last entry
  // shows that a missing file with an ordinary name is not ignored.
  const Case cases[] = {{"Thumbs.DB", true},         {"DESKTOP.INI", true},   {".DS_Store", true},
                        {"ehthumbs.db", true},       {"$Recycle.Bin", true},  {"System Volume Information", true},
                        {"thumbs.db.bak", false},    {"notes.txt", false},    {"missing-file.txt", false}};
  for (const auto& c : cases) EXPECT_EQ(is_ignored_local_name(world.root() / c.name), c.ignored) << c.name;

  // The same file is tested before and after marking, so the changed answer comes from the mark
  // and not the name.
  SyncWorld::write(world.root() / "plain.txt");
  EXPECT_FALSE(is_ignored_local_name(world.root() / "plain.txt"));
  SyncWorld::mark_system(world.root() / "plain.txt");
  EXPECT_TRUE(is_ignored_local_name(world.root() / "plain.txt"));
}

TEST(DriveFolder, StoredPathsBecomeNativeOnlyWhenEverySegmentIsAPlainName) {
  const std::filesystem::path root = "/home/u/Kossam";
  auto good = native_item_path(root, "Docs\\Sub\\report.pdf");
  ASSERT_TRUE(good.ok());
  EXPECT_EQ(*good, root / "Docs" / "Sub" / "report.pdf");

  // A doubled or trailing backslash leaves an empty segment, which is refused like "..". The
  // explicit length 3 keeps the embedded NUL; without it the string would end at "a", a plain
  // name.
  const std::string hostile[] = {"..",       "Docs\\..\\..\\etc", ".",        "\\etc\\passwd", "/etc/passwd",
                                 "Docs\\\\x", "a/../../b",         "C:\\x",    "Docs\\",        std::string("a\0b", 3)};
  for (const auto& path : hostile) {
    auto refused = native_item_path(root, path);
    ASSERT_FALSE(refused.ok()) << path;
    EXPECT_TRUE(refused.error().message().starts_with("unsafe Kossam item path")) << path;
  }
}

TEST(DriveFolder, LocalItemPathAnswersLiveItemsAndRefusesHostileStoredPaths) {
  SyncWorld world;
  world.add_folder("d1", "Docs");
  world.add_file("f1", "a.txt", "d1");
  world.add_file("f2", "gone.txt", "d1");
  // The row stays in the table with its flag set, so the lookup has to check the flag and not just
  // the id.
  world.exec("UPDATE items SET deleted = 1 WHERE id = 'f2'");

  auto found = local_item_path(*world.core, "f1");
  ASSERT_TRUE(found.ok());
  ASSERT_TRUE(found->has_value());
  EXPECT_EQ((*found)->relative_path, "Docs\\a.txt");
  EXPECT_EQ((*found)->local_path, world.root() / "Docs" / "a.txt");

  // An unknown id and a deleted item both give success with no value, not an error.
  for (auto id : {"nope", "f2"}) {
    auto none = local_item_path(*world.core, id);
    ASSERT_TRUE(none.ok());
    EXPECT_FALSE(none->has_value()) << id;
  }

  // SQLite takes backslashes literally, so the stored path is ..\..\etc\passwd. The item is still
  // live, so only its path can cause the refusal, which here is an empty answer plus a log line
  // where native_item_path returns an error.
  world.exec("UPDATE items SET relative_path = '..\\..\\etc\\passwd' WHERE id = 'f1'");
  auto hostile = local_item_path(*world.core, "f1");
  ASSERT_TRUE(hostile.ok());
  EXPECT_FALSE(hostile->has_value());
  EXPECT_NE(world.log_text().find("Refused unsafe Kossam item path"), std::string::npos) << world.log_text();
}

TEST(DriveFolder, UnicodeLowerCaseFoldsBeyondAscii) {
  // ß is already lower case and stays one letter; it isn't expanded to ss.
  EXPECT_EQ(unicode_lower("Docs\\ÄÖÜ Straße"), "docs\\äöü straße");
  EXPECT_EQ(unicode_lower("ΣΟΦΙΑ"), "σοφια");
  // The result can be longer than the input: this letter's two UTF-8 bytes become three, an i
  // followed by a combining dot above.
  EXPECT_EQ(unicode_lower("İ"), "i\xCC\x87");
}

}  // namespace
}  // namespace velmora::core
