// Soft-trash with a fixed clock, the orphan walk and the relay directories, on real folders and rows.
#include "drive/sync/local_reconcile.h"

#include <gtest/gtest.h>
#include <sys/xattr.h>
#include <unistd.h>

#include "drive/sync/drive_folder.h"
#include "platform/linux/placeholder_folder.h"
#include "tests/sync/sync_world.h"

namespace velmora::core {
namespace {

using testing::SyncWorld;

// 13 December 2026, 13:15:00.123 UTC.
ManualClock fixed_clock() {
  ManualClock clock = ManualClock::at_unix_seconds(1797167700);
  // The start is given in whole seconds, so the extra 123 ms are what prove that the names carry
  // milliseconds: 13:15:00.123 becomes T131500123.
  clock.advance(std::chrono::milliseconds(123));
  return clock;
}

std::vector<std::string> trash_names(const SyncWorld& world) {
  std::vector<std::string> names;
  // Without a Trash folder the directory iterator would throw, so a missing folder counts as an
  // empty list.
  if (!std::filesystem::exists(world.root() / "Trash")) return names;
  for (auto& e : std::filesystem::directory_iterator(world.root() / "Trash")) names.push_back(e.path().filename());
  // Directory order is unspecified, and sorting makes the list comparable with a fixed one.
  std::sort(names.begin(), names.end());
  return names;
}

bool has_row(const SyncWorld& world, const std::string& id) {
  return !world.rows("SELECT id FROM items WHERE id = '" + id + "'").empty();
}

TEST(SoftTrash, NameIsTheUtcTimeToTheMillisecondAndThePathWithSeparatorsDoubled) {
  ManualClock clock = fixed_clock();
  // ScopedTime keeps a pointer to the clock, so the clock is declared first and destroyed last.
  // The same order is kept in the tests below.
  ScopedTime time(&clock);
  // Both kinds of separator become two underscores, so a stored path with backslashes and one with
  // slashes give names of the same form.
  EXPECT_EQ(soft_trash_name("Docs\\Report.pdf"), "20261213T131500123__Docs__Report.pdf");
  EXPECT_EQ(soft_trash_name("a/b\\c"), "20261213T131500123__a__b__c");
}

TEST(SoftTrash, FilesLeaveTheFolderWithoutLosingLocalContent) {
  ManualClock clock = fixed_clock();
  ScopedTime time(&clock);
  SyncWorld world;
  world.add_folder("d1", "Docs");
  const auto root = world.root();
  // Two sources decide whether a file is kept: what the disk holds and what the row says. Either
  // of them is enough to send it to Trash; with neither, the file is removed outright. The row
  // goes in all five cases, even when there was no file.
  struct Case {
    std::string id;
    std::function<void(const std::filesystem::path&)> make;  // what lies at Docs/<id>.txt
    bool mark_hydrated;
    bool in_trash;
  };
  const Case cases[] = {
      {"missing", [](auto&) {}, false, false},
      {"placeholder", [](auto& p) { SyncWorld::make_placeholder(p); }, false, false},
      {"real", [](auto& p) { SyncWorld::write(p, "mine"); }, false, true},
      // A hydrated placeholder still carries the mark but holds the user's bytes.
      {"hydrated",
       [](auto& p) {
         SyncWorld::make_placeholder(p);
         SyncWorld::write(p, "hydrated bytes");
       },
       false, true},
      // The row says hydrated although the disk shows no data yet: kept too.
      {"row-hydrated", [](auto& p) { SyncWorld::make_placeholder(p); }, true, true},
  };
  for (const auto& c : cases) {
    // All cases share one fixed time, so it is the distinct ids that keep their names in Trash
    // apart.
    world.add_file(c.id, c.id + ".txt", "d1");
    if (c.mark_hydrated) {
      ASSERT_TRUE(update_item_local_state(world.core->database, c.id, LocalState::Hydrated).ok());
    }
    c.make(root / "Docs" / (c.id + ".txt"));
    // The path is passed in its stored form with a backslash, while the file on disk was made
    // through the native path.
    auto trashed = soft_trash_file(*world.core, root, "Docs\\" + c.id + ".txt", c.id);
    ASSERT_TRUE(trashed.ok()) << c.id << ": " << trashed.error().full();
    EXPECT_FALSE(has_row(world, c.id)) << c.id;
    // symlink_status looks at the entry itself, so even a dangling link left at this place would
    // count as still there.
    EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(root / "Docs" / (c.id + ".txt")))) << c.id;
    const std::string trash_name = "20261213T131500123__Docs__" + c.id + ".txt";
    EXPECT_EQ(std::filesystem::exists(root / "Trash" / trash_name), c.in_trash) << c.id;
  }
  EXPECT_EQ(velmora::testing::read_file(root / "Trash" / "20261213T131500123__Docs__real.txt"), "mine");
}

