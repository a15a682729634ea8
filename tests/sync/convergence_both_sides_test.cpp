// Whole cycles where one side deletes or moves what the other side edited or added meanwhile: the edit
// wins over the delete, a move and an edit give the edited file at the new place, and nothing either
// side wrote is lost.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <map>
#include <optional>
#include <regex>

#include "base/clock.h"
#include "base/os_error.h"
#include "drive/sync/agreed_state.h"
#include "drive/sync/file_download.h"
#include "drive/sync/local_scan.h"
#include "drive/sync/mutation_push.h"
#include "drive/sync/sync_cycle.h"
#include "platform/linux/placeholder_folder.h"
#include "tests/sync/convergence_trees.h"
#include "tests/sync/drive_sides.h"
#include "tests/sync/sync_world.h"

namespace velmora::core {
namespace {

using testing::SyncWorld;
using velmora::testing::FakeDriveService;
using Tree = std::map<std::string, std::string>;

// Both sides of one drive, and what the service was asked to delete.
struct Sides : testing::DriveSides {
  std::string file_id(const std::string& name) const {
    for (const auto& f : drive.files())
      if (f.name == name) return f.id;
    return {};
  }
  bool deleted_there(const std::string& id) const {
    for (const auto& r : drive.requests())
      if (r.method == "DELETE" && r.path.ends_with("/" + id)) return true;
    return false;
  }
};

using testing::up_to_date;

// The tree with a conflicted copy's time taken out of its name, so expected trees can spell it.
Tree without_copy_time(const Tree& tree) {
  static const std::regex kCopyTime(R"( \(conflicted copy [0-9-]+ [0-9]+\))");
  Tree out;
  for (const auto& [path, bytes] : tree) out[std::regex_replace(path, kCopyTime, " (conflicted copy)")] = bytes;
  return out;
}

// The service moves its file `name` into its folder `folder`.
void move_there(FakeDriveService& drive, const std::string& name, const std::string& folder) {
  for (const auto& f : drive.folders())
    if (f.name == folder)
      for (auto file : drive.files())
        if (file.name == name) {
          drive.remove_file(file.id);
          file.folder_id = f.id;
          drive.add_file(file);
        }
}

// Agreed on both sides first; then a delete here and an edit or a new file there, in one folder or
// below a folder removed here (a file moved in from where it still stands here is new in it). What the
// user removed that nothing changed there goes on both sides, also what the service moved within it.
struct DeleteCase {
  const char* what;
  Tree start;
  std::vector<std::string> removed_here;
  std::function<void(FakeDriveService&)> there;
  std::string kept;  // the name of the file the service changed or made, never deleted
  Tree expected;
};

TEST(BothSides, AnEditOrANewFileThereBeatsADeleteHere) {
  const DeleteCase cases[] = {
      {"a file deleted here, edited there",
       {{"b.txt", "ours"}, {"keep.txt", "k"}},
       {"b.txt"},
       [](FakeDriveService& d) {
         for (const auto& f : d.files())
           if (f.name == "b.txt") d.set_content(f.id, "theirs, longer");
       },
       "b.txt",
       {{"b.txt", "theirs, longer"}, {"keep.txt", "k"}}},
      {"a folder deleted here, a file in it edited there",
       {{"D/x.txt", "ex"}, {"D/y.txt", "why"}, {"keep.txt", "k"}},
       {"D"},
       [](FakeDriveService& d) {
         for (const auto& f : d.files())
           if (f.name == "x.txt") d.set_content(f.id, "ex, edited there");
       },
       "x.txt",
       {{"D/", ""}, {"D/x.txt", "ex, edited there"}, {"keep.txt", "k"}}},
      {"a folder deleted here, a file added in its subfolder there",
       {{"D/E/x.txt", "ex"}, {"D/y.txt", "why"}, {"keep.txt", "k"}},
       {"D"},
       [](FakeDriveService& d) {
         for (const auto& f : d.folders())
           if (f.name == "E") d.add_file({"new-1", "n.txt", f.id, "new there"});
       },
       "n.txt",
       {{"D/", ""}, {"D/E/", ""}, {"D/E/n.txt", "new there"}, {"keep.txt", "k"}}},
      {"a folder deleted here, a file that stands here moved into it there: new in it, the file follows",
       {{"a.txt", "ay"}, {"D/y.txt", "why"}, {"keep.txt", "k"}},
       {"D"},
       [](FakeDriveService& d) { move_there(d, "a.txt", "D"); },
       "a.txt",
       {{"D/", ""}, {"D/a.txt", "ay"}, {"keep.txt", "k"}}},
      {"a folder deleted here, a file in it moved there into its subfolder: the deletion follows it",
       {{"D/x.txt", "ex"}, {"D/E/y.txt", "why"}, {"keep.txt", "k"}},
       {"D"},
       [](FakeDriveService& d) { move_there(d, "x.txt", "E"); },
       "keep.txt",
       {{"keep.txt", "k"}}},
      {"two folders deleted here, a file of one moved there into the other: the deletion follows it",
       {{"D/y.txt", "why"}, {"F/x.txt", "ex"}, {"keep.txt", "k"}},
       {"D", "F"},
       [](FakeDriveService& d) { move_there(d, "x.txt", "D"); },
       "keep.txt",
       {{"keep.txt", "k"}}},
      {"the same, moved the other way",
       {{"D/y.txt", "why"}, {"F/x.txt", "ex"}, {"keep.txt", "k"}},
       {"D", "F"},
       [](FakeDriveService& d) { move_there(d, "y.txt", "F"); },
       "keep.txt",
       {{"keep.txt", "k"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Sides sides;
    for (const auto& [path, bytes] : c.start) SyncWorld::write(sides.world.root() / path, bytes);
    sides.sync();
    sides.sync();
    for (const auto& path : c.removed_here) std::filesystem::remove_all(sides.world.root() / path);
    c.there(sides.drive);
    const std::string kept = sides.file_id(c.kept);
    sides.sync();
    sides.sync();
    EXPECT_EQ(sides.service(), c.expected);
    EXPECT_EQ(sides.local(), c.expected);
    EXPECT_FALSE(sides.deleted_there(kept));
    EXPECT_EQ(sides.message(), up_to_date(c.expected));
  }
}

// A file made there in a folder made there, its download refused by a full disk: the folder stands
// here empty, and the user deletes it or puts a file in its place. The file never came down, so the
// folder's deletion is no deletion of it: it stays there with its folder, the status keeps naming it,
// and it comes here once the disk has room. A file put in the folder's place goes up beside it.
TEST(BothSides, AFileMadeThereThatAFullDiskKeptFromHereStaysWhenItsFolderGoesHere) {
  struct Case {
    const char* what;
    std::function<void(const std::filesystem::path&)> here;
    Tree expected;
  };
  ManualClock clock(std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now()));
  ScopedTime time(&clock);
  const std::string aside = conflict_copy_name("D");
  const Case cases[] = {
      {"the folder deleted here", [](const std::filesystem::path& d) { std::filesystem::remove(d); },
       {{"D/", ""}, {"D/x.txt", "made there"}}},
      {"the folder replaced here by a file",
       [](const std::filesystem::path& d) {
         std::filesystem::remove(d);
         SyncWorld::write(d, "mine");
       },
       {{"D/", ""}, {"D/x.txt", "made there"}, {aside, "mine"}}},
  };
  using FullDisk = testing::DiskFullHalfway;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Sides sides;
    const auto root = sides.world.root();
    sides.drive.add_folder({"folder-there", "D"});
    sides.drive.add_file({"file-there", "x.txt", "folder-there", "made there"});
    FullDisk full;
    {
      ScopedDownloadFileOperations disk(&full);
      sides.sync();
      ASSERT_EQ(sides.local(), (Tree{{"D/", ""}}));
      c.here(root / "D");
      sides.sync();
      EXPECT_FALSE(sides.deleted_there("file-there"));
      EXPECT_FALSE(sides.deleted_there("folder-there"));
      EXPECT_EQ(sides.message(), "Kossam could not fetch 1 files: D/x.txt.");
    }
    sides.syncs(2);
    EXPECT_EQ(sides.service(), c.expected);
    EXPECT_EQ(sides.local(), c.expected);
    EXPECT_TRUE(sides.trash().empty());
    EXPECT_EQ(sides.message(), up_to_date(c.expected));
  }
}

// Agreed on both sides first; then an edit or a move here while the service deleted the file: what
// the user wrote stays, where the user put it, and goes up as a new file; also when its upload is
// refused once, so the pull meets the deletion while the change still waits here.
TEST(BothSides, AnEditOrAMoveHereBeatsADeleteThere) {
  struct Case {
    const char* what;
    std::function<void(const std::filesystem::path&)> here;
    Tree expected;
  };
  const Case cases[] = {
      {"edited here", [](const std::filesystem::path& root) { SyncWorld::write(root / "b.txt", "ours, edited"); },
       {{"D/", ""}, {"b.txt", "ours, edited"}}},
      {"moved here", [](const std::filesystem::path& root) { std::filesystem::rename(root / "b.txt", root / "D/b.txt"); },
       {{"D/", ""}, {"D/b.txt", "ours"}}},
      {"moved and edited here",
       [](const std::filesystem::path& root) {
         std::filesystem::rename(root / "b.txt", root / "D/c.txt");
         SyncWorld::write(root / "D/c.txt", "ours, edited");
       },
       {{"D/", ""}, {"D/c.txt", "ours, edited"}}},
  };
  for (const auto& c : cases)
    for (const bool refused_once : {false, true}) {
      SCOPED_TRACE(std::string(c.what) + (refused_once ? ", its upload refused once" : ""));
      Sides sides;
      const auto root = sides.world.root();
      SyncWorld::write(root / "b.txt", "ours");
      std::filesystem::create_directories(root / "D");
      sides.syncs(2);
      const std::string gone = sides.file_id("b.txt");
      ASSERT_FALSE(gone.empty());
      c.here(root);
      sides.drive.remove_file(gone);
      if (refused_once) {
        sides.drive.fail_next("/desktop/user/uploads", 503);
        sides.sync();
        EXPECT_EQ(sides.local(), c.expected);
        EXPECT_TRUE(sides.trash().empty());
      }
      sides.syncs(2);
      EXPECT_EQ(sides.service(), c.expected);
      EXPECT_EQ(sides.local(), c.expected);
      EXPECT_EQ(sides.message(), up_to_date(c.expected));
    }
}

// A file moved here into another folder (and renamed on the way) while the service edited it: the
// edited file ends at the new place on both sides, once, and nothing stays where it was.
TEST(BothSides, AMoveHereAndAnEditThereGiveTheEditedFileAtTheNewPlace) {
  for (const std::string to : {"D/a.txt", "D/moved.txt"}) {
    SCOPED_TRACE(to);
    Sides sides;
    const auto root = sides.world.root();
    SyncWorld::write(root / "a.txt", "ours");
    std::filesystem::create_directories(root / "D");
    sides.sync();
    sides.sync();
    std::filesystem::rename(root / "a.txt", root / to);
    const std::string edited = sides.file_id("a.txt");
    sides.drive.set_content(edited, "theirs, edited");
    sides.sync();
    sides.sync();
    const Tree expected{{"D/", ""}, {to, "theirs, edited"}};
    EXPECT_EQ(sides.service(), expected);
    EXPECT_EQ(sides.local(), expected);
    EXPECT_EQ(sides.message(), up_to_date(expected));
  }
}

// Moved and edited here, edited there: both edits are kept, this one at the new place, the service's
// where it was.
TEST(BothSides, AMoveAndEditHereAndAnEditThereKeepBothEdits) {
  Sides sides;
  const auto root = sides.world.root();
  SyncWorld::write(root / "a.txt", "ours");
  std::filesystem::create_directories(root / "D");
  sides.sync();
  sides.sync();
  std::filesystem::rename(root / "a.txt", root / "D" / "a.txt");
  SyncWorld::write(root / "D" / "a.txt", "ours, edited here");
  const std::string edited = sides.file_id("a.txt");
  sides.drive.set_content(edited, "theirs, edited");
  sides.sync();
  sides.sync();
  const Tree there{{"D/", ""}, {"D/a.txt", "ours, edited here"}, {"a.txt", "theirs, edited"}};
  EXPECT_EQ(sides.service(), there);
  EXPECT_FALSE(sides.deleted_there(edited));
  // The plain folder shows the service's version once it was here: it was, under its name.
  EXPECT_EQ(sides.local(), there);
}

// Renamed or moved and edited on both sides: where both put it under one name, the service's version
// takes that name and the edit here is kept beside it as a conflicted copy, on both sides, never two
// files of one name there; the same bytes there are one file; under two names each edit keeps its own.
// Also when the first upload is refused, so the copy waits here for the next cycle.
TEST(BothSides, AnEditRenamedOrMovedOnBothSidesOntoOneNameKeepsTheLocalEditAsAConflictedCopy) {
  struct Case {
    const char* what;
    std::string here, there;  // where each side put a.txt ("D/..." inside the folder)
    std::string theirs;       // the bytes of the service's edit
    Tree expected;            // a conflicted copy's time left out
  };
  const Case cases[] = {
      {"renamed on both sides onto one name", "b.txt", "b.txt", "edit 2",
       {{"D/", ""}, {"b (conflicted copy).txt", "edit 1"}, {"b.txt", "edit 2"}}},
      {"moved on both sides into one folder", "D/a.txt", "D/a.txt", "edit 2",
       {{"D/", ""}, {"D/a (conflicted copy).txt", "edit 1"}, {"D/a.txt", "edit 2"}}},
      {"renamed on both sides onto one name, with the same bytes", "b.txt", "b.txt", "edit 1",
       {{"D/", ""}, {"b.txt", "edit 1"}}},
      {"renamed on both sides onto two names", "b.txt", "c.txt", "edit 2",
       {{"D/", ""}, {"b.txt", "edit 1"}, {"c.txt", "edit 2"}}},
  };
  for (const auto& c : cases)
    for (const bool refused_once : {false, true}) {
      SCOPED_TRACE(std::string(c.what) + (refused_once ? ", the first upload refused" : ""));
      Sides sides;
      const auto root = sides.world.root();
      // Made there, under an id the service gives no upload.
      sides.drive.add_file({"file-there", "a.txt", std::nullopt, "agreed"});
      std::filesystem::create_directories(root / "D");
      sides.syncs(2);
      std::filesystem::rename(root / "a.txt", root / c.here);
      SyncWorld::write(root / c.here, "edit 1");
      auto file = *sides.drive.file(sides.file_id("a.txt"));
      sides.drive.remove_file(file.id);
      const std::filesystem::path there(c.there);
      file.name = there.filename().string();
      if (there.has_parent_path()) file.folder_id = sides.id_of(there.parent_path().string());
      file.content = c.theirs;
      sides.drive.add_file(file);
      if (refused_once) {
        sides.drive.fail_next("/desktop/user/uploads", 503);
        sides.sync();
      }
      // One sync settles it, and the next changes nothing.
      for (int sync = 1; sync <= 2; ++sync) {
        SCOPED_TRACE(sync);
        sides.sync();
        EXPECT_EQ(without_copy_time(sides.service()), c.expected);
        EXPECT_EQ(without_copy_time(sides.local()), c.expected);
        EXPECT_FALSE(sides.deleted_there(file.id));
        EXPECT_EQ(sides.message(), up_to_date(c.expected));
      }
    }
}

// Edited on both sides, while the service's user made a file named like a conflicted copy of it with
// the very bytes of the edit here: nothing this program sent stands for that file, so it keeps its name
// and bytes, and the edit here goes up as a conflicted copy of its own.
TEST(BothSides, AFileThereNamedLikeTheConflictedCopyWithItsBytesIsNeverTakenForIt) {
  Sides sides;
  const auto root = sides.world.root();
  SyncWorld::write(root / "a.txt", "agreed");
  sides.syncs(2);
  SyncWorld::write(root / "a.txt", "edit here");
  sides.drive.set_content(sides.file_id("a.txt"), "edit there");
  const std::string users_name = "a (conflicted copy 2026-01-01 000000).txt";
  sides.drive.add_file({"users-file", users_name, std::nullopt, "edit here"});
  sides.syncs(3);
  const auto users = sides.drive.file("users-file");
  ASSERT_TRUE(users.has_value());
  EXPECT_EQ(users->name, users_name);
  EXPECT_EQ(users->content, "edit here");
  const auto there = sides.service();
  EXPECT_EQ(there.at("a.txt"), "edit there");
  EXPECT_EQ(std::count_if(there.begin(), there.end(), [](const auto& e) { return e.second == "edit here"; }), 2);
  EXPECT_EQ(sides.local(), there);
  EXPECT_EQ(sides.message(), up_to_date(there));
}

// Renamed here onto a name the service's user took meanwhile, while an entry there already holds the
// conflicted name the rename takes in this second (the user's copy, or a folder): the renamed item is
// numbered past it on both sides, and the service never holds two entries of one name.
TEST(BothSides, AnEntryRenamedOntoANameTakenThereTakesAConflictedNameNothingThereHolds) {
  struct Case {
    const char* what;
    bool folder_renamed;  // D renamed to E, else a.txt renamed to b.txt
    bool folder_there;    // the entry there under the conflicted name is a folder, else a file
  };
  const Case cases[] = {
      {"a file renamed, a file there under its conflicted name", false, false},
      {"a file renamed, a folder there under its conflicted name", false, true},
      {"a folder renamed, a file there under its conflicted name", true, false},
      {"a folder renamed, a folder there under its conflicted name", true, true},
  };
  ManualClock clock(std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now()));
  ScopedTime time(&clock);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Sides sides;
    const auto root = sides.world.root();
    const std::string from = c.folder_renamed ? "D" : "a.txt";
    const std::string to = c.folder_renamed ? "E" : "b.txt";
    const std::string copy = conflict_copy_name(to);
    const std::string numbered = c.folder_renamed ? copy + " (2)" : copy.substr(0, copy.size() - 4) + " (2).txt";
    const std::string mine = c.folder_renamed ? "D/f.txt" : "a.txt";
    SyncWorld::write(root / mine, "mine");
    sides.syncs(2);
    if (c.folder_renamed)
      sides.drive.add_folder({"taken-there", to, std::nullopt});
    else
      sides.drive.add_file({"taken-there", to, std::nullopt, "theirs"});
    Tree expected = c.folder_renamed ? Tree{{to + "/", ""}, {numbered + "/", ""}, {numbered + "/f.txt", "mine"}}
                                     : Tree{{to, "theirs"}, {numbered, "mine"}};
    if (c.folder_there) {
      sides.drive.add_folder({"copy-there", copy, std::nullopt});
      expected[copy + "/"] = "";
    } else {
      sides.drive.add_file({"copy-there", copy, std::nullopt, "the user's copy"});
      expected[copy] = "the user's copy";
    }
    std::filesystem::rename(root / from, root / to);
    for (int sync = 1; sync <= 3; ++sync) {
      SCOPED_TRACE(sync);
      sides.sync();
    }
    EXPECT_EQ(sides.service(), expected);
    EXPECT_EQ(sides.local(), expected);
    EXPECT_EQ(sides.drive.files().size() + sides.drive.folders().size(), expected.size());
    EXPECT_EQ(sides.world.rows("SELECT id FROM mutation_jobs WHERE state != 'done'"), std::vector<std::string>());
    EXPECT_EQ(sides.message(), up_to_date(expected));
  }
}

// Made a folder, moved a file into it and renamed it there, all before one sync; also with the rename
// reported as a layer serving the folder reports it (a rename job naming the new path, no folder).
TEST(BothSides, AFileMovedIntoANewFolderAndRenamedThereStaysInItAfterOneSync) {
  for (const bool reported : {false, true}) {
    SCOPED_TRACE(reported ? "rename reported" : "found by the scan");
    Sides sides;
    const auto root = sides.world.root();
    SyncWorld::write(root / "r3.txt", "three");
    sides.sync();
    sides.sync();
    const std::string id = sides.file_id("r3.txt");
    std::filesystem::create_directory(root / "d7");
    std::filesystem::rename(root / "r3.txt", root / "d7" / "r3.txt");
    std::filesystem::rename(root / "d7" / "r3.txt", root / "d7" / "n11.txt");
    if (reported) {
      ASSERT_TRUE(enqueue_mutation(sides.world.core->database, MutationType::Rename, id, root / "d7" / "n11.txt",
                                   std::nullopt, std::string("n11.txt"), "{}")
                      .ok());
    }
    sides.sync();
    const Tree expected{{"d7/", ""}, {"d7/n11.txt", "three"}};
    EXPECT_EQ(sides.service(), expected);
    EXPECT_EQ(sides.local(), expected);
    sides.sync();
    EXPECT_EQ(sides.service(), expected);
    EXPECT_EQ(sides.local(), expected);
    EXPECT_EQ(sides.message(), up_to_date(expected));
  }
}

// A file moved here into a folder the service then deleted, while the service edited the file: the
// first try fetches the service's version and fails on the folder gone there; the folder is made again
// and the retry sends that version there once, and the item where it was goes. Edited here as well,
// both edits are kept. A file made here at its old name meanwhile finds the item still holding that
// name there: it sends nothing then, and goes up once the retry's deletion freed the name.
TEST(BothSides, AFileMovedHereIntoAFolderDeletedThereAndEditedThereEndsOnceAtTheNewPlace) {
  struct Case {
    const char* what;
    bool folder_made_there;
    const char* here;        // the bytes written here after the move, or none
    const char* then_there;  // the service's next edit after the first try, or none
    Tree expected;
    const char* at_old_name = nullptr;  // a file made here at the old name after the first try, or none
  };
  const Case cases[] = {
      {"folder made here", false, nullptr, nullptr, {{"D/", ""}, {"D/A.txt", "theirs, edited"}}},
      {"folder made there", true, nullptr, nullptr, {{"D/", ""}, {"D/A.txt", "theirs, edited"}}},
      {"edited there again after the first try", false, nullptr, "theirs, edited twice",
       {{"D/", ""}, {"D/A.txt", "theirs, edited twice"}}},
      {"edited here as well", false, "ours, edited here",
       nullptr, {{"A.txt", "theirs, edited"}, {"D/", ""}, {"D/A.txt", "ours, edited here"}}},
      {"a file made here at its old name after the first try", false, nullptr, nullptr,
       {{"A.txt", "made here"}, {"D/", ""}, {"D/A.txt", "theirs, edited"}}, "made here"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Sides sides;
    const auto root = sides.world.root();
    sides.drive.add_file({"theirs-1", "A.txt", std::nullopt, "ours"});
    if (c.folder_made_there)
      sides.drive.add_folder({"folder-there", "D", std::nullopt});
    else
      std::filesystem::create_directories(root / "D");
    sides.sync();
    sides.sync();
    std::filesystem::rename(root / "A.txt", root / "D" / "A.txt");
    if (c.here) SyncWorld::write(root / "D" / "A.txt", c.here);
    sides.drive.set_content("theirs-1", "theirs, edited");
    sides.drive.remove_folder(sides.id_of("D"));
    sides.sync();
    if (c.then_there) sides.drive.set_content("theirs-1", c.then_there);
    if (c.at_old_name) SyncWorld::write(root / "A.txt", c.at_old_name);
    sides.sync();
    sides.sync();
    EXPECT_EQ(sides.service(), c.expected);
    EXPECT_EQ(sides.local(), c.expected);
    EXPECT_EQ(sides.message(), up_to_date(c.expected));
  }
}

// An agreed file edited here keeping its size and time and renamed in its folder, then edited there: the
// scan sends the rename alone (a rename moves the change time, so only a moved size or time is read), and
// the pull meets the edit on both sides. The cycle ends with the service's version under the name here,
// the edit kept beside it as a conflicted copy, which the next cycle sends; so the folder removed here
// after that cycle holds nothing the user never saw, and stays gone there.
TEST(BothSides, AnEditRenamedHereKeepingItsStampAndEditedThereIsSettledByThatCycle) {
  for (const bool folder_removed : {false, true}) {
    SCOPED_TRACE(folder_removed ? "the folder removed here after that cycle" : "left as it is");
    Sides sides;
    const auto root = sides.world.root();
    sides.drive.add_folder({"folder-d", "D", std::nullopt});
    sides.drive.add_file({"file-a", "a.txt", "folder-d", "mine"});
    sides.syncs(2);
    ASSERT_EQ(sides.local(), (Tree{{"D/", ""}, {"D/a.txt", "mine"}}));
    const auto stamp = std::filesystem::last_write_time(root / "D" / "a.txt");
    SyncWorld::write(root / "D" / "a.txt", "mind");
    std::filesystem::last_write_time(root / "D" / "a.txt", stamp);
    std::filesystem::rename(root / "D" / "a.txt", root / "D" / "b.txt");
    sides.drive.set_content("file-a", "theirs");
    sides.sync();
    EXPECT_EQ(without_copy_time(sides.local()),
              (Tree{{"D/", ""}, {"D/b (conflicted copy).txt", "mind"}, {"D/b.txt", "theirs"}}));
    EXPECT_EQ(sides.service(), (Tree{{"D/", ""}, {"D/b.txt", "theirs"}}));
    if (folder_removed) std::filesystem::remove_all(root / "D");
    sides.syncs(2);
    const Tree expected = folder_removed
                              ? Tree{}
                              : Tree{{"D/", ""}, {"D/b (conflicted copy).txt", "mind"}, {"D/b.txt", "theirs"}};
    EXPECT_EQ(without_copy_time(sides.service()), expected);
    EXPECT_EQ(without_copy_time(sides.local()), expected);
    EXPECT_EQ(sides.world.rows("SELECT id FROM mutation_jobs WHERE state != 'done'"), std::vector<std::string>());
  }
}

// An agreed file changed here (edited, also keeping its size and time, or moved into another folder)
// and an empty folder removed here; the change went up before a stop, the folder's deletion not yet,
// and the service then moved what went up into that folder. The file there is the user's latest
// version, sent from where it still stands here: the move there stands, so the folder stays (made again
// here) and the file here follows into it, never sent again beside itself. Removed here as well after
// it went up, it goes with the folder.
TEST(BothSides, AChangeSentBeforeAStopAndMovedThereIntoAFolderRemovedHereKeepsTheFolder) {
  struct Case {
    const char* what;
    std::function<void(const std::filesystem::path& root)> change;
    std::string sent;
    bool removed_after_send;
    Tree expected;
  };
  const auto edit = [](const auto& root) { SyncWorld::write(root / "a.txt", "edited here"); };
  const Case cases[] = {
      {"edited", edit, "edited here", false, {{"D/", ""}, {"D/a.txt", "edited here"}, {"E/", ""}}},
      {"edited keeping its size and time",
       [](const auto& root) {
         const auto stamp = std::filesystem::last_write_time(root / "a.txt");
         SyncWorld::write(root / "a.txt", "mind");
         std::filesystem::last_write_time(root / "a.txt", stamp);
       },
       "mind", false, {{"D/", ""}, {"D/a.txt", "mind"}, {"E/", ""}}},
      {"moved into another folder",
       [](const auto& root) { std::filesystem::rename(root / "a.txt", root / "E" / "a.txt"); }, "mine", false,
       {{"D/", ""}, {"D/a.txt", "mine"}, {"E/", ""}}},
      {"edited, then removed here after it went up", edit, "edited here", true, {{"E/", ""}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Sides sides;
    const auto root = sides.world.root();
    sides.drive.add_file({"theirs-1", "a.txt", std::nullopt, "mine"});
    sides.drive.add_folder({"folder-d", "D", std::nullopt});
    sides.drive.add_folder({"folder-e", "E", std::nullopt});
    sides.sync();
    ASSERT_EQ(sides.local(), (Tree{{"D/", ""}, {"E/", ""}, {"a.txt", "mine"}}));
    c.change(root);
    std::filesystem::remove(root / "D");
    // The change goes up; the stop comes before the folder's deletion.
    sides.send_the_new_kind_before_the_deletion(true);
    ASSERT_FALSE(::testing::Test::HasFatalFailure());
    sides.world.restart();
    sides.world.use_drive(sides.drive);
    if (c.removed_after_send) std::filesystem::remove(root / "a.txt");
    auto sent = sides.drive.files();
    ASSERT_EQ(sent.size(), 1u);
    ASSERT_EQ(sent[0].content, c.sent);
    sides.drive.remove_file(sent[0].id);
    sent[0].folder_id = "folder-d";
    sides.drive.add_file(sent[0]);
    sides.syncs(3);
    EXPECT_EQ(sides.service(), c.expected);
    EXPECT_EQ(sides.local(), c.expected);
    EXPECT_EQ(sides.drive.requests_to("/desktop/user/uploads").size(), 1u);
    EXPECT_EQ(sides.world.rows("SELECT id FROM mutation_jobs WHERE state != 'done'"), std::vector<std::string>());
    EXPECT_EQ(sides.message(), up_to_date(c.expected));
  }
}

// A file of the service's whose first fetch failed, shown here as the layer lays it down (a placeholder of
// its size holding none of its bytes), moved here into D, then edited there. Returns the moved entry.
// Given away: its entry here was kept aside as a conflicted copy before any version was agreed on.
std::filesystem::path move_a_placeholder_into_d_edited_there(Sides& sides, bool given_away = false) {
  const auto root = sides.world.root();
  sides.drive.add_file({"theirs-1", "a.txt", std::nullopt, "version 0"});
  sides.drive.add_folder({"folder-d", "D", std::nullopt});
  sides.drive.set_download_status(500);
  sides.drive.set_fallback_stream(std::nullopt);
  sides.sync();
  sides.drive.set_download_status(200);
  if (given_away) {
    EXPECT_TRUE(record_agreed_state(sides.world.core->database, "theirs-1", "", -1, kEntryGiven).ok());
  }
  const auto shown = root / "a.txt", moved = root / "D" / "a.txt";
  SyncWorld::make_placeholder(shown);
  EXPECT_EQ(setxattr(shown.c_str(), platform::kIdentityAttribute, "theirs-1", 8, 0), 0);
  EXPECT_EQ(truncate(shown.c_str(), 9), 0);
  std::filesystem::rename(shown, moved);
  sides.drive.set_content("theirs-1", "version 1");
  return moved;
}

// A placeholder moved here, edited there: the push fetches the service's version into it while the
// layer's own fetch of the version it showed (the user opened it just before) ends, or still runs and
// ends before the next cycle, after the pull listed the new version. That fetch is no edit here: the
// service's version still goes to the new place, and nothing of it is deleted there. So too for a
// placeholder shown again after its entry was given away as a conflicted copy before any version was
// agreed on: its record names no version, and the placeholder stands for the one it showed.
TEST(BothSides, APlaceholderMovedHereWhileTheLayerFetchedItCarriesTheEditThere) {
  for (const auto& [given_away, ends_during_push] :
       {std::pair(false, true), std::pair(false, false), std::pair(true, true), std::pair(true, false)}) {
    SCOPED_TRACE(given_away ? "shown again after its entry was given away" : "never agreed on");
    SCOPED_TRACE(ends_during_push ? "the layer's fetch ends during the push's" : "it ends before the next cycle");
    Sides sides;
    const auto moved = move_a_placeholder_into_d_edited_there(sides, given_away);
    const auto layer_fetch_ends = [&] {
      velmora::testing::write_file(moved, "version 0");
      ASSERT_EQ(removexattr(moved.c_str(), platform::kPlaceholderAttribute), 0);
    };
    // The first fetch of the push meets the layer's; the layer's ends then, or by the service's next reply.
    bool fetching = false, ended = false;
    sides.drive.before_reply([&](const velmora::testing::RecordedRequest& request) {
      if (ended) return;
      if (fetching) {
        ended = true;
        layer_fetch_ends();
        return;
      }
      if (!request.path.ends_with("/theirs-1/download")) return;
      fetching = true;
      if (ends_during_push) {
        ended = true;
        layer_fetch_ends();
      } else {  // under way: the entry changed, and still holds none of the bytes
        ASSERT_EQ(setxattr(moved.c_str(), "user.velmora.test", "1", 1, 0), 0);
      }
    });
    sides.sync();
    ASSERT_TRUE(ended);
    sides.syncs(3);
    const Tree expected{{"D/", ""}, {"D/a.txt", "version 1"}};
    EXPECT_EQ(sides.service(), expected);
    EXPECT_EQ(sides.local(), expected);
    EXPECT_EQ(sides.message(), up_to_date(expected));
  }
}

// The same with the push's fetch refused by a full disk: the placeholder then stands for the version it
// showed, and the user's read later brings the service's version into it. Those bytes are no edit here,
// so the move still carries the service's edit to the new place, once there.
TEST(BothSides, APlaceholderMovedHereWhoseFetchAFullDiskRefusedTakesTheEditThereOnce) {
  using FullDisk = testing::DiskFullHalfway;
  Sides sides;
  const auto moved = move_a_placeholder_into_d_edited_there(sides);
  {
    FullDisk full;
    ScopedDownloadFileOperations disk(&full);
    sides.sync();
  }
  // Read with room again: the layer brings what the pull listed.
  velmora::testing::write_file(moved, "version 1");
  ASSERT_EQ(removexattr(moved.c_str(), platform::kPlaceholderAttribute), 0);
  sides.syncs(3);
  const Tree expected{{"D/", ""}, {"D/a.txt", "version 1"}};
  EXPECT_EQ(sides.service(), expected);
  EXPECT_EQ(sides.local(), expected);
  EXPECT_TRUE(sides.deleted_there("theirs-1"));
  EXPECT_EQ(sides.message(), up_to_date(expected));
}

// A folder deleted there and made again there under the same name, with a file in it: the folder here
// leaves before the new one is made, so the new one takes its name on both sides (never renamed there
// to a numbered name). A file the user writes into it while the pull brings the service's file is
// kept beside that file, on both sides.
TEST(BothSides, AFolderMadeAgainThereUnderAGoneOnesNameKeepsTheNameAndWhatIsWrittenInIt) {
  for (const bool written_during_download : {false, true}) {
    SCOPED_TRACE(written_during_download);
    Sides sides;
    const auto root = sides.world.root();
    // The gone folder's id sorts first, so while both are stored it holds the name.
    sides.drive.add_folder({"folder-first", "D"});
    sides.syncs(2);
    ASSERT_TRUE(std::filesystem::is_directory(root / "D"));
    sides.drive.remove_folder("folder-first");
    sides.drive.add_folder({"folder-second", "D"});
    sides.drive.add_file({"again-file", "a.txt", std::string("folder-second"), "theirs"});
    bool written = false;
    sides.drive.before_reply([&](const velmora::testing::RecordedRequest& request) {
      if (!written_during_download || written || !request.path.ends_with("/again-file/download")) return;
      written = true;
      SyncWorld::write(root / "D" / "a.txt", "mine");
    });
    sides.syncs(3);
    sides.drive.before_reply(nullptr);
    EXPECT_EQ(written, written_during_download);
    // The conflicted copy's time left out of its name.
    const auto shown = [](const Tree& tree) {
      Tree out;
      for (const auto& [path, bytes] : tree)
        out[path.starts_with("D/a (conflicted copy ") ? std::string("D/a (conflicted copy).txt") : path] = bytes;
      return out;
    };
    Tree expected{{"D/", ""}, {"D/a.txt", "theirs"}};
    if (written_during_download) expected["D/a (conflicted copy).txt"] = "mine";
    EXPECT_EQ(shown(sides.service()), expected);
    EXPECT_EQ(sides.local(), sides.service());
    EXPECT_EQ(sides.trash(), Tree());
    EXPECT_EQ(sides.message(), up_to_date(expected));
  }
}

// A folder whose own change here still waited at a stop (its rename queued, or its creation in a file's
// place sent), a file made in it there, then the folder removed here: the pull lists that file after the
// folder went here, so it never came here, and the folder's deletion keeps it there. The folder stays
// and comes back here with it, under the name it took here.
TEST(BothSides, AFileMadeThereInAFolderRemovedHereBeforeItCameHereStaysThere) {
  struct Case {
    const char* what;
    std::function<void(const std::filesystem::path&)> here;
    bool creation_sent;  // the first job went up before the stop
    std::string there;   // the folder's name there when the file is made in it
    std::string removed;
    Tree expected;
  };
  const Case cases[] = {
      {"renamed here, the rename queued", [](const auto& root) { std::filesystem::rename(root / "D", root / "E"); },
       false, "D", "E", {{"E/", ""}, {"E/A.txt", "made there"}, {"b.txt", "bee"}, {"keep.txt", "k"}}},
      {"made here in a file's place, its creation sent",
       [](const auto& root) {
         std::filesystem::remove(root / "b.txt");
         SyncWorld::write(root / "b.txt" / "c.txt", "mine");
       },
       true, "b.txt", "b.txt", {{"D/", ""}, {"b.txt/", ""}, {"b.txt/A.txt", "made there"}, {"keep.txt", "k"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Sides sides;
    const auto root = sides.world.root();
    SyncWorld::write(root / "keep.txt", "k");
    SyncWorld::write(root / "b.txt", "bee");
    std::filesystem::create_directory(root / "D");
    sides.syncs(2);
    c.here(root);
    ASSERT_TRUE(scan_local_changes(*sides.world.core).ok());
    const auto jobs = list_pending_mutations(sides.world.core->database).value();
    ASSERT_FALSE(jobs.empty());
    if (c.creation_sent) {
      ASSERT_TRUE(mark_mutation_running(sides.world.core->database, jobs[0].id).ok());
      ASSERT_TRUE(push_mutation(*sides.world.core, sides.world.session(), jobs[0]).ok());
    }
    sides.world.restart();
    sides.world.use_drive(sides.drive);
    std::string folder;
    for (const auto& f : sides.drive.folders())
      if (f.name == c.there && !f.parent_id) folder = f.id;
    ASSERT_FALSE(folder.empty());
    sides.drive.add_file({"made-there", "A.txt", folder, "made there"});
    std::filesystem::remove_all(root / c.removed);
    sides.syncs(3);
    EXPECT_FALSE(sides.deleted_there("made-there"));
    EXPECT_EQ(sides.service(), c.expected);
    EXPECT_EQ(sides.local(), c.expected);
    EXPECT_TRUE(sides.trash().empty());
    EXPECT_EQ(sides.message(), up_to_date(c.expected));
  }
}

// An empty folder renamed here while the service deleted it: the rename waits here when the pull lets
// go of the item, so the folder stays under its new name and goes up as a new one, on both sides.
TEST(BothSides, AFolderRenamedHereAndDeletedThereStaysAndGoesUpAsNew) {
  Sides sides;
  const auto root = sides.world.root();
  sides.drive.add_folder({"folder-first", "D"});
  sides.syncs(2);
  ASSERT_TRUE(std::filesystem::is_directory(root / "D"));
  std::filesystem::rename(root / "D", root / "E");
  sides.drive.remove_folder("folder-first");
  sides.sync();
  EXPECT_TRUE(std::filesystem::is_directory(root / "E"));
  sides.syncs(2);
  const Tree expected{{"E/", ""}};
  EXPECT_EQ(sides.service(), expected);
  EXPECT_EQ(sides.local(), expected);
  EXPECT_EQ(sides.message(), up_to_date(expected));
}

// A folder agreed on both sides, then deleted here while the service renamed it (and perhaps put
// something new in it), and a folder made here under its new name. Holding something new there, the
// service's folder stays (the deletion is not sent) and the folder made here is that one: one folder of
// that name on both sides, which a later rename here renames there. Holding nothing new, it goes there,
// and the folder made here goes up as new.
TEST(BothSides, AFolderDeletedHereAndRenamedThereOntoTheNameOfOneMadeHereIsOneFolderThere) {
  struct Case {
    const char* what;
    std::function<void(FakeDriveService&, const std::string&)> there;
    Tree expected;
  };
  const Case cases[] = {
      {"a folder made in it there",
       [](FakeDriveService& d, const std::string& id) { d.add_folder({"new-folder", "D", id}); },
       {{"E/", ""}, {"E/D/", ""}, {"a.txt", "ay"}}},
      {"a file made in it there",
       [](FakeDriveService& d, const std::string& id) { d.add_file({"new-file", "n.txt", id, "new there"}); },
       {{"E/", ""}, {"E/n.txt", "new there"}, {"a.txt", "ay"}}},
      {"nothing new in it there", [](FakeDriveService&, const std::string&) {}, {{"E/", ""}, {"a.txt", "ay"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Sides sides;
    const auto root = sides.world.root();
    SyncWorld::write(root / "a.txt", "ay");
    std::filesystem::create_directory(root / "D");
    sides.syncs(2);
    const std::string id = sides.id_of("D");
    ASSERT_FALSE(id.empty());
    for (auto folder : sides.drive.folders()) {
      if (folder.id != id) continue;
      sides.drive.remove_folder(id);
      folder.name = "E";
      sides.drive.add_folder(folder);
    }
    c.there(sides.drive, id);
    std::filesystem::remove(root / "D");
    std::filesystem::create_directory(root / "E");
    sides.syncs(2);
    const auto folders = sides.drive.folders();
    EXPECT_EQ(std::count_if(folders.begin(), folders.end(), [](const auto& f) { return f.name == "E" && !f.parent_id; }), 1);
    EXPECT_EQ(sides.service(), c.expected);
    EXPECT_EQ(sides.local(), c.expected);
    EXPECT_EQ(sides.message(), up_to_date(c.expected));
    // The folder here is that folder's one entry: renamed here, it is renamed there.
    const std::string kept = sides.id_of("E");
    std::filesystem::rename(root / "E", root / "G");
    sides.syncs(2);
    EXPECT_EQ(sides.id_of("G"), kept);
    Tree renamed;
    for (const auto& [path, bytes] : c.expected) renamed[path.starts_with("E/") ? "G/" + path.substr(2) : path] = bytes;
    EXPECT_EQ(sides.service(), renamed);
    EXPECT_EQ(sides.local(), renamed);
  }
}


// While the program was stopped a folder was moved here and a folder in it renamed there: both changes
// stand, and each folder is there once, under the name and in the folder each side gave it. The folder
// renamed in its own folder is read by the stored paths of what it holds; the one moved into another
// folder is made anew there, what it holds found by its inodes.
TEST(BothSides, AFolderMovedHereWhileStoppedKeepsTheNameItsSubfolderTookThere) {
  using Rename = std::pair<std::string, std::string>;  // there: a folder's name, its new name
  struct Case {
    const char* what;
    std::function<void(const std::filesystem::path& root)> here;
    std::vector<Rename> there;
    Tree expected;
  };
  const Case cases[] = {
      {"moved into another folder",
       [](const auto& root) { std::filesystem::rename(root / "P", root / "Q" / "P"); },
       {{"S", "T"}},
       {{"Q/", ""}, {"Q/P/", ""}, {"Q/P/T/", ""}, {"Q/P/T/U/", ""}, {"Q/P/T/U/f.txt", "f"}, {"Q/P/g.txt", "g"}}},
      {"moved into another folder and renamed",
       [](const auto& root) { std::filesystem::rename(root / "P", root / "Q" / "R"); },
       {{"S", "T"}},
       {{"Q/", ""}, {"Q/R/", ""}, {"Q/R/T/", ""}, {"Q/R/T/U/", ""}, {"Q/R/T/U/f.txt", "f"}, {"Q/R/g.txt", "g"}}},
      {"renamed in its folder",
       [](const auto& root) { std::filesystem::rename(root / "P", root / "R"); },
       {{"S", "T"}},
       {{"Q/", ""}, {"R/", ""}, {"R/T/", ""}, {"R/T/U/", ""}, {"R/T/U/f.txt", "f"}, {"R/g.txt", "g"}}},
      {"moved into another folder, a folder two levels down renamed there",
       [](const auto& root) { std::filesystem::rename(root / "P", root / "Q" / "P"); },
       {{"U", "V"}},
       {{"Q/", ""}, {"Q/P/", ""}, {"Q/P/S/", ""}, {"Q/P/S/V/", ""}, {"Q/P/S/V/f.txt", "f"}, {"Q/P/g.txt", "g"}}},
      // The same item renamed or moved on both sides keeps the change here.
      {"moved into another folder, itself renamed there too",
       [](const auto& root) { std::filesystem::rename(root / "P", root / "Q" / "P"); },
       {{"P", "X"}, {"S", "T"}},
       {{"Q/", ""}, {"Q/P/", ""}, {"Q/P/T/", ""}, {"Q/P/T/U/", ""}, {"Q/P/T/U/f.txt", "f"}, {"Q/P/g.txt", "g"}}},
      {"moved into another folder, the subfolder renamed here too",
       [](const auto& root) {
         std::filesystem::rename(root / "P", root / "Q" / "P");
         std::filesystem::rename(root / "Q" / "P" / "S", root / "Q" / "P" / "W");
       },
       {{"S", "T"}},
       {{"Q/", ""}, {"Q/P/", ""}, {"Q/P/W/", ""}, {"Q/P/W/U/", ""}, {"Q/P/W/U/f.txt", "f"}, {"Q/P/g.txt", "g"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Sides sides;
    const auto root = sides.world.root();
    SyncWorld::write(root / "P" / "S" / "U" / "f.txt", "f");
    SyncWorld::write(root / "P" / "g.txt", "g");
    std::filesystem::create_directory(root / "Q");
    sides.syncs(2);
    ASSERT_EQ(sides.service(), (Tree{{"P/", ""}, {"P/S/", ""}, {"P/S/U/", ""}, {"P/S/U/f.txt", "f"}, {"P/g.txt", "g"}, {"Q/", ""}}));
    sides.world.restart();
    sides.world.use_drive(sides.drive);
    for (const auto& [from, to] : c.there) {
      const std::string id = sides.id_of(from);
      auto renamed = *sides.drive.folder(id);
      renamed.name = to;
      sides.drive.remove_folder(id);
      sides.drive.add_folder(renamed);
    }
    c.here(root);
    sides.syncs(3);
    EXPECT_EQ(sides.service(), c.expected);
    EXPECT_EQ(sides.local(), c.expected);
    EXPECT_EQ(sides.message(), up_to_date(c.expected));
    EXPECT_TRUE(sides.trash().empty());
    // Nothing made twice there.
    EXPECT_EQ(sides.drive.folders().size(),
              static_cast<size_t>(std::count_if(c.expected.begin(), c.expected.end(), [](const auto& e) { return e.first.ends_with("/"); })));
    EXPECT_EQ(sides.drive.files().size(), 2u);
    EXPECT_EQ(sides.world.rows("SELECT id FROM mutation_jobs WHERE state != 'done'"), std::vector<std::string>());
  }
}

// While the program was stopped a folder was moved here and a file in it renamed there: the folder goes
// up anew with the file under the name the service gave it (edited here too, with the edit), on both
// sides, and the file is there once. The same file renamed here too keeps the name it took here.
TEST(BothSides, AFolderMovedHereWhileStoppedKeepsTheNameAFileInItTookThere) {
  struct Change {
    std::string file;
    std::string name;  // its new name there, in its own folder
  };
  struct Case {
    const char* what;
    std::function<void(const std::filesystem::path& root)> here;
    std::vector<Change> there;
    Tree expected;
  };
  const auto moved_into_q = [](const std::filesystem::path& root) { std::filesystem::rename(root / "P", root / "Q" / "P"); };
  const Case cases[] = {
      {"moved into another folder", moved_into_q, {{"g.txt", "h.txt"}},
       {{"Q/", ""}, {"Q/P/", ""}, {"Q/P/S/", ""}, {"Q/P/S/f.txt", "f"}, {"Q/P/h.txt", "g"}}},
      {"moved into another folder and renamed",
       [](const auto& root) { std::filesystem::rename(root / "P", root / "Q" / "R"); },
       {{"g.txt", "h.txt"}},
       {{"Q/", ""}, {"Q/R/", ""}, {"Q/R/S/", ""}, {"Q/R/S/f.txt", "f"}, {"Q/R/h.txt", "g"}}},
      {"renamed in its folder", [](const auto& root) { std::filesystem::rename(root / "P", root / "R"); },
       {{"g.txt", "h.txt"}},
       {{"Q/", ""}, {"R/", ""}, {"R/S/", ""}, {"R/S/f.txt", "f"}, {"R/h.txt", "g"}}},
      {"moved into another folder, a file a level down renamed there", moved_into_q, {{"f.txt", "e.txt"}},
       {{"Q/", ""}, {"Q/P/", ""}, {"Q/P/S/", ""}, {"Q/P/S/e.txt", "f"}, {"Q/P/g.txt", "g"}}},
      {"moved into another folder, both files renamed there", moved_into_q,
       {{"g.txt", "h.txt"}, {"f.txt", "e.txt"}},
       {{"Q/", ""}, {"Q/P/", ""}, {"Q/P/S/", ""}, {"Q/P/S/e.txt", "f"}, {"Q/P/h.txt", "g"}}},
      {"moved into another folder, the file edited here too",
       [](const auto& root) {
         std::filesystem::rename(root / "P", root / "Q" / "P");
         SyncWorld::write(root / "Q" / "P" / "g.txt", "g, edited here");
       },
       {{"g.txt", "h.txt"}},
       {{"Q/", ""}, {"Q/P/", ""}, {"Q/P/S/", ""}, {"Q/P/S/f.txt", "f"}, {"Q/P/h.txt", "g, edited here"}}},
      {"moved into another folder, the file renamed here too",
       [](const auto& root) {
         std::filesystem::rename(root / "P", root / "Q" / "P");
         std::filesystem::rename(root / "Q" / "P" / "g.txt", root / "Q" / "P" / "k.txt");
       },
       {{"g.txt", "h.txt"}},
       {{"Q/", ""}, {"Q/P/", ""}, {"Q/P/S/", ""}, {"Q/P/S/f.txt", "f"}, {"Q/P/k.txt", "g"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Sides sides;
    const auto root = sides.world.root();
    SyncWorld::write(root / "P" / "S" / "f.txt", "f");
    SyncWorld::write(root / "P" / "g.txt", "g");
    std::filesystem::create_directory(root / "Q");
    sides.syncs(2);
    ASSERT_EQ(sides.service(), (Tree{{"P/", ""}, {"P/S/", ""}, {"P/S/f.txt", "f"}, {"P/g.txt", "g"}, {"Q/", ""}}));
    sides.world.restart();
    sides.world.use_drive(sides.drive);
    for (const auto& change : c.there) {
      auto file = *sides.drive.file(sides.file_id(change.file));
      file.name = change.name;
      sides.drive.remove_file(file.id);
      sides.drive.add_file(file);
    }
    c.here(root);
    sides.syncs(3);
    EXPECT_EQ(sides.service(), c.expected);
    EXPECT_EQ(sides.local(), c.expected);
    EXPECT_EQ(sides.message(), up_to_date(c.expected));
    EXPECT_TRUE(sides.trash().empty());
    // Nothing made twice there.
    EXPECT_EQ(sides.drive.files().size(), 2u);
    EXPECT_EQ(sides.drive.folders().size(),
              static_cast<size_t>(std::count_if(c.expected.begin(), c.expected.end(), [](const auto& e) { return e.first.ends_with("/"); })));
    EXPECT_EQ(sides.world.rows("SELECT id FROM mutation_jobs WHERE state != 'done'"), std::vector<std::string>());
  }
}

// Gives the stored item `where` selects the inode number the entry at `path` has, as a file system that
// handed the item's freed number to that new entry would.
void number_as_stored(Sides& sides, const std::filesystem::path& path, const std::string& where) {
  struct stat made {};
  ASSERT_EQ(::stat(path.c_str(), &made), 0);
  sides.world.exec("UPDATE items SET local_inode = " + std::to_string(made.st_ino) + " WHERE " + where);
}

// An entry moved out of its folder, the folder removed and a new one made, which took the removed one's
// inode number (`rm -r` then `mkdir` may hand it on), and the entry moved into the new folder, while the
// service renamed it in its old folder: it moved here on its own, not along with its folder, and keeps
// the name it has here on both sides.
TEST(BothSides, AnEntryMovedIntoAFolderThatTookItsOldFoldersInodeNumberKeepsItsName) {
  struct Case {
    const char* what;
    std::string entry;    // in P, moved out and into R
    std::string renamed;  // its name there, in P
    Tree expected;
  };
  const Case cases[] = {
      {"a file", "g.txt", "h.txt", {{"R/", ""}, {"R/g.txt", "g"}}},
      {"a folder", "S", "T", {{"R/", ""}, {"R/S/", ""}, {"R/S/f.txt", "f"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Sides sides;
    const auto root = sides.world.root();
    SyncWorld::write(root / "P" / "S" / "f.txt", "f");
    SyncWorld::write(root / "P" / "g.txt", "g");
    sides.syncs(2);
    const std::string id = sides.id_of(c.entry);
    if (auto file = sides.drive.file(id)) {
      file->name = c.renamed;
      sides.drive.remove_file(id);
      sides.drive.add_file(*file);
    } else {
      auto folder = *sides.drive.folder(id);
      folder.name = c.renamed;
      sides.drive.remove_folder(id);
      sides.drive.add_folder(folder);
    }
    std::filesystem::rename(root / "P" / c.entry, root / c.entry);
    std::filesystem::remove_all(root / "P");
    std::filesystem::create_directory(root / "R");
    // As the file system may number it: the removed folder's inode.
    ASSERT_NO_FATAL_FAILURE(number_as_stored(sides, root / "R", "name = 'P' AND is_folder = 1"));
    std::filesystem::rename(root / c.entry, root / "R" / c.entry);
    sides.syncs(3);
    EXPECT_EQ(sides.service(), c.expected);
    EXPECT_EQ(sides.local(), c.expected);
    EXPECT_EQ(sides.message(), up_to_date(c.expected));
  }
}

// A rename scanned but not sent before a stop, the renamed file then removed here and a new file written
// under its old name, which took its inode number, while the service edited it: the new file is no
// rename undone. The rename goes there, the service's edit comes back under the name it was renamed to,
// and the new file goes up beside it.
TEST(BothSides, ANewFileThatTookARenamedFilesInodeNumberUndoesNotTheRename) {
  Sides sides;
  const auto root = sides.world.root();
  SyncWorld::write(root / "a.txt", "a");
  sides.syncs(2);
  sides.drive.set_content(sides.file_id("a.txt"), "a, edited there");
  std::filesystem::rename(root / "a.txt", root / "b.txt");
  ASSERT_TRUE(scan_local_changes(*sides.world.core).ok());
  sides.restart_program();
  std::filesystem::remove(root / "b.txt");
  SyncWorld::write(root / "a.txt", "new");
  // As the file system may number it: the removed file's inode.
  ASSERT_NO_FATAL_FAILURE(number_as_stored(sides, root / "a.txt", "is_folder = 0 AND name = 'a.txt'"));
  sides.syncs(3);
  const Tree expected{{"a.txt", "new"}, {"b.txt", "a, edited there"}};
  EXPECT_EQ(without_copy_time(sides.service()), expected);
  EXPECT_EQ(without_copy_time(sides.local()), expected);
  EXPECT_EQ(sides.message(), up_to_date(expected));
}

// While the program was stopped a folder was moved here, and a file from elsewhere moved into a folder
// below it: the file goes to that folder where the moved folder stands there now, once, and leaves
// its old place. Its own folder holds nothing more than the folders above it there.
TEST(BothSides, AFileMovedHereIntoAFolderMovedHereWhileStoppedGoesWhereThatFolderWent) {
  struct Case {
    const char* what;
    std::function<void(const std::filesystem::path& root)> here;
    Tree expected;
    bool file_in_q = false;  // Q/y.txt synced too
  };
  const Case cases[] = {
      {"into a subfolder of a folder moved into another",
       [](const auto& root) {
         std::filesystem::rename(root / "P", root / "Q" / "P");
         std::filesystem::rename(root / "x.txt", root / "Q" / "P" / "S" / "x.txt");
       },
       {{"Q/", ""}, {"Q/P/", ""}, {"Q/P/S/", ""}, {"Q/P/S/f.txt", "f"}, {"Q/P/S/x.txt", "x"}}},
      {"into a subfolder of a folder moved into another and renamed",
       [](const auto& root) {
         std::filesystem::rename(root / "P", root / "Q" / "R");
         std::filesystem::rename(root / "x.txt", root / "Q" / "R" / "S" / "x.txt");
       },
       {{"Q/", ""}, {"Q/R/", ""}, {"Q/R/S/", ""}, {"Q/R/S/f.txt", "f"}, {"Q/R/S/x.txt", "x"}}},
      {"into a subfolder of a folder renamed in its folder",
       [](const auto& root) {
         std::filesystem::rename(root / "P", root / "R");
         std::filesystem::rename(root / "x.txt", root / "R" / "S" / "x.txt");
       },
       {{"Q/", ""}, {"R/", ""}, {"R/S/", ""}, {"R/S/f.txt", "f"}, {"R/S/x.txt", "x"}}},
      {"into the folder moved into another",
       [](const auto& root) {
         std::filesystem::rename(root / "P", root / "Q" / "P");
         std::filesystem::rename(root / "x.txt", root / "Q" / "P" / "x.txt");
       },
       {{"Q/", ""}, {"Q/P/", ""}, {"Q/P/S/", ""}, {"Q/P/S/f.txt", "f"}, {"Q/P/x.txt", "x"}}},
      {"from another folder, into a subfolder of a folder moved into it",
       [](const auto& root) {
         std::filesystem::rename(root / "P", root / "Q" / "P");
         std::filesystem::rename(root / "Q" / "y.txt", root / "Q" / "P" / "S" / "y.txt");
         std::filesystem::rename(root / "x.txt", root / "Q" / "x.txt");
       },
       {{"Q/", ""}, {"Q/P/", ""}, {"Q/P/S/", ""}, {"Q/P/S/f.txt", "f"}, {"Q/P/S/y.txt", "y"}, {"Q/x.txt", "x"}},
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Sides sides;
    const auto root = sides.world.root();
    SyncWorld::write(root / "P" / "S" / "f.txt", "f");
    SyncWorld::write(root / "x.txt", "x");
    if (c.file_in_q) SyncWorld::write(root / "Q" / "y.txt", "y");
    std::filesystem::create_directories(root / "Q");
    sides.syncs(2);
    const auto files_before = sides.drive.files().size();
    ASSERT_EQ(files_before, c.file_in_q ? 3u : 2u);
    sides.world.restart();
    sides.world.use_drive(sides.drive);
    c.here(root);
    sides.syncs(3);
    EXPECT_EQ(sides.service(), c.expected);
    EXPECT_EQ(sides.local(), c.expected);
    EXPECT_EQ(sides.message(), up_to_date(c.expected));
    EXPECT_TRUE(sides.trash().empty());
    // Nothing made twice there.
    EXPECT_EQ(sides.drive.files().size(), files_before);
    EXPECT_EQ(sides.drive.folders().size(),
              static_cast<size_t>(std::count_if(c.expected.begin(), c.expected.end(), [](const auto& e) { return e.first.ends_with("/"); })));
    EXPECT_EQ(sides.world.rows("SELECT id FROM mutation_jobs WHERE state != 'done'"), std::vector<std::string>());
  }
}

}  // namespace
}  // namespace velmora::core
