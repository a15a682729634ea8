// Whole cycles through the real FUSE mount, for changes that must settle: an entry replaced by one of
// the other kind on either side (here, gone up in the cycle that meets it); a file or a folder replaced
// here before its deletion was sent (the folder also while renamed or moved there, the file also while
// the deletions wait for the user's word, edited there meanwhile or not, shown again after a conflict
// kept the file here aside, or never read, renamed and replaced by a folder while the disk is full); a
// placeholder without its bytes written over in place, or emptied, cut short or grown by a truncation,
// read first or not; a placeholder written over or read through the mount between the pull's decision to
// drop its content and the drop; a change here inside a folder the service deleted; a folder renamed and
// removed here while the service added to it; the service deleting its last file; two folders moved there one into the other's place; a folder renamed there onto the name
// of one deleted there; a file written over here after a full disk refused its read, then kept or
// removed; a file the service accepted as the program died moved there into a folder made there, also
// with a pull stopped between; a file sent (new or an edit) and renamed or moved there before any pull,
// also with a pull stopped between; a file sent as the program died moved here into a folder before a
// stopped pull, or only deleted here; a file the service accepted as the program died whose retry failed
// before the next start; a folder the service made as the program stopped, its reply lost, then removed
// here; and a file read and moved here into a new folder just before a quit. Each is
// seen in both trees and the status after the syncs. Skipped where /dev/fuse cannot be used.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <tuple>

#include "base/os_error.h"
#include "drive/placeholders/src/provider/sync_root_registration.h"
#include "drive/sync/file_download.h"
#include "drive/sync/local_reconcile.h"
#include "drive/sync/local_scan.h"
#include "drive/sync/mutation_push.h"
#include "drive/sync/remote_pull.h"
#include "drive/sync/sync_cycle.h"
#include "platform/fuse/fuse_cloud_files.h"
#include "platform/linux/placeholder_folder.h"
#include "tests/sync/convergence_trees.h"
#include "tests/fuse/mounted_sides.h"
#include "tests/sync/sync_world.h"
#include "tests/support/eventually.h"