TEST(SoftTrash, FailedMoveKeepsRowAndFileForTheNextPull) {
  ManualClock clock = fixed_clock();
  ScopedTime time(&clock);
  SyncWorld world;
  const auto root = world.root();
  world.add_file("f1", "Report.pdf");
  SyncWorld::write(root / "Report.pdf", "mine");
  // A non-empty folder already bears the target name: the rename cannot replace it.
  SyncWorld::write(root / "Trash" / "20261213T131500123__Report.pdf" / "x");
  auto moved = soft_trash_file(*world.core, root, "Report.pdf", "f1");
  ASSERT_FALSE(moved.ok());
  EXPECT_EQ(moved.error().message(), "soft-trash move from " + (root / "Report.pdf").string() + " to " +
                                         (root / "Trash" / "20261213T131500123__Report.pdf").string());
  // The row must outlive a failed move. If it were dropped first, the file would remain on disk
  // with nothing in the database that knows it.
  EXPECT_TRUE(has_row(world, "f1"));
  EXPECT_TRUE(std::filesystem::exists(root / "Report.pdf"));

  // A file where the trash folder belongs: the trash cannot be made.
  std::filesystem::remove_all(root / "Trash");
  // The folder from the first half had to be removed before a plain file could take its name. The
  // item can be used again because the first failure left both its row and its file.
  SyncWorld::write(root / "Trash", "not a folder");
  auto blocked = soft_trash_file(*world.core, root, "Report.pdf", "f1");
  ASSERT_FALSE(blocked.ok());
  EXPECT_EQ(blocked.error().message(), "create Kossam Trash directory");
  EXPECT_TRUE(has_row(world, "f1"));
}

TEST(SoftTrash, FoldersGoWhenEmptyAndMoveWholeOtherwise) {
  ManualClock clock = fixed_clock();
  ScopedTime time(&clock);
  SyncWorld world;
  const auto root = world.root();
  world.add_folder("empty", "Empty");
  world.add_folder("full", "Full");
  world.add_folder("gone", "Gone");
  std::filesystem::create_directories(root / "Empty");
  SyncWorld::write(root / "Full" / "Sub" / "keep.txt", "mine");
  // The three folders are empty on disk, filled two levels deep, and present as a row alone. The
  // spelled-out std::pair gives the list its element type, which cannot be deduced from the bare
  // braces after it.
  for (auto [id, path] : {std::pair{"empty", "Empty"}, {"full", "Full"}, {"gone", "Gone"}}) {
    auto done = soft_trash_folder(*world.core, root, path, id);
    ASSERT_TRUE(done.ok()) << id << ": " << done.error().full();
    EXPECT_FALSE(has_row(world, id)) << id;
  }
  EXPECT_FALSE(std::filesystem::exists(root / "Empty"));
  EXPECT_FALSE(std::filesystem::exists(root / "Full"));
  // The filled folder arrives as a single entry with its tree intact. The empty and the absent one
  // leave no trace in Trash.
  EXPECT_EQ(trash_names(world), std::vector<std::string>({"20261213T131500123__Full"}));
  EXPECT_EQ(velmora::testing::read_file(root / "Trash" / "20261213T131500123__Full" / "Sub" / "keep.txt"), "mine");
}

