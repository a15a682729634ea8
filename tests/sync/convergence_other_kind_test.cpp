// Whole cycles where a file and a folder meet under one name: one made here where the service holds
// one of the other kind, one replaced here by one of the other kind while its first send was on its
// way at a stop, and one replaced here while the service changed the old one. Both sides end equal, no
// name holds two entries there, nothing written is lost.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <functional>
#include <map>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "core/src/db/item_paths.h"
#include "core/src/db/item_store.h"
#include "drive/sync/agreed_state.h"
#include "drive/sync/local_scan.h"
#include "drive/sync/mutation_push.h"
#include "drive/sync/remote_pull.h"
#include "tests/sync/drive_sides.h"

namespace velmora::core {
namespace {

using testing::SyncWorld;
using velmora::testing::FakeDriveService;
using Tree = std::map<std::string, std::string>;

using testing::up_to_date;

// The names held by two entries in one folder there.
std::vector<std::string> doubled_there(const FakeDriveService& drive) {
  std::set<std::string> places;
  std::vector<std::string> doubled;
  for (const auto& f : drive.files())
    if (!places.insert(f.folder_id.value_or("") + "/" + f.name).second) doubled.push_back(f.name);
  for (const auto& f : drive.folders())
    if (!places.insert(f.parent_id.value_or("") + "/" + f.name).second) doubled.push_back(f.name);
  return doubled;
}

// The tree with the conflicted copies' times taken out of their names (a copy of a copy has two), so
// expected trees can spell them.
Tree without_conflict_times(const Tree& tree, const std::string& name) {
  static const std::regex kCopyTime(R"(\(conflicted copy [0-9]{4}-[0-9]{2}-[0-9]{2} [0-9]{6}\))");
  const std::string prefix = conflict_copy_prefix(name);
  Tree out;
  for (const auto& [path, bytes] : tree)
    out[path.starts_with(prefix) ? std::regex_replace(path, kCopyTime, "(conflicted copy TIME)") : path] = bytes;
  return out;
}

// Made here before a sync while the service made one of the other kind under the name: the service's
// keeps the name and the one made here is kept beside it as a conflicted copy, on both sides alike.
struct MeetCase {
  const char* what;
  std::function<void(FakeDriveService&)> there;
  Tree here;
  std::string name;
  Tree expected;  // with "TIME" for the conflicted copy's time
};

TEST(OtherKind, AnEntryMadeHereWhereTheServiceMadeOneOfTheOtherKindIsKeptAsAConflictedCopy) {
  const MeetCase cases[] = {
      {"a folder made here, a file there",
       [](FakeDriveService& d) { d.add_file({"file-1", "c.txt", std::nullopt, "theirs"}); },
       {{"c.txt/a.txt", "mine"}},
       "c.txt",
       {{"c.txt", "theirs"}, {"c (conflicted copy TIME).txt/", ""}, {"c (conflicted copy TIME).txt/a.txt", "mine"}}},
      {"a file made here, a folder there",
       [](FakeDriveService& d) {
         d.add_folder({"folder-1", "E"});
         d.add_file({"file-1", "x.txt", std::string("folder-1"), "theirs"});
       },
       {{"E", "mine"}},
       "E",
       {{"E/", ""}, {"E/x.txt", "theirs"}, {"E (conflicted copy TIME)", "mine"}}},
      {"an empty folder made here, an empty file there",
       [](FakeDriveService& d) { d.add_file({"file-1", "N", std::nullopt, ""}); },
       {{"N/", ""}},
       "N",
       {{"N", ""}, {"N (conflicted copy TIME)/", ""}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    testing::DriveSides sides;
    c.there(sides.drive);
    for (const auto& [path, bytes] : c.here) {
      if (path.ends_with("/"))
        std::filesystem::create_directories(sides.world.root() / path);
      else
        SyncWorld::write(sides.world.root() / path, bytes);
    }
    // One cycle sends the entry made here and what it holds; the next finds nothing to do.
    sides.sync();
    EXPECT_EQ(doubled_there(sides.drive), std::vector<std::string>());
    EXPECT_EQ(without_conflict_times(sides.service(), c.name), c.expected);
    sides.sync();
    EXPECT_EQ(without_conflict_times(sides.service(), c.name), c.expected);
    EXPECT_EQ(sides.local(), sides.service());
    EXPECT_EQ(sides.message(), up_to_date(c.expected));
  }
}

// Renamed or moved there, since the last pull, onto the name of an entry of the other kind made here:
// that entry took no place of the item, which stands elsewhere here, so the service's keeps the name
// (the pull brings the item to it) and the one made here is kept beside it as a conflicted copy.
TEST(OtherKind, AnEntryMadeHereWhereTheServiceMovedOneOfTheOtherKindIsKeptAsAConflictedCopy) {
  const auto moved_there = [](std::string name, std::optional<std::string> into_folder_named, std::string to) {
    return [=](FakeDriveService& d) {
      std::optional<std::string> into;
      for (const auto& f : d.folders())
        if (into_folder_named && f.name == *into_folder_named) into = f.id;
      for (auto f : d.files())
        if (f.name == name) {
          d.remove_file(f.id);
          f.name = to;
          f.folder_id = into;
          d.add_file(f);
          return;
        }
      for (auto f : d.folders())
        if (f.name == name) {
          d.remove_folder(f.id);
          f.name = to;
          f.parent_id = into;
          d.add_folder(f);
          return;
        }
    };
  };
  struct Case {
    const char* what;
    Tree agreed;
    std::function<void(FakeDriveService&)> there;
    Tree made_here;
    std::string name;
    Tree expected;  // with "TIME" for the conflicted copy's time
    std::string deleted_here = {};
  };
  const Case cases[] = {
      {"a file renamed there onto a folder made here",
       {{"A.txt", "agreed"}},
       moved_there("A.txt", std::nullopt, "a.txt"),
       {{"a.txt/x.txt", "mine"}},
       "a.txt",
       {{"a.txt", "agreed"}, {"a (conflicted copy TIME).txt/", ""}, {"a (conflicted copy TIME).txt/x.txt", "mine"}}},
      {"a file moved there onto a folder made here",
       {{"F/m.txt", "agreed"}},
       moved_there("m.txt", std::nullopt, "m.txt"),
       {{"m.txt/y.txt", "mine"}},
       "m.txt",
       {{"F/", ""}, {"m.txt", "agreed"}, {"m (conflicted copy TIME).txt/", ""}, {"m (conflicted copy TIME).txt/y.txt", "mine"}}},
      {"a folder renamed there onto a file made here",
       {{"D/x.txt", "in D"}},
       moved_there("D", std::nullopt, "E"),
       {{"E", "mine"}},
       "E",
       {{"E/", ""}, {"E/x.txt", "in D"}, {"E (conflicted copy TIME)", "mine"}}},
      // Deleted here as well: the deletion follows it there, and the new entry keeps its name.
      {"a file renamed there onto a folder made here, the file deleted here",
       {{"A.txt", "agreed"}},
       moved_there("A.txt", std::nullopt, "a.txt"),
       {{"a.txt/x.txt", "mine"}},
       "a.txt",
       {{"a.txt/", ""}, {"a.txt/x.txt", "mine"}},
       "A.txt"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    testing::DriveSides sides;
    for (const auto& [path, bytes] : c.agreed) SyncWorld::write(sides.world.root() / path, bytes);
    sides.syncs(2);
    c.there(sides.drive);
    if (!c.deleted_here.empty()) std::filesystem::remove(sides.world.root() / c.deleted_here);
    for (const auto& [path, bytes] : c.made_here) SyncWorld::write(sides.world.root() / path, bytes);
    sides.syncs(2);
    EXPECT_EQ(doubled_there(sides.drive), std::vector<std::string>());
    EXPECT_EQ(without_conflict_times(sides.service(), c.name), c.expected);
    EXPECT_EQ(sides.local(), sides.service());
    EXPECT_EQ(sides.message(), up_to_date(c.expected));
  }
}

// A file queued and handed to the push when the program stopped (sent or not, its send marked done or
// not), then replaced here by a folder before the next start: the folder and what it holds reach the
// service, the file goes. Where
// the service made a file of that name meanwhile (listed by a pull that could not put it here), or
// renamed an agreed file onto it, that file keeps the name and the folder is kept beside it as a
// conflicted copy: the folder goes up in the first cycle, before its pull meets the rename.
TEST(OtherKind, AFileReplacedByAFolderWhileItsUploadWasOnItsWayAtAStopSettles) {
  struct Case {
    const char* what;
    bool sent;
    bool done;
    bool made_there;
    Tree expected;  // with "TIME" for the conflicted copy's time
    bool renamed_there = false;  // an agreed c.txt renamed there onto the name
  };
  const Case cases[] = {
      {"not sent before the stop", false, false, false, {{"a.txt/", ""}, {"a.txt/b.txt", "inside"}}},
      {"sent before the stop", true, false, false, {{"a.txt/", ""}, {"a.txt/b.txt", "inside"}}},
      {"sent and marked done before the stop", true, true, false, {{"a.txt/", ""}, {"a.txt/b.txt", "inside"}}},
      {"not sent, a file of that name made there",
       false,
       false,
       true,
       {{"a.txt", "theirs"}, {"a (conflicted copy TIME).txt/", ""}, {"a (conflicted copy TIME).txt/b.txt", "inside"}}},
      {"not sent, an agreed file renamed there onto that name",
       false,
       false,
       false,
       {{"a.txt", "agreed"}, {"a (conflicted copy TIME).txt/", ""}, {"a (conflicted copy TIME).txt/b.txt", "inside"}},
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    testing::DriveSides sides;
    const auto root = sides.world.root();
    if (c.renamed_there) {
      SyncWorld::write(root / "c.txt", "agreed");
      sides.syncs(2);
    }
    SyncWorld::write(root / "a.txt", "mine");
    ASSERT_TRUE(scan_local_changes(*sides.world.core).ok());
    const auto jobs = list_pending_mutations(sides.world.core->database).value();
    ASSERT_EQ(jobs.size(), 1u);
    ASSERT_TRUE(mark_mutation_running(sides.world.core->database, jobs[0].id).ok());
    if (c.sent) {
      ASSERT_TRUE(push_mutation(*sides.world.core, sides.world.session(), jobs[0]).ok());
    }
    if (c.done) {
      ASSERT_TRUE(mark_mutation_done(sides.world.core->database, jobs[0].id).ok());
    }
    sides.world.restart();
    sides.world.use_drive(sides.drive);
    std::filesystem::remove(root / "a.txt");
    SyncWorld::write(root / "a.txt" / "b.txt", "inside");
    if (c.made_there) sides.drive.add_file({"file-1", "a.txt", std::nullopt, "theirs"});
    if (c.renamed_there) {
      auto file = *sides.drive.file(sides.id_of("c.txt"));
      sides.drive.remove_file(file.id);
      file.name = "a.txt";
      sides.drive.add_file(file);
    }
    sides.syncs(3);
    EXPECT_EQ(doubled_there(sides.drive), std::vector<std::string>());
    EXPECT_EQ(without_conflict_times(sides.service(), "a.txt"), c.expected);
    EXPECT_EQ(sides.local(), sides.service());
    EXPECT_EQ(sides.world.rows("SELECT id FROM mutation_jobs WHERE state != 'done'"), std::vector<std::string>());
    EXPECT_EQ(sides.message(), up_to_date(c.expected));
  }
}

// A file replaced here by a folder, a file written in that folder, and the program stopped once the
// service took that file's send but before its job was closed; the folder then removed here (or renamed,
// then replaced by a file), and the program stopped again after the send's retry. The folder's path still
// names the replaced file in the store, whose deletion waits, so the retry must find what it sent in the
// folder it went into: it deletes it there, and the folder goes there too, never back here with the
// file the user removed.
TEST(OtherKind, ASendCutByAStopInAFolderThatReplacedAFileGoesWhenTheFolderIsRemovedHere) {
  struct Case {
    const char* what;
    std::function<void(const std::filesystem::path& root)> here;
    Tree expected;
  };
  const Case cases[] = {
      {"removed", [](const std::filesystem::path& root) { std::filesystem::remove_all(root / "a.txt"); }, Tree{}},
      {"renamed, then replaced by a file",
       [](const std::filesystem::path& root) {
         std::filesystem::rename(root / "a.txt", root / "D");
         std::filesystem::remove_all(root / "D");
         SyncWorld::write(root / "D", "made here");
       },
       Tree{{"D", "made here"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    testing::DriveSides sides;
    const auto root = sides.world.root();
    SyncWorld::write(root / "a.txt", "mine");
    sides.syncs(2);
    std::filesystem::remove(root / "a.txt");
    SyncWorld::write(root / "a.txt" / "b.txt", "inside");
    ASSERT_TRUE(scan_local_changes(*sides.world.core).ok());
    const auto jobs = list_pending_mutations(sides.world.core->database).value();
    ASSERT_GE(jobs.size(), 2u);
    ASSERT_EQ(jobs[0].type, MutationType::CreateFolder);
    ASSERT_EQ(std::filesystem::path(jobs[1].local_path).filename(), "b.txt");
    ASSERT_TRUE(push_mutation(*sides.world.core, sides.world.session(), jobs[0]).ok());
    ASSERT_TRUE(mark_mutation_done(sides.world.core->database, jobs[0].id).ok());
    ASSERT_TRUE(mark_mutation_running(sides.world.core->database, jobs[1].id).ok());
    ASSERT_TRUE(push_mutation(*sides.world.core, sides.world.session(), jobs[1]).ok());
    ASSERT_EQ(sides.service(), (Tree{{"a.txt", "mine"}, {"a.txt/", ""}, {"a.txt/b.txt", "inside"}}));
    sides.world.restart();  // the stop came before the job was closed
    sides.world.use_drive(sides.drive);
    c.here(root);
    // Its retry first, with the program stopped again after it: a failed job is not tried again.
    const auto retry = list_pending_mutations(sides.world.core->database).value();
    ASSERT_FALSE(retry.empty());
    ASSERT_EQ(retry[0].id, jobs[1].id);
    if (auto pushed = push_mutation(*sides.world.core, sides.world.session(), retry[0]); pushed) {
      ASSERT_TRUE(mark_mutation_done(sides.world.core->database, retry[0].id).ok());
    } else {
      ASSERT_TRUE(mark_mutation_failed(sides.world.core->database, retry[0].id, pushed.error().message()).ok());
    }
    sides.world.restart();
    sides.world.use_drive(sides.drive);
    sides.syncs(3);
    EXPECT_EQ(sides.service(), c.expected);
    EXPECT_EQ(sides.local(), sides.service());
    EXPECT_EQ(sides.world.rows("SELECT id FROM mutation_jobs WHERE state != 'done'"), std::vector<std::string>());
  }
}

// A file sent and marked done when the program stopped, before any pull listed it, then replaced here
// by a folder (or removed, or renamed here) while the service renamed it or moved it into a folder: the
// change here stands and the service's copy goes, as the table has it (the other kind here against a
// move there is as the old item's removal). So it does when the stop came before its job was closed:
// the retry finds the file gone here and looks for what it sent there, also renamed and moved at once.
// A file made here beside it, whose send the stop cut off, keeps its bytes under its name, also when the
// service gave the sent file that very name.
TEST(OtherKind, AFileSentAtAStopAndRenamedThereGoesWhenReplacedOrRemovedHere) {
  const auto replaced = [](const std::filesystem::path& root) {
    std::filesystem::remove(root / "a.txt");
    SyncWorld::write(root / "a.txt" / "f.txt", "inside");
  };
  struct Case {
    const char* what;
    std::function<void(const std::filesystem::path& root)> here;
    std::string renamed_to;  // there
    bool into_folder;        // there, into D
    Tree expected;
    bool done = true;  // the send's job closed before the stop, else left running
  };
  const auto removed = [](const std::filesystem::path& root) { std::filesystem::remove(root / "a.txt"); };
  const Tree made_here{{"D/", ""}, {"c.txt", "made here"}};
  const Tree with_folder{{"D/", ""}, {"a.txt/", ""}, {"a.txt/f.txt", "inside"}, {"c.txt", "made here"}};
  const Case cases[] = {
      {"replaced by a folder, renamed there", replaced, "b.txt", false, with_folder},
      {"replaced by a folder, renamed there onto the name of the file made here", replaced, "c.txt", false, with_folder},
      {"replaced by a folder, moved there into a folder", replaced, "a.txt", true, with_folder},
      {"replaced by a folder, renamed and moved there into a folder", replaced, "b.txt", true, with_folder},
      {"removed, renamed there onto the name of the file made here", removed, "c.txt", false, made_here},
      {"renamed here, renamed there onto the name of the file made here",
       [](const std::filesystem::path& root) { std::filesystem::rename(root / "a.txt", root / "d.txt"); }, "c.txt",
       false, Tree{{"D/", ""}, {"c.txt", "made here"}, {"d.txt", "mine"}}},
      {"replaced by a folder, its job not closed, renamed there", replaced, "b.txt", false, with_folder, false},
      {"replaced by a folder, its job not closed, moved there into a folder", replaced, "a.txt", true, with_folder,
       false},
      {"replaced by a folder, its job not closed, renamed and moved there into a folder", replaced, "b.txt", true,
       with_folder, false},
      {"removed, its job not closed, renamed and moved there into a folder", removed, "b.txt", true, made_here, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    testing::DriveSides sides;
    const auto root = sides.world.root();
    std::filesystem::create_directories(root / "D");
    sides.syncs(2);
    SyncWorld::write(root / "a.txt", "mine");
    SyncWorld::write(root / "c.txt", "made here");
    ASSERT_TRUE(scan_local_changes(*sides.world.core).ok());
    const auto jobs = list_pending_mutations(sides.world.core->database).value();
    ASSERT_EQ(jobs.size(), 2u);
    const bool sent_first = std::filesystem::path(jobs[0].local_path).filename() == "a.txt";
    const auto& sent = jobs[sent_first ? 0 : 1];
    const auto& cut_off = jobs[sent_first ? 1 : 0];
    ASSERT_TRUE(mark_mutation_running(sides.world.core->database, sent.id).ok());
    ASSERT_TRUE(push_mutation(*sides.world.core, sides.world.session(), sent).ok());
    if (c.done) {
      ASSERT_TRUE(mark_mutation_done(sides.world.core->database, sent.id).ok());
    }
    ASSERT_TRUE(mark_mutation_running(sides.world.core->database, cut_off.id).ok());
    sides.world.restart();
    sides.world.use_drive(sides.drive);
    c.here(root);
    const std::string id = sides.id_of("a.txt");
    ASSERT_FALSE(id.empty());
    auto file = *sides.drive.file(id);
    sides.drive.remove_file(id);
    file.name = c.renamed_to;
    if (c.into_folder) file.folder_id = sides.id_of("D");
    sides.drive.add_file(file);
    sides.syncs(3);
    EXPECT_EQ(doubled_there(sides.drive), std::vector<std::string>());
    EXPECT_EQ(sides.service(), c.expected);
    EXPECT_EQ(sides.local(), sides.service());
    EXPECT_FALSE(sides.drive.file(id).has_value()) << "the sent copy stayed there";
    EXPECT_EQ(sides.world.rows("SELECT id FROM mutation_jobs WHERE state != 'done'"), std::vector<std::string>());
    EXPECT_EQ(sides.message(), up_to_date(c.expected));
  }
}

// A folder replaced here by a file, the file sent and a stop before the folder's deletion went (also
// before the upload's job was closed, so the upload is tried again): the service then moved that file
// into the folder. The file there is the one here, and its move there stands: the folder stays for it,
// made again here, and the file here follows into it, never sent again beside itself as a conflicted copy.
TEST(OtherKind, AFileSentInAFoldersPlaceAndMovedIntoItThereFollowsIntoTheFolder) {
  for (const bool upload_closed : {true, false}) {
    SCOPED_TRACE(upload_closed ? "the upload's job closed" : "the upload's job still running");
    testing::DriveSides sides;
    const auto root = sides.world.root();
    sides.drive.add_folder({"folder-d", "D"});
    sides.syncs(1);
    ASSERT_EQ(sides.local(), (Tree{{"D/", ""}}));
    std::filesystem::remove_all(root / "D");
    SyncWorld::write(root / "D", "mine");
    sides.send_the_new_kind_before_the_deletion(upload_closed);
    ASSERT_FALSE(::testing::Test::HasFatalFailure());
    sides.world.restart();
    sides.world.use_drive(sides.drive);
    auto sent = sides.drive.files();
    std::erase_if(sent, [](const auto& f) { return f.name != "D"; });
    ASSERT_EQ(sent.size(), 1u);
    sides.drive.remove_file(sent[0].id);
    sent[0].folder_id = "folder-d";
    sides.drive.add_file(sent[0]);
    sides.syncs(3);
    EXPECT_EQ(doubled_there(sides.drive), std::vector<std::string>());
    const auto there = sides.service();
    EXPECT_EQ(there, (Tree{{"D/", ""}, {"D/D", "mine"}}));
    EXPECT_EQ(sides.local(), there);
    EXPECT_EQ(sides.drive.requests_to("/desktop/user/uploads").size(), 1u);
    EXPECT_EQ(sides.world.rows("SELECT id FROM mutation_jobs WHERE state != 'done'"), std::vector<std::string>());
    EXPECT_EQ(sides.message(), up_to_date(there));
  }
}

// The same with an agreed file changed here (edited, also keeping its size and time, or moved here):
// its change went up as a new file before the stop, and the service moved that one into the folder.
// It is the file here as well, moved there from where it still stands here, as an agreed file moved
// there into it: the folder stays for it, and the file here follows into it; the file that took the
// folder's place here goes up beside the folder as a conflicted copy.
TEST(OtherKind, AChangeSentInAFoldersPlaceAndMovedIntoItThereKeepsTheFolder) {
  struct Case {
    const char* what;
    std::function<void(const std::filesystem::path& root)> change;
    std::string sent;
  };
  const Case cases[] = {
      {"edited", [](const auto& root) { SyncWorld::write(root / "a.txt", "edited here"); }, "edited here"},
      {"edited keeping its size and time",
       [](const auto& root) {
         const auto path = root / "a.txt";
         struct stat before {};
         ASSERT_EQ(::stat(path.c_str(), &before), 0);
         SyncWorld::write(path, "mind");
         const struct timespec times[2] = {before.st_atim, before.st_mtim};
         ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
       },
       "mind"},
      {"moved here into another folder",
       [](const auto& root) { std::filesystem::rename(root / "a.txt", root / "D" / "a.txt"); }, "mine"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    testing::DriveSides sides;
    const auto root = sides.world.root();
    sides.drive.add_folder({"folder-d", "D"});
    sides.drive.add_folder({"folder-e", "E"});
    SyncWorld::write(root / "a.txt", "mine");
    sides.syncs(2);
    ASSERT_EQ(sides.local(), (Tree{{"D/", ""}, {"E/", ""}, {"a.txt", "mine"}}));
    c.change(root);
    std::filesystem::remove_all(root / "E");
    SyncWorld::write(root / "E", "file");
    ASSERT_TRUE(scan_local_changes(*sides.world.core).ok());
    // Both uploads go; the stop comes before the folder's deletion.
    const auto jobs = list_pending_mutations(sides.world.core->database).value();
    ASSERT_EQ(jobs.size(), 3u);
    ASSERT_EQ(jobs.back().type, MutationType::Delete);
    for (size_t i = 0; i + 1 < jobs.size(); ++i) {
      ASSERT_TRUE(mark_mutation_running(sides.world.core->database, jobs[i].id).ok());
      ASSERT_TRUE(push_mutation(*sides.world.core, sides.world.session(), jobs[i]).ok());
      ASSERT_TRUE(mark_mutation_done(sides.world.core->database, jobs[i].id).ok());
    }
    ASSERT_TRUE(mark_mutation_running(sides.world.core->database, jobs.back().id).ok());
    sides.world.restart();
    sides.world.use_drive(sides.drive);
    auto sent = sides.drive.files();
    std::erase_if(sent, [](const auto& f) { return f.name != "a.txt"; });
    ASSERT_EQ(sent.size(), 1u);
    sides.drive.remove_file(sent[0].id);
    sent[0].folder_id = "folder-e";
    sides.drive.add_file(sent[0]);
    sides.syncs(3);
    EXPECT_EQ(doubled_there(sides.drive), std::vector<std::string>());
    const Tree expected{{"D/", ""}, {"E (conflicted copy TIME)", "file"}, {"E/", ""}, {"E/a.txt", c.sent}};
    EXPECT_EQ(without_conflict_times(sides.service(), "E"), expected);
    EXPECT_EQ(sides.local(), sides.service());
    EXPECT_EQ(sides.world.rows("SELECT id FROM mutation_jobs WHERE state != 'done'"), std::vector<std::string>());
    EXPECT_EQ(sides.message(), up_to_date(expected));
  }
}

// An entry made here under a name onto which the service renamed an agreed item of the other kind: that
// item stands here under its old name, so it is not the one the new entry replaced here. It keeps the
// name there, its entry follows here, and the new entry is kept beside it as a conflicted copy.
TEST(OtherKind, AnEntryMadeHereWhereTheServiceRenamedAnItemOfTheOtherKindIsKeptAsAConflictedCopy) {
  struct Case {
    const char* what;
    Tree agreed;
    std::string from, to;  // the rename there
    Tree here;
    Tree expected;  // with "TIME" for the conflicted copy's time
  };
  const Case cases[] = {
      {"a folder made here, a file renamed onto its name there",
       {{"A.txt", "theirs"}},
       "A.txt",
       "c.txt",
       {{"c.txt/a.txt", "mine"}},
       {{"c.txt", "theirs"}, {"c (conflicted copy TIME).txt/", ""}, {"c (conflicted copy TIME).txt/a.txt", "mine"}}},
      {"a file made here, a folder renamed onto its name there",
       {{"D/x.txt", "theirs"}},
       "D",
       "E",
       {{"E", "mine"}},
       {{"E/", ""}, {"E/x.txt", "theirs"}, {"E (conflicted copy TIME)", "mine"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    testing::DriveSides sides;
    for (const auto& [path, bytes] : c.agreed) SyncWorld::write(sides.world.root() / path, bytes);
    sides.syncs(2);
    const std::string id = sides.id_of(c.from);
    if (auto file = sides.drive.file(id)) {
      sides.drive.remove_file(id);
      file->name = c.to;
      sides.drive.add_file(*file);
    } else if (auto folder = sides.drive.folder(id)) {
      sides.drive.remove_folder(id);
      folder->name = c.to;
      sides.drive.add_folder(*folder);
    }
    for (const auto& [path, bytes] : c.here) {
      if (path.ends_with("/"))
        std::filesystem::create_directories(sides.world.root() / path);
      else
        SyncWorld::write(sides.world.root() / path, bytes);
    }
    sides.syncs(3);
    EXPECT_EQ(doubled_there(sides.drive), std::vector<std::string>());
    EXPECT_EQ(without_conflict_times(sides.service(), c.to), c.expected);
    EXPECT_EQ(sides.local(), sides.service());
    EXPECT_EQ(sides.message(), up_to_date(c.expected));
  }
}

// Agreed on both sides (or, for a folder, made there by a send at a stop), then replaced here by an
// entry of the other kind while the service changed the old one: the change beats the replacement, so
// the old entry stays under its name on both sides and the new one is kept beside it as a conflicted copy.
// What the journal of a sent file holds once it went aside there as "D (conflicted copy 2026-12-17 040000)".
constexpr const char* kAsideAtTheStop =
    "UPDATE mutation_jobs SET payload_json = json_set(payload_json, '$.sentAs', "
    "'D (conflicted copy 2026-12-17 040000)') WHERE type = 'upload' AND state = 'done'";

struct ReplacedCase {
  const char* what;
  std::function<void(testing::DriveSides&)> start;
  std::function<void(FakeDriveService&)> there;
  std::function<void(const std::filesystem::path&)> here;
  std::string name;
  Tree expected;  // with "TIME" for the conflicted copy's time
};

TEST(OtherKind, AnEntryReplacedHereWhileTheOldOneChangedThereIsKeptAsAConflictedCopy) {
  const auto agreed = [](Tree tree) {
    return [tree](testing::DriveSides& sides) {
      for (const auto& [path, bytes] : tree) {
        if (path.ends_with("/"))
          std::filesystem::create_directories(sides.world.root() / path);
        else
          SyncWorld::write(sides.world.root() / path, bytes);
      }
      sides.syncs(2);
    };
  };
  const auto folder_id = [](FakeDriveService& d, const std::string& name) {
    for (const auto& f : d.folders())
      if (f.name == name) return f.id;
    return std::string();
  };
  // Agreed, replaced here, and the new entry's first job sent when the program stopped (`ended`: its
  // send ended too, and the next job, the old entry's deletion, was about to go).
  const auto sent_at_a_stop = [&](Tree tree, std::function<void(const std::filesystem::path&)> replace,
                                  bool ended = false) {
    return [=](testing::DriveSides& sides) {
      agreed(tree)(sides);
      replace(sides.world.root());
      ASSERT_TRUE(scan_local_changes(*sides.world.core).ok());
      const auto jobs = list_pending_mutations(sides.world.core->database).value();
      ASSERT_FALSE(jobs.empty());
      ASSERT_NE(jobs[0].type, MutationType::Delete);
      ASSERT_TRUE(mark_mutation_running(sides.world.core->database, jobs[0].id).ok());
      ASSERT_TRUE(push_mutation(*sides.world.core, sides.world.session(), jobs[0]).ok());
      if (ended) {
        ASSERT_TRUE(mark_mutation_done(sides.world.core->database, jobs[0].id).ok());
        ASSERT_GT(jobs.size(), 1u);
        ASSERT_TRUE(mark_mutation_running(sides.world.core->database, jobs[1].id).ok());
      }
      sides.world.restart();
      sides.world.use_drive(sides.drive);
    };
  };
  const auto make_folder_in_file_place = [](const std::filesystem::path& root) {
    std::filesystem::remove(root / "c.txt");
    SyncWorld::write(root / "c.txt" / "a.txt", "mine");
  };
  const auto rename_folder = [](FakeDriveService& d, const std::string& from, const std::string& to) {
    for (auto f : d.folders())
      if (f.name == from) {
        d.remove_folder(f.id);
        f.name = to;
        d.add_folder(f);
      }
  };
  // Written beside the folder first, so the file never takes the folder's inode number.
  const auto replace_folder_by_file = [](const std::filesystem::path& root) {
    SyncWorld::write(root / "D.new", "mine");
    std::filesystem::remove_all(root / "D");
    std::filesystem::rename(root / "D.new", root / "D");
  };
  // Folder E renamed D here and replaced by a file, and renamed D there too.
  const auto renamed_onto_d = [&](testing::DriveSides& sides) {
    return [&](const std::filesystem::path& root) {
      std::filesystem::rename(root / "E", root / "D");
      replace_folder_by_file(root);
      auto folder = sides.drive.folder(folder_id(sides.drive, "E")).value();
      sides.drive.remove_folder(folder.id);
      folder.name = "D";
      sides.drive.add_folder(folder);
    };
  };
  // A folder made there in D, and the file sent as D put aside there as the stop had begun to.
  const auto folder_in_d_file_aside = [&](const char* folder) {
    return [&, folder](FakeDriveService& d) {
      d.add_folder({"folder-9", folder, folder_id(d, "D")});
      for (auto f : d.files())
        if (f.name == "D") {
          d.remove_file(f.id);
          f.name = "D (conflicted copy 2026-12-17 040000)";
          d.add_file(f);
        }
    };
  };
  const ReplacedCase cases[] = {
      {"a file replaced by a folder, the file edited there",
       agreed({{"c.txt", "ours"}}),
       [](FakeDriveService& d) {
         for (const auto& f : d.files())
           if (f.name == "c.txt") d.set_content(f.id, "theirs, edited");
       },
       [](const std::filesystem::path& root) {
         std::filesystem::remove(root / "c.txt");
         SyncWorld::write(root / "c.txt" / "a.txt", "mine");
       },
       "c.txt",
       {{"c.txt", "theirs, edited"}, {"c (conflicted copy TIME).txt/", ""}, {"c (conflicted copy TIME).txt/a.txt", "mine"}}},
      {"a folder replaced by a file, a folder made in it there",
       agreed({{"D/", ""}}),
       [&](FakeDriveService& d) { d.add_folder({"folder-9", "E", folder_id(d, "D")}); },
       [](const std::filesystem::path& root) {
         std::filesystem::remove_all(root / "D");
         SyncWorld::write(root / "D", "mine");
       },
       "D",
       {{"D/", ""}, {"D/E/", ""}, {"D (conflicted copy TIME)", "mine"}}},
      {"a folder made there by a send at a stop, replaced by a file, a folder made in it there",
       [](testing::DriveSides& sides) {
         std::filesystem::create_directories(sides.world.root() / "D");
         ASSERT_TRUE(scan_local_changes(*sides.world.core).ok());
         const auto jobs = list_pending_mutations(sides.world.core->database).value();
         ASSERT_EQ(jobs.size(), 1u);
         ASSERT_TRUE(mark_mutation_running(sides.world.core->database, jobs[0].id).ok());
         ASSERT_TRUE(push_mutation(*sides.world.core, sides.world.session(), jobs[0]).ok());
         sides.world.restart();
         sides.world.use_drive(sides.drive);
       },
       [&](FakeDriveService& d) { d.add_folder({"folder-9", "E", folder_id(d, "D")}); },
       [](const std::filesystem::path& root) {
         std::filesystem::remove_all(root / "D");
         SyncWorld::write(root / "D", "mine");
       },
       "D",
       {{"D/", ""}, {"D/E/", ""}, {"D (conflicted copy TIME)", "mine"}}},
      // The folder went up under the file's name before the service's edit: it moves aside there too,
      // so the name is free here for the file.
      {"a file replaced by a folder, the folder sent at a stop, then the file edited there",
       sent_at_a_stop({{"c.txt", "ours"}},
                      [](const std::filesystem::path& root) {
                        std::filesystem::remove(root / "c.txt");
                        SyncWorld::write(root / "c.txt" / "a.txt", "mine");
                      }),
       [](FakeDriveService& d) {
         for (const auto& f : d.files())
           if (f.name == "c.txt") d.set_content(f.id, "theirs, edited");
       },
       [](const std::filesystem::path&) {},
       "c.txt",
       {{"c.txt", "theirs, edited"}, {"c (conflicted copy TIME).txt/", ""}, {"c (conflicted copy TIME).txt/a.txt", "mine"}}},
      // Its rename there refused once, after it went aside here: that rename waits as a job of its own
      // and puts it aside there too, never sent again as new nor brought back under the file's name.
      {"the same, the folder's rename there refused once",
       sent_at_a_stop({{"c.txt", "ours"}}, make_folder_in_file_place),
       [&](FakeDriveService& d) {
         for (const auto& f : d.files())
           if (f.name == "c.txt") d.set_content(f.id, "theirs, edited");
         d.fail_next("/desktop/user/folders/" + folder_id(d, "c.txt"), 500);
       },
       [](const std::filesystem::path&) {},
       "c.txt",
       {{"c.txt", "theirs, edited"}, {"c (conflicted copy TIME).txt/", ""}, {"c (conflicted copy TIME).txt/a.txt", "mine"}}},
      // Renamed there as well, the folder holds the file's name there no more: it stays where the
      // service put it, and the pull follows it here, which frees the name for the file.
      {"a file replaced by a folder, the folder sent at a stop, then the file edited and the folder renamed there",
       sent_at_a_stop({{"c.txt", "ours"}}, make_folder_in_file_place),
       [&](FakeDriveService& d) {
         for (const auto& f : d.files())
           if (f.name == "c.txt") d.set_content(f.id, "theirs, edited");
         rename_folder(d, "c.txt", "E");
       },
       [](const std::filesystem::path&) {},
       "c.txt",
       {{"c.txt", "theirs, edited"}, {"E/", ""}, {"E/a.txt", "mine"}}},
      {"the same, the file renamed there too",
       sent_at_a_stop({{"c.txt", "ours"}}, make_folder_in_file_place),
       [&](FakeDriveService& d) {
         for (auto f : d.files())
           if (f.name == "c.txt") {
             d.remove_file(f.id);
             f.name = "b.txt";
             d.add_file(f);
             d.set_content(f.id, "theirs, edited");
           }
         rename_folder(d, "c.txt", "E");
       },
       [](const std::filesystem::path&) {},
       "c.txt",
       {{"b.txt", "theirs, edited"}, {"E/", ""}, {"E/a.txt", "mine"}}},
      // The file went up under the folder's name before a folder was made in it there: the folder's
      // deletion is not sent, and the file sent moves aside there with the one here, never taken for
      // that send renamed there back onto the folder's name, nor left beside the folder under it.
      {"a folder replaced by a file, the file sent at a stop, then a folder made in it there",
       sent_at_a_stop({{"D/", ""}}, replace_folder_by_file),
       [&](FakeDriveService& d) { d.add_folder({"folder-9", "E", folder_id(d, "D")}); },
       [](const std::filesystem::path&) {},
       "D",
       {{"D/", ""}, {"D/E/", ""}, {"D (conflicted copy TIME)", "mine"}}},
      // Edited there as well: the edit moves aside with it, and the bytes here (the pull finds the copy
      // changed there before it ever listed it) stay beside it as a copy of their own. The service
      // answered the send's completion, so the one file of that name no item stands for is that send.
      {"the same, the file sent then edited there",
       sent_at_a_stop({{"D/", ""}}, replace_folder_by_file),
       [&](FakeDriveService& d) {
         d.add_folder({"folder-9", "E", folder_id(d, "D")});
         for (const auto& f : d.files())
           if (f.name == "D") d.set_content(f.id, "theirs, edited");
       },
       [](const std::filesystem::path&) {},
       "D",
       {{"D/", ""},
        {"D/E/", ""},
        {"D (conflicted copy TIME)", "theirs, edited"},
        {"D (conflicted copy TIME) (conflicted copy TIME)", "mine"}}},
      // Its send ended before the stop, so only the folder's deletion waits: the folder made again
      // here takes the name, and the file sent goes aside there with the one here, never a second
      // upload beside the first left under the folder's name.
      {"a folder replaced by a file whose send ended at a stop, then a folder made in it there",
       sent_at_a_stop({{"D/", ""}}, replace_folder_by_file, true),
       [&](FakeDriveService& d) { d.add_folder({"folder-9", "E", folder_id(d, "D")}); },
       [](const std::filesystem::path&) {},
       "D",
       {{"D/", ""}, {"D/E/", ""}, {"D (conflicted copy TIME)", "mine"}}},
      // Edited here since its send ended, it is that send still: it goes aside on both sides, never
      // left under the folder's name there while the folder comes here numbered. The edit, made before
      // the pull ever listed the send, stays beside it as a copy of its own.
      {"the same, the file edited here after the stop",
       sent_at_a_stop({{"D/", ""}}, replace_folder_by_file, true),
       [&](FakeDriveService& d) { d.add_folder({"folder-9", "E", folder_id(d, "D")}); },
       [](const std::filesystem::path& root) { SyncWorld::write(root / "D", "mine, edited"); },
       "D",
       {{"D/", ""},
        {"D/E/", ""},
        {"D (conflicted copy TIME)", "mine"},
        {"D (conflicted copy TIME) (conflicted copy TIME)", "mine, edited"}}},
      // The same, stopped again once the file went aside there and before it did here: the next try
      // takes the copy there for it (its journal kept the name first), and never sends it up a second time.
      {"the same, stopped again between the file's rename there and here",
       [&](testing::DriveSides& sides) {
         sent_at_a_stop({{"D/", ""}}, replace_folder_by_file, true)(sides);
         sides.world.exec(kAsideAtTheStop);
       },
       folder_in_d_file_aside("E"),
       [](const std::filesystem::path&) {},
       "D",
       {{"D/", ""}, {"D/E/", ""}, {"D (conflicted copy TIME)", "mine"}}},
      // Renamed here before it was replaced, and the service renamed it onto the same name: the file
      // went up beside the folder there, for its deletion to take, and the stop came before that
      // deletion. A folder made in it there keeps it, so the file sent goes aside on both sides, and
      // the folder takes its name here as it follows the rename there, never a numbered one alone.
      {"a folder renamed here and replaced by a file, renamed there onto that name, the file's send ended at a "
       "stop, then a folder made in it there",
       [&](testing::DriveSides& sides) { sent_at_a_stop({{"E/", ""}}, renamed_onto_d(sides), true)(sides); },
       [&](FakeDriveService& d) { d.add_folder({"folder-9", "F", folder_id(d, "D")}); },
       [](const std::filesystem::path&) {},
       "D",
       {{"D/", ""}, {"D/F/", ""}, {"D (conflicted copy TIME)", "mine"}}},
      // Its send went up before the stop, its reply lost, and the file was replaced here by a folder
      // again: that folder is the one made again, which keeps its name on both sides. The file sent
      // beside it goes aside there, as the service's edit keeps it, or is deleted there, unchanged.
      {"a folder replaced by a file sent at a stop, the file edited there and replaced here by a folder again",
       sent_at_a_stop({{"D/", ""}}, replace_folder_by_file),
       [](FakeDriveService& d) {
         for (const auto& f : d.files())
           if (f.name == "D") d.set_content(f.id, "theirs, edited");
       },
       [](const std::filesystem::path& root) {
         std::filesystem::remove(root / "D");
         SyncWorld::write(root / "D" / "a.txt", "mine again");
       },
       "D",
       {{"D/", ""}, {"D/a.txt", "mine again"}, {"D (conflicted copy TIME)", "theirs, edited"}}},
      {"the same, the file unchanged there",
       sent_at_a_stop({{"D/", ""}}, replace_folder_by_file),
       [](FakeDriveService&) {},
       [](const std::filesystem::path& root) {
         std::filesystem::remove(root / "D");
         SyncWorld::write(root / "D" / "a.txt", "mine again");
       },
       "D",
       {{"D/", ""}, {"D/a.txt", "mine again"}}},
      {"the same, stopped again between the file's rename there and here",
       [&](testing::DriveSides& sides) {
         sent_at_a_stop({{"E/", ""}}, renamed_onto_d(sides), true)(sides);
         sides.world.exec(kAsideAtTheStop);
       },
       folder_in_d_file_aside("F"),
       [](const std::filesystem::path&) {},
       "D",
       {{"D/", ""}, {"D/F/", ""}, {"D (conflicted copy TIME)", "mine"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    testing::DriveSides sides;
    c.start(sides);
    c.there(sides.drive);
    c.here(sides.world.root());
    sides.syncs(3);
    EXPECT_EQ(doubled_there(sides.drive), std::vector<std::string>());
    EXPECT_EQ(without_conflict_times(sides.service(), c.name), c.expected);
    EXPECT_EQ(sides.local(), sides.service());
    EXPECT_EQ(sides.world.rows("SELECT id FROM mutation_jobs WHERE state != 'done'"), std::vector<std::string>());
    EXPECT_EQ(sides.message(), up_to_date(c.expected));
  }
}

// A file agreed on both sides, replaced here by a folder that took its inode number (as a file system
// that frees one and hands it on at once does), then a cycle that sends the folder, deletes the file
// there and stops at a step of its pull. The store still has the file under the name until a pull
// lists it gone, and the folder its creation stored under a numbered name: the next start knows the
// folder by its inode and mark, and never takes it for a new folder and the stored one for gone here.
TEST(OtherKind, AFileReplacedByAFolderTakingItsInodeSettlesAfterAStopInThePull) {
  struct Resume {
    ~Resume() { stop_pulls_at(PullPoint::None); }
  } resume;
  const Tree expected{{"B.txt/", ""}, {"B.txt/b.txt", "inside"}};
  for (const PullPoint point : {PullPoint::None, PullPoint::ListingStored, PullPoint::GoneFilesLeft,
                                PullPoint::EntriesFollowed, PullPoint::GoneFoldersLeft, PullPoint::FilesAgreed}) {
    SCOPED_TRACE(static_cast<int>(point));
    testing::DriveSides sides;
    const auto root = sides.world.root();
    sides.drive.add_file({"file-1", "B.txt", std::nullopt, "theirs"});
    sides.sync();
    ASSERT_EQ(sides.local(), (Tree{{"B.txt", "theirs"}}));
    std::filesystem::remove(root / "B.txt");
    SyncWorld::write(root / "B.txt" / "b.txt", "inside");
    struct stat folder {};
    ASSERT_EQ(::stat((root / "B.txt").c_str(), &folder), 0);
    sides.world.exec("UPDATE items SET local_inode = " + std::to_string(folder.st_ino) + " WHERE id = 'file-1'");

    stop_pulls_at(point);
    auto stopped = run_sync_cycle(*sides.world.core);
    stop_pulls_at(PullPoint::None);
    if (point != PullPoint::None) {
      ASSERT_FALSE(stopped.ok());
      sides.world.restart();
      sides.world.use_drive(sides.drive);
    }
    sides.syncs(3);
    EXPECT_EQ(sides.service(), expected);
    EXPECT_EQ(sides.local(), expected);
    EXPECT_EQ(sides.trash(), Tree());
    EXPECT_EQ(sides.world.rows("SELECT type FROM mutation_jobs WHERE state != 'done'"), std::vector<std::string>());
    EXPECT_EQ(sides.message(), up_to_date(expected));
  }
}

// A file agreed on both sides, replaced here by a folder with a file in it; the cycle sends both and the
// file's deletion and stops once the pull stored the listing. The store still has the file under the
// name until a pull lets it go, so the folder's path there is numbered; the store places the folder
// where it stands all the same, so the next start (whose refresh shows what the store places) never
// shows it again under the numbered name, with its file to send once more.
TEST(OtherKind, AFolderThatReplacedAFileStandsWhereItIsAfterAStopOnceTheListingIsStored) {
  struct Resume {
    ~Resume() { stop_pulls_at(PullPoint::None); }
  } resume;
  testing::DriveSides sides;
  const auto root = sides.world.root();
  sides.drive.add_file({"file-1", "B.txt", std::nullopt, "theirs"});
  sides.sync();
  std::filesystem::remove(root / "B.txt");
  SyncWorld::write(root / "B.txt" / "b.txt", "inside");

  stop_pulls_at(PullPoint::ListingStored);
  ASSERT_FALSE(run_sync_cycle(*sides.world.core).ok());
  stop_pulls_at(PullPoint::None);
  sides.world.restart();
  sides.world.use_drive(sides.drive);
  // Where the store places each folder's entry here: its path, or where it stands until a pull follows.
  auto items = list_local_items(sides.world.core->database, root);
  ASSERT_TRUE(items.ok()) << items.error().full();
  auto unfollowed = list_unfollowed_paths(sides.world.core->database);
  ASSERT_TRUE(unfollowed.ok()) << unfollowed.error().full();
  std::vector<std::string> folders;
  for (const auto& item : *items) {
    if (!item.is_folder) continue;
    auto stands = std::find_if(unfollowed->begin(), unfollowed->end(), [&](const auto& u) { return u.first == item.id; });
    folders.push_back(stands != unfollowed->end() ? stands->second : item.relative_path);
  }
  EXPECT_EQ(folders, std::vector<std::string>{"B.txt"});

  sides.syncs(3);
  const Tree expected{{"B.txt/", ""}, {"B.txt/b.txt", "inside"}};
  EXPECT_EQ(sides.service(), expected);
  EXPECT_EQ(sides.local(), expected);
  EXPECT_EQ(doubled_there(sides.drive), std::vector<std::string>());
  EXPECT_EQ(sides.message(), up_to_date(expected));
}

// An edit or a move here whose entry the service replaced by one of the other kind meanwhile: the edit
// beats the deletion, the service's entry keeps the name, and the user's bytes go up beside it under a
// conflicted name, on both sides alike.
TEST(OtherKind, AChangeHereWhoseNameTheServiceGaveToTheOtherKindIsKeptBesideIt) {
  struct Case {
    const char* what;
    Tree agreed;
    std::function<void(const std::filesystem::path&)> here;
    std::function<void(testing::DriveSides&)> there;
    Tree expected;  // with "TIME" for the conflicted copy's time
  };
  const auto file_id = [](testing::DriveSides& s, const std::string& name) { return s.id_of(name); };
  const Case cases[] = {
      {"a file edited in a folder the service replaced by a file",
       {{"A/", ""}, {"A/f.txt", "in A"}},
       [](const std::filesystem::path& root) { SyncWorld::write(root / "A" / "f.txt", "in A, edited here"); },
       [&](testing::DriveSides& s) {
         s.drive.remove_file(file_id(s, "f.txt"));
         s.drive.remove_folder(file_id(s, "A"));
         s.drive.add_file({"file-a", "A", std::nullopt, "file A there"});
       },
       {{"A", "file A there"}, {"A (conflicted copy TIME)/", ""}, {"A (conflicted copy TIME)/f.txt", "in A, edited here"}}},
      {"a file edited here that the service replaced by a folder",
       {{"B", "file B"}},
       [](const std::filesystem::path& root) { SyncWorld::write(root / "B", "file B, edited here"); },
       [&](testing::DriveSides& s) {
         s.drive.remove_file(file_id(s, "B"));
         s.drive.add_folder({"folder-b", "B"});
         s.drive.add_file({"in-b", "g.txt", "folder-b", "in B there"});
       },
       {{"B/", ""}, {"B/g.txt", "in B there"}, {"B (conflicted copy TIME)", "file B, edited here"}}},
      {"a file moved here onto the name of a folder the service made",
       {{"G/", ""}, {"a.txt", "ay"}},
       [](const std::filesystem::path& root) { std::filesystem::rename(root / "a.txt", root / "G" / "a.txt"); },
       [&](testing::DriveSides& s) {
         s.drive.add_folder({"folder-a", "a.txt", file_id(s, "G")});
         s.drive.add_file({"in-a", "in.txt", "folder-a", "in a.txt there"});
       },
       {{"G/", ""}, {"G/a.txt/", ""}, {"G/a.txt/in.txt", "in a.txt there"}, {"G/a (conflicted copy TIME).txt", "ay"}}},
  };
  const std::regex time(R"(conflicted copy [^)]*\))");
  const auto shown = [&](const Tree& tree) {
    Tree out;
    for (const auto& [path, bytes] : tree) out[std::regex_replace(path, time, "conflicted copy TIME)")] = bytes;
    return out;
  };
  // The first pull after the changes stopped at each of its steps, the program started again.
  const PullPoint stops[] = {PullPoint::None, PullPoint::ListingStored, PullPoint::GoneFilesLeft,
                             PullPoint::EntriesFollowed, PullPoint::GoneFoldersLeft, PullPoint::FilesAgreed};
  struct Resume {
    ~Resume() { stop_pulls_at(PullPoint::None); }
  } resume;
  for (const auto& c : cases)
  for (const PullPoint stop : stops) {
    SCOPED_TRACE(c.what);
    SCOPED_TRACE(static_cast<int>(stop));
    testing::DriveSides sides;
    for (const auto& [path, bytes] : c.agreed) {
      if (path.ends_with("/"))
        std::filesystem::create_directories(sides.world.root() / path);
      else
        SyncWorld::write(sides.world.root() / path, bytes);
    }
    sides.syncs(2);
    ASSERT_EQ(sides.service(), c.agreed);
    c.here(sides.world.root());
    c.there(sides);
    if (stop != PullPoint::None) {
      stop_pulls_at(stop);
      (void)run_sync_cycle(*sides.world.core);
      stop_pulls_at(PullPoint::None);
      sides.world.restart();
      sides.world.use_drive(sides.drive);
    }
    sides.syncs(3);
    EXPECT_EQ(doubled_there(sides.drive), std::vector<std::string>());
    EXPECT_EQ(shown(sides.service()), c.expected);
    EXPECT_EQ(shown(sides.local()), c.expected);
    EXPECT_EQ(sides.message(), up_to_date(c.expected));
  }
}

}  // namespace
}  // namespace velmora::core

namespace velmora::core {
namespace {

// A folder agreed on, replaced here by a file whose upload was tried at a stop (`sent`: the service
// accepted it; else the try failed before the service heard of it, its bytes kept in the job), then a
// folder made in the old one there, so the folder stays and the file goes aside as a conflicted copy.
// Meanwhile the service's user made a file of their own beside the folder (`deleted`: after deleting
// that send there): only the journal proves a file there is this program's earlier send, so the user's
// file is never renamed nor taken for it.
TEST(OtherKind, AFileTheUserMadeThereBesideAnEarlierSendIsNeverTakenForIt) {
  struct Case {
    const char* what;
    bool sent;
    bool deleted = false;
  };
  const Case cases[] = {
      {"sent, the user's file under the folder's name", true},
      {"not sent, the user's file under the folder's name", false},
      {"sent and deleted there, the user's file under the folder's name", true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    testing::DriveSides sides;
    const auto root = sides.world.root();
    std::filesystem::create_directories(root / "D");
    sides.syncs(2);
    const std::string folder = sides.id_of("D");
    ASSERT_FALSE(folder.empty());
    SyncWorld::write(root / "D.new", "mine");
    std::filesystem::remove_all(root / "D");
    std::filesystem::rename(root / "D.new", root / "D");
    ASSERT_TRUE(scan_local_changes(*sides.world.core).ok());
    const auto jobs = list_pending_mutations(sides.world.core->database).value();
    ASSERT_FALSE(jobs.empty());
    ASSERT_EQ(jobs[0].type, MutationType::Upload);
    ASSERT_TRUE(mark_mutation_running(sides.world.core->database, jobs[0].id).ok());
    if (!c.sent) sides.drive.fail_next("/desktop/user/uploads", 500);
    EXPECT_EQ(push_mutation(*sides.world.core, sides.world.session(), jobs[0]).ok(), c.sent);
    sides.world.restart();
    sides.world.use_drive(sides.drive);
    sides.drive.add_folder({"folder-9", "E", folder});
    if (c.deleted) {
      for (const auto& f : sides.drive.files())
        if (f.content == "mine") sides.drive.remove_file(f.id);
    }
    sides.drive.add_file({"users-file", "D", std::nullopt, "theirs"});
    sides.syncs(3);
    const auto users = sides.drive.file("users-file");
    ASSERT_TRUE(users.has_value());
    EXPECT_EQ(users->name, "D");
    EXPECT_EQ(users->content, "theirs");
    ASSERT_TRUE(sides.drive.folder(folder).has_value());
    EXPECT_EQ(sides.drive.folder(folder)->name, "D");
    // Ours is there once, aside under a conflicted name, and here too.
    std::vector<std::string> ours;
    for (const auto& f : sides.drive.files())
      if (f.content == "mine") ours.push_back(f.name);
    ASSERT_EQ(ours.size(), 1u);
    EXPECT_TRUE(ours[0].starts_with(conflict_copy_prefix("D"))) << ours[0];
    const auto here = sides.local();
    EXPECT_EQ(here.count(ours[0]), 1u) << ours[0];
    // Theirs is here too, beside the folder of that name (one of the two numbered here, as the pull shows
    // two entries of one name there), and the folder keeps what was made in it there.
    EXPECT_EQ(std::count_if(here.begin(), here.end(), [](const auto& e) { return e.second == "theirs"; }), 1);
    EXPECT_EQ(std::count_if(here.begin(), here.end(), [](const auto& e) { return e.first.ends_with("/E/"); }), 1);
    EXPECT_TRUE(sides.trash().empty());
  }
}

}  // namespace
}  // namespace velmora::core

namespace velmora::core {
namespace {

// A folder replaced here by a file whose send ended at a stop, a folder then made in the old one there,
// and a stop again once the sent file went aside there under a conflicted name and before it did here.
// The service's user had made a copy of it there first, named like a conflicted copy of the folder,
// with its very bytes: that copy is no send of this program, keeps its name, and is never what the file
// here takes for its own.
TEST(OtherKind, AUsersCopyThereNamedLikeTheSentFilesConflictedCopyIsNeverTakenForIt) {
  testing::DriveSides sides;
  const auto root = sides.world.root();
  std::filesystem::create_directories(root / "D");
  sides.syncs(2);
  const std::string folder = sides.id_of("D");
  SyncWorld::write(root / "D.new", "mine");
  std::filesystem::remove_all(root / "D");
  std::filesystem::rename(root / "D.new", root / "D");
  struct stat written {};
  ASSERT_EQ(::stat((root / "D").c_str(), &written), 0);
  ASSERT_TRUE(scan_local_changes(*sides.world.core).ok());
  const auto jobs = list_pending_mutations(sides.world.core->database).value();
  ASSERT_EQ(jobs.size(), 2u);
  ASSERT_EQ(jobs[0].type, MutationType::Upload);
  ASSERT_TRUE(mark_mutation_running(sides.world.core->database, jobs[0].id).ok());
  ASSERT_TRUE(push_mutation(*sides.world.core, sides.world.session(), jobs[0]).ok());
  ASSERT_TRUE(mark_mutation_done(sides.world.core->database, jobs[0].id).ok());
  ASSERT_TRUE(mark_mutation_running(sides.world.core->database, jobs[1].id).ok());
  sides.world.exec(kAsideAtTheStop);
  sides.world.restart();
  sides.world.use_drive(sides.drive);
  sides.drive.add_folder({"folder-9", "E", folder});
  const std::string users_name = "D (conflicted copy 2026-01-01 000000)";
  const std::string ours_aside = "D (conflicted copy 2026-12-17 040000)";
  sides.drive.add_file({"users-copy", users_name, std::nullopt, "mine"});
  for (auto f : sides.drive.files())
    if (f.name == "D") {
      sides.drive.remove_file(f.id);
      f.name = ours_aside;
      sides.drive.add_file(f);
    }
  sides.syncs(3);
  const auto users = sides.drive.file("users-copy");
  ASSERT_TRUE(users.has_value());
  EXPECT_EQ(users->name, users_name);
  // The file written here went aside under the name its send took there; the user's copy came down.
  struct stat aside {};
  ASSERT_EQ(::stat((root / ours_aside).c_str(), &aside), 0);
  EXPECT_EQ(aside.st_ino, written.st_ino);
  const auto there = sides.service();
  EXPECT_EQ(std::count_if(there.begin(), there.end(), [](const auto& e) { return e.second == "mine"; }), 2);
  EXPECT_EQ(there.count("D/E/"), 1u);
  EXPECT_EQ(sides.local(), there);
  EXPECT_EQ(sides.world.rows("SELECT id FROM mutation_jobs WHERE state != 'done'"), std::vector<std::string>());
}

}  // namespace
}  // namespace velmora::core
