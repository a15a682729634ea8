// Whole cycles on a real folder and a real SQLite file against the fake drive service, for changes
// that must settle: an entry replaced by one of the other kind, a change here inside a folder the
// service deleted, the service deleting its last file, and two folders moved there one into the
// other's place. Both trees and the status tell the end.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <map>

#include "drive/sync/local_scan.h"
#include "drive/sync/mutation_push.h"
#include "drive/sync/remote_pull.h"
#include "drive/sync/sync_cycle.h"
#include "platform/linux/placeholder_folder.h"
#include "tests/sync/convergence_trees.h"
#include "tests/sync/drive_sides.h"
#include "tests/sync/sync_world.h"

namespace velmora::core {
namespace {

using testing::SyncWorld;
using velmora::testing::FakeDriveService;
using velmora::testing::RecordedRequest;
using Tree = std::map<std::string, std::string>;

class Settle : public ::testing::Test, protected testing::DriveSides {
 protected:
  // Deletes a folder there with everything in it, as the service's user does.
  void remove_there(const std::string& folder_id) {
    for (const auto& f : drive.folders())
      if (f.parent_id == folder_id) remove_there(f.id);
    for (const auto& f : drive.files())
      if (f.folder_id == folder_id) drive.remove_file(f.id);
    drive.remove_folder(folder_id);
  }
};

// `rm -r A; echo x > A` and `rm A; mkdir A; echo y > A/f` here: the new entry goes there and the old
// item there goes once it was sent.
TEST_F(Settle, AnEntryReplacedHereByOneOfTheOtherKindIsSent) {
  SyncWorld::write(world.root() / "A" / "f.txt", "in A");
  SyncWorld::write(world.root() / "B", "file B");
  syncs(2);
  ASSERT_EQ(service(), (Tree{{"A/", ""}, {"A/f.txt", "in A"}, {"B", "file B"}}));

  std::filesystem::remove_all(world.root() / "A");
  SyncWorld::write(world.root() / "A", "x");
  std::filesystem::remove(world.root() / "B");
  SyncWorld::write(world.root() / "B" / "f", "y");
  syncs(2);
  const Tree expected{{"A", "x"}, {"B/", ""}, {"B/f", "y"}};
  EXPECT_EQ(service(), expected);
  EXPECT_EQ(local(), expected);
  EXPECT_TRUE(trash().empty());
  EXPECT_EQ(message(), "Kossam is up to date (2 files).");
  sync();
  EXPECT_EQ(service(), expected);
  EXPECT_EQ(local(), expected);
}

// `rm -r A; mkdir B` may give the new folder the deleted one's inode number: born after A was agreed
// on, B is a new folder, not A renamed onto the name the file B still holds there.
TEST_F(Settle, ANewFolderThatTookADeletedOnesInodeNumberIsNewNotThatOneRenamed) {
  SyncWorld::write(world.root() / "A" / "f.txt", "in A");
  SyncWorld::write(world.root() / "B", "file B");
  syncs(2);
  std::filesystem::remove_all(world.root() / "A");
  SyncWorld::write(world.root() / "A", "x");
  std::filesystem::remove(world.root() / "B");
  SyncWorld::write(world.root() / "B" / "f", "y");
  struct stat made {};
  ASSERT_EQ(::stat((world.root() / "B").c_str(), &made), 0);
  // As the file system may number it: the deleted folder's inode.
  world.exec("UPDATE items SET local_inode = " + std::to_string(made.st_ino) + " WHERE name = 'A' AND is_folder = 1");
  syncs(2);
  const Tree expected{{"A", "x"}, {"B/", ""}, {"B/f", "y"}};
  EXPECT_EQ(service(), expected);
  EXPECT_EQ(local(), expected);
  EXPECT_EQ(message(), "Kossam is up to date (2 files).");
}

// An edit sent replaces the item there, and the replaced one keeps its inode in the store until a
// pull has listed the new one. A file made after that pull which took that inode number (its file
// deleted here, or replaced by a folder) is new, and goes there like any other.
TEST_F(Settle, ANewFileThatTookTheInodeNumberOfAFileEditedAndSentIsSent) {
  struct Case {
    const char* what;
    std::function<void(const std::filesystem::path&)> here;
    std::string made;  // the new file, whose inode number the edited file's items take
    Tree expected;
  };
  const Case cases[] = {
      {"the edited file deleted, another file written",
       [](const std::filesystem::path& root) {
         std::filesystem::remove(root / "a.txt");
         SyncWorld::write(root / "c.txt", "new");
       },
       "c.txt",
       {{"c.txt", "new"}}},
      {"the edited file replaced by a folder, a file written in it",
       [](const std::filesystem::path& root) {
         std::filesystem::remove(root / "a.txt");
         SyncWorld::write(root / "a.txt" / "b.txt", "new");
       },
       "a.txt/b.txt",
       {{"a.txt/", ""}, {"a.txt/b.txt", "new"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    testing::DriveSides sides;
    const auto root = sides.world.root();
    SyncWorld::write(root / "a.txt", "first");
    sides.syncs(2);
    SyncWorld::write(root / "a.txt", "edited");
    sides.sync();
    ASSERT_EQ(sides.service(), (Tree{{"a.txt", "edited"}}));
    struct stat edited {};
    ASSERT_EQ(::stat((root / "a.txt").c_str(), &edited), 0);
    c.here(root);
    struct stat made {};
    ASSERT_EQ(::stat((root / c.made).c_str(), &made), 0);
    // As the file system may number it: the edited file's inode, which its items keep.
    sides.world.exec("UPDATE items SET local_inode = " + std::to_string(made.st_ino) +
                     " WHERE local_inode = " + std::to_string(edited.st_ino));
    sides.syncs(2);
    EXPECT_EQ(sides.service(), c.expected);
    EXPECT_EQ(sides.local(), c.expected);
    EXPECT_EQ(sides.message(), "Kossam is up to date (1 files).");
  }
}

// Changes in a folder renamed here go up with the rename, not a cycle later: the service never holds a
// file beside the folder that replaced it, under one name.
TEST_F(Settle, ChangesInAFolderRenamedHereGoUpWithTheRename) {
  testing::expect_changes_in_a_folder_renamed_here_to_go_up_with_it(*this);
}

// Until the file that replaced a folder here was sent, the folder stays there, and the status says
// something waits.
TEST_F(Settle, AnItemReplacedHereStaysThereUntilWhatTookItsPlaceWasSent) {
  SyncWorld::write(world.root() / "A" / "f.txt", "in A");
  syncs(2);
  drive.set_storage_reply("wasabi", 500, std::nullopt);
  drive.set_storage_reply("b2", 500, std::nullopt);
  std::filesystem::remove_all(world.root() / "A");
  SyncWorld::write(world.root() / "A", "x");
  syncs(2);
  EXPECT_EQ(service(), (Tree{{"A/", ""}, {"A/f.txt", "in A"}}));
  EXPECT_EQ(local(), (Tree{{"A", "x"}}));
  EXPECT_EQ(message().find("up to date"), std::string::npos) << message();
  drive.set_storage_reply("wasabi", 200, "\"e\"");
  syncs(2);
  EXPECT_EQ(service(), (Tree{{"A", "x"}}));
  EXPECT_EQ(local(), (Tree{{"A", "x"}}));
  EXPECT_EQ(message(), "Kossam is up to date (1 files).");
}

// A file made, edited or moved here into a folder deleted there: the change here wins, the folder is
// made there again and the files sent, and nothing waits.
TEST_F(Settle, ChangesHereInAFolderDeletedThereMakeItAgainThere) {
  SyncWorld::write(world.root() / "F" / "x.txt", "ex");
  SyncWorld::write(world.root() / "F" / "G" / "y.txt", "why");
  SyncWorld::write(world.root() / "m.txt", "em");
  syncs(2);
  remove_there(id_of("F"));
  SyncWorld::write(world.root() / "F" / "new.txt", "new");
  SyncWorld::write(world.root() / "F" / "x.txt", "ex, edited");
  std::filesystem::rename(world.root() / "m.txt", world.root() / "F" / "G" / "m.txt");
  syncs(2);
  // What was not changed here goes as the service deleted it: to the trash here.
  const Tree expected{{"F/", ""}, {"F/G/", ""}, {"F/G/m.txt", "em"}, {"F/new.txt", "new"}, {"F/x.txt", "ex, edited"}};
  EXPECT_EQ(local(), expected);
  EXPECT_EQ(service(), expected);
  ASSERT_EQ(trash().size(), 1u);
  EXPECT_EQ(trash().begin()->second, "why");
  EXPECT_EQ(message(), "Kossam is up to date (3 files).");
  sync();
  EXPECT_EQ(local(), expected);
  EXPECT_EQ(service(), expected);
}

// The service deleting its last file (nothing listed at all, or only folders): it leaves here too.
TEST_F(Settle, TheServiceDeletingItsLastFileRemovesItHere) {
  struct Case {
    const char* what;
    std::vector<std::string> paths;
    Tree left;
  };
  for (const Case& c : {Case{"the listing empty", {"only.txt"}, {}},
                        Case{"a folder left empty", {"F/only.txt"}, {{"F/", ""}}}}) {
    SCOPED_TRACE(c.what);
    for (const auto& path : c.paths) SyncWorld::write(world.root() / path, "last");
    syncs(2);
    for (const auto& f : drive.files()) drive.remove_file(f.id);
    syncs(2);
    EXPECT_EQ(service(), c.left);
    EXPECT_EQ(local(), c.left);
    ASSERT_EQ(trash().size(), 1u);
    EXPECT_EQ(trash().begin()->second, "last");
    EXPECT_EQ(message(), "Kossam is up to date (0 files).");
    std::filesystem::remove_all(world.root());
    for (const auto& f : drive.folders()) drive.remove_folder(f.id);
    world.exec("DELETE FROM items; DELETE FROM mutation_jobs;");
  }
}

// Removed here while its creation was on its way (`mkdir -p d/e; echo x > d/e/f; rm -r d` in a build's
// loop): what the service made for it is this program's own, so it is deleted there and never comes
// back here as made there.
TEST_F(Settle, AnEntryRemovedHereWhileItsCreationWasSentIsDeletedThere) {
  struct Case {
    const char* what;
    const char* route;  // the creation during which it goes
    const char* name;   // the name that creation sends
    std::vector<std::string> made;
    const char* removed;
  };
  const Case cases[] = {
      {"a folder, removed while it was made there", "/drive/desktop/user/folders", "d", {"d/e/f"}, "d"},
      {"a folder in a folder made there just before", "/drive/desktop/user/folders", "e", {"d/e/f"}, "d"},
      {"a folder made there in a folder both sides hold", "/drive/desktop/user/folders", "e", {"keep/e/f"}, "keep/e"},
      {"a file, removed while it was sent", "/drive/desktop/user/uploads", "f", {"f"}, "f"},
      {"a file in a folder made there just before", "/drive/desktop/user/uploads", "f", {"d/f"}, "d"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    SyncWorld::write(world.root() / "keep" / "k.txt", "kept");
    syncs(2);
    for (const auto& path : c.made) SyncWorld::write(world.root() / path, "x");
    const std::string sent = std::string(c.route).ends_with("folders") ? R"("name":")" : R"("originalFilename":")";
    std::atomic<bool> removed = false;
    drive.before_reply([&](const RecordedRequest& request) {
      if (request.method != "POST" || request.path != c.route ||
          request.body.find(sent + c.name + "\"") == std::string::npos || removed.exchange(true))
        return;
      std::filesystem::remove_all(world.root() / c.removed);
    });
    syncs(3);
    ASSERT_TRUE(removed);
    const Tree expected{{"keep/", ""}, {"keep/k.txt", "kept"}};
    EXPECT_EQ(service(), expected);
    EXPECT_EQ(local(), expected);
    EXPECT_TRUE(trash().empty());
    EXPECT_EQ(message(), "Kossam is up to date (1 files).");
    drive.before_reply(nullptr);
    std::filesystem::remove_all(world.root());
    for (const auto& f : drive.files()) drive.remove_file(f.id);
    for (const auto& f : drive.folders()) drive.remove_folder(f.id);
    world.exec("DELETE FROM items; DELETE FROM mutation_jobs;");
  }
}

// The same removal, with the service failing the pull's first delete of what was sent (also where it
// was renamed there before the pull listed it): the cycle fails and the next one deletes it, never
// taking the sent file for one made there and bringing it back.
TEST_F(Settle, ASentFileRemovedHereWhoseDeleteFailsIsDeletedByTheNextCycle) {
  for (const bool renamed_there : {false, true}) {
    SCOPED_TRACE(renamed_there ? "renamed there" : "where it was sent");
    SyncWorld::write(world.root() / "keep" / "k.txt", "kept");
    syncs(2);
    SyncWorld::write(world.root() / "f", "x");
    std::atomic<bool> removed = false;
    std::atomic<bool> renamed = false;
    std::atomic<bool> failed = false;
    drive.before_reply([&](const RecordedRequest& request) {
      if (request.method == "POST" && request.path == "/drive/desktop/user/uploads" && !removed.exchange(true))
        std::filesystem::remove(world.root() / "f");
      // The pull's listing starts here: the sent file renamed there before it is listed.
      const std::string sent = id_of("f");
      if (renamed_there && request.path == "/drive/desktop/user/bootstrap" && !sent.empty() && !renamed.exchange(true)) {
        drive.remove_file(sent);
        drive.add_file({sent, "g", std::nullopt, "x"});
      }
      if (request.method == "DELETE" && request.path.starts_with("/drive/desktop/user/files/") && !failed.exchange(true))
        drive.fail_next(request.path.substr(std::string("/drive").size()), 500);
    });
    EXPECT_FALSE(run_sync_cycle(*world.core).ok());
    ASSERT_TRUE(removed);
    ASSERT_EQ(renamed, renamed_there);
    ASSERT_TRUE(failed);
    syncs(2);
    const Tree expected{{"keep/", ""}, {"keep/k.txt", "kept"}};
    EXPECT_EQ(service(), expected);
    EXPECT_EQ(local(), expected);
    EXPECT_TRUE(trash().empty());
    EXPECT_EQ(message(), "Kossam is up to date (1 files).");
    drive.before_reply(nullptr);
    clear_both_sides();
    world.exec("DELETE FROM items; DELETE FROM mutation_jobs;");
  }
}

// The last folder deleted there leaves here as well.
TEST_F(Settle, TheServiceDeletingItsLastFolderRemovesItHere) {
  std::filesystem::create_directories(world.root() / "E");
  syncs(2);
  ASSERT_EQ(service(), (Tree{{"E/", ""}}));
  drive.remove_folder(id_of("E"));
  syncs(2);
  EXPECT_TRUE(service().empty());
  EXPECT_TRUE(local().empty());
  EXPECT_EQ(message(), "Kossam is up to date (0 files).");
}

// Two folders moved there one into the other's place: F into D, then D renamed F. Here F must go into D
// before D can take its name; both keep their ids, and what the service put into them or moved into
// them is shown there once, never sent back.
TEST_F(Settle, AFolderRenamedThereOntoTheNameOfAFolderMovedIntoItFollowsWithIt) {
  struct Case {
    const char* what;
    bool file_made_there;  // in the folder moved into the other
    bool file_moved_there;  // from the top into the renamed folder
    Tree expected;
  };
  const Case cases[] = {
      {"a file made there in the moved folder", true, false, {{"F/", ""}, {"F/F/", ""}, {"F/F/A.txt", "made there"}}},
      {"a file here moved there into the renamed folder", false, true, {{"F/", ""}, {"F/F/", ""}, {"F/b.txt", "b here"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::filesystem::create_directories(world.root() / "D");
    std::filesystem::create_directories(world.root() / "F");
    if (c.file_moved_there) SyncWorld::write(world.root() / "b.txt", "b here");
    syncs(2);
    const std::string d = id_of("D"), f = id_of("F");
    auto moved = *drive.folder(f);
    moved.parent_id = d;
    drive.remove_folder(f);
    drive.add_folder(moved);
    auto renamed = *drive.folder(d);
    renamed.name = "F";
    drive.remove_folder(d);
    drive.add_folder(renamed);
    if (c.file_made_there) drive.add_file({"file-made-there", "A.txt", f, "made there"});
    if (c.file_moved_there) {
      auto file = *drive.file(id_of("b.txt"));
      file.folder_id = d;
      drive.remove_file(file.id);
      drive.add_file(file);
    }
    syncs(3);
    EXPECT_EQ(service(), c.expected);
    EXPECT_EQ(local(), c.expected);
    EXPECT_EQ(drive.files().size(), 1u);
    EXPECT_EQ(drive.folder(d)->name, "F");
    EXPECT_EQ(drive.folder(f)->parent_id, d);
    EXPECT_EQ(message(), "Kossam is up to date (1 files).");
    std::filesystem::remove_all(world.root() / "F");
    syncs(2);
    ASSERT_EQ(service(), Tree{});
  }
}


TEST_F(Settle, AnEntryMovedThereIntoAFolderThatTookItsNameFollowsIntoIt) {
  testing::expect_an_entry_moved_there_into_a_folder_of_its_name_to_follow(*this);
}

TEST_F(Settle, AFolderMadeAtAStopThenReplacedByAFileGoesThere) {
  testing::expect_a_folder_made_at_a_stop_then_replaced_by_a_file_to_go_there(*this);
}

TEST_F(Settle, AFileInASentFoldersPlaceGoesAsideFromOneMadeThereAgain) {
  testing::expect_a_file_in_a_sent_folders_place_to_go_aside_from_one_made_there_again(*this);
}

TEST_F(Settle, AFolderSentAsTheProgramStoppedThenRemovedHereGoesThere) {
  testing::expect_a_folder_sent_as_the_program_stopped_then_removed_here_to_go_there(*this);
}

TEST_F(Settle, AFolderMadeThereAgainOverOneSentThenRemovedHereGoesThere) {
  testing::expect_a_folder_made_there_again_over_one_sent_then_removed_here_to_go_there(*this);
}

TEST_F(Settle, AFolderMadeAtAStopThenRemovedHereLeavesTheNameToTheFile) {
  testing::expect_a_folder_made_at_a_stop_then_removed_here_to_leave_the_name_to_the_file(*this);
}

TEST_F(Settle, AFolderSteppedAsideNeverReplacesTheFolderMadeInItsPlace) {
  testing::expect_a_folder_stepped_aside_never_to_replace_the_folder_made_in_its_place(*this);
}

TEST_F(Settle, AFolderLeftAsideStaysTheItemsUntilItFollows) {
  testing::expect_a_folder_left_aside_to_stay_the_items_until_it_follows(*this);
}

TEST_F(Settle, AFileSentAtACrashAndRenamedThereLeavesItsNameToAFileMadeThere) {
  testing::expect_a_file_sent_at_a_crash_and_renamed_there_to_leave_its_name_to_a_file_made_there(*this);
}

TEST_F(Settle, AFileAcceptedAtACrashWhoseRetryFailedGoesUpOnce) {
  testing::expect_a_file_accepted_at_a_crash_whose_retry_failed_to_go_up_once(*this);
}

TEST_F(Settle, AFileSentInAFoldersPlaceThenReplacedByItAgainGoesThere) {
  testing::expect_a_file_sent_in_a_folders_place_then_replaced_by_it_again_to_go_there(*this);
}

TEST_F(Settle, AFileSentInAFoldersPlaceThenChangedThereKeepsWhatChanged) {
  testing::expect_a_file_sent_in_a_folders_place_then_changed_there_to_keep_what_changed(*this);
}

TEST_F(Settle, AnEditSentThenMovedThereWhileAnotherFileTookItsNameHereGoes) {
  testing::expect_an_edit_sent_then_moved_there_while_another_file_took_its_name_here_to_go(*this);
}

TEST_F(Settle, AnotherFilePutAtAnEditedFilesPathHereGoes) {
  testing::expect_another_file_put_at_an_edited_files_path_here_to_go(*this);
}

// A file never agreed on here (its first fetch failed, then the layer showed it, known by its mark alone)
// that steps aside for a folder made there under its name (`mkdir t; mv X t/; mv t X` in P there), the
// program stopped meanwhile, and P moved here into Q before it starts again: P goes up anew, and the
// file is found in it where the pull left it, so its hidden name never goes up; it follows from there.
TEST_F(Settle, AFileKnownByItsMarkAloneStandingAsideIsNoChangeHere) {
  struct Resume {
    ~Resume() { stop_pulls_at(PullPoint::None); }
  } resume;
  const auto root = world.root();
  std::filesystem::create_directories(root / "P");
  std::filesystem::create_directories(root / "Q");
  syncs(2);
  const std::string p = id_of("P");
  drive.add_file({"file-x", "X", p, "file X"});
  drive.set_download_status(500);
  drive.set_fallback_stream(std::nullopt);
  sync();
  drive.set_download_status(200);
  ASSERT_FALSE(std::filesystem::exists(root / "P" / "X"));
  const auto shown = root / "P" / "X";
  SyncWorld::make_placeholder(shown);
  ASSERT_EQ(::setxattr(shown.c_str(), platform::kIdentityAttribute, "file-x", 6, 0), 0);
  ASSERT_EQ(::truncate(shown.c_str(), 6), 0);
  drive.add_folder({"folder-t", "t", p});
  auto file = *drive.file("file-x");
  file.folder_id = "folder-t";
  drive.remove_file(file.id);
  drive.add_file(file);
  auto renamed = *drive.folder("folder-t");
  renamed.name = "X";
  drive.remove_folder("folder-t");
  drive.add_folder(renamed);
  drive.clear_requests();
  stop_pulls_at(PullPoint::EntryAside);
  ASSERT_FALSE(run_sync_cycle(*world.core).ok());
  stop_pulls_at(PullPoint::None);
  ASSERT_EQ(std::count_if(std::filesystem::directory_iterator(root / "P"), {},
                          [](const auto& top) { return top.path().filename().string().ends_with(".moving"); }),
            1)
      << "stopped while the file stood aside";
  std::filesystem::rename(root / "P", root / "Q" / "P");
  world.restart();
  world.use_drive(drive);
  syncs(3);
  for (const auto& request : drive.requests())
    EXPECT_EQ((request.path + request.query + request.body).find(".moving"), std::string::npos)
        << request.method << " " << request.path;
  // P holds the folder made there, which keeps it there; the file followed into that folder.
  const Tree expected{{"P/", ""}, {"P/X/", ""}, {"P/X/X", "file X"}, {"Q/", ""}, {"Q/P/", ""}};
  EXPECT_EQ(service(), expected);
  EXPECT_EQ(local(), expected);
  EXPECT_EQ(drive.file("file-x")->folder_id, "folder-t");
  EXPECT_EQ(message(), testing::up_to_date(expected));
  EXPECT_TRUE(trash().empty()) << ::testing::PrintToString(trash());
}

// Deleted there, and another folder renamed there onto its name: the one here takes that name with
// what it holds, and the deleted one goes to the Trash, or what the service moved out of it follows
// out, whichever of the two was made first, also when the program stops at a step of that pull.
TEST_F(Settle, AFolderRenamedThereOntoTheNameOfOneDeletedThereFollowsHere) {
  struct Resume {
    ~Resume() { stop_pulls_at(PullPoint::None); }
  } resume;
  for (const bool moved_out : {false, true}) {
    const Tree expected = moved_out ? Tree{{"F/", ""}, {"F/d.txt", "in D"}, {"out.txt", "in F"}}
                                    : Tree{{"F/", ""}, {"F/d.txt", "in D"}};
    for (const bool gone_made_first : {false, true}) {
      for (const PullPoint point : {PullPoint::None, PullPoint::ListingStored, PullPoint::GoneFilesLeft,
                                    PullPoint::EntriesFollowed, PullPoint::FoldersTrashed, PullPoint::GoneFoldersLeft,
                                    PullPoint::FilesAgreed}) {
        // Only a folder something moved out of leaves after the first follow.
        if (point == PullPoint::FoldersTrashed && !moved_out) continue;
        SCOPED_TRACE(std::string(moved_out ? "its file moved out there, " : "") +
                     (gone_made_first ? "the deleted folder made first" : "the renamed folder made first") +
                     ", stop " + std::to_string(static_cast<int>(point)));
        testing::DriveSides sides;
        const auto root = sides.world.root();
        for (const char* name : {gone_made_first ? "F" : "D", gone_made_first ? "D" : "F"}) {
          std::filesystem::create_directories(root / name);
          sides.syncs(2);
        }
        SyncWorld::write(root / "D" / "d.txt", "in D");
        SyncWorld::write(root / "F" / "f.txt", "in F");
        sides.syncs(2);
        const std::string d = sides.id_of("D"), f = sides.id_of("F");
        auto file = *sides.drive.file(sides.id_of("f.txt"));
        sides.drive.remove_file(file.id);
        if (moved_out) {
          file.folder_id = std::nullopt;
          file.name = "out.txt";
          sides.drive.add_file(file);
        }
        sides.drive.remove_folder(f);
        auto renamed = *sides.drive.folder(d);
        renamed.name = "F";
        sides.drive.remove_folder(d);
        sides.drive.add_folder(renamed);

        stop_pulls_at(point);
        auto stopped = run_sync_cycle(*sides.world.core);
        stop_pulls_at(PullPoint::None);
        if (point != PullPoint::None) {
          ASSERT_FALSE(stopped.ok());
          sides.world.restart();
          sides.world.use_drive(sides.drive);
        }
        sides.syncs(2);
        EXPECT_EQ(sides.local(), expected);
        EXPECT_EQ(sides.service(), expected);
        EXPECT_EQ(sides.drive.folder(d)->name, "F");
        const Tree trashed = sides.trash();
        EXPECT_EQ(std::count_if(trashed.begin(), trashed.end(), [](const auto& e) { return e.second == "in F"; }),
                  moved_out ? 0 : 1)
            << ::testing::PrintToString(trashed);
        EXPECT_EQ(sides.message(), moved_out ? "Kossam is up to date (2 files)." : "Kossam is up to date (1 files).");
      }
    }
  }
}


// A file renamed here onto a name the service gave another file meanwhile keeps a conflicted name on
// both sides; the program stops once that rename was sent, and the file is then removed here (or
// written anew at the name it wanted). What the scan queues after the stop meets the item under its
// conflicted name: it goes there, the service's file keeps its name, and nothing goes to the Trash.
TEST_F(Settle, AFileRenamedOntoANameTakenThereAndRemovedAfterAStopGoesThere) {
  struct Case {
    const char* what;
    bool rename_closed;  // the stop came after the rename's job was closed, else while it ran
    bool written_again;  // a new file written at the name the rename wanted
  };
  const Case cases[] = {
      {"removed, the rename closed", true, false},
      {"removed, the rename still running", false, false},
      {"removed and written again at the wanted name, the rename closed", true, true},
      {"removed and written again at the wanted name, the rename still running", false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    testing::DriveSides sides;
    const auto root = sides.world.root();
    sides.drive.add_file({"file-a", "A.txt", std::nullopt, "theirs"});
    sides.sync();
    ASSERT_EQ(sides.local(), (Tree{{"A.txt", "theirs"}}));
    sides.drive.add_file({"file-b", "a.txt", std::nullopt, "other there"});
    std::filesystem::rename(root / "A.txt", root / "a.txt");
    ASSERT_TRUE(scan_local_changes(*sides.world.core).ok());
    auto jobs = list_pending_mutations(sides.world.core->database).value();
    ASSERT_EQ(jobs.size(), 1u);
    ASSERT_EQ(jobs[0].type, MutationType::Rename);
    ASSERT_TRUE(mark_mutation_running(sides.world.core->database, jobs[0].id).ok());
    ASSERT_TRUE(push_mutation(*sides.world.core, sides.world.session(), jobs[0]).ok());
    if (c.rename_closed) {
      ASSERT_TRUE(mark_mutation_done(sides.world.core->database, jobs[0].id).ok());
    }
    const std::string kept_aside = sides.drive.file("file-a")->name;
    ASSERT_NE(kept_aside.find(" (conflicted copy "), std::string::npos) << kept_aside;
    ASSERT_EQ(sides.local(), (Tree{{kept_aside, "theirs"}}));
    sides.world.restart();
    sides.world.use_drive(sides.drive);
    std::filesystem::remove(root / kept_aside);
    if (c.written_again) SyncWorld::write(root / "a.txt", "mine");
    sides.syncs(3);
    const Tree here = sides.local();
    EXPECT_EQ(sides.service(), here);
    EXPECT_EQ(here.at("a.txt"), "other there");
    if (c.written_again) {
      ASSERT_EQ(here.size(), 2u);
      EXPECT_EQ(here.begin()->second, "mine");
      EXPECT_NE(here.begin()->first.find(" (conflicted copy "), std::string::npos) << here.begin()->first;
    } else {
      EXPECT_EQ(here.size(), 1u);
    }
    EXPECT_FALSE(sides.drive.file("file-a")) << "the removed file stays there";
    EXPECT_EQ(sides.trash(), Tree{});
    EXPECT_EQ(sides.world.rows("SELECT id FROM mutation_jobs WHERE state != 'done'"), std::vector<std::string>());
    EXPECT_EQ(sides.message(), "Kossam is up to date (" + std::to_string(here.size()) + " files).");
  }
}


// The same with a folder renamed here onto the name of a folder made there meanwhile, and a file in it
// removed after the stop: the removal meets the file in the folder under its conflicted name, and a
// rename still running at the stop is sent again under that name, not a second conflicted one.
TEST_F(Settle, AFileRemovedInAFolderRenamedOntoANameTakenThereAfterAStopGoesThere) {
  for (const bool rename_closed : {true, false}) {
    SCOPED_TRACE(rename_closed ? "the rename closed" : "the rename still running");
    testing::DriveSides sides;
    const auto root = sides.world.root();
    SyncWorld::write(root / "D" / "f.txt", "f");
    SyncWorld::write(root / "D" / "g.txt", "g");
    sides.syncs(2);
    const std::string d = sides.id_of("D");
    sides.drive.add_folder({"folder-e", "E", std::nullopt});
    sides.drive.add_file({"file-x", "x.txt", "folder-e", "there"});
    std::filesystem::rename(root / "D", root / "E");
    ASSERT_TRUE(scan_local_changes(*sides.world.core).ok());
    auto jobs = list_pending_mutations(sides.world.core->database).value();
    ASSERT_EQ(jobs.size(), 1u);
    ASSERT_EQ(jobs[0].type, MutationType::Rename);
    ASSERT_TRUE(mark_mutation_running(sides.world.core->database, jobs[0].id).ok());
    ASSERT_TRUE(push_mutation(*sides.world.core, sides.world.session(), jobs[0]).ok());
    if (rename_closed) {
      ASSERT_TRUE(mark_mutation_done(sides.world.core->database, jobs[0].id).ok());
    }
    const std::string kept_aside = sides.drive.folder(d)->name;
    ASSERT_NE(kept_aside.find(" (conflicted copy "), std::string::npos) << kept_aside;
    sides.world.restart();
    sides.world.use_drive(sides.drive);
    std::filesystem::remove(root / kept_aside / "f.txt");
    sides.syncs(3);
    const Tree expected{{"E/", ""}, {"E/x.txt", "there"}, {kept_aside + "/", ""}, {kept_aside + "/g.txt", "g"}};
    EXPECT_EQ(sides.service(), expected);
    EXPECT_EQ(sides.local(), expected);
    EXPECT_EQ(sides.trash(), Tree{});
    EXPECT_EQ(sides.world.rows("SELECT id FROM mutation_jobs WHERE state != 'done'"), std::vector<std::string>());
    EXPECT_EQ(sides.message(), "Kossam is up to date (2 files).");
  }
}

}  // namespace
}  // namespace velmora::core