TEST(SoftTrash, HostileStoredPathsNeverReachOutsideTheDriveFolder) {
  SyncWorld world;
  const auto root = world.root();
  // A new SyncWorld has no drive folder on disk yet, and the link below needs one to lie in.
  std::filesystem::create_directories(root);
  SyncWorld::write(world.outside() / "victim.txt", "precious");
  SyncWorld::write(world.outside() / "dir" / "victim.txt", "precious");
  // A folder on the way that is a link to elsewhere.
  std::filesystem::create_directory_symlink(world.outside() / "dir", root / "Docs");
  world.add_file("f1", "x");
  world.add_file("f2", "y");
  // The rows are made with plain names and then given these paths, so that the database holds the
  // same text as the calls below pass in.
  world.exec("UPDATE items SET relative_path = '..\\..\\victim.txt' WHERE id = 'f1';"
             "UPDATE items SET relative_path = 'Docs\\victim.txt' WHERE id = 'f2';");
  // A refused path is not an error for the caller: the call returns ok, and the refusal shows in
  // the log text checked at the end. The second path has no ".." in it and leaves the drive folder
  // through the Docs link, so looking at the text of a path is not enough.
  EXPECT_TRUE(soft_trash_file(*world.core, root, "..\\..\\victim.txt", "f1").ok());
  EXPECT_TRUE(soft_trash_file(*world.core, root, "Docs\\victim.txt", "f2").ok());
  EXPECT_TRUE(soft_trash_folder(*world.core, root, "..", "f1").ok());
  EXPECT_EQ(velmora::testing::read_file(world.outside() / "victim.txt"), "precious");
  EXPECT_EQ(velmora::testing::read_file(world.outside() / "dir" / "victim.txt"), "precious");
  EXPECT_TRUE(trash_names(world).empty());
  EXPECT_NE(world.log_text().find("Refused unsafe Kossam item path"), std::string::npos);
}