namespace velmora::core {
namespace {

using testing::SyncWorld;
using velmora::testing::FakeDriveService;
using Tree = std::map<std::string, std::string>;

class MountSettle : public testing::MountedSides {};

// `rm -r A; echo x > A` and `rm B; mkdir B; echo y > B/f` through the mount, and the same there.
TEST_F(MountSettle, AnEntryReplacedByOneOfTheOtherKindReachesTheOtherSide) {
  for (const bool here : {true, false}) {
    SCOPED_TRACE(here ? "replaced here" : "replaced there");
    SyncWorld::write(world.root() / "A" / "f.txt", "in A");
    SyncWorld::write(world.root() / "B", "file B");
    syncs(2);
    ASSERT_EQ(service(), (Tree{{"A/", ""}, {"A/f.txt", "in A"}, {"B", "file B"}}));
    if (here) {
      std::filesystem::remove_all(world.root() / "A");
      SyncWorld::write(world.root() / "A", "x");
      std::filesystem::remove(world.root() / "B");
      SyncWorld::write(world.root() / "B" / "f", "y");
    } else {
      drive.remove_file(id_of("f.txt"));
      drive.remove_folder(id_of("A"));
      drive.add_file({"file-a", "A", std::nullopt, "x"});
      drive.remove_file(id_of("B"));
      drive.add_folder({"folder-b", "B"});
      drive.add_file({"file-f", "f", "folder-b", "y"});
    }
    syncs(2);
    const Tree expected{{"A", "x"}, {"B/", ""}, {"B/f", "y"}};
    EXPECT_EQ(service(), expected);
    EXPECT_EQ(local(), expected);
    EXPECT_EQ(message(), "Kossam is up to date (2 files).");
    sync();
    EXPECT_EQ(service(), expected);
    EXPECT_EQ(local(), expected);
    // What the user wrote and the other side replaced is in the trash here.
    if (!here) {
      EXPECT_EQ(trash().size(), 2u);
    }
    std::filesystem::remove_all(world.root() / "A");
    std::filesystem::remove_all(world.root() / "B");
    syncs(2);
    ASSERT_EQ(service(), Tree{});
  }
}

// A folder made there and shown here, renamed or moved through the mount before any scan agreed on it,
// its old name then taken by a new folder with a file in it: the shown folder keeps its identity where
// it went, and the new folder and its file go up once. Both names of each rename, so either comes
// first in the folder's listing.
TEST_F(MountSettle, AShownFolderRenamedAwayLeavesItsOldNameToANewFolder) {
  struct Case {
    const char* shown;
    const char* to;  // below the drive folder
    bool keeps_id;   // a rename does; a move into another folder makes it anew there
  };
  const Case cases[] = {{"E", "D", true}, {"D", "E", true}, {"E", "M/E", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.shown) + " to " + c.to);
    const std::string id = "folder-shown-" + std::to_string(&c - cases);
    drive.add_folder({id, c.shown});
    drive.add_folder({id + "-m", "M"});
    syncs(1);
    ASSERT_TRUE(std::filesystem::is_directory(world.root() / c.shown));
    std::filesystem::rename(world.root() / c.shown, world.root() / c.to);
    SyncWorld::write(world.root() / c.shown / "A.txt", "new here");
    syncs(3);
    const std::string to = std::string(c.to) + "/";
    const Tree expected{{"M/", ""}, {to, ""}, {std::string(c.shown) + "/", ""}, {std::string(c.shown) + "/A.txt", "new here"}};
    EXPECT_EQ(service(), expected);
    EXPECT_EQ(local(), expected);
    EXPECT_EQ(drive.files().size(), 1u);
    if (c.keeps_id) {
      EXPECT_EQ(id_of(c.to), id);
    }
    EXPECT_EQ(message(), "Kossam is up to date (1 files).");
    clear_both_sides();
  }
}

// A file made, edited or moved through the mount into a folder deleted there: the change here wins.
TEST_F(MountSettle, ChangesHereInAFolderDeletedThereMakeItAgainThere) {
  SyncWorld::write(world.root() / "F" / "x.txt", "ex");
  SyncWorld::write(world.root() / "m.txt", "em");
  syncs(2);
  drive.remove_file(id_of("x.txt"));
  drive.remove_folder(id_of("F"));
  SyncWorld::write(world.root() / "F" / "new.txt", "new");
  SyncWorld::write(world.root() / "F" / "x.txt", "ex, edited");
  std::filesystem::rename(world.root() / "m.txt", world.root() / "F" / "m.txt");
  syncs(2);
  const Tree expected{{"F/", ""}, {"F/m.txt", "em"}, {"F/new.txt", "new"}, {"F/x.txt", "ex, edited"}};
  EXPECT_EQ(local(), expected);
  EXPECT_EQ(service(), expected);
  EXPECT_EQ(message(), "Kossam is up to date (3 files).");
  sync();
  EXPECT_EQ(local(), expected);
  EXPECT_EQ(service(), expected);
}

// Removed through the mount while its creation was on its way: what the service made for it is
// deleted there, and the refresh never shows it here again.
TEST_F(MountSettle, AnEntryRemovedHereWhileItWasMadeThereIsDeletedThere) {
  struct Case {
    const char* route;  // the creation during which it goes
    const char* sent;   // what that creation's body holds
    const char* made;
    const char* removed;
  };
  const Case cases[] = {
      {"/drive/desktop/user/folders", R"("name":"d")", "d/e/f", "d"},
      {"/drive/desktop/user/folders", R"("name":"e")", "keep/e/f", "keep/e"},
      {"/drive/desktop/user/uploads", R"("originalFilename":"f")", "keep/f", "keep/f"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.made);
    SyncWorld::write(world.root() / "keep" / "k.txt", "kept");
    syncs(2);
    SyncWorld::write(world.root() / c.made, "x");
    std::atomic<bool> done = false;
    drive.before_reply([&](const velmora::testing::RecordedRequest& request) {
      if (request.method == "POST" && request.path == c.route && request.body.find(c.sent) != std::string::npos &&
          !done.exchange(true))
        std::filesystem::remove_all(world.root() / c.removed);
    });
    syncs(3);
    ASSERT_TRUE(done);
    const Tree expected{{"keep/", ""}, {"keep/k.txt", "kept"}};
    EXPECT_EQ(service(), expected);
    EXPECT_EQ(local(), expected);
    EXPECT_EQ(message(), "Kossam is up to date (1 files).");
    drive.before_reply(nullptr);
  }
}

// The same while the service refuses deletions for a while: the deletion waits in the queue, nothing
// shows the folder here meanwhile, and it goes once the service takes it.
TEST_F(MountSettle, AFolderRemovedHereWhileItWasMadeThereWaitsToBeDeletedThere) {
  std::atomic<bool> refuse = true, removed = false;
  drive.on("DELETE", "/desktop/user/folders/*", [&](const velmora::testing::RecordedRequest& request,
                                                   httplib::Response& reply) {
    if (refuse) {
      reply.status = 503;
      return;
    }
    drive.remove_folder(request.path.substr(request.path.rfind('/') + 1));
    reply.status = 200;
    reply.set_content(R"({"success":true})", "application/json");
  });
  drive.before_reply([&](const velmora::testing::RecordedRequest& request) {
    if (request.method == "POST" && request.path == "/drive/desktop/user/folders" && !removed.exchange(true))
      std::filesystem::remove_all(world.root() / "d");
  });
  SyncWorld::write(world.root() / "d" / "f", "x");
  syncs(2);
  ASSERT_TRUE(removed);
  EXPECT_EQ(service(), (Tree{{"d/", ""}}));
  EXPECT_EQ(local(), Tree{});
  EXPECT_EQ(message().find("up to date"), std::string::npos) << message();
  refuse = false;
  syncs(2);
  EXPECT_EQ(service(), Tree{});
  EXPECT_EQ(local(), Tree{});
  EXPECT_EQ(message(), "Kossam is up to date (0 files).");
}

// A folder renamed through the mount (or the folder above it) and then removed, while the service put
// a file into it: the rename goes up, the removal keeps the folder for that file, and the folder comes
// back here where the rename put it, as the pull reads it. Made again under its old name, it was sent
// back there as a rename and its file went up a second time in a folder made anew.
TEST_F(MountSettle, AFolderRenamedHereThenRemovedWhileAFileWasAddedThereComesBackUnderItsNewName) {
  struct Case {
    const char* made;     // below the drive folder
    const char* renamed;  // from, to: the folder or one above it
    const char* to;
    const char* removed;
    const char* comes_back;
  };
  const Case cases[] = {{"E", "E", "D", "D", "D"}, {"P/S", "P", "Q", "Q/S", "Q/S"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.made);
    std::filesystem::create_directories(world.root() / c.made);
    syncs(2);
    const std::string folder_id = id_of(std::filesystem::path(c.made).filename());
    ASSERT_FALSE(folder_id.empty());
    drive.add_file({"file-there", "a.txt", folder_id, "there"});
    std::filesystem::rename(world.root() / c.renamed, world.root() / c.to);
    std::filesystem::remove_all(world.root() / c.removed);
    syncs(3);
    Tree expected{{std::string(c.comes_back) + "/", ""}, {std::string(c.comes_back) + "/a.txt", "there"}};
    if (std::string(c.to) != c.comes_back) expected.emplace(std::string(c.to) + "/", "");
    EXPECT_EQ(service(), expected);
    EXPECT_EQ(local(), expected);
    EXPECT_EQ(drive.files().size(), 1u);
    EXPECT_EQ(id_of(std::filesystem::path(c.comes_back).filename()), folder_id);
    EXPECT_EQ(message(), "Kossam is up to date (1 files).");
    std::filesystem::remove_all(world.root() / c.to);
    syncs(2);
    ASSERT_EQ(service(), Tree{});
  }
}

// Through the mount the refresh after each pull shows every stored item: a file removed in a folder
// renamed here came back under the folder's new name before any scan could send its removal, and a
// folder that replaced such a file stood numbered here beside it while there it took the file's name.
TEST_F(MountSettle, ChangesInAFolderRenamedHereGoUpWithTheRename) {
  testing::expect_changes_in_a_folder_renamed_here_to_go_up_with_it(*this);
}

TEST_F(MountSettle, AnEntryMovedThereIntoAFolderThatTookItsNameFollowsIntoIt) {
  testing::expect_an_entry_moved_there_into_a_folder_of_its_name_to_follow(*this);
}

// Through the mount the refresh after the pull showed such a folder again beside the file.
TEST_F(MountSettle, AFolderMadeAtAStopThenReplacedByAFileGoesThere) {
  testing::expect_a_folder_made_at_a_stop_then_replaced_by_a_file_to_go_there(*this);
}

TEST_F(MountSettle, AFileInASentFoldersPlaceGoesAsideFromOneMadeThereAgain) {
  testing::expect_a_file_in_a_sent_folders_place_to_go_aside_from_one_made_there_again(*this);
}

TEST_F(MountSettle, AFolderSentAsTheProgramStoppedThenRemovedHereGoesThere) {
  testing::expect_a_folder_sent_as_the_program_stopped_then_removed_here_to_go_there(*this);
}

TEST_F(MountSettle, AFolderMadeThereAgainOverOneSentThenRemovedHereGoesThere) {
  testing::expect_a_folder_made_there_again_over_one_sent_then_removed_here_to_go_there(*this);
}

TEST_F(MountSettle, AFolderMadeAtAStopThenRemovedHereLeavesTheNameToTheFile) {
  testing::expect_a_folder_made_at_a_stop_then_removed_here_to_leave_the_name_to_the_file(*this);
}

TEST_F(MountSettle, AFolderSteppedAsideNeverReplacesTheFolderMadeInItsPlace) {
  testing::expect_a_folder_stepped_aside_never_to_replace_the_folder_made_in_its_place(*this);
}

TEST_F(MountSettle, AFolderLeftAsideStaysTheItemsUntilItFollows) {
  testing::expect_a_folder_left_aside_to_stay_the_items_until_it_follows(*this);
}

TEST_F(MountSettle, AFileSentAtACrashAndRenamedThereLeavesItsNameToAFileMadeThere) {
  testing::expect_a_file_sent_at_a_crash_and_renamed_there_to_leave_its_name_to_a_file_made_there(*this);
}

TEST_F(MountSettle, AFileAcceptedAtACrashWhoseRetryFailedGoesUpOnce) {
  testing::expect_a_file_accepted_at_a_crash_whose_retry_failed_to_go_up_once(*this);
}

TEST_F(MountSettle, AFileSentInAFoldersPlaceThenReplacedByItAgainGoesThere) {
  testing::expect_a_file_sent_in_a_folders_place_then_replaced_by_it_again_to_go_there(*this);
}

TEST_F(MountSettle, AFileSentInAFoldersPlaceThenChangedThereKeepsWhatChanged) {
  testing::expect_a_file_sent_in_a_folders_place_then_changed_there_to_keep_what_changed(*this);
}

TEST_F(MountSettle, AnEditSentThenMovedThereWhileAnotherFileTookItsNameHereGoes) {
  testing::expect_an_edit_sent_then_moved_there_while_another_file_took_its_name_here_to_go(*this);
}

TEST_F(MountSettle, AnotherFilePutAtAnEditedFilesPathHereGoes) {
  testing::expect_another_file_put_at_an_edited_files_path_here_to_go(*this);
}

// The service deleting its last file: it leaves the mount as well, and the status says so.
// A file made there and shown here, replaced through the mount (`rm A.txt; echo mine > A.txt`, or by a
// folder first and that by a file): the mount reports the removal at once, and the file written in its
// place before that deletion was sent is the user's edit of it. It replaces the service's version under
// its name; nothing goes to the Trash, and no conflicted copy is made. Edited there as well, before the
// deletion was sent or before the edit it became was, it is edited on both sides: the name keeps the
// service's version and the file here goes up beside it as a conflicted copy, whether a pull agreed on the
// file or not.
TEST_F(MountSettle, AFileReplacedHereBeforeItsDeletionWasSentGoesUpAsItsEdit) {
  struct Case {
    const char* name;
    bool read;          // opened here before it was replaced, which fetches it
    bool agreed;        // a pull agreed on it before it was replaced
    bool folder_first;  // replaced by a folder, and that folder by the file
    int edited_there;   // the service edits it before this sync of three (-1: never)
  };
  const Case cases[] = {
      {"shown.txt", false, false, false, -1},
      {"read.txt", true, false, false, -1},
      {"read-folder-first.txt", true, false, true, -1},
      {"agreed.txt", true, true, false, -1},
      {"shown-edited-there.txt", false, false, false, 0},
      {"read-edited-there.txt", true, false, false, 0},
      {"agreed-edited-there.txt", true, true, false, 0},
      {"shown-edited-there-later.txt", false, false, false, 1},
      {"agreed-edited-there-later.txt", true, true, false, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string id = std::string("file-") + c.name;
    drive.add_file({id, c.name, std::nullopt, "theirs"});
    sync();
    const auto path = world.root() / c.name;
    if (c.read) {
      ASSERT_EQ(velmora::testing::read_file(path), "theirs");
    }
    if (c.agreed) sync();
    std::filesystem::remove(path);
    if (c.folder_first) {
      SyncWorld::write(path / "inside.txt", "inside");
      std::filesystem::remove_all(path);
    }
    SyncWorld::write(path, "mine");
    for (int i = 0; i < 3; ++i) {
      if (i == c.edited_there) drive.set_content(id, "theirs, edited");
      sync();
    }
    const Tree here = local();
    EXPECT_EQ(service(), here);
    if (c.edited_there >= 0) {
      ASSERT_EQ(here.size(), 2u);
      const auto named = here.find(c.name);
      ASSERT_NE(named, here.end());
      EXPECT_EQ(named->second, "theirs, edited");
      const auto copy = std::find_if(here.begin(), here.end(), [&](const auto& e) { return e.first != c.name; });
      EXPECT_NE(copy->first.find(" (conflicted copy "), std::string::npos) << copy->first;
      EXPECT_EQ(copy->second, "mine");
      ASSERT_TRUE(drive.file(id));
      EXPECT_EQ(drive.file(id)->content, "theirs, edited");
    } else {
      EXPECT_EQ(here, (Tree{{c.name, "mine"}}));
    }
    EXPECT_EQ(trash(), Tree{});
    EXPECT_EQ(message(), "Kossam is up to date (" + std::to_string(here.size()) + " files).");
    for (const auto& [entry, bytes] : here) std::filesystem::remove(world.root() / entry);
    syncs(2);
    ASSERT_EQ(service(), Tree{});
  }
}

// `rm A; mkdir A`, `mv A a; rm a; mkdir a` and `rmdir D; echo x > D` through the mount, which reports each
// rename and removal at once, before any scan: the new entry goes up in that cycle all the same, under its
// name, and the old item is deleted after it (no empty folder left unsent for the pull's orphan walk to
// take away). A file shown here and never read is the version it was shown with, as a read or agreed one
// is; edited there since, it keeps its name on both sides and the folder goes up beside it as a
// conflicted copy.
TEST_F(MountSettle, AnEntryReplacedThroughTheMountByOneOfTheOtherKindGoesUpInThatCycle) {
  struct Case {
    const char* name;
    bool folder;  // a folder replaced by a file, else a file by an empty folder
    bool read;    // opened here before it was replaced, which fetches it
    bool agreed;  // a pull agreed on it before it was replaced
    bool edited_there;
    const char* renamed_to = nullptr;  // renamed here first, and replaced under that name
  };
  const Case cases[] = {
      {"shown.txt", false, false, false, false},
      {"read.txt", false, true, false, false},
      {"agreed.txt", false, true, true, false},
      {"shown-edited-there.txt", false, false, false, true},
      {"agreed-edited-there.txt", false, true, true, true},
      {"D", true, false, true, false},
      {"Shown.txt", false, false, false, false, "shown.txt"},
      {"Agreed.txt", false, true, true, false, "agreed.txt"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string id = std::string("item-") + c.name;
    if (c.folder)
      drive.add_folder({id, c.name});
    else
      drive.add_file({id, c.name, std::nullopt, "theirs"});
    sync();
    const auto path = world.root() / c.name;
    if (c.read) {
      ASSERT_EQ(velmora::testing::read_file(path), "theirs");
    }
    if (c.agreed) sync();
    if (c.edited_there) drive.set_content(id, "theirs, edited");
    const std::string name = c.renamed_to ? c.renamed_to : c.name;
    if (c.renamed_to) std::filesystem::rename(path, world.root() / name);
    std::filesystem::remove(world.root() / name);
    if (c.folder)
      SyncWorld::write(world.root() / name, "mine");
    else
      std::filesystem::create_directory(world.root() / name);
    sync();
    const Tree here = local();
    EXPECT_EQ(service(), here);
    if (c.edited_there) {
      ASSERT_EQ(here.size(), 2u);
      EXPECT_EQ(here.at(name), "theirs, edited");
      const auto copy = std::find_if(here.begin(), here.end(), [&](const auto& e) { return e.first != name; });
      EXPECT_NE(copy->first.find(" (conflicted copy "), std::string::npos) << copy->first;
      EXPECT_TRUE(copy->first.ends_with("/")) << copy->first;
    } else {
      const Tree expected = c.folder ? Tree{{name, "mine"}} : Tree{{name + "/", ""}};
      EXPECT_EQ(here, expected);
    }
    sync();
    EXPECT_EQ(local(), here);
    EXPECT_EQ(service(), here);
    EXPECT_EQ(trash(), Tree{});
    clear_both_sides();
  }
}

// The same for a file made on both sides: the one here went aside as a conflicted copy and the name
// shows the service's version again, agreed on by the pull, or, where the program stopped after the scan
// that kept the copy, with no version agreed on at all. Replaced then, the file written in its place is
// that version edited: it goes up under the name, and only an edit there before it is sent keeps both.
TEST_F(MountSettle, AFileShownAgainAfterAConflictThenReplacedGoesUpAsItsEdit) {
  struct Case {
    const char* name;
    bool stopped;       // the program stops after the scan that keeps the copy, and starts again
    bool read;          // opened here before it was replaced, which fetches it
    bool folder_first;  // replaced by a folder, and that folder by the file
    bool edited_there;  // the service edits it before the next sync
  };
  const Case cases[] = {
      {"stopped-read-folder-first.txt", true, true, true, false},
      {"stopped-read.txt", true, true, false, false},
      {"stopped-shown.txt", true, false, false, false},
      {"stopped-read-edited-there.txt", true, true, false, true},
      {"stopped-shown-edited-there.txt", true, false, false, true},
      {"read-folder-first.txt", false, true, true, false},
      {"shown-edited-there.txt", false, false, false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string id = std::string("file-") + c.name;
    const auto path = world.root() / c.name;
    drive.add_file({id, c.name, std::nullopt, "theirs"});
    SyncWorld::write(path, "ours");
    sync();
    if (c.stopped) {
      ASSERT_TRUE(scan_local_changes(*world.core));
      restart_program();
    } else {
      sync();
    }
    const auto copies_of = [&](const Tree& tree, const std::string& bytes) {
      const std::string copy = std::filesystem::path(c.name).stem().string() + " (conflicted copy ";
      return std::count_if(tree.begin(), tree.end(), [&](const auto& e) { return e.first.starts_with(copy) && e.second == bytes; });
    };
    if (c.read) {
      ASSERT_EQ(velmora::testing::read_file(path), "theirs");
    }
    std::filesystem::remove(path);
    if (c.folder_first) {
      SyncWorld::write(path / "inside.txt", "inside");
      std::filesystem::remove_all(path);
    }
    SyncWorld::write(path, "mine");
    if (c.edited_there) drive.set_content(id, "theirs, edited");
    syncs(3);
    const Tree here = local();
    EXPECT_EQ(service(), here);
    EXPECT_EQ(here.count(c.name) ? here.at(c.name) : "", c.edited_there ? "theirs, edited" : "mine");
    EXPECT_EQ(copies_of(here, "ours"), 1);
    EXPECT_EQ(copies_of(here, "mine"), c.edited_there ? 1 : 0);
    EXPECT_EQ(here.size(), c.edited_there ? 3u : 2u) << ::testing::PrintToString(here);
    EXPECT_EQ(trash(), Tree{});
    for (const auto& [entry, bytes] : here) std::filesystem::remove(world.root() / entry);
    syncs(2);
    ASSERT_EQ(service(), Tree{});
  }
}

// The same after the file was renamed here onto a name the service gave another file meanwhile: the
// rename keeps a conflicted name on both sides, and the file written in its place goes up under it,
// beside the service's file; nothing goes to the Trash.
TEST_F(MountSettle, AFileRenamedOntoANameTakenThereThenReplacedStaysBesideTheServicesFile) {
  drive.add_file({"file-a", "A.txt", std::nullopt, "theirs"});
  sync();
  ASSERT_EQ(velmora::testing::read_file(world.root() / "A.txt"), "theirs");
  drive.add_file({"file-b", "a.txt", std::nullopt, "other there"});
  std::filesystem::rename(world.root() / "A.txt", world.root() / "a.txt");
  std::filesystem::remove(world.root() / "a.txt");
  SyncWorld::write(world.root() / "a.txt", "mine");
  syncs(3);
  const Tree here = local();
  EXPECT_EQ(service(), here);
  ASSERT_EQ(here.size(), 2u);
  EXPECT_EQ(here.begin()->second, "mine");
  EXPECT_NE(here.begin()->first.find(" (conflicted copy "), std::string::npos) << here.begin()->first;
  EXPECT_EQ(here.rbegin()->first, "a.txt");
  EXPECT_EQ(here.rbegin()->second, "other there");
  EXPECT_EQ(trash(), Tree{});
}

// A file shown here and never read, renamed through the mount, then, its fetch refused by a full disk,
// removed and replaced by a folder: the user removed it as it was shown, so the folder goes up and the
// service's file is deleted after it, as for any entry replaced by one of the other kind.
TEST_F(MountSettle, AFileNeverReadRenamedThenReplacedByAFolderOnAFullDiskIsRemovedThere) {
  struct FullDisk : DownloadFileOperations {
    Status write_at(int, std::string_view, uint64_t) override { return velmora::os_error(ENOSPC); }
  } full;
  drive.add_file({"file-a", "a.txt", std::nullopt, "theirs"});
  sync();
  std::filesystem::rename(world.root() / "a.txt", world.root() / "b.txt");
  {
    ScopedDownloadFileOperations refused(&full);
    std::ifstream shown(world.root() / "b.txt", std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(shown)), std::istreambuf_iterator<char>());
    EXPECT_TRUE(shown.bad() || bytes != "theirs") << "the fetch was not refused";
    shown.close();
    std::filesystem::remove(world.root() / "b.txt");
    SyncWorld::write(world.root() / "b.txt" / "a.txt", "mine");
    syncs(2);
  }
  const Tree expected{{"b.txt/", ""}, {"b.txt/a.txt", "mine"}};
  EXPECT_EQ(service(), expected);
  EXPECT_EQ(local(), expected);
  EXPECT_FALSE(drive.file("file-a"));
  EXPECT_EQ(trash(), Tree{});
  EXPECT_EQ(message(), "Kossam is up to date (1 files).");
}

// A folder removed through the mount (`rmdir D`, `rm -r D`) and made again before that deletion was
// sent, new files put in it, while the service may have added one there: the folder stands once on
// both sides, what was put in it goes up, and the service's file stays.
TEST_F(MountSettle, AFolderRemovedAndMadeAgainHereBeforeItsDeletionWasSentKeepsBothSidesContent) {
  struct Case {
    const char* what;
    bool had_file;    // D/old.txt, removed with D
    bool new_file;    // D/new.txt, put in D made again
    bool added_there; // D/there.txt, added by the service meanwhile
    Tree expected;
  };
  const Case cases[] = {
      {"empty", false, false, false, {{"D/", ""}}},
      {"with a file", true, true, false, {{"D/", ""}, {"D/new.txt", "new"}}},
      {"with a file, one added there", true, true, true,
       {{"D/", ""}, {"D/new.txt", "new"}, {"D/there.txt", "there"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const auto d = world.root() / "D";
    std::filesystem::create_directories(d);
    if (c.had_file) SyncWorld::write(d / "old.txt", "old");
    syncs(2);
    const std::string folder_id = id_of("D");
    ASSERT_FALSE(folder_id.empty());
    if (c.added_there) drive.add_file({"file-there", "there.txt", folder_id, "there"});
    std::filesystem::remove_all(d);
    std::filesystem::create_directory(d);
    if (c.new_file) SyncWorld::write(d / "new.txt", "new");
    syncs(3);
    EXPECT_EQ(service(), c.expected);
    EXPECT_EQ(local(), c.expected);
    EXPECT_EQ(drive.folders().size(), 1u);
    EXPECT_EQ(id_of("D"), folder_id);
    EXPECT_EQ(message(), testing::up_to_date(c.expected));
    std::filesystem::remove_all(d);
    syncs(2);
    ASSERT_EQ(service(), Tree{});
  }
}

// A folder replaced through the mount by a file (`rm -r D; echo mine > D`) while the service put a file
// into it or into a folder below it: the deletions keep the folders for that file, and they come back
// here from the top down, the file made here giving way as a conflicted copy that goes up beside them.
// Made again below first, a folder met the file in the way and the deletions failed at every cycle.
TEST_F(MountSettle, AFolderReplacedHereByAFileWhileTheServiceAddedBelowItComesBackBesideTheFile) {
  for (const std::string inner : {"D", "D/E", "D/E/F"}) {
    SCOPED_TRACE(inner);
    std::filesystem::create_directories(world.root() / inner);
    syncs(2);
    const std::string top_id = id_of("D"), inner_id = id_of(std::filesystem::path(inner).filename());
    ASSERT_FALSE(inner_id.empty());
    drive.add_file({"file-there", "A.txt", inner_id, "there"});
    std::filesystem::remove_all(world.root() / "D");
    SyncWorld::write(world.root() / "D", "mine");
    syncs(3);
    Tree expected{{inner + "/A.txt", "there"}};
    for (auto folder = std::filesystem::path(inner); !folder.empty(); folder = folder.parent_path())
      expected.emplace(folder.string() + "/", "");
    Tree here = local();
    EXPECT_EQ(service(), here);
    const auto copy = std::find_if(here.begin(), here.end(), [](const auto& e) { return e.first.starts_with("D (conflicted copy "); });
    ASSERT_NE(copy, here.end());
    EXPECT_EQ(copy->second, "mine");
    here.erase(copy);
    EXPECT_EQ(here, expected);
    EXPECT_EQ(id_of("D"), top_id);
    EXPECT_EQ(id_of(std::filesystem::path(inner).filename()), inner_id);
    EXPECT_EQ(trash(), Tree{});
    EXPECT_EQ(message(), "Kossam is up to date (2 files).");
    for (const auto& [name, bytes] : local()) std::filesystem::remove_all(world.root() / name);
    syncs(2);
    ASSERT_EQ(service(), Tree{});
  }
}

// A folder removed and made again here before its deletion was sent, while the service renamed or
// moved D before a pull saw it: D made again here is that folder, so it follows the service to its new
// place; the removal here never takes the service's folder, nor what it put in there, and what was put
// in D here goes up into it.
TEST_F(MountSettle, AFolderRemovedAndMadeAgainHereWhileMovedThereFollowsItAndLosesNothing) {
  struct Case {
    const char* what;
    const char* name;    // D's name there
    bool into_m;         // moved into M there
    bool had_file;       // D/old.txt, removed with D
    bool new_file;       // D/new.txt, put in D made again
    bool added_there;    // there.txt, added by the service into D
    Tree expected;
  };
  const Case cases[] = {
      {"renamed there, empty", "R", false, false, false, false, {{"M/", ""}, {"R/", ""}}},
      {"renamed there, a file removed and one put in", "R", false, true, true, false,
       {{"M/", ""}, {"R/", ""}, {"R/new.txt", "new"}}},
      {"moved there, a file removed and one put in", "D", true, true, true, false,
       {{"M/", ""}, {"M/D/", ""}, {"M/D/new.txt", "new"}}},
      {"moved and renamed there, one added there", "R", true, true, false, true,
       {{"M/", ""}, {"M/R/", ""}, {"M/R/there.txt", "there"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const auto d = world.root() / "D";
    std::filesystem::create_directories(d);
    std::filesystem::create_directories(world.root() / "M");
    if (c.had_file) SyncWorld::write(d / "old.txt", "old");
    syncs(2);
    const std::string folder_id = id_of("D");
    ASSERT_FALSE(folder_id.empty());
    auto moved = *drive.folder(folder_id);
    moved.name = c.name;
    if (c.into_m) moved.parent_id = id_of("M");
    drive.remove_folder(folder_id);
    drive.add_folder(moved);
    if (c.added_there) drive.add_file({"file-there", "there.txt", folder_id, "there"});
    std::filesystem::remove_all(d);
    std::filesystem::create_directory(d);
    if (c.new_file) SyncWorld::write(d / "new.txt", "new");
    syncs(3);
    EXPECT_EQ(service(), c.expected);
    EXPECT_EQ(local(), c.expected);
    EXPECT_EQ(drive.folders().size(), 2u);
    ASSERT_TRUE(drive.folder(folder_id));
    EXPECT_EQ(drive.folder(folder_id)->name, c.name);
    EXPECT_EQ(message(), testing::up_to_date(c.expected));
    clear_both_sides();
  }
}

// Most of the drive removed through the mount, held for the user's word, and a file written at one of
// the removed files' paths while asked: that file is the item edited here and goes up as its edit, once,
// under its name; nothing is kept as a conflicted copy. Whether a pull agreed on the files or not.
TEST_F(MountSettle, AFileWrittenInADeletedFilesPlaceWhileTheDeletionsAreHeldGoesUpAsItsEdit) {
  constexpr int kMany = 60;
  const auto name = [](int i) { return "m" + std::to_string(i) + ".txt"; };
  for (const bool agreed : {false, true}) {
    SCOPED_TRACE(agreed ? "agreed on" : "shown, not agreed on yet");
    drive.add_file({"file-keep", "keep.txt", std::nullopt, "kept"});
    for (int i = 0; i < kMany; ++i) drive.add_file({"file-m" + std::to_string(i), name(i), std::nullopt, "many"});
    syncs(agreed ? 2 : 1);
    ASSERT_EQ(drive.files().size(), static_cast<size_t>(kMany + 1));
    for (int i = 0; i < kMany; ++i) ASSERT_TRUE(std::filesystem::remove(world.root() / name(i)));
    sync();
    ASSERT_EQ(message(), deletions_question(kMany));
    SyncWorld::write(world.root() / name(0), "mine");
    sync();
    EXPECT_EQ(message(), deletions_question(kMany - 1));
    ASSERT_TRUE(confirm_held_deletions(*world.core));
    syncs(3);
    const Tree expected{{"keep.txt", "kept"}, {name(0), "mine"}};
    EXPECT_EQ(service(), expected);
    EXPECT_EQ(local(), expected);
    EXPECT_EQ(message(), "Kossam is up to date (2 files).");
    std::filesystem::remove(world.root() / "keep.txt");
    std::filesystem::remove(world.root() / name(0));
    syncs(2);
    ASSERT_EQ(service(), Tree{});
  }
}

// The same file edited there during the hold as well, before a cycle and the write here, just before the
// write or after it: a change on both sides, so the name keeps the service's version and the file written
// here goes up beside it as a conflicted copy. Not written here at all, the service's edit beats the
// deletion the user confirms and comes back here. Whether a pull agreed on the files or not: one only
// shown here keeps the version it was shown with, though the pulls during the hold list the new one.
TEST_F(MountSettle, AFileDeletedHereWhileHeldAndEditedThereKeepsTheServicesEdit) {
  constexpr int kMany = 60;
  const auto name = [](int i) { return "m" + std::to_string(i) + ".txt"; };
  enum class Edit { BeforeACycle, BeforeTheWrite, AfterTheWrite };
  struct Case {
    const char* what;
    bool agreed;
    Edit edit;
    bool written;  // "mine" written here in its place
  };
  const Case cases[] = {
      {"shown, edited there before a cycle and the write", false, Edit::BeforeACycle, true},
      {"shown, edited there before the write", false, Edit::BeforeTheWrite, true},
      {"shown, edited there after the write", false, Edit::AfterTheWrite, true},
      {"shown, edited there before a cycle, not written here", false, Edit::BeforeACycle, false},
      {"agreed, edited there before a cycle and the write", true, Edit::BeforeACycle, true},
      {"agreed, edited there before the write", true, Edit::BeforeTheWrite, true},
      {"agreed, edited there after the write", true, Edit::AfterTheWrite, true},
      {"agreed, edited there before a cycle, not written here", true, Edit::BeforeACycle, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    drive.add_file({"file-keep", "keep.txt", std::nullopt, "kept"});
    for (int i = 0; i < kMany; ++i) drive.add_file({"file-m" + std::to_string(i), name(i), std::nullopt, "many"});
    syncs(c.agreed ? 2 : 1);
    ASSERT_EQ(drive.files().size(), static_cast<size_t>(kMany + 1));
    for (int i = 0; i < kMany; ++i) ASSERT_TRUE(std::filesystem::remove(world.root() / name(i)));
    sync();
    ASSERT_EQ(message(), deletions_question(kMany));
    if (c.edit == Edit::BeforeACycle) {
      drive.set_content("file-m0", "theirs, edited");
      sync();
      ASSERT_EQ(message(), deletions_question(kMany));
    }
    if (c.edit == Edit::BeforeTheWrite) drive.set_content("file-m0", "theirs, edited");
    if (c.written) SyncWorld::write(world.root() / name(0), "mine");
    if (c.edit == Edit::AfterTheWrite) drive.set_content("file-m0", "theirs, edited");
    sync();
    EXPECT_EQ(message(), deletions_question(c.written ? kMany - 1 : kMany));
    ASSERT_TRUE(confirm_held_deletions(*world.core));
    syncs(3);
    const Tree here = local();
    EXPECT_EQ(service(), here);
    const size_t files = c.written ? 3 : 2;
    EXPECT_EQ(here.size(), files) << ::testing::PrintToString(here);
    EXPECT_EQ(here.count("keep.txt") ? here.at("keep.txt") : "", "kept");
    EXPECT_EQ(here.count(name(0)) ? here.at(name(0)) : "", "theirs, edited");
    EXPECT_TRUE(drive.file("file-m0") && drive.file("file-m0")->content == "theirs, edited") << "the service's edit, kept";
    if (c.written) {
      const auto copy = std::find_if(here.begin(), here.end(), [](const auto& e) { return e.first.starts_with("m0 (conflicted copy "); });
      EXPECT_TRUE(copy != here.end() && copy->second == "mine") << "the bytes written here, beside it";
    }
    EXPECT_EQ(drive.files().size(), files);
    EXPECT_EQ(message(), "Kossam is up to date (" + std::to_string(files) + " files).");
    for (const auto& [entry, bytes] : here) std::filesystem::remove(world.root() / entry);
    syncs(2);
    ASSERT_EQ(service(), Tree{});
  }
}

// The same for a file shown again after a conflict (the one here kept aside as a conflicted copy), with
// no version agreed on where the program stopped after the scan that kept the copy: deleted here during
// the hold and edited there, the confirmed deletion never removes the version the user never saw.
TEST_F(MountSettle, AFileShownAgainAfterAConflictDeletedWhileHeldAndEditedThereKeepsTheServicesEdit) {
  constexpr int kMany = 60;
  const auto name = [](int i) { return "m" + std::to_string(i) + ".txt"; };
  for (const bool stopped : {true, false}) {
    SCOPED_TRACE(stopped ? "stopped after the scan that kept the copy" : "agreed on by the pull");
    const auto path = world.root() / "x.txt";
    drive.add_file({"file-keep", "keep.txt", std::nullopt, "kept"});
    for (int i = 0; i < kMany; ++i) drive.add_file({"file-m" + std::to_string(i), name(i), std::nullopt, "many"});
    drive.add_file({"file-x", "x.txt", std::nullopt, "theirs"});
    SyncWorld::write(path, "ours");
    sync();
    if (stopped) {
      ASSERT_TRUE(scan_local_changes(*world.core));
      restart_program();
    } else {
      sync();
    }
    for (int i = 0; i < kMany; ++i) ASSERT_TRUE(std::filesystem::remove(world.root() / name(i)));
    ASSERT_TRUE(std::filesystem::remove(path));
    sync();
    ASSERT_EQ(message(), deletions_question(kMany + 1));
    drive.set_content("file-x", "theirs, edited");
    sync();
    ASSERT_EQ(message(), deletions_question(kMany + 1));
    ASSERT_TRUE(confirm_held_deletions(*world.core));
    syncs(3);
    const Tree here = local();
    EXPECT_EQ(service(), here);
    EXPECT_EQ(here.size(), 3u) << ::testing::PrintToString(here);
    EXPECT_EQ(here.count("x.txt") ? here.at("x.txt") : "", "theirs, edited");
    EXPECT_TRUE(drive.file("file-x") && drive.file("file-x")->content == "theirs, edited") << "the service's edit, kept";
    const auto copy = std::find_if(here.begin(), here.end(), [](const auto& e) { return e.first.starts_with("x (conflicted copy "); });
    EXPECT_TRUE(copy != here.end() && copy->second == "ours") << "the copy kept aside";
    EXPECT_EQ(trash(), Tree{});
    for (const auto& [entry, bytes] : here) std::filesystem::remove(world.root() / entry);
    syncs(2);
    ASSERT_EQ(service(), Tree{});
  }
}

// A placeholder whose bytes are not here (never opened, or read once and dropped since for the service's
// next version) written over in place through the mount, by a truncating open or by truncate(2) to 0 and
// a write: the layer needs none of the old bytes for that, so none are fetched, and the new bytes go up as
// the file's edit, one file under its name. The service's edit meanwhile, before the write or after it
// but before the cycle, makes it a change on both sides: the name keeps the service's version and the
// bytes written here go up beside it as a conflicted copy.
TEST_F(MountSettle, APlaceholderWrittenOverInPlaceGoesUpAsItsEditWithoutAFetch) {
  enum class How { TruncatingOpen, TruncateThenWrite };
  enum class Before { NeverOpened, ReadThenDropped };
  enum class There { NotEdited, EditedBeforeTheWrite, EditedAfterTheWrite };
  const auto write_over = [](const std::filesystem::path& path, How how, std::string_view bytes) {
    if (how == How::TruncateThenWrite) {
      ASSERT_EQ(::truncate(path.c_str(), 0), 0) << std::strerror(errno);
    }
    const int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC | (how == How::TruncatingOpen ? O_TRUNC : 0));
    ASSERT_GE(fd, 0) << std::strerror(errno);
    EXPECT_EQ(::write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    EXPECT_EQ(::close(fd), 0);
  };
  const std::string mine = "mine, written over";
  for (const How how : {How::TruncatingOpen, How::TruncateThenWrite})
    for (const Before before : {Before::NeverOpened, Before::ReadThenDropped})
      for (const There there : {There::NotEdited, There::EditedBeforeTheWrite, There::EditedAfterTheWrite}) {
        const std::string what = std::string(how == How::TruncatingOpen ? "a truncating open" : "truncate(2) to 0") +
                                 (before == Before::NeverOpened ? ", never opened" : ", read then dropped") +
                                 (there == There::NotEdited                ? ""
                                  : there == There::EditedBeforeTheWrite ? ", edited there before the write"
                                                                          : ", edited there after the write");
        SCOPED_TRACE(what);
        const std::string id = "file-p";
        drive.add_file({id, "p.txt", std::nullopt, "theirs, first"});
        syncs(2);
        const auto path = world.root() / "p.txt";
        const auto backing = world.core->config.data_dir / "drive-content" / "p.txt";
        if (before == Before::ReadThenDropped) {
          ASSERT_EQ(velmora::testing::read_file(path), "theirs, first");
          syncs(2);
          drive.set_content(id, "theirs, second version");
          syncs(2);
        }
        ASSERT_TRUE(platform::has_attribute(backing, platform::kDehydratedAttribute)) << "no bytes here";
        const auto downloads = [&] { return drive.requests_to("/desktop/user/files/" + id + "/download").size(); };
        const auto fetches = downloads();
        if (there == There::EditedBeforeTheWrite) drive.set_content(id, "theirs, edited");
        write_over(path, how, mine);
        EXPECT_EQ(downloads(), fetches) << "fetched for the write";
        if (there == There::EditedAfterTheWrite) drive.set_content(id, "theirs, edited");
        syncs(3);
        // Edited there, the name takes the service's new version; the old one is never fetched.
        if (there == There::NotEdited) {
          EXPECT_EQ(downloads(), fetches) << "fetched for the edit's upload";
        }
        const Tree here = local();
        EXPECT_EQ(service(), here);
        EXPECT_EQ(trash(), Tree{});
        if (there == There::NotEdited) {
          EXPECT_EQ(here, (Tree{{"p.txt", mine}}));
          // An edit goes up as a new upload: the item it replaced leaves the service after it.
          EXPECT_FALSE(drive.file(id));
        } else {
          ASSERT_EQ(here.size(), 2u);
          EXPECT_EQ(here.count("p.txt") ? here.at("p.txt") : "", "theirs, edited");
          ASSERT_TRUE(drive.file(id));
          EXPECT_EQ(drive.file(id)->content, "theirs, edited");
          const auto copy = std::find_if(here.begin(), here.end(), [](const auto& e) { return e.first.starts_with("p (conflicted copy "); });
          ASSERT_NE(copy, here.end());
          EXPECT_EQ(copy->second, mine);
        }
        EXPECT_EQ(drive.files().size(), here.size());
        EXPECT_EQ(message(), "Kossam is up to date (" + std::to_string(here.size()) + " files).");
        for (const auto& [entry, bytes] : here) std::filesystem::remove(world.root() / entry);
        syncs(2);
        ASSERT_EQ(service(), Tree{});
      }
}

// The pull drops a placeholder's content for the service's next version only while the entry is what its
// decision saw, agreed on before or shown by a pull stopped before it agreed on it. Bytes written through
// the mount by a handle opened, written and closed after that decision and before the drop are the user's
// edit against the service's: the name keeps the service's version and those bytes go up beside it as a
// conflicted copy. A read fetching the earlier version into the placeholder in that window only puts the
// drop off to the next cycle: no copy, and the name settles on the service's version.
TEST_F(MountSettle, APlaceholderChangedThroughTheMountBeforeThePullDropsItKeepsWhatWasWritten) {
  // Written over and closed, read, or opened for writing and written and closed only after the pull.
  enum class Window { WrittenOver, Read, HeldOpen };
  const std::string mine = "mine, written as the pull decided";
  for (const bool agreed : {true, false})
    for (const Window window : {Window::WrittenOver, Window::Read, Window::HeldOpen})
      for (const bool read_first : {false, true})
        for (const PullPoint stop : {PullPoint::None, PullPoint::FilesAgreed}) {
          // Nothing left for a read to fetch; an open for writing fetches the file first.
          if ((window == Window::Read && read_first) || (window == Window::HeldOpen && !read_first)) continue;
          SCOPED_TRACE(std::string(window == Window::WrittenOver ? "written over"
                                   : window == Window::Read      ? "read"
                                                                 : "held open for writing") +
                       (read_first ? ", read before" : ", never read") +
                       (agreed ? "" : ", shown before any pull agreed on it") +
                       (stop == PullPoint::None ? "" : ", the pull stopped once the files were agreed on"));
          const std::string id = "file-w";
          drive.add_file({id, "w.txt", std::nullopt, "theirs, first"});
          if (agreed) {
            syncs(2);
          } else {
            // Stored as listed, then the program dies: its next start shows the file.
            stop_a_pull_at(PullPoint::ListingStored);
            ASSERT_FALSE(HasFatalFailure());
          }
          const auto path = world.root() / "w.txt";
          ASSERT_TRUE(std::filesystem::exists(path));
          const auto backing_path = world.core->config.data_dir / "drive-content" / "w.txt";
          if (read_first) {
            ASSERT_EQ(velmora::testing::read_file(path), "theirs, first");
            if (agreed) syncs(2);
          }
          drive.set_content(id, "theirs, the next version");
          std::atomic<int> held{0};
          int writer = -1;
          struct Unhook {
            ~Unhook() { before_pull_drops(nullptr); }
          } unhook;
          before_pull_drops([&](std::string_view name) {
            if (name != "w.txt" || held++ != 0) return;
            if (window == Window::Read) {
              (void)velmora::testing::read_file(path);
              return;
            }
            if (window == Window::HeldOpen) {
              writer = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
              EXPECT_GE(writer, 0) << std::strerror(errno);
              return;
            }
            const int fd = ::open(path.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
            ASSERT_GE(fd, 0) << std::strerror(errno);
            EXPECT_EQ(::write(fd, mine.data(), mine.size()), static_cast<ssize_t>(mine.size()));
            EXPECT_EQ(::close(fd), 0);
            // The mount lets go of its handle (and its lock) after the close returns: the drop comes after.
            EXPECT_TRUE(velmora::testing::eventually(
                [&] {
                  const int backing = ::open(backing_path.c_str(), O_RDONLY | O_CLOEXEC);
                  const bool free = backing >= 0 && ::flock(backing, LOCK_EX | LOCK_NB) == 0;
                  if (backing >= 0) ::close(backing);
                  return free;
                },
                std::chrono::seconds(5)));
          });
          // The cycle that meets the new version, its pull run to its end or stopped (the program dying
          // there, started again once the writer let go).
          if (stop == PullPoint::None) {
            sync();
          } else {
            stop_pulls_at(stop);
            EXPECT_FALSE(run_sync_cycle(*world.core).ok());
            stop_pulls_at(PullPoint::None);
          }
          ASSERT_GE(held.load(), 1) << "the pull never came to drop the content";
          if (writer >= 0) {
            EXPECT_EQ(::pwrite(writer, mine.data(), mine.size(), 0), static_cast<ssize_t>(mine.size()));
            EXPECT_EQ(::ftruncate(writer, static_cast<off_t>(mine.size())), 0) << std::strerror(errno);
            EXPECT_EQ(::close(writer), 0);
          }
          if (stop != PullPoint::None) restart_program();
          syncs(3);
          const Tree here = local();
          EXPECT_EQ(service(), here);
          EXPECT_EQ(trash(), Tree{});
          EXPECT_EQ(here.count("w.txt") ? here.at("w.txt") : "", "theirs, the next version");
          if (window == Window::Read) {
            EXPECT_EQ(here.size(), 1u) << "a read's fetch is no edit";
          } else {
            EXPECT_EQ(here.size(), 2u);
            const auto copy = std::find_if(here.begin(), here.end(), [](const auto& e) { return e.first.starts_with("w (conflicted copy "); });
            EXPECT_TRUE(copy != here.end() && copy->second == mine) << "the bytes written here are lost";
          }
          EXPECT_EQ(message(), "Kossam is up to date (" + std::to_string(here.size()) + " files).");
          for (const auto& [entry, bytes] : here) std::filesystem::remove(world.root() / entry);
          syncs(2);
          ASSERT_EQ(service(), Tree{});
        }
}

// A placeholder shown by a pull stopped before it agreed on it, moved through the mount while the service
// wrote its next version, its move refused once: the pull that lists that version leaves the file to its
// waiting move, and the entry still shows the version it was shown with when the next pull meets it. That
// pull leaves the new version to be fetched: a read gives it, and the earlier bytes (read before the move)
// are no edit to keep aside.
TEST_F(MountSettle, APlaceholderShownAtAStopAndMovedWhileTheServiceWroteItsNextVersionTakesThatVersion) {
  for (const bool read_first : {false, true}) {
    SCOPED_TRACE(read_first ? "read before the move" : "never read");
    const std::string id = "file-w";
    drive.add_file({id, "w.txt", std::nullopt, "theirs, first"});
    stop_a_pull_at(PullPoint::ListingStored);
    ASSERT_FALSE(HasFatalFailure());
    ASSERT_TRUE(std::filesystem::exists(world.root() / "w.txt"));
    if (read_first) {
      ASSERT_EQ(velmora::testing::read_file(world.root() / "w.txt"), "theirs, first");
    }
    drive.set_content(id, "theirs, the next version");
    std::filesystem::rename(world.root() / "w.txt", world.root() / "r.txt");
    drive.fail_next("/desktop/user/files/" + id, 500);
    sync();
    ASSERT_NE(message(), "Kossam is up to date (1 files).") << "the move went through";
    syncs(2);
    const Tree expected{{"r.txt", "theirs, the next version"}};
    EXPECT_EQ(local(), expected);
    EXPECT_EQ(service(), expected);
    EXPECT_EQ(trash(), Tree{});
    EXPECT_EQ(message(), "Kossam is up to date (1 files).");
    clear_both_sides();
  }
}

// A truncation through the mount is the user's write: the file goes up as what the truncation left, the
// service's bytes it kept (fetched first where never read) and the zeros it added, whether the file was
// read before or never fetched.
TEST_F(MountSettle, APlaceholderTruncatedThroughTheMountGoesUpAsWhatTheTruncationLeft) {
  const std::string theirs = "theirs, all of it";
  struct Case {
    const char* what;
    off_t size;
  };
  const Case cases[] = {{"emptied by a truncating open", 0}, {"cut short by truncate(2)", 6},
                        {"grown by truncate(2)", static_cast<off_t>(theirs.size()) + 5}};
  for (const bool read_first : {false, true})
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.what) + (read_first ? ", read first" : ", never read"));
      const std::string id = "file-e";
      drive.add_file({id, "e.txt", std::nullopt, theirs});
      syncs(2);
      const auto path = world.root() / "e.txt";
      if (read_first) {
        ASSERT_EQ(velmora::testing::read_file(path), theirs);
      }
      if (c.size == 0) {
        const int fd = ::open(path.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
        ASSERT_GE(fd, 0) << std::strerror(errno);
        EXPECT_EQ(::close(fd), 0);
      } else {
        ASSERT_EQ(::truncate(path.c_str(), c.size), 0) << std::strerror(errno);
      }
      std::string left = theirs.substr(0, std::min<size_t>(theirs.size(), static_cast<size_t>(c.size)));
      left.resize(static_cast<size_t>(c.size), '\0');
      ASSERT_EQ(velmora::testing::read_file(path), left);
      {
        // Nor would the orphan walk take it, were it no stored item's.
        auto backing = FolderHandle::open(world.core->config.data_dir / "drive-content");
        ASSERT_TRUE(backing.ok()) << backing.error().full();
        ASSERT_TRUE(remove_local_orphans(*world.core, *backing, std::string(), KnownPathSet{}).ok());
        ASSERT_TRUE(std::filesystem::exists(path)) << "removed as an orphan";
      }
      syncs(3);
      EXPECT_EQ(local(), (Tree{{"e.txt", left}}));
      EXPECT_EQ(service(), (Tree{{"e.txt", left}}));
      EXPECT_EQ(trash(), Tree{});
      EXPECT_EQ(message(), "Kossam is up to date (1 files).");
      std::filesystem::remove(path);
      syncs(2);
      ASSERT_EQ(service(), Tree{});
    }
}

// A read under way as the program quits leaves what its fetch wrote, and the dehydrated mark: the verdict
// never reached the closed layer. That file renamed here while the service deleted it is no item's any
// more and holds nothing of the user's, so it goes here as well, whichever way the pull meets it, and
// nothing of it is left that a read could never fetch.
TEST_F(MountSettle, AFetchCutOffByAQuitThenRenamedHereWhileDeletedThereGoesHereToo) {
  for (const bool pushed_first : {true, false}) {
    SCOPED_TRACE(pushed_first ? "the rename tried before the pull" : "the pull before the rename is tried");
    drive.add_file({"file-cut", "A.txt", std::nullopt, "version 0 of A"});
    syncs(2);
    const auto content = world.core->config.data_dir / "drive-content";
    {
      const int fd = ::open((content / "A.txt").c_str(), O_WRONLY | O_CLOEXEC);
      ASSERT_GE(fd, 0) << std::strerror(errno);
      EXPECT_EQ(::pwrite(fd, "version", 7, 0), 7);
      ::close(fd);
    }
    ASSERT_TRUE(platform::has_attribute(content / "A.txt", platform::kDehydratedAttribute));
    restart_program();
    std::filesystem::rename(world.root() / "A.txt", world.root() / "B.txt");
    drive.remove_file("file-cut");
    if (pushed_first) {
      syncs(3);
    } else {
      ASSERT_TRUE(pull_remote_tree(*world.core).ok());
      syncs(2);
    }
    EXPECT_EQ(service(), Tree{});
    EXPECT_FALSE(std::filesystem::exists(content / "B.txt"));
    EXPECT_EQ(local(), Tree{});
    EXPECT_EQ(trash(), Tree{});
    EXPECT_EQ(message(), "Kossam is up to date (0 files).");
    std::filesystem::remove(world.root() / "B.txt");
    syncs(2);
  }
}

TEST_F(MountSettle, TheServiceDeletingItsLastFileRemovesItHere) {
  SyncWorld::write(world.root() / "F" / "only.txt", "last");
  syncs(2);
  ASSERT_EQ(service(), (Tree{{"F/", ""}, {"F/only.txt", "last"}}));
  drive.remove_file(id_of("only.txt"));
  syncs(2);
  EXPECT_EQ(local(), (Tree{{"F/", ""}}));
  EXPECT_EQ(message(), "Kossam is up to date (0 files).");
  drive.remove_folder(id_of("F"));
  syncs(2);
  EXPECT_EQ(local(), Tree{});
  EXPECT_EQ(service(), Tree{});
}


// Two folders moved there one into the other's place: F into D, then D renamed F. Here F must go into D
// before D can take its name; both keep their ids, and what the service put into them or moved into
// them is shown there once, never sent back.
TEST_F(MountSettle, AFolderRenamedThereOntoTheNameOfAFolderMovedIntoItFollowsWithIt) {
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

// Deleted there, and another folder renamed there onto its name: through the mount too, the one here
// takes that name with what it holds, and the deleted one goes to the Trash, or what the service moved
// out of it follows out, whichever of the two was made first.
TEST_F(MountSettle, AFolderRenamedThereOntoTheNameOfOneDeletedThereFollowsHere) {
  for (const bool moved_out : {false, true}) {
    for (const bool gone_made_first : {false, true}) {
      SCOPED_TRACE(std::string(moved_out ? "its file moved out there, " : "") +
                   (gone_made_first ? "the deleted folder made first" : "the renamed folder made first"));
      const std::string gone_bytes = std::string("in F") + (moved_out ? ", moved out" : "") +
                                     (gone_made_first ? ", made first" : ", made second");
      for (const char* name : {gone_made_first ? "F" : "D", gone_made_first ? "D" : "F"}) {
        std::filesystem::create_directories(world.root() / name);
        syncs(2);
      }
      SyncWorld::write(world.root() / "D" / "d.txt", "in D");
      SyncWorld::write(world.root() / "F" / "f.txt", gone_bytes);
      syncs(2);
      const std::string d = id_of("D"), f = id_of("F");
      auto file = *drive.file(id_of("f.txt"));
      drive.remove_file(file.id);
      if (moved_out) {
        file.folder_id = std::nullopt;
        file.name = "out.txt";
        drive.add_file(file);
      }
      drive.remove_folder(f);
      auto renamed = *drive.folder(d);
      renamed.name = "F";
      drive.remove_folder(d);
      drive.add_folder(renamed);
      syncs(2);
      Tree expected{{"F/", ""}, {"F/d.txt", "in D"}};
      if (moved_out) expected.emplace("out.txt", gone_bytes);
      EXPECT_EQ(local(), expected);
      EXPECT_EQ(service(), expected);
      EXPECT_EQ(drive.folder(d)->name, "F");
      const Tree trashed = trash();
      EXPECT_EQ(std::count_if(trashed.begin(), trashed.end(), [&](const auto& e) { return e.second == gone_bytes; }),
                moved_out ? 0 : 1)
          << ::testing::PrintToString(trashed);
      EXPECT_EQ(message(), moved_out ? "Kossam is up to date (2 files)." : "Kossam is up to date (1 files).");
      std::filesystem::remove_all(world.root() / "F");
      std::filesystem::remove(world.root() / "out.txt");
      syncs(2);
      ASSERT_EQ(service(), Tree{});
    }
  }
}

// A new file the service accepted as the program died (no reply, its job still running), then moved
// there into a folder made there, and renamed too: at the next start that copy is the file here, which
// follows it into the folder the mount shows, so nothing goes up again and nothing is deleted there. A
// pull stopped at any of its points (the program starting again) shows it nowhere but where the file here
// stands: until a pull ends, the send the retry bound to that file stands where it went up from.
TEST_F(MountSettle, AFileAcceptedAtACrashAndMovedThereIntoAFolderMadeThereFollowsIntoIt) {
  const auto& stops = testing::kPullStops;
  for (const auto& [stop, stopped_where] : stops) {
    for (const auto& [made, folder, name] : {std::tuple("b.txt", "D", "b.txt"), std::tuple("c.txt", "E", "e.txt")}) {
      SCOPED_TRACE(std::string(made) + " to " + folder + "/" + name + ", " + stopped_where);
      send(made, made, false);
      ASSERT_FALSE(HasFatalFailure());
      restart_program();
      ASSERT_FALSE(HasFatalFailure());
      const std::string folder_id = std::string("folder-") + folder;
      drive.add_folder({folder_id, folder, std::nullopt});
      auto file = *drive.file(id_of(made));
      drive.remove_file(file.id);
      file.folder_id = folder_id;
      file.name = name;
      drive.add_file(file);
      if (stop != PullPoint::None) {
        stop_a_pull_at(stop);
        ASSERT_FALSE(HasFatalFailure());
        const auto here = local();
        EXPECT_EQ(std::count_if(here.begin(), here.end(), [&](const auto& entry) { return entry.second == made; }), 1)
            << "shown here a second time";
      }
      syncs(2);
      const Tree expected{{std::string(folder) + "/", ""}, {std::string(folder) + "/" + name, made}};
      EXPECT_EQ(service(), expected);
      EXPECT_EQ(local(), expected);
      EXPECT_EQ(id_of(name), file.id);
      EXPECT_EQ(drive.requests_to("/desktop/user/uploads").size(), 1u);
      EXPECT_TRUE(trash().empty());
      clear_both_sides();
      drive.clear_requests();
    }
  }
}

// A file sent and its job closed (new, or an edit of a file both sides agreed on), then renamed there, or
// moved there into a folder made there, before any pull listed it, and edited here or not: a pull stopped
// at any of its points (the program starting again) shows it nowhere but where the file here stands, as a
// send the push bound to its file there stands until a pull ends, so the file here follows it with what it
// holds now, and nothing is held twice.
TEST_F(MountSettle, AFileSentAndRenamedOrMovedThereBeforeAnyPullFollowsItWhateverTheStop) {
  const auto& stops = testing::kPullStops;
  struct Case {
    const char* folder;  // made there, "" for none
    const char* name;    // there
    const char* bytes;   // here at the stop: as sent, or edited since
  };
  const Case cases[] = {
      {"", "b.txt", "sent"}, {"", "b.txt", "edited"}, {"D", "a.txt", "sent"}, {"D", "a.txt", "edited"}};
  for (const auto& [stop, stopped_where] : stops) {
    for (const bool edit : {false, true}) {
      for (const auto& c : cases) {
        const std::string there = std::string(*c.folder ? std::string(c.folder) + "/" : "") + c.name;
        SCOPED_TRACE(std::string(edit ? "an edit" : "a new file") + " sent, then " + there + " there, holding \"" +
                     c.bytes + "\" here, " + stopped_where);
        if (edit) {
          SyncWorld::write(world.root() / "a.txt", "agreed");
          syncs(2);
        }
        ASSERT_NO_FATAL_FAILURE(send_closed("a.txt", "sent"));
        ASSERT_EQ(service(), (Tree{{"a.txt", "sent"}}));
        auto file = *drive.file(id_of("a.txt"));
        drive.remove_file(file.id);
        if (*c.folder) {
          drive.add_folder({"folder-made-there", c.folder, std::nullopt});
          file.folder_id = "folder-made-there";
        }
        file.name = c.name;
        drive.add_file(file);
        SyncWorld::write(world.root() / "a.txt", c.bytes);
        if (stop != PullPoint::None) {
          stop_a_pull_at(stop);
          ASSERT_FALSE(HasFatalFailure());
          const auto here = local();
          EXPECT_EQ(std::count_if(here.begin(), here.end(), [](const auto& entry) { return entry.second == "sent"; }),
                    c.bytes == std::string("sent") ? 1 : 0)
              << "shown here a second time";
        }
        syncs(3);
        Tree expected{{there, c.bytes}};
        if (*c.folder) expected.emplace(std::string(c.folder) + "/", "");
        EXPECT_EQ(service(), expected);
        EXPECT_EQ(local(), expected);
        EXPECT_EQ(drive.files().size(), 1u);
        EXPECT_EQ(message(), "Kossam is up to date (1 files).");
        EXPECT_TRUE(trash().empty());
        clear_both_sides();
        // Each case on its own: what one put in the Trash is no part of the next.
        std::error_code none;
        for (const auto& entry : std::filesystem::directory_iterator(world.root() / "Trash", none))
          std::filesystem::remove_all(entry.path());
        drive.clear_requests();
      }
    }
  }
}

// A file moved there out of a folder both sides agreed on, the folder removed through the mount before or
// after that move: the deletion follows the file where the service put it, unless the service also
// changed its bytes, and then it comes back there.
TEST_F(MountSettle, AFileMovedThereOutOfAFolderRemovedHereFollowsTheRemovalUnlessEditedThere) {
  struct Case {
    const char* what;
    bool removed_first;
    bool edited_there;
    Tree expected;
  };
  const Case cases[] = {
      {"moved, then the folder removed", false, false, {{"k.txt", "kept"}}},
      {"the folder removed, then moved", true, false, {{"k.txt", "kept"}}},
      {"moved and edited, then the folder removed", false, true, {{"k.txt", "kept"}, {"x.txt", "ex, edited"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    SyncWorld::write(world.root() / "k.txt", "kept");
    SyncWorld::write(world.root() / "F" / "x.txt", "ex");
    syncs(2);
    const std::string x = id_of("x.txt");
    if (c.removed_first) std::filesystem::remove_all(world.root() / "F");
    auto moved = *drive.file(x);
    moved.folder_id.reset();
    drive.remove_file(x);
    drive.add_file(moved);
    if (c.edited_there) drive.set_content(x, "ex, edited");
    if (!c.removed_first) std::filesystem::remove_all(world.root() / "F");
    syncs(3);
    EXPECT_EQ(service(), c.expected);
    EXPECT_EQ(local(), c.expected);
    EXPECT_EQ(drive.files().size(), c.expected.size());
    EXPECT_EQ(message(), "Kossam is up to date (" + std::to_string(c.expected.size()) + " files).");
    std::filesystem::remove(world.root() / "k.txt");
    std::filesystem::remove(world.root() / "x.txt");
    syncs(2);
    ASSERT_EQ(service(), Tree{});
  }
}

// A file made there and shown here, its read refused by a full disk, then moved here into a new folder
// and written over: its bytes never came here, so what was written is no edit of them. The file here
// goes up where the user put it, and the service's version stays where it was, shown here again. The
// user's removal of what they wrote over it (moved or in place) takes only their own bytes; one of the
// unread entry itself is the file's deletion. A name of its own for each case, so no read finds the
// pages an earlier case left cached.
TEST_F(MountSettle, AFileWrittenOverAfterAFullDiskRefusedItsReadKeepsTheServicesVersion) {
  struct Case {
    const char* what;
    bool moved, written, removed;  // into D; written over; removed after (with D when moved)
  };
  const Case cases[] = {
      {"moved and written over", true, true, false},
      {"moved, written over, its folder removed", true, true, true},
      {"written over in place and removed", false, true, true},
      {"moved unread, its folder removed", true, false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string name = "A" + std::to_string(&c - cases) + ".txt";
    drive.add_file({"file-there", name, std::nullopt, "version 0"});
    sync();
    testing::DiskFullHalfway full;
    {
      ScopedDownloadFileOperations disk(&full);
      const auto at = c.moved ? world.root() / "D" / name : world.root() / name;
      if (c.moved) {
        std::filesystem::create_directory(world.root() / "D");
        std::filesystem::rename(world.root() / name, at);
      }
      EXPECT_EQ(std::ifstream(at).get(), EOF) << "read on a full disk";
      if (c.written) SyncWorld::write(at, "version 1");
      if (c.removed) std::filesystem::remove_all(c.moved ? at.parent_path() : at);
      sync();
    }
    syncs(2);
    Tree expected;
    if (c.written) expected[name] = "version 0";
    if (!c.removed) expected["D/"] = "", expected["D/" + name] = "version 1";
    EXPECT_EQ(service(), expected);
    EXPECT_EQ(local(), expected);
    EXPECT_TRUE(trash().empty());
    // The read's fetch records the file as here just after the reader got its bytes.
    EXPECT_TRUE(velmora::testing::eventually(
        [&] {
          auto item = read_item(world.core->database, world.root(), "file-there");
          return item.ok() && (!*item || (*item)->local_state == LocalState::Hydrated);
        },
        std::chrono::seconds(60)));
    sync();
    EXPECT_EQ(service(), expected);
    EXPECT_EQ(message(), "Kossam is up to date (" + std::to_string(drive.files().size()) + " files).");
    std::filesystem::remove(world.root() / name);
    std::filesystem::remove_all(world.root() / "D");
    syncs(2);
    ASSERT_EQ(service(), Tree{});
  }
}

// A new file sent as the program died (its job done, no pull since), then moved through the mount into a
// folder before any pull, the next cycle's pull stopped once it stored the listing: the start-up refresh
// leaves the copy sent first out, so the file stays only in the folder, once on each side.
TEST_F(MountSettle, AFileSentAtACrashAndMovedHereBeforeAStoppedPullStaysOnlyWhereItWent) {
  std::filesystem::create_directory(world.root() / "D");
  syncs(2);
  ASSERT_NO_FATAL_FAILURE(send_closed("a.txt", "sent"));
  restart_program();
  ASSERT_FALSE(HasFatalFailure());
  std::filesystem::rename(world.root() / "a.txt", world.root() / "D" / "a.txt");
  stop_a_pull_at(PullPoint::ListingStored);
  ASSERT_FALSE(HasFatalFailure());
  EXPECT_FALSE(std::filesystem::exists(world.root() / "a.txt")) << "shown again where it was sent from";
  syncs(2);
  const Tree expected{{"D/", ""}, {"D/a.txt", "sent"}};
  EXPECT_EQ(service(), expected);
  EXPECT_EQ(local(), expected);
  EXPECT_EQ(drive.files().size(), 1u);
  EXPECT_EQ(message(), "Kossam is up to date (1 files).");
}

// What a folder both sides agreed on held, which the service moved out of it (a file, or a folder with
// its file) or into a folder new there inside it, the folder then removed through the mount, replaced
// by a file of its name or made again empty: the removal follows each where the service put it, unless
// the service changed it, and a folder new there stays with what the service put in it. So too when
// the service deleted the folder itself after the move.
TEST_F(MountSettle, WhatTheServiceMovedOutOfAFolderRemovedOrReplacedHereFollowsTheRemoval) {
  const auto move_file = [&](const std::string& name, const std::optional<std::string>& to) {
    auto file = *drive.file(id_of(name));
    file.folder_id = to;
    drive.remove_file(file.id);
    drive.add_file(file);
  };
  const auto move_folder = [&](const std::string& name, const std::optional<std::string>& to) {
    auto folder = *drive.folder(id_of(name));
    folder.parent_id = to;
    drive.remove_folder(folder.id);
    drive.add_folder(folder);
  };
  // The folder deleted there with what is still in it.
  const auto delete_folder = [&](const std::string& name) {
    const std::string id = id_of(name);
    for (const auto& sub : drive.folders())
      if (sub.parent_id == id)
        for (const auto& f : drive.files())
          if (f.folder_id == sub.id) drive.remove_file(f.id);
    for (const auto& sub : drive.folders())
      if (sub.parent_id == id) drive.remove_folder(sub.id);
    for (const auto& f : drive.files())
      if (f.folder_id == id) drive.remove_file(f.id);
    drive.remove_folder(id);
  };
  // `rm -r F`, then `echo ... > F` or `mkdir F`.
  enum class Removal { Removed, Replaced, MadeAgain };
  struct Case {
    const char* what;
    Removal removal;
    std::function<void()> there;
    Tree expected;  // besides k.txt, and the file F that replaced the folder
  };
  const Case cases[] = {
      {"a file moved to the top, the folder replaced", Removal::Replaced, [&] { move_file("x.txt", std::nullopt); }, {}},
      {"a folder moved to the top, the folder removed", Removal::Removed, [&] { move_folder("S", std::nullopt); }, {}},
      {"a folder moved to the top, the folder replaced", Removal::Replaced, [&] { move_folder("S", std::nullopt); }, {}},
      {"a folder moved to the top and its file edited there, the folder removed", Removal::Removed,
       [&] {
         move_folder("S", std::nullopt);
         drive.set_content(id_of("y.txt"), "why, edited");
       },
       {{"S/", ""}, {"S/y.txt", "why, edited"}}},
      {"a file moved into a folder made there in it, the folder removed", Removal::Removed,
       [&] {
         drive.add_folder({"folder-n", "N", id_of("F")});
         move_file("x.txt", "folder-n");
       },
       {{"F/", ""}, {"F/N/", ""}}},
      {"a file moved to the top, the folder made again", Removal::MadeAgain, [&] { move_file("x.txt", std::nullopt); },
       {{"F/", ""}}},
      {"a folder moved to the top, the folder made again", Removal::MadeAgain, [&] { move_folder("S", std::nullopt); },
       {{"F/", ""}}},
      {"a file moved to the top and the folder deleted there, the folder replaced", Removal::Replaced,
       [&] {
         move_file("x.txt", std::nullopt);
         delete_folder("F");
       },
       {}},
      {"a folder moved to the top and the folder deleted there, the folder replaced", Removal::Replaced,
       [&] {
         move_folder("S", std::nullopt);
         delete_folder("F");
       },
       {}},
      {"a file moved to the top and the folder deleted there, the folder removed", Removal::Removed,
       [&] {
         move_file("x.txt", std::nullopt);
         delete_folder("F");
       },
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    SyncWorld::write(world.root() / "k.txt", "kept");
    SyncWorld::write(world.root() / "F" / "x.txt", "ex");
    SyncWorld::write(world.root() / "F" / "S" / "y.txt", "why");
    syncs(2);
    c.there();
    std::filesystem::remove_all(world.root() / "F");
    if (c.removal == Removal::Replaced) SyncWorld::write(world.root() / "F", "a file now");
    if (c.removal == Removal::MadeAgain) std::filesystem::create_directory(world.root() / "F");
    syncs(3);
    Tree expected = c.expected;
    expected.emplace("k.txt", "kept");
    if (c.removal == Removal::Replaced) expected.emplace("F", "a file now");
    EXPECT_EQ(service(), expected);
    EXPECT_EQ(local(), expected);
    EXPECT_EQ(message(), testing::up_to_date(expected));
    clear_both_sides();
  }
}

// A file read through the mount and moved here into a new folder, then the program quits before any cycle
// and starts again: the start-up refresh shows it nowhere but where the user put it, and the move goes up
// once, so the service never holds it twice. Both for a file both sides agreed on and one only shown here.
TEST_F(MountSettle, AFileReadAndMovedHereJustBeforeAQuitGoesUpOnceAsItsMove) {
  struct Case {
    const char* name;
    const char* id;
    const char* bytes;
    int syncs;  // 1: shown here, nothing agreed on it yet
  };
  const Case cases[] = {{"agreed.txt", "file-agreed", "agreed on", 2}, {"shown.txt", "file-shown", "only shown", 1}};
  Tree expected;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    drive.add_file({c.id, c.name, std::nullopt, c.bytes});
    syncs(c.syncs);
    ASSERT_EQ(velmora::testing::read_file(world.root() / c.name), c.bytes);
    const std::string folder = std::string("M-") + c.id;
    std::filesystem::create_directory(world.root() / folder);
    std::filesystem::rename(world.root() / c.name, world.root() / folder / c.name);
    drive.clear_requests();
    restart_program();
    ASSERT_FALSE(HasFatalFailure());
    EXPECT_FALSE(std::filesystem::exists(world.root() / c.name)) << "shown again where it was";
    for (int i = 0; i < 3; ++i) {
      (void)local();
      sync();
    }
    expected[folder + "/"] = "";
    expected[folder + "/" + c.name] = c.bytes;
    EXPECT_EQ(service(), expected);
    EXPECT_EQ(local(), expected);
    EXPECT_EQ(drive.files().size(), expected.size() / 2);
    EXPECT_EQ(drive.requests_to("/desktop/user/uploads").size(), 1u);
    EXPECT_TRUE(trash().empty());
    EXPECT_EQ(message(), "Kossam is up to date (" + std::to_string(drive.files().size()) + " files).");
  }
}

// A new file sent from here (its job done, no pull since), then only deleted through the mount, with the
// start-up refresh between, before or after the deletion, and perhaps a pull stopped once it stored the
// listing: the deletion reaches the service once and the file never comes back here.
TEST_F(MountSettle, AFileSentAndThenOnlyDeletedHereIsDeletedThereOnceAndStaysGone) {
  struct Case {
    const char* what;
    bool deleted_before_restart;
    bool pull_stopped;  // then the program starts again once more
  };
  const Case cases[] = {
      {"deleted before the restart", true, false},
      {"deleted before the restart, a pull stopped after", true, true},
      {"deleted after the restart", false, false},
      {"deleted after the restart, a pull stopped after", false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    SyncWorld::write(world.root() / "k.txt", "kept");
    syncs(2);
    ASSERT_NO_FATAL_FAILURE(send_closed("a.txt", "sent"));
    const std::string id = id_of("a.txt");
    ASSERT_FALSE(id.empty());
    if (c.deleted_before_restart) std::filesystem::remove(world.root() / "a.txt");
    restart_program();
    ASSERT_FALSE(HasFatalFailure());
    if (!c.deleted_before_restart) std::filesystem::remove(world.root() / "a.txt");
    if (c.pull_stopped) {
      stop_a_pull_at(PullPoint::ListingStored);
      ASSERT_FALSE(HasFatalFailure());
    }
    EXPECT_FALSE(std::filesystem::exists(world.root() / "a.txt")) << "shown again after it was deleted here";
    syncs(3);
    const Tree expected{{"k.txt", "kept"}};
    EXPECT_EQ(service(), expected);
    EXPECT_EQ(local(), expected);
    EXPECT_TRUE(trash().empty());
    const auto requests = drive.requests();
    EXPECT_EQ(std::count_if(requests.begin(), requests.end(),
                            [&](const auto& r) { return r.method == "DELETE" && r.path.ends_with("/" + id); }),
              1);
    EXPECT_EQ(message(), "Kossam is up to date (1 files).");
    std::filesystem::remove(world.root() / "k.txt");
    syncs(2);
    ASSERT_EQ(service(), Tree{});
    drive.clear_requests();
  }
}


// A program holds a file fetched through the mount open for writing while a pull brings a newer
// version there, and writes through that handle after the pull (also before it): what it wrote stays,
// as the file or a conflicted copy, and the service's version too.
TEST_F(MountSettle, AFileOpenForWritingAcrossAPullOfANewerVersionKeepsTheWritersBytes) {
  struct Case {
    const char* what;
    bool written_before_the_pull;
  };
  for (const Case c : {Case{"written after the pull", false}, Case{"written before and after the pull", true}}) {
    SCOPED_TRACE(c.what);
    drive.add_file({"file-w", "w.txt", std::nullopt, "theirs, first"});
    syncs(2);
    const auto path = world.root() / "w.txt";
    const int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);  // waits for the whole file
    ASSERT_GE(fd, 0) << std::strerror(errno);
    if (c.written_before_the_pull) {
      ASSERT_EQ(::pwrite(fd, "m", 1, 8), 1);
    }
    drive.set_content("file-w", "theirs, edited");
    sync();
    ASSERT_EQ(::pwrite(fd, "mine", 4, 0), 4) << std::strerror(errno);
    ASSERT_EQ(::close(fd), 0);
    const std::string written = c.written_before_the_pull ? "miners, mirst" : "miners, first";
    syncs(3);
    const auto values = [](const Tree& tree) {
      std::multiset<std::string> v;
      for (const auto& [name, bytes] : tree) v.insert(bytes);
      return v;
    };
    const std::multiset<std::string> both{written, "theirs, edited"};
    EXPECT_EQ(values(local()), both) << "here";
    EXPECT_EQ(values(service()), both) << "there";
    EXPECT_EQ(local(), service());
    EXPECT_EQ(message(), "Kossam is up to date (2 files).");
    clear_both_sides();
    ASSERT_FALSE(HasFatalFailure());
  }
}

// A file shown here before any pull agreed on it and read whole through the mount, the program dying
// after the layer kept the fetch and before the store heard of it (the store still says it is being
// fetched), or after; then, before any scan, moved into a folder with a start between (the refresh looks
// for it there), written over as well or not: the file held the service's version, so the change goes up
// as the user's move (and edit), once, with no conflicted copy and nothing shown again where it was.
TEST_F(MountSettle, AFileFetchedAsTheProgramDiedIsTheFetchedVersionForAChangeHere) {
  struct Case {
    const char* what;
    bool edited;
    Tree expected;
  };
  const Case cases[] = {
      {"moved", false, {{"D/", ""}, {"D/a.txt", "theirs"}}},
      {"written over and moved", true, {{"D/", ""}, {"D/a.txt", "mine"}}},
  };
  for (const bool stored : {true, false}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(c.what) + (stored ? ", the fetch stored" : ", the program died before the store heard"));
      std::filesystem::create_directory(world.root() / "D");
      syncs(2);
      drive.add_file({"f", "a.txt", std::nullopt, "theirs"});
      sync();
      ASSERT_EQ(velmora::testing::read_file(world.root() / "a.txt"), "theirs");
      // The fetch's last word is in once the provider let go of its callbacks; the state a death
      // between the layer's verdict and the store's word leaves is written over it.
      unmount();
      if (!stored) {
        ASSERT_TRUE(update_item_local_state(world.core->database, "f", LocalState::Syncing).ok());
      }
      world.restart();
      world.use_drive(drive);
      mount();
      ASSERT_FALSE(HasFatalFailure());
      if (c.edited) SyncWorld::write(world.root() / "a.txt", "mine");
      std::filesystem::rename(world.root() / "a.txt", world.root() / "D" / "a.txt");
      restart_program();
      ASSERT_FALSE(HasFatalFailure());
      EXPECT_FALSE(std::filesystem::exists(world.root() / "a.txt")) << "shown again where it was";
      syncs(3);
      EXPECT_EQ(service(), c.expected);
      EXPECT_EQ(local(), c.expected);
      EXPECT_EQ(drive.files().size(), 1u);
      EXPECT_TRUE(trash().empty());
      EXPECT_EQ(message(), "Kossam is up to date (1 files).");
      clear_both_sides();
    }
  }
}

}  // namespace
}  // namespace velmora::core