TEST(OrphanWalk, PlaceholdersAndEmptyFoldersGoRealFilesStay) {
  SyncWorld world;
  const auto root = world.root();
  world.add_folder("d1", "Docs");
  world.add_file("k1", "known.txt", "d1");
  SyncWorld::make_placeholder(root / "Docs" / "known.txt");         // known: stays
  SyncWorld::make_placeholder(root / "stray.txt");                  // unknown placeholder: goes
  // ...also one as the layer makes it, whose marks take an attribute block of their own on ext4
  SyncWorld::make_placeholder(root / "layer.txt");
  // The identity is 7 bytes long, without a terminating zero, and belongs to no row of this test,
  // which has just d1 and k1.
  ASSERT_EQ(setxattr((root / "layer.txt").c_str(), platform::kIdentityAttribute, "gone-id", 7, 0), 0);
  ASSERT_EQ(setxattr((root / "layer.txt").c_str(), platform::kDehydratedAttribute, "1", 1, 0), 0);
  // truncate gives the file a length of 5 without writing any data, so a size above zero must not
  // be taken for the user's content.
  ASSERT_EQ(truncate((root / "layer.txt").c_str(), 5), 0);
  SyncWorld::write(root / "new.txt", "mine");                       // unknown real file: stays
  // Both levels go, which needs the walk to work from the bottom up: JustMade is empty once Deeper
  // has been removed.
  std::filesystem::create_directories(root / "JustMade" / "Deeper");  // unknown empty folders: go
  SyncWorld::write(root / "Mixed" / "real.txt", "mine");           // unknown folder with a real file: stays
  SyncWorld::make_placeholder(root / "Mixed" / "stray.txt");        // ...after its stray placeholder goes
  SyncWorld::make_placeholder(root / "Trash" / "p.txt");            // never looked into
  // The relay folder is "Nembra" elsewhere in these tests. The upper-case spelling shows that it
  // is left alone whatever the case of its name.
  SyncWorld::make_placeholder(root / "NEMBRA" / "p.txt");
  SyncWorld::make_placeholder(root / "desktop.ini");                // ignored names stay
  std::filesystem::create_directories(root / "Docs" / "Known");
  std::filesystem::create_directory_symlink(root, root / "Docs" / "loop");  // a loop: not followed
  SyncWorld::make_placeholder(world.outside() / "away" / "p.txt");
  // Behind this link lies a placeholder that no row knows. A walk that followed the link would
  // delete it outside the drive folder.
  std::filesystem::create_directory_symlink(world.outside() / "away", root / "away");

  auto walked = reconcile_local_orphans(*world.core, root);
  ASSERT_TRUE(walked.ok()) << walked.error().full();
  EXPECT_TRUE(std::filesystem::exists(root / "Docs" / "known.txt"));
  EXPECT_FALSE(std::filesystem::exists(root / "stray.txt"));
  EXPECT_FALSE(std::filesystem::exists(root / "layer.txt"));
  EXPECT_TRUE(std::filesystem::exists(root / "new.txt"));
  EXPECT_FALSE(std::filesystem::exists(root / "JustMade"));
  EXPECT_TRUE(std::filesystem::exists(root / "Mixed" / "real.txt"));
  EXPECT_FALSE(std::filesystem::exists(root / "Mixed" / "stray.txt"));
  EXPECT_TRUE(std::filesystem::exists(root / "Trash" / "p.txt"));
  EXPECT_TRUE(std::filesystem::exists(root / "NEMBRA" / "p.txt"));
  EXPECT_TRUE(std::filesystem::exists(root / "desktop.ini"));
  EXPECT_FALSE(std::filesystem::exists(root / "Docs" / "Known"));  // unknown and empty
  EXPECT_TRUE(std::filesystem::exists(std::filesystem::symlink_status(root / "Docs" / "loop")));
  EXPECT_TRUE(std::filesystem::exists(world.outside() / "away" / "p.txt"));
}

TEST(OrphanWalk, UnreadableRootFails) {
  SyncWorld world;
  // Nothing has created the drive folder yet, so it cannot be listed. That has to come back as an
  // error and not pass for a folder without orphans.
  auto walked = reconcile_local_orphans(*world.core, world.root());
  ASSERT_FALSE(walked.ok());
  EXPECT_EQ(walked.error().message(), "read Kossam directory for orphans");
}

TEST(RelayFolders, EveryFolderItemInsideTheRelayFolderGetsADirectory) {
  SyncWorld world;
  world.add_folder("n", "Nembra");
  world.add_folder("p", "Pictures", "n");
  // The directory path comes from the chain of parents: y lies in p and p in n, which gives
  // Nembra/Pictures/2024.
  world.add_folder("y", "2024", "p");
  world.add_folder("d", "Docs");
  ASSERT_TRUE(create_local_folders(*world.core).ok());
  EXPECT_TRUE(std::filesystem::is_directory(world.root() / "Nembra" / "Pictures" / "2024"));
  // No row asks for Files; it is made along with the directories that have one.
  EXPECT_TRUE(std::filesystem::is_directory(world.root() / "Nembra" / "Files"));
  EXPECT_FALSE(std::filesystem::exists(world.root() / "Docs"));

  // A plain remove is enough, as the directory is still empty. The second run meets Nembra and
  // Pictures already in place and fails at 2024 alone, so directories that exist are no error.
  std::filesystem::remove(world.root() / "Nembra" / "Pictures" / "2024");
  SyncWorld::write(world.root() / "Nembra" / "Pictures" / "2024", "file in the way");
  auto blocked = create_local_folders(*world.core);
  ASSERT_FALSE(blocked.ok());
  EXPECT_EQ(blocked.error().message(),
            "create Nembra directory " + (world.root() / "Nembra" / "Pictures" / "2024").string());
}

}  // namespace
}  // namespace velmora::core
