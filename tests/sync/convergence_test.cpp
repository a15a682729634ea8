// Whole cycles against the fake drive service on a real folder and a real SQLite file: each change
// made on one side reaches the other once, and nothing the user wrote is lost or doubled.
#include <gtest/gtest.h>
#include <gmock/gmock.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <ctime>
#include <fstream>
#include <functional>
#include <map>
#include <set>
#include <thread>

#include "base/clock.h"
#include "base/os_error.h"
#include "drive/sync/agreed_state.h"
#include "drive/sync/drive_folder.h"
#include "drive/sync/file_download.h"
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
using testing::up_to_date;
using velmora::testing::FakeDriveService;
using velmora::testing::read_file;
using ::testing::ElementsAre;
using Tree = std::map<std::string, std::string>;

class Converge : public ::testing::Test {
 protected:
  void SetUp() override { world.use_drive(drive); }
  void sync() {
    auto ran = run_sync_cycle(*world.core);
    ASSERT_TRUE(ran.ok()) << ran.error().full();
  }
  Tree service() const { return testing::service_tree(drive); }
  Tree local() const { return testing::local_tree(world.root()); }
  std::string message() const { return world.core->with_state([](CoreState& s) { return s.message; }); }
  // r.txt agreed as "base", then "theirs" there; one cycle, during whose download of "theirs" the user
  // writes "mine!" here. Whether the write came.
  bool sync_with_an_edit_during_the_download() {
    SyncWorld::write(world.root() / "r.txt", "base");
    sync();
    const std::string id = drive.files().at(0).id;
    drive.set_content(id, "theirs");
    std::atomic<bool> edited{false};
    drive.before_reply([&](const velmora::testing::RecordedRequest& request) {
      if (request.path.ends_with("/files/" + id + "/download") && !edited.exchange(true))
        SyncWorld::write(world.root() / "r.txt", "mine!");
    });
    sync();
    drive.before_reply(nullptr);
    return edited.load();
  }
  // b.txt (the service's "bee") and an empty folder G, agreed on both sides; the path of b.txt here.
  std::filesystem::path agreed_file_beside_a_folder() {
    drive.add_file({"f-1", "b.txt", std::nullopt, "bee"});
    std::filesystem::create_directories(world.root() / "G");
    sync();
    sync();
    return world.root() / "b.txt";
  }
  // The file's bytes given back to the service, as the layer does: a placeholder of its size again.
  static void give_bytes_back(const std::filesystem::path& path) {
    std::filesystem::resize_file(path, 0);
    std::filesystem::resize_file(path, 3);
    ASSERT_EQ(setxattr(path.c_str(), platform::kPlaceholderAttribute, "1", 1, 0), 0);
  }
  // r.txt holds the service's "theirs" and the user's "mine!" stands beside it as a conflicted copy,
  // on both sides alike.
  void expect_theirs_and_a_conflicted_copy_of_mine() const {
    Tree there = service();
    ASSERT_EQ(there.size(), 2u) << ::testing::PrintToString(there);
    EXPECT_EQ(there["r.txt"], "theirs");
    const auto copy = std::find_if(there.begin(), there.end(), [](auto& e) {
      return e.first.starts_with("r (conflicted copy ") && e.first.ends_with(").txt");
    });
    ASSERT_NE(copy, there.end());
    EXPECT_EQ(copy->second, "mine!");
    EXPECT_EQ(local(), there);
  }
  // Every download fails (the signed one answers 500, no fallback is offered), so a file listed there
  // stays away from the plain folder until allowed again (then by the signed download alone).
  void refuse_downloads(bool refused) {
    drive.set_download_status(refused ? 500 : 200);
    drive.set_fallback_stream(std::nullopt);
  }

  FakeDriveService drive;
  SyncWorld world;
};

TEST_F(Converge, ARenameHereRenamesTheOneItemThere) {
  SyncWorld::write(world.root() / "b.txt", "bee");
  sync();
  std::filesystem::rename(world.root() / "b.txt", world.root() / "c.txt");
  sync();
  sync();
  EXPECT_EQ(service(), (Tree{{"c.txt", "bee"}}));
  EXPECT_EQ(local(), (Tree{{"c.txt", "bee"}}));
  EXPECT_EQ(drive.requests_to("/desktop/user/uploads").size(), 1u);
}

// Renamed here and queued, then renamed back before the push: the item there keeps its name, so the
// entry here still stands for it, and nothing waits.
TEST_F(Converge, ARenameUndoneHereBeforeItWasSentSendsNothing) {
  SyncWorld::write(world.root() / "b.txt", "bee");
  SyncWorld::write(world.root() / "G" / "x.txt", "ex");
  sync();
  const Tree before{{"G/", ""}, {"G/x.txt", "ex"}, {"b.txt", "bee"}};
  ASSERT_EQ(service(), before);
  std::filesystem::rename(world.root() / "b.txt", world.root() / "c.txt");
  std::filesystem::rename(world.root() / "G", world.root() / "H");
  ASSERT_TRUE(scan_local_changes(*world.core).ok());
  ASSERT_EQ(world.jobs().size(), 5u) << "two renames queued";
  std::filesystem::rename(world.root() / "c.txt", world.root() / "b.txt");
  std::filesystem::rename(world.root() / "H", world.root() / "G");
  sync();
  sync();
  EXPECT_EQ(service(), before);
  EXPECT_EQ(local(), before);
  for (const auto& r : drive.requests()) EXPECT_NE(r.method, "PATCH") << r.path;
  EXPECT_EQ(message(), "Kossam is up to date (2 files).");
}

// Renamed here and queued, then renamed (or edited) again before the push: the item ends under the
// last name with the last bytes, once; removed, it is deleted there in the same cycle.
TEST_F(Converge, ARenameAgainBeforeTheFirstWasSentEndsUnderTheLastName) {
  SyncWorld::write(world.root() / "a.txt", "ay");
  SyncWorld::write(world.root() / "e.txt", "ee");
  SyncWorld::write(world.root() / "m.txt", "em");
  SyncWorld::write(world.root() / "r.txt", "ar");
  SyncWorld::write(world.root() / "G" / "x.txt", "ex");
  sync();
  ASSERT_EQ(service(), (Tree{{"G/", ""}, {"G/x.txt", "ex"}, {"a.txt", "ay"}, {"e.txt", "ee"}, {"m.txt", "em"},
                             {"r.txt", "ar"}}));
  std::filesystem::rename(world.root() / "a.txt", world.root() / "c.txt");
  std::filesystem::rename(world.root() / "e.txt", world.root() / "f.txt");
  std::filesystem::rename(world.root() / "m.txt", world.root() / "n.txt");
  std::filesystem::rename(world.root() / "r.txt", world.root() / "s.txt");
  std::filesystem::rename(world.root() / "G", world.root() / "H");
  ASSERT_TRUE(scan_local_changes(*world.core).ok());
  ASSERT_EQ(world.jobs().size(), 11u) << "five renames queued";
  std::filesystem::rename(world.root() / "c.txt", world.root() / "b.txt");
  SyncWorld::write(world.root() / "f.txt", "edited");
  std::filesystem::rename(world.root() / "n.txt", world.root() / "o.txt");
  SyncWorld::write(world.root() / "o.txt", "edited too");
  std::filesystem::remove(world.root() / "s.txt");
  std::filesystem::rename(world.root() / "H", world.root() / "K");
  sync();
  // One cycle carries it all: no name or bytes go there that are no longer here.
  const Tree expected{{"K/", ""}, {"K/x.txt", "ex"}, {"b.txt", "ay"}, {"f.txt", "edited"}, {"o.txt", "edited too"}};
  EXPECT_EQ(service(), expected);
  EXPECT_EQ(local(), expected);
  sync();
  EXPECT_EQ(service(), expected);
  EXPECT_EQ(local(), expected);
  EXPECT_EQ(drive.requests_to("/desktop/user/uploads").size(), 7u) << "five new files and two edits";
  EXPECT_EQ(message(), "Kossam is up to date (4 files).");
}

TEST_F(Converge, AFileMadeHereGetsItsIdentitySoItsDeletionReachesTheService) {
  SyncWorld::write(world.root() / "mine.txt", "mine");
  sync();
  ASSERT_EQ(service(), (Tree{{"mine.txt", "mine"}}));
  const auto id = drive.files().at(0).id;
  EXPECT_EQ(world.rows("SELECT id FROM items WHERE local_inode != 0 AND name = 'mine.txt'"), std::vector{id});
  char marked[64] = {};
  const auto got = lgetxattr((world.root() / "mine.txt").c_str(), platform::kIdentityAttribute, marked, sizeof marked);
  EXPECT_EQ(std::string(marked, got > 0 ? got : 0), id);

  std::filesystem::remove(world.root() / "mine.txt");
  sync();
  sync();
  EXPECT_TRUE(service().empty());
  EXPECT_TRUE(local().empty());
}

TEST_F(Converge, AMoveToAnotherFolderLeavesOneCopyThereInTheNewFolder) {
  std::filesystem::create_directories(world.root() / "A");
  SyncWorld::write(world.root() / "f.txt", "eff");
  sync();
  sync();
  std::filesystem::rename(world.root() / "f.txt", world.root() / "A" / "f.txt");
  sync();
  sync();
  EXPECT_EQ(service(), (Tree{{"A/", ""}, {"A/f.txt", "eff"}}));
  EXPECT_EQ(local(), (Tree{{"A/", ""}, {"A/f.txt", "eff"}}));
}

TEST_F(Converge, FilesInANewFolderGoIntoThatFolderNeverToTheTop) {
  SyncWorld::write(world.root() / "A" / "B" / "f.txt", "x");
  SyncWorld::write(world.root() / "Photos" / "p.jpg", "jpg");
  sync();
  const Tree expected{{"A/", ""}, {"A/B/", ""}, {"A/B/f.txt", "x"}, {"Photos/", ""}, {"Photos/p.jpg", "jpg"}};
  EXPECT_EQ(service(), expected);
  sync();
  EXPECT_EQ(service(), expected);
  EXPECT_EQ(local(), expected);
  EXPECT_EQ(message(), "Kossam is up to date (2 files).");
}

// A folder at the path of a stored folder is that folder only when the stored one is nowhere else here.
TEST_F(Converge, AFolderMadeWhereAFolderWasIsThatFolderOnlyWhenTheOtherIsGone) {
  SyncWorld::write(world.root() / "F" / "x.txt", "ex");
  sync();
  sync();
  ASSERT_EQ(drive.folders().size(), 1u);
  const std::string kept = drive.folders().at(0).id;

  // Renamed, and a new folder made under the old name: two folders there, each with its own file.
  std::filesystem::rename(world.root() / "F", world.root() / "D");
  SyncWorld::write(world.root() / "F" / "y.txt", "why");
  for (int i = 0; i < 3; ++i) sync();
  const Tree both{{"D/", ""}, {"D/x.txt", "ex"}, {"F/", ""}, {"F/y.txt", "why"}};
  EXPECT_EQ(service(), both);
  EXPECT_EQ(local(), both);
  ASSERT_TRUE(drive.folder(kept));
  EXPECT_EQ(drive.folder(kept)->name, "D");

  // Removed, and made again under its name: still that folder there, nothing sent twice.
  std::filesystem::remove_all(world.root() / "D");
  SyncWorld::write(world.root() / "D" / "x.txt", "ex");
  const auto made = [&] {
    size_t posts = 0;
    for (const auto& r : drive.requests_to("/desktop/user/folders")) posts += r.method == "POST";
    return posts;
  };
  const size_t folders_made = made(), uploads = drive.requests_to("/desktop/user/uploads").size();
  for (int i = 0; i < 3; ++i) sync();
  EXPECT_EQ(service(), both);
  EXPECT_EQ(local(), both);
  EXPECT_TRUE(drive.folder(kept));
  EXPECT_EQ(made(), folders_made);
  EXPECT_LE(drive.requests_to("/desktop/user/uploads").size(), uploads + 1);
}

// Renames and moves made there take the entries here along, with nothing sent again.
TEST_F(Converge, ARenameOrMoveThereTakesTheEntryHereAlong) {
  SyncWorld::write(world.root() / "a.txt", "ay");
  SyncWorld::write(world.root() / "c.txt", "see");
  SyncWorld::write(world.root() / "F" / "x.txt", "ex");
  std::filesystem::create_directories(world.root() / "G");
  sync();
  sync();
  auto id_of = [&](const std::string& name) {
    for (const auto& f : drive.files()) if (f.name == name) return f.id;
    for (const auto& f : drive.folders()) if (f.name == name) return f.id;
    return std::string();
  };
  const size_t uploads = drive.requests_to("/desktop/user/uploads").size();
  auto file = *drive.file(id_of("a.txt"));
  drive.remove_file(file.id);
  file.name = "b.txt";
  file.folder_id = id_of("G");
  drive.add_file(file);
  auto folder = *drive.folder(id_of("F"));
  drive.remove_folder(folder.id);
  folder.name = "H";
  drive.add_folder(folder);
  // Into a folder made there inside another made there, neither ever here: both are made here.
  drive.add_folder({"folder-k", "K", std::nullopt});
  drive.add_folder({"folder-l", "L", "folder-k"});
  auto other = *drive.file(id_of("c.txt"));
  drive.remove_file(other.id);
  other.folder_id = "folder-l";
  drive.add_file(other);
  sync();
  sync();
  const Tree expected{{"G/", ""}, {"G/b.txt", "ay"}, {"H/", ""}, {"H/x.txt", "ex"},
                      {"K/", ""}, {"K/L/", ""}, {"K/L/c.txt", "see"}};
  EXPECT_EQ(local(), expected);
  EXPECT_EQ(service(), expected);
  EXPECT_EQ(drive.requests_to("/desktop/user/uploads").size(), uploads);
}

// A file renamed or moved (there or here) and changed there: the one sync that takes the rename along
// also brings the new bytes, so the status never calls the drive up to date with the old version here.
TEST_F(Converge, AFileRenamedOrMovedAndEditedThereArrivesChangedInOneSync) {
  struct Case {
    const char* what;
    const char* name;
    std::optional<std::string> folder;
    bool here;  // renamed or moved here, not there
    Tree expected;
  };
  const Case cases[] = {
      {"renamed there", "b.txt", std::nullopt, false, {{"G/", ""}, {"b.txt", "theirs"}}},
      {"moved there", "a.txt", "G", false, {{"G/", ""}, {"G/a.txt", "theirs"}}},
      {"renamed here", "b.txt", std::nullopt, true, {{"G/", ""}, {"b.txt", "theirs"}}},
      {"moved here", "a.txt", "G", true, {{"G/", ""}, {"G/a.txt", "theirs"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    FakeDriveService service_side;
    SyncWorld here;
    here.use_drive(service_side);
    const auto sync_here = [&] {
      auto ran = run_sync_cycle(*here.core);
      ASSERT_TRUE(ran.ok()) << ran.error().full();
    };
    SyncWorld::write(here.root() / "a.txt", "before");
    std::filesystem::create_directories(here.root() / "G");
    sync_here();
    sync_here();
    std::optional<std::string> folder;
    for (const auto& f : service_side.folders())
      if (c.folder && f.name == *c.folder) folder = f.id;
    auto file = service_side.files().at(0);
    if (c.here) {
      std::filesystem::rename(here.root() / "a.txt", here.root() / c.folder.value_or("") / c.name);
      service_side.set_content(file.id, "theirs");
    } else {
      service_side.remove_file(file.id);
      file.name = c.name;
      file.folder_id = folder;
      file.content = "theirs";
      service_side.add_file(file);
    }
    sync_here();
    EXPECT_EQ(testing::local_tree(here.root()), c.expected);
    EXPECT_EQ(here.core->with_state([](CoreState& s) { return s.message; }), "Kossam is up to date (1 files).");
    sync_here();
    EXPECT_EQ(testing::local_tree(here.root()), c.expected);
    EXPECT_EQ(testing::service_tree(service_side), c.expected);
  }
}

// The program stopped in a pull that stored a listing of renames and moves made there, before the folder
// followed it or after: the next start follows them here, and sends none of them back.
TEST(ConvergeAfterAStopInAPull, RenamesAndMovesThereAreFollowedHereAndNeverSentBack) {
  struct Resume {
    ~Resume() { stop_pulls_at(PullPoint::None); }
  } resume;
  for (const PullPoint point : {PullPoint::ListingStored, PullPoint::EntriesFollowed}) {
    SCOPED_TRACE(point == PullPoint::ListingStored ? "stopped with the listing stored" : "stopped once followed");
    FakeDriveService drive;
    SyncWorld world;
    world.use_drive(drive);
    const auto sync = [&] {
      auto ran = run_sync_cycle(*world.core);
      ASSERT_TRUE(ran.ok()) << ran.error().full();
    };
    SyncWorld::write(world.root() / "a.txt", "ay");
    SyncWorld::write(world.root() / "m.txt", "em");
    SyncWorld::write(world.root() / "F" / "x.txt", "ex");
    std::filesystem::create_directories(world.root() / "H");
    sync();
    sync();
    ASSERT_EQ(testing::service_tree(drive),
              (Tree{{"F/", ""}, {"F/x.txt", "ex"}, {"H/", ""}, {"a.txt", "ay"}, {"m.txt", "em"}}));
    const auto file_named = [&](const std::string& name) {
      for (const auto& f : drive.files())
        if (f.name == name) return f;
      ADD_FAILURE() << name;
      return velmora::testing::FakeFile("", "");
    };
    const auto folder_id = [&](const std::string& name) {
      for (const auto& f : drive.folders())
        if (f.name == name) return f.id;
      return std::string();
    };
    const auto change_there = [&](velmora::testing::FakeFile file, std::string name, std::optional<std::string> folder) {
      drive.remove_file(file.id);
      file.name = std::move(name);
      file.folder_id = std::move(folder);
      drive.add_file(std::move(file));
    };
    // There: a file renamed, one moved into another folder, and a folder renamed with a file in it renamed.
    const auto f = file_named("x.txt").folder_id;
    change_there(file_named("a.txt"), "b.txt", std::nullopt);
    change_there(file_named("m.txt"), "m.txt", folder_id("H"));
    change_there(file_named("x.txt"), "y.txt", f);
    auto folder = *drive.folder(folder_id("F"));
    drive.remove_folder(folder.id);
    folder.name = "G";
    drive.add_folder(folder);
    drive.clear_requests();

    stop_pulls_at(point);
    ASSERT_FALSE(run_sync_cycle(*world.core).ok());
    stop_pulls_at(PullPoint::None);
    world.restart();
    world.use_drive(drive);
    sync();
    sync();
    const Tree expected{{"G/", ""}, {"G/y.txt", "ex"}, {"H/", ""}, {"H/m.txt", "em"}, {"b.txt", "ay"}};
    EXPECT_EQ(testing::local_tree(world.root()), expected);
    EXPECT_EQ(testing::service_tree(drive), expected);
    for (const auto& r : drive.requests()) {
      EXPECT_NE(r.method, "PATCH") << r.path;
      EXPECT_NE(r.method, "DELETE") << r.path;
    }
    EXPECT_EQ(drive.requests_to("/desktop/user/uploads").size(), 0u);
    EXPECT_EQ(world.core->with_state([](CoreState& s) { return s.message; }), "Kossam is up to date (3 files).");
  }
}

// A folder renamed here and the rename sent, while its file was renamed or moved there: a stop in the
// pull before the folder here followed the listing leaves the file where it stands, known there, so
// the next start follows the change there as the pull run to its end does, and never sends it back.
TEST(ConvergeAfterAStopInAPull, AFileChangedThereInAFolderRenamedHereIsFollowedAsWithoutTheStop) {
  struct Resume {
    ~Resume() { stop_pulls_at(PullPoint::None); }
  } resume;
  struct Case {
    const char* what;
    std::string name;
    bool to_top;
    Tree expected;
  };
  const Case cases[] = {
      {"renamed there in letter case", "a.txt", false, {{"E/", ""}, {"E/a.txt", "ay"}}},
      {"renamed there", "b.txt", false, {{"E/", ""}, {"E/b.txt", "ay"}}},
      {"moved there out of the folder", "A.txt", true, {{"A.txt", "ay"}, {"E/", ""}}},
  };
  for (const auto& c : cases) {
    for (const PullPoint point : {PullPoint::None, PullPoint::ListingStored, PullPoint::GoneFilesLeft}) {
      SCOPED_TRACE(std::string(c.what) + ", stop " + std::to_string(static_cast<int>(point)));
      FakeDriveService drive;
      SyncWorld world;
      world.use_drive(drive);
      const auto sync = [&] {
        auto ran = run_sync_cycle(*world.core);
        ASSERT_TRUE(ran.ok()) << ran.error().full();
      };
      SyncWorld::write(world.root() / "D" / "A.txt", "ay");
      sync();
      sync();
      ASSERT_EQ(testing::service_tree(drive), (Tree{{"D/", ""}, {"D/A.txt", "ay"}}));
      std::filesystem::rename(world.root() / "D", world.root() / "E");
      auto file = drive.files().at(0);
      drive.remove_file(file.id);
      file.name = c.name;
      if (c.to_top) file.folder_id = std::nullopt;
      drive.add_file(file);

      stop_pulls_at(point);
      EXPECT_EQ(run_sync_cycle(*world.core).ok(), point == PullPoint::None);
      stop_pulls_at(PullPoint::None);
      ASSERT_EQ(drive.folders().at(0).name, "E") << "the rename here was not sent";
      world.restart();
      world.use_drive(drive);
      drive.clear_requests();
      sync();
      sync();
      EXPECT_EQ(testing::local_tree(world.root()), c.expected);
      EXPECT_EQ(testing::service_tree(drive), c.expected);
      for (const auto& r : drive.requests()) {
        EXPECT_NE(r.method, "PATCH") << r.path;
        EXPECT_NE(r.method, "DELETE") << r.path;
      }
      EXPECT_EQ(drive.requests_to("/desktop/user/uploads").size(), 0u);
    }
  }
}

// A cycle stopped at `point` once the change there is listed, folder D moved to `to` while the program
// is stopped, then two cycles after the restart, whose requests alone stay in `drive`.
void restart_after_a_stop_with_the_folder_moved(SyncWorld& world, FakeDriveService& drive, PullPoint point,
                                                const std::filesystem::path& to) {
  stop_pulls_at(point);
  EXPECT_EQ(run_sync_cycle(*world.core).ok(), point == PullPoint::None);
  stop_pulls_at(PullPoint::None);
  std::filesystem::rename(world.root() / "D", world.root() / to);
  world.restart();
  world.use_drive(drive);
  drive.clear_requests();
  for (int cycle = 0; cycle < 2; ++cycle) {
    auto ran = run_sync_cycle(*world.core);
    ASSERT_TRUE(ran.ok()) << ran.error().full();
  }
}

// The service's change was followed, not sent back: no rename, move or deletion of `route`, no upload.
void expect_nothing_sent_back(const FakeDriveService& drive, const std::string& route) {
  for (const auto& r : drive.requests()) {
    const bool the_entry = r.path.ends_with(route);
    EXPECT_FALSE(the_entry && (r.method == "PATCH" || r.method == "DELETE")) << r.method << " " << r.path;
  }
  EXPECT_EQ(drive.requests_to("/desktop/user/uploads").size(), 0u);
}

// A file renamed or moved there, the pull stopped once it stored that listing, and its folder renamed
// or moved here while the program was stopped: the entry still stands under its old name and folder,
// so the next start follows the change there as the pull run to its end does, and never sends it back.
TEST(ConvergeAfterAStopInAPull, AFileChangedThereWhoseFolderChangedHereWhileStoppedIsFollowedAsWithoutTheStop) {
  struct Resume {
    ~Resume() { stop_pulls_at(PullPoint::None); }
  } resume;
  struct There {
    const char* what;
    std::string name;
    bool to_top;
  };
  const There changes_there[] = {
      {"renamed there in letter case", "a.txt", false},
      {"renamed there", "b.txt", false},
      {"moved there out of the folder", "A.txt", true},
  };
  struct Here {
    const char* what;
    std::filesystem::path to;  // where folder D goes
    std::string shown;         // its path in the trees
  };
  const Here changes_here[] = {{"folder renamed here", "E", "E/"}, {"folder moved here", "F/D", "F/D/"}};
  for (const auto& there : changes_there) {
    for (const auto& here : changes_here) {
      for (const PullPoint point : {PullPoint::None, PullPoint::ListingStored, PullPoint::GoneFilesLeft}) {
        SCOPED_TRACE(std::string(there.what) + ", " + here.what + ", stop " + std::to_string(static_cast<int>(point)));
        FakeDriveService drive;
        SyncWorld world;
        world.use_drive(drive);
        const auto sync = [&] {
          auto ran = run_sync_cycle(*world.core);
          ASSERT_TRUE(ran.ok()) << ran.error().full();
        };
        SyncWorld::write(world.root() / "D" / "A.txt", "ay");
        std::filesystem::create_directories(world.root() / "F");
        sync();
        sync();
        ASSERT_EQ(testing::service_tree(drive), (Tree{{"D/", ""}, {"D/A.txt", "ay"}, {"F/", ""}}));
        auto file = drive.files().at(0);
        drive.remove_file(file.id);
        file.name = there.name;
        if (there.to_top) file.folder_id = std::nullopt;
        drive.add_file(file);

        restart_after_a_stop_with_the_folder_moved(world, drive, point, here.to);
        Tree expected{{"F/", ""}, {here.shown, ""}};
        expected[there.to_top ? there.name : here.shown + there.name] = "ay";
        EXPECT_EQ(testing::local_tree(world.root()), expected);
        EXPECT_EQ(testing::service_tree(drive), expected);
        // A folder renamed keeps what it holds there; one moved is made anew there, and only a file
        // still in it goes along (uploaded into it, the old item deleted after).
        if (here.shown == "F/D/" && !there.to_top) continue;
        expect_nothing_sent_back(drive, "/desktop/user/files/" + file.id);
      }
    }
  }
}

// The same for a folder in it renamed or moved there: found by its inode under the folder renamed here,
// it and what it holds follow the change there.
TEST(ConvergeAfterAStopInAPull, AFolderChangedThereInAFolderRenamedHereWhileStoppedIsFollowedAsWithoutTheStop) {
  struct Resume {
    ~Resume() { stop_pulls_at(PullPoint::None); }
  } resume;
  struct Case {
    const char* what;
    std::string name;
    bool to_top;
    Tree expected;
  };
  const Case cases[] = {
      {"renamed there", "T", false, {{"E/", ""}, {"E/T/", ""}, {"E/T/x.txt", "ex"}}},
      {"moved there out of the folder", "S", true, {{"E/", ""}, {"S/", ""}, {"S/x.txt", "ex"}}},
  };
  for (const auto& c : cases) {
    for (const PullPoint point : {PullPoint::None, PullPoint::ListingStored, PullPoint::GoneFilesLeft}) {
      SCOPED_TRACE(std::string(c.what) + ", stop " + std::to_string(static_cast<int>(point)));
      FakeDriveService drive;
      SyncWorld world;
      world.use_drive(drive);
      const auto sync = [&] {
        auto ran = run_sync_cycle(*world.core);
        ASSERT_TRUE(ran.ok()) << ran.error().full();
      };
      SyncWorld::write(world.root() / "D" / "S" / "x.txt", "ex");
      sync();
      sync();
      ASSERT_EQ(testing::service_tree(drive), (Tree{{"D/", ""}, {"D/S/", ""}, {"D/S/x.txt", "ex"}}));
      const auto folders = drive.folders();
      auto sub = *std::find_if(folders.begin(), folders.end(), [](const auto& f) { return f.name == "S"; });
      drive.remove_folder(sub.id);
      sub.name = c.name;
      if (c.to_top) sub.parent_id = std::nullopt;
      drive.add_folder(sub);

      restart_after_a_stop_with_the_folder_moved(world, drive, point, "E");
      EXPECT_EQ(testing::local_tree(world.root()), c.expected);
      EXPECT_EQ(testing::service_tree(drive), c.expected);
      expect_nothing_sent_back(drive, "/desktop/user/folders/" + sub.id);
      for (const auto& r : drive.requests_to("/desktop/user/folders")) EXPECT_NE(r.method, "POST") << "a folder made anew";
    }
  }
}

// A placeholder read through the mount while its fetch still owes its verdict (so the cycle's scan
// leaves it), then changed there, the pull stopped once it stored the new listing: the bytes here are
// the service's earlier version, no edit, so the next start keeps no conflicted copy of them and
// leaves the new version to be fetched. Each stop point after the listing is stored, the same.
TEST(ConvergeAfterAStopInAPull, APlaceholderHoldingTheEarlierVersionIsNoEdit) {
  struct Resume {
    ~Resume() { stop_pulls_at(PullPoint::None); }
  } resume;
  for (const PullPoint point : {PullPoint::ListingStored, PullPoint::GoneFilesLeft, PullPoint::EntriesFollowed,
                                PullPoint::GoneFoldersLeft}) {
    SCOPED_TRACE(static_cast<int>(point));
    FakeDriveService drive;
    SyncWorld world;
    world.use_drive(drive);
    set_drive_content_folder(*world.core, world.root());
    drive.add_file({"f-1", "p.txt", std::nullopt, "old!"});
    ASSERT_TRUE(run_sync_cycle(*world.core).ok());
    // As the layer shows it after the cycle, and a read's fetch brings its bytes in.
    const auto path = world.root() / "p.txt";
    SyncWorld::make_placeholder(path);
    SyncWorld::write(path, "old!");
    ASSERT_EQ(setxattr(path.c_str(), platform::kIdentityAttribute, "f-1", 3, 0), 0);
    ASSERT_EQ(setxattr(path.c_str(), platform::kDehydratedAttribute, "1", 1, 0), 0);
    drive.set_content("f-1", "new!");
    drive.clear_requests();

    stop_pulls_at(point);
    auto stopped = run_sync_cycle(*world.core);
    ASSERT_FALSE(stopped.ok());
    EXPECT_THAT(stopped.error().full(), ::testing::HasSubstr("pull stopped for a test"));
    stop_pulls_at(PullPoint::None);
    // The verdict: the bytes stay.
    ASSERT_EQ(removexattr(path.c_str(), platform::kDehydratedAttribute), 0);
    world.restart();
    world.use_drive(drive);
    set_drive_content_folder(*world.core, world.root());
    for (int i = 0; i < 3; ++i) {
      auto ran = run_sync_cycle(*world.core);
      ASSERT_TRUE(ran.ok()) << ran.error().full();
    }
    EXPECT_EQ(testing::service_tree(drive), (Tree{{"p.txt", "new!"}}));
    EXPECT_EQ(drive.requests_to("/desktop/user/uploads").size(), 0u);
    EXPECT_EQ(world.jobs().size(), 0u);
    for (const auto& entry : std::filesystem::directory_iterator(world.root()))
      EXPECT_EQ(entry.path().filename().string().find("conflicted copy"), std::string::npos) << entry.path();
    EXPECT_TRUE(platform::has_attribute(path, platform::kDehydratedAttribute)) << "the new version is not left to fetch";
  }
}

// A file made on both sides (its send found the service's bytes under its name and sent nothing) and
// another made there: the pull that stores the service's file is stopped before it reaches the files.
// The start after the stop goes on as that pull run to its end does: the file here keeps its name until
// the pull brought what it owed, and only the cycle after keeps it as a conflicted copy. A scan that
// kept it aside at once let the repeated pull bring the service's version before the other file, so a
// write here during the first download landed in another file than without the stop.
TEST(ConvergeAfterAStopInAPull, AFileMadeOnBothSidesKeepsItsNameUntilThePullItsSendMetEnds) {
  struct Resume {
    ~Resume() { stop_pulls_at(PullPoint::None); }
  } resume;
  for (const PullPoint point : {PullPoint::None, PullPoint::ListingStored, PullPoint::GoneFilesLeft,
                                PullPoint::EntriesFollowed, PullPoint::GoneFoldersLeft}) {
    SCOPED_TRACE(static_cast<int>(point));
    FakeDriveService drive;
    SyncWorld world;
    world.use_drive(drive);
    drive.add_file({"f-1", "b.txt", std::nullopt, "theirs"});
    drive.add_file({"f-2", "A.txt", std::nullopt, "new"});
    SyncWorld::write(world.root() / "b.txt", "mine!");

    stop_pulls_at(point);
    auto first = run_sync_cycle(*world.core);
    stop_pulls_at(PullPoint::None);
    if (point != PullPoint::None) {
      ASSERT_FALSE(first.ok());
      EXPECT_THAT(first.error().full(), ::testing::HasSubstr("pull stopped for a test"));
      world.restart();
      world.use_drive(drive);
      first = run_sync_cycle(*world.core);
    }
    ASSERT_TRUE(first.ok()) << first.error().full();
    EXPECT_EQ(testing::local_tree(world.root()), (Tree{{"A.txt", "new"}, {"b.txt", "mine!"}}));
    EXPECT_EQ(drive.requests_to("/desktop/user/uploads").size(), 0u);

    for (int i = 0; i < 2; ++i) {
      auto ran = run_sync_cycle(*world.core);
      ASSERT_TRUE(ran.ok()) << ran.error().full();
    }
    Tree there = testing::service_tree(drive);
    EXPECT_EQ(testing::local_tree(world.root()), there);
    ASSERT_EQ(there.size(), 3u) << ::testing::PrintToString(there);
    EXPECT_EQ(there["A.txt"], "new");
    EXPECT_EQ(there["b.txt"], "theirs");
    const auto copy = std::find_if(there.begin(), there.end(), [](const auto& e) {
      return e.first.starts_with("b (conflicted copy ") && e.first.ends_with(").txt");
    });
    ASSERT_NE(copy, there.end());
    EXPECT_EQ(copy->second, "mine!");
  }
}

// A folder removed here and made again under its name (taking the old one's inode number) stands for
// the stored one; renamed there meanwhile, a stop once the folder here followed leaves it under the
// new name on both sides, never deleted from both.
TEST(ConvergeAfterAStopInAPull, AFolderMadeAgainOnItsInodeAndRenamedThereKeepsTheNewName) {
  struct Resume {
    ~Resume() { stop_pulls_at(PullPoint::None); }
  } resume;
  FakeDriveService drive;
  SyncWorld world;
  world.use_drive(drive);
  const auto sync = [&] {
    auto ran = run_sync_cycle(*world.core);
    ASSERT_TRUE(ran.ok()) << ran.error().full();
  };
  const auto inode = [&](const char* name) {
    struct stat st {};
    return ::stat((world.root() / name).c_str(), &st) == 0 ? st.st_ino : 0;
  };
  drive.add_folder({"folder-f", "F"});
  sync();
  std::filesystem::remove(world.root() / "F");
  std::filesystem::create_directory(world.root() / "F");
  // The file system often hands the freed inode number out again at once; where it did not, the row
  // takes the new number as if it had.
  world.exec("UPDATE items SET local_inode = " + std::to_string(inode("F")) + " WHERE id = 'folder-f';");
  auto folder = *drive.folder("folder-f");
  drive.remove_folder(folder.id);
  folder.name = "D";
  drive.add_folder(folder);

  stop_pulls_at(PullPoint::EntriesFollowed);
  ASSERT_FALSE(run_sync_cycle(*world.core).ok());
  stop_pulls_at(PullPoint::None);
  world.restart();
  world.use_drive(drive);
  drive.clear_requests();
  sync();
  sync();
  const Tree expected{{"D/", ""}};
  EXPECT_EQ(testing::local_tree(world.root()), expected);
  EXPECT_EQ(testing::service_tree(drive), expected);
  for (const auto& r : drive.requests()) {
    EXPECT_NE(r.method, "DELETE") << r.path;
    EXPECT_FALSE(r.method == "POST" && r.path == "/drive/desktop/user/folders") << "a folder made there again";
  }
}

// The service moved a folder and added entries below it in one listing; the program stopped once the
// pull stored that listing, before the folder here followed (and the user may have edited the moved
// folder's file here meanwhile). The next start follows the move and brings the new entries into the
// moved folder: nothing is deleted or doubled on either side, and only the edit goes up.
TEST(ConvergeAfterAStopInAPull, EntriesNewBelowAFolderMovedThereArriveOnceTheFolderFollowed) {
  struct Resume {
    ~Resume() { stop_pulls_at(PullPoint::None); }
  } resume;
  using velmora::testing::FakeFolder;
  struct Case {
    const char* what;
    // Changes the service's side; gets the id of the folder "D" here and of the empty folder "F".
    std::function<void(FakeDriveService&, const std::string& d, const std::string& f)> there;
    Tree expected;  // with "ay" for the moved folder's file, which an edit here replaces
  };
  const auto renamed = [](FakeDriveService& drive, const std::string& id, std::string name,
                          std::optional<std::string> parent) {
    auto folder = *drive.folder(id);
    drive.remove_folder(id);
    folder.name = std::move(name);
    folder.parent_id = std::move(parent);
    drive.add_folder(folder);
  };
  const Case cases[] = {
      {"a file new in the renamed folder",
       [&](FakeDriveService& drive, const std::string& d, const std::string&) {
         renamed(drive, d, "E", std::nullopt);
         drive.add_file({"new-file", "n.txt", d, "new"});
       },
       {{"E/", ""}, {"E/a.txt", "ay"}, {"E/n.txt", "new"}, {"F/", ""}}},
      {"a folder new in the renamed folder, with a file",
       [&](FakeDriveService& drive, const std::string& d, const std::string&) {
         renamed(drive, d, "E", std::nullopt);
         drive.add_folder(FakeFolder("new-folder", "S", d));
         drive.add_file({"new-file", "s.txt", "new-folder", "new"});
       },
       {{"E/", ""}, {"E/S/", ""}, {"E/S/s.txt", "new"}, {"E/a.txt", "ay"}, {"F/", ""}}},
      {"a file new in the folder moved into another and renamed",
       [&](FakeDriveService& drive, const std::string& d, const std::string& f) {
         renamed(drive, d, "E", f);
         drive.add_file({"new-file", "n.txt", d, "new"});
       },
       {{"F/", ""}, {"F/E/", ""}, {"F/E/a.txt", "ay"}, {"F/E/n.txt", "new"}}},
      {"a folder new under the moved folder's old name, with a file of its name",
       [&](FakeDriveService& drive, const std::string& d, const std::string&) {
         renamed(drive, d, "E", std::nullopt);
         drive.add_folder(FakeFolder("new-folder", "D"));
         drive.add_file({"new-file", "a.txt", "new-folder", "new"});
       },
       {{"D/", ""}, {"D/a.txt", "new"}, {"E/", ""}, {"E/a.txt", "ay"}, {"F/", ""}}},
  };
  // The moved folder's file edited here: not at all, before the cycle (its push sends the edit, and the
  // stopped pull lists it), or while the program was stopped.
  enum class Edit { None, SentBeforeTheStop, WhileStopped };
  for (const auto& c : cases) {
    for (const Edit edit : {Edit::None, Edit::SentBeforeTheStop, Edit::WhileStopped}) {
      const bool edited_here = edit != Edit::None;
      SCOPED_TRACE(std::string(c.what) + (edit == Edit::SentBeforeTheStop ? ", edited here and sent before the stop"
                                          : edit == Edit::WhileStopped   ? ", edited here while stopped"
                                                                         : ""));
      FakeDriveService drive;
      drive.keep_tree_whole(true);
      SyncWorld world;
      world.use_drive(drive);
      const auto sync = [&] {
        auto ran = run_sync_cycle(*world.core);
        ASSERT_TRUE(ran.ok()) << ran.error().full();
      };
      SyncWorld::write(world.root() / "D" / "a.txt", "ay");
      std::filesystem::create_directories(world.root() / "F");
      sync();
      sync();
      ASSERT_EQ(testing::service_tree(drive), (Tree{{"D/", ""}, {"D/a.txt", "ay"}, {"F/", ""}}));
      std::string d, f;
      for (const auto& folder : drive.folders()) (folder.name == "D" ? d : f) = folder.id;
      c.there(drive, d, f);
      drive.clear_requests();
      if (edit == Edit::SentBeforeTheStop) SyncWorld::write(world.root() / "D" / "a.txt", "ay, edited");

      stop_pulls_at(PullPoint::ListingStored);
      auto stopped = run_sync_cycle(*world.core);
      ASSERT_FALSE(stopped.ok());
      ASSERT_THAT(stopped.error().full(), ::testing::HasSubstr("pull stopped for a test"));
      stop_pulls_at(PullPoint::None);
      ASSERT_EQ(testing::local_tree(world.root()),
                (Tree{{"D/", ""}, {"D/a.txt", edit == Edit::SentBeforeTheStop ? "ay, edited" : "ay"}, {"F/", ""}}));
      if (edit == Edit::WhileStopped) SyncWorld::write(world.root() / "D" / "a.txt", "ay, edited");
      world.restart();
      world.use_drive(drive);
      sync();
      sync();

      Tree expected = c.expected;
      for (auto& [path, bytes] : expected)
        if (bytes == "ay" && edited_here) bytes = "ay, edited";
      EXPECT_EQ(testing::local_tree(world.root()), expected);
      EXPECT_EQ(testing::service_tree(drive), expected);
      for (const auto& r : drive.requests()) {
        // An edit replaces its item: the old one is deleted once the new one went up.
        if (!edited_here) {
          EXPECT_NE(r.method, "DELETE") << r.path;
        }
        EXPECT_NE(r.method, "PATCH") << r.path;
        EXPECT_FALSE(r.method == "POST" && r.path == "/drive/desktop/user/folders") << "a folder made there again";
      }
      EXPECT_EQ(drive.requests_to("/desktop/user/uploads").size(), edited_here ? 1u : 0u);
      for (const auto& job : world.jobs()) EXPECT_TRUE(job.ends_with("|done")) << job;
      EXPECT_EQ(world.core->with_state([](CoreState& s) { return s.message; }), up_to_date(expected));
    }
  }
}

// Deleted there, and another file renamed there onto its name: the one here takes that name and the
// deleted one goes to the trash, whichever of the two the service listed first.
TEST_F(Converge, AFileRenamedThereOntoTheNameOfOneDeletedThereFollowsHere) {
  SyncWorld::write(world.root() / "a.txt", "ay");
  SyncWorld::write(world.root() / "b.txt", "bee");
  sync();
  sync();
  ASSERT_EQ(drive.files().size(), 2u);
  const size_t uploads = drive.requests_to("/desktop/user/uploads").size();
  for (const std::string gone : {"a.txt", "b.txt"}) {
    SCOPED_TRACE(gone);
    auto files = drive.files();
    auto deleted = std::find_if(files.begin(), files.end(), [&](const auto& f) { return f.name == gone; });
    ASSERT_NE(deleted, files.end());
    auto renamed = files.at(deleted == files.begin() ? 1 : 0);
    const std::string kept_bytes = renamed.content, trashed_bytes = deleted->content;
    drive.remove_file(deleted->id);
    drive.remove_file(renamed.id);
    renamed.name = gone;
    drive.add_file(renamed);
    sync();
    sync();
    const Tree expected{{gone, kept_bytes}};
    EXPECT_EQ(local(), expected);
    EXPECT_EQ(service(), expected);
    std::set<std::string> trashed;
    for (const auto& [path, bytes] : testing::local_tree(world.root() / "Trash")) trashed.insert(bytes);
    EXPECT_TRUE(trashed.contains(trashed_bytes));
    // The next round starts from two files again.
    SyncWorld::write(world.root() / (gone == "a.txt" ? "b.txt" : "a.txt"), trashed_bytes + "!");
    sync();
    sync();
  }
  EXPECT_EQ(drive.requests_to("/desktop/user/uploads").size(), uploads + 2);  // the two files written between
}

// A file made here at the name a rename there takes, on the inode number of an agreed file deleted here
// (whose edit there brings it back): the new file is no item's entry, so it gives way as a conflicted
// copy and the rename there stands, never sent back.
TEST_F(Converge, AFileMadeHereOnTheInodeOfADeletedFileGivesWayToARenameThere) {
  drive.add_file({"f-a", "a.txt", std::nullopt, "ay"});
  drive.add_file({"f-b", "b.txt", std::nullopt, "bee"});
  sync();
  sync();
  std::filesystem::remove(world.root() / "a.txt");
  SyncWorld::write(world.root() / "c.txt", "mine");
  struct stat st {};
  ASSERT_EQ(::stat((world.root() / "c.txt").c_str(), &st), 0);
  // The file system often hands the freed inode number out again at once (the mount's content folder
  // as soon as its last handle on the deleted file goes); where it did not, the row takes the new number
  // as if it had.
  world.exec("UPDATE items SET local_inode = " + std::to_string(st.st_ino) + " WHERE id = 'f-a';");
  drive.set_content("f-a", "ay!");
  auto renamed = *drive.file("f-b");
  drive.remove_file(renamed.id);
  renamed.name = "c.txt";
  drive.add_file(renamed);
  drive.clear_requests();
  sync();
  sync();
  sync();
  Tree there = service();
  ASSERT_EQ(there.size(), 3u) << ::testing::PrintToString(there);
  EXPECT_EQ(there["a.txt"], "ay!");
  EXPECT_EQ(there["c.txt"], "bee");
  const auto copy = std::find_if(there.begin(), there.end(), [](auto& e) { return e.first.starts_with("c (conflicted copy "); });
  ASSERT_NE(copy, there.end());
  EXPECT_EQ(copy->second, "mine");
  EXPECT_EQ(local(), there);
  for (const auto& r : drive.requests()) EXPECT_NE(r.method, "PATCH") << r.path << " " << r.body;
}

// An entry given away as a conflicted copy, then shown again by the layer under the item's mark and
// being fetched while the mount serves the folder: a rename there takes it along instead of showing
// a second one.
TEST_F(Converge, APlaceholderShownAgainAfterAConflictFollowsARenameThere) {
  drive.add_file({"f-1", "b.txt", std::nullopt, "bee"});
  sync();
  const auto path = world.root() / "b.txt";
  SyncWorld::make_placeholder(path);
  SyncWorld::write(path, "be");  // the first bytes of the fetch
  ASSERT_EQ(setxattr(path.c_str(), platform::kIdentityAttribute, "f-1", 3, 0), 0);
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(platform::mark_dehydrated(fd), 0);
  ::close(fd);
  set_drive_content_folder(*world.core, world.root());
  ASSERT_TRUE(record_agreed_state(world.core->database, "f-1", "", -1, kEntryGiven).ok());
  auto file = *drive.file("f-1");
  drive.remove_file(file.id);
  file.name = "c.txt";
  drive.add_file(file);
  sync();
  EXPECT_FALSE(std::filesystem::exists(world.root() / "b.txt"));
  EXPECT_TRUE(std::filesystem::exists(world.root() / "c.txt"));
}

// Sent from here, then moved there into a folder made there before any pull listed it: the file here
// follows into that folder, made here for it, and nothing is carried back.
TEST_F(Converge, AFileSentAndMovedThereIntoAFolderMadeThereFollowsIntoIt) {
  SyncWorld::write(world.root() / "b.txt", "bee");
  ASSERT_TRUE(scan_local_changes(*world.core).ok());
  auto jobs = list_pending_mutations(world.core->database);
  ASSERT_TRUE(jobs.ok() && jobs->size() == 1u);
  ASSERT_TRUE(push_mutation(*world.core, world.session(), jobs->front()).ok());
  ASSERT_TRUE(mark_mutation_done(world.core->database, jobs->front().id).ok());
  drive.add_folder({"d-1", "D", std::nullopt});
  auto file = drive.files().at(0);
  drive.remove_file(file.id);
  file.folder_id = "d-1";
  drive.add_file(file);
  sync();
  sync();
  const Tree expected{{"D/", ""}, {"D/b.txt", "bee"}};
  EXPECT_EQ(service(), expected);
  EXPECT_EQ(local(), expected);
  EXPECT_EQ(drive.requests_to("/desktop/user/uploads").size(), 1u);
}

// The same with a change of an agreed file (an edit, or a move here into another folder), which goes
// up as a new file that replaces the item, the program stopped before a pull listed it: the file here
// follows it into that folder, and nothing is carried back.
TEST(ConvergeAfterAStop, AChangeSentAndMovedThereIntoAFolderMadeThereFollowsIntoIt) {
  struct Case {
    const char* what;
    std::function<void(const std::filesystem::path& root)> change;
    Tree expected;
  };
  const Case cases[] = {
      {"edited", [](const auto& root) { SyncWorld::write(root / "b.txt", "bee, edited"); },
       {{"D/", ""}, {"D/b.txt", "bee, edited"}, {"F/", ""}}},
      {"moved here into another folder",
       [](const auto& root) { std::filesystem::rename(root / "b.txt", root / "F" / "b.txt"); },
       {{"D/", ""}, {"D/b.txt", "bee"}, {"F/", ""}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    testing::DriveSides sides;
    sides.drive.add_file({"b-1", "b.txt", std::nullopt, "bee"});
    sides.drive.add_folder({"f-1", "F", std::nullopt});
    sides.syncs(2);
    c.change(sides.world.root());
    ASSERT_TRUE(scan_local_changes(*sides.world.core).ok());
    const auto jobs = list_pending_mutations(sides.world.core->database).value();
    ASSERT_EQ(jobs.size(), 1u);
    ASSERT_EQ(jobs[0].type, MutationType::Upload);
    ASSERT_TRUE(mark_mutation_running(sides.world.core->database, jobs[0].id).ok());
    ASSERT_TRUE(push_mutation(*sides.world.core, sides.world.session(), jobs[0]).ok());
    ASSERT_TRUE(mark_mutation_done(sides.world.core->database, jobs[0].id).ok());
    sides.world.restart();
    sides.world.use_drive(sides.drive);
    sides.drive.add_folder({"d-1", "D", std::nullopt});
    auto files = sides.drive.files();
    ASSERT_EQ(files.size(), 1u);
    sides.drive.remove_file(files[0].id);
    files[0].folder_id = "d-1";
    sides.drive.add_file(files[0]);
    sides.syncs(2);
    EXPECT_EQ(sides.service(), c.expected);
    EXPECT_EQ(sides.local(), c.expected);
    EXPECT_EQ(sides.drive.requests_to("/desktop/user/uploads").size(), 1u);
  }
}


// A new file the service accepted as the program died (no reply, its job still running), then
// moved there into a folder made there, and renamed too: that copy is the file here, which follows it
// into the folder, so the change there stands and nothing is sent again or deleted; also when a pull
// stops at any of its points and the program starts again.
TEST(ConvergeAfterAStop, AFileAcceptedAtACrashAndMovedThereIntoAFolderMadeThereFollowsIntoIt) {
  const auto& stops = testing::kPullStops;
  for (const auto& [stop, stopped_where] : stops) {
    for (const std::string name : {"b.txt", "c.txt"}) {
      SCOPED_TRACE(std::string(name == "b.txt" ? "moved, " : "moved and renamed, ") + stopped_where);
      testing::DriveSides sides;
      sides.send("b.txt", "bee", false);
      ASSERT_FALSE(::testing::Test::HasFatalFailure());
      sides.world.restart();
      sides.world.use_drive(sides.drive);
      sides.drive.add_folder({"d-1", "D", std::nullopt});
      auto file = sides.drive.files().at(0);
      sides.drive.remove_file(file.id);
      file.folder_id = "d-1";
      file.name = name;
      sides.drive.add_file(file);
      if (stop != PullPoint::None) {
        sides.stop_a_pull_at(stop);
      }
      sides.syncs(2);
      const Tree expected{{"D/", ""}, {"D/" + name, "bee"}};
      EXPECT_EQ(sides.service(), expected);
      EXPECT_EQ(sides.local(), expected);
      EXPECT_EQ(sides.id_of(name), file.id);
      EXPECT_EQ(sides.drive.requests_to("/desktop/user/uploads").size(), 1u);
      EXPECT_TRUE(sides.trash().empty());
    }
  }
}

// A folder made here and sent (or one both sides agreed on), the file in it accepted there as the
// program died before its job was marked done, then the folder renamed here (and there too, under
// another name): the file is still in it, so the interrupted job follows it there. The file keeps the id
// and the name the service gave it, never withdrawn and sent anew, and the folder keeps the name it took
// here.
TEST(ConvergeAfterAStop, AFileAcceptedAtACrashInAFolderRenamedHereFollowsTheFolder) {
  for (const bool agreed : {false, true}) {
    for (const bool folder_renamed_there : {false, true}) {
      for (const std::string name : {"a.txt", "b.txt"}) {
        SCOPED_TRACE(std::string(agreed ? "a folder agreed on, " : "a folder made here, ") +
                     (folder_renamed_there ? "renamed there too, " : "") +
                     (name == "a.txt" ? "the file unchanged there" : "the file renamed there"));
        testing::DriveSides sides;
        const auto root = sides.world.root();
        if (agreed) {
          std::filesystem::create_directories(root / "A");
          sides.syncs(2);
        }
        SyncWorld::write(root / "A" / "a.txt", "ay");
        ASSERT_TRUE(scan_local_changes(*sides.world.core).ok());
        const auto jobs = list_pending_mutations(sides.world.core->database).value();
        ASSERT_EQ(jobs.size(), agreed ? 1u : 2u);
        if (!agreed) {
          ASSERT_EQ(jobs[0].type, MutationType::CreateFolder);
        }
        for (const auto& job : jobs) {
          ASSERT_TRUE(mark_mutation_running(sides.world.core->database, job.id).ok());
          ASSERT_TRUE(push_mutation(*sides.world.core, sides.world.session(), job).ok());
        }
        if (!agreed) {
          ASSERT_TRUE(mark_mutation_done(sides.world.core->database, jobs[0].id).ok());
        }
        sides.world.restart();
        sides.world.use_drive(sides.drive);
        std::filesystem::rename(root / "A", root / "D");
        auto file = sides.drive.files().at(0);
        sides.drive.remove_file(file.id);
        file.name = name;
        sides.drive.add_file(file);
        if (folder_renamed_there) {
          auto folder = sides.drive.folders().at(0);
          sides.drive.remove_folder(folder.id);
          folder.name = "R";
          sides.drive.add_folder(folder);
        }
        sides.syncs(2);
        const Tree expected{{"D/", ""}, {"D/" + name, "ay"}};
        EXPECT_EQ(sides.service(), expected);
        EXPECT_EQ(sides.local(), expected);
        EXPECT_EQ(sides.id_of(name), file.id);
        EXPECT_EQ(sides.drive.requests_to("/desktop/user/uploads").size(), 1u);
        EXPECT_EQ(sides.world.rows("SELECT id FROM mutation_jobs WHERE state != 'done'"), std::vector<std::string>());
        EXPECT_TRUE(sides.trash().empty());
      }
    }
  }
}

// A new file in E, a folder in D, queued (and perhaps accepted there as the program died before its
// job was marked done), then D renamed here and E in it renamed too before the next scan: the waiting
// job follows both renames, so the file goes up once, where it stands here.
TEST(ConvergeAfterAStop, AFileWaitingInAFolderRenamedInsideAFolderRenamedHereGoesUpOnceWhereItStands) {
  for (const bool accepted : {false, true}) {
    SCOPED_TRACE(accepted ? "accepted there at a crash" : "queued only");
    testing::DriveSides sides;
    const auto root = sides.world.root();
    std::filesystem::create_directories(root / "D" / "E");
    sides.syncs(2);
    ASSERT_EQ(sides.service(), (Tree{{"D/", ""}, {"D/E/", ""}}));
    SyncWorld::write(root / "D" / "E" / "x.txt", "ex");
    ASSERT_TRUE(scan_local_changes(*sides.world.core).ok());
    const auto jobs = list_pending_mutations(sides.world.core->database).value();
    ASSERT_EQ(jobs.size(), 1u);
    if (accepted) {
      ASSERT_TRUE(mark_mutation_running(sides.world.core->database, jobs[0].id).ok());
      ASSERT_TRUE(push_mutation(*sides.world.core, sides.world.session(), jobs[0]).ok());
    }
    sides.world.restart();
    sides.world.use_drive(sides.drive);
    std::filesystem::rename(root / "D", root / "L");
    std::filesystem::rename(root / "L" / "E", root / "L" / "F");
    sides.syncs(2);
    const Tree expected{{"L/", ""}, {"L/F/", ""}, {"L/F/x.txt", "ex"}};
    EXPECT_EQ(sides.service(), expected);
    EXPECT_EQ(sides.local(), expected);
    EXPECT_EQ(sides.drive.requests_to("/desktop/user/uploads").size(), 1u);
    EXPECT_EQ(sides.world.rows("SELECT id FROM mutation_jobs WHERE state != 'done'"), std::vector<std::string>());
    EXPECT_TRUE(sides.trash().empty());
    EXPECT_EQ(sides.message(), up_to_date(expected));
  }
}

// A new file sent and marked done as the program died, then renamed or moved here into a folder before
// any pull listed it: the change goes up as the file sent under its new name or into that folder, the
// copy sent first goes, and the next pull never takes the file sent anew for that copy renamed or moved
// there, so it stays where the user put it, whether the pull runs to its end or stops and runs again.
TEST(ConvergeAfterAStop, AFileSentAtACrashThenRenamedOrMovedHereStaysWhereTheUserPutIt) {
  struct Case {
    const char* what;
    bool folder_there;  // D agreed on both sides before, else made here with the file
    const char* to;
  };
  const Case cases[] = {
      {"moved into a folder made here", false, "D/b.txt"},
      {"moved into a folder on both sides", true, "D/b.txt"},
      {"renamed", true, "c.txt"},
  };
  for (const bool stopped : {false, true}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(c.what) + (stopped ? ", the pull stopped once" : ""));
      testing::DriveSides sides;
      const auto root = sides.world.root();
      if (c.folder_there) {
        sides.drive.add_folder({"d-1", "D", std::nullopt});
        sides.syncs(2);
      }
      SyncWorld::write(root / "b.txt", "bee");
      SyncWorld::write(root / "A.txt", "ay");
      if (!c.folder_there) std::filesystem::create_directory(root / "D");
      ASSERT_TRUE(scan_local_changes(*sides.world.core).ok());
      const auto jobs = list_pending_mutations(sides.world.core->database).value();
      const auto sent = std::find_if(jobs.begin(), jobs.end(), [](const MutationJob& job) {
        return job.local_path.ends_with("/b.txt");
      });
      ASSERT_NE(sent, jobs.end());
      ASSERT_TRUE(mark_mutation_running(sides.world.core->database, sent->id).ok());
      ASSERT_TRUE(push_mutation(*sides.world.core, sides.world.session(), *sent).ok());
      ASSERT_TRUE(mark_mutation_done(sides.world.core->database, sent->id).ok());
      sides.world.restart();
      sides.world.use_drive(sides.drive);
      std::filesystem::rename(root / "b.txt", root / c.to);
      if (stopped) {
        stop_pulls_at(PullPoint::ListingStored);
        const auto ran = run_sync_cycle(*sides.world.core);
        stop_pulls_at(PullPoint::None);
        ASSERT_FALSE(ran.ok());
        sides.world.restart();
        sides.world.use_drive(sides.drive);
      }
      sides.syncs(3);
      const Tree expected{{"A.txt", "ay"}, {"D/", ""}, {c.to, "bee"}};
      EXPECT_EQ(sides.service(), expected);
      EXPECT_EQ(sides.local(), expected);
      EXPECT_TRUE(sides.trash().empty());
    }
  }
}

// Where the program stops in the job of a change it sent: once the job was written done, or with the
// change accepted there and the job not written done, the item it replaces deleted there or not yet.
enum class ChangeStop { JobDone, ItemDeleted, ItemStillThere };

// An agreed b.txt changed here (edited, also keeping its size and time, or moved into folder F) and the
// change sent, the program stopped before a pull listed it. Gives the folder it was sent from ("" or "F/").
std::string send_a_change_before_a_stop(testing::DriveSides& sides, const std::string& change,
                                        ChangeStop stop = ChangeStop::JobDone) {
  const auto root = sides.world.root();
  sides.drive.add_file({"b-1", "b.txt", std::nullopt, "bee"});
  sides.drive.add_folder({"f-1", "F", std::nullopt});
  sides.drive.add_folder({"g-1", "G", std::nullopt});
  sides.syncs(2);
  std::string folder;
  if (change == "edited") {
    SyncWorld::write(root / "b.txt", "bee, edited");
  } else if (change == "edited keeping its size and time") {
    const auto stamp = std::filesystem::last_write_time(root / "b.txt");
    SyncWorld::write(root / "b.txt", "BEE");
    std::filesystem::last_write_time(root / "b.txt", stamp);
  } else {
    std::filesystem::rename(root / "b.txt", root / "F" / "b.txt");
    folder = "F/";
  }
  EXPECT_TRUE(scan_local_changes(*sides.world.core).ok());
  const auto jobs = list_pending_mutations(sides.world.core->database).value();
  EXPECT_EQ(jobs.size(), 1u);
  for (const auto& job : jobs) {
    EXPECT_EQ(job.type, MutationType::Upload);
    EXPECT_TRUE(mark_mutation_running(sides.world.core->database, job.id).ok());
    // The program dies as the item's deletion is sent, before the service carries it out.
    if (stop == ChangeStop::ItemStillThere) sides.drive.fail_next("/desktop/user/files/b-1", 500);
    EXPECT_EQ(push_mutation(*sides.world.core, sides.world.session(), job).ok(), stop != ChangeStop::ItemStillThere);
    if (stop == ChangeStop::JobDone) {
      EXPECT_TRUE(mark_mutation_done(sides.world.core->database, job.id).ok());
    }
  }
  sides.world.restart();
  sides.world.use_drive(sides.drive);
  return folder;
}

const char* const kSentChanges[] = {"edited", "edited keeping its size and time", "moved here into another folder"};

std::string sent_bytes(const std::string& change) {
  return change == "edited" ? "bee, edited" : change == "edited keeping its size and time" ? "BEE" : "bee";
}

// The change the service then renamed there (in its folder) or moved (into G), onto the name of a file
// made here since: the change takes the name, the file made here is kept as a conflicted copy, and the
// change is never sent again.
TEST(ConvergeAfterAStop, AChangeSentAndRenamedOrMovedThereOntoTheNameOfAFileMadeHereTakesTheName) {
  for (const std::string change : kSentChanges) {
    for (const bool renamed : {true, false}) {
      SCOPED_TRACE(change + (renamed ? ", renamed there" : ", moved there"));
      testing::DriveSides sides;
      const std::string folder = send_a_change_before_a_stop(sides, change);
      auto files = sides.drive.files();
      ASSERT_EQ(files.size(), 1u);
      sides.drive.remove_file(files[0].id);
      if (renamed) files[0].name = "c.txt";
      else files[0].folder_id = "g-1";
      sides.drive.add_file(files[0]);
      const std::string at = renamed ? folder + "c.txt" : "G/b.txt";
      SyncWorld::write(sides.world.root() / at, "mine");
      sides.syncs(2);
      const Tree there = sides.service();
      EXPECT_EQ(sides.local(), there);
      EXPECT_EQ(there.size(), 4u);  // F/, G/, the change and the copy
      EXPECT_EQ(there.count(at) ? there.at(at) : "", sent_bytes(change));
      const std::string copy_prefix = (renamed ? folder + "c" : std::string("G/b")) + " (conflicted copy ";
      const auto copies = std::count_if(there.begin(), there.end(), [&](const auto& e) {
        return e.first.starts_with(copy_prefix) && e.second == "mine";
      });
      EXPECT_EQ(copies, 1);
      EXPECT_EQ(sides.drive.requests_to("/desktop/user/uploads").size(), 2u);  // the change and the copy
      EXPECT_EQ(sides.message(), up_to_date(there));
    }
  }
}

// A new file the service accepted as the program died (the reply lost, so its job is tried again),
// then renamed there (or moved into G) onto the name of a file or a folder made here since: the rename
// there stands, the entry made here is kept as a conflicted copy, and the sent file is never sent again.
TEST(ConvergeAfterAStop, AFileAcceptedAtACrashAndRenamedThereOntoTheNameOfAnEntryMadeHereTakesTheName) {
  for (const auto& [renamed, folder_made] : {std::pair{true, false}, {false, false}, {true, true}, {false, true}}) {
    SCOPED_TRACE(std::string(renamed ? "renamed there" : "moved there") + (folder_made ? ", a folder made here" : ""));
    testing::DriveSides sides;
    const auto root = sides.world.root();
    sides.drive.add_folder({"g-1", "G", std::nullopt});
    sides.syncs(2);
    sides.send("a.txt", "sent", false);
    ASSERT_FALSE(::testing::Test::HasFatalFailure());
    sides.world.restart();
    sides.world.use_drive(sides.drive);
    const std::string at = renamed ? "c.txt" : "G/a.txt";
    SyncWorld::write(folder_made ? root / at / "x.txt" : root / at, "mine");
    auto files = sides.drive.files();
    ASSERT_EQ(files.size(), 1u);
    sides.drive.remove_file(files[0].id);
    if (renamed) files[0].name = "c.txt";
    else files[0].folder_id = "g-1";
    sides.drive.add_file(files[0]);
    sides.syncs(3);
    const Tree there = sides.service();
    EXPECT_EQ(sides.local(), there);
    // G/, the sent file and the copy (a folder with what it holds)
    EXPECT_EQ(there.size(), folder_made ? 4u : 3u) << ::testing::PrintToString(there);
    EXPECT_EQ(there.count(at) ? there.at(at) : "", "sent");
    EXPECT_EQ(sides.id_of(renamed ? "c.txt" : "a.txt"), files[0].id);
    const std::string copy_prefix = (renamed ? std::string("c") : std::string("G/a")) + " (conflicted copy ";
    EXPECT_EQ(std::count_if(there.begin(), there.end(),
                            [&](const auto& e) { return e.first.starts_with(copy_prefix) && e.second == "mine"; }),
              1);
    EXPECT_EQ(sides.drive.requests_to("/desktop/user/uploads").size(), 2u);  // the file and the copy
    EXPECT_TRUE(sides.trash().empty());
    EXPECT_EQ(sides.message(), up_to_date(there));
  }
}

// A file sent from folder E here, accepted there as the program died, then moved there out of E onto
// the name of an entry made here at the top, and E renamed there to D: the pull follows the rename
// first, and the send goes along with the folder, so the file is still found in it and takes the name
// (the entry made here kept as a conflicted copy). It was taken for gone here and deleted there, then
// sent again into D. A stop once the folder followed finds the send there too, never sent again; a file
// made here at the name, which the next scan keeps aside as a conflicted copy (the item given up here),
// leaves the name to the send, never to a download of the same file beside it.
TEST(ConvergeAfterAStop, AFileAcceptedAtACrashAndMovedThereOutOfAFolderRenamedThereFollowsTheMove) {
  const std::pair<bool, PullPoint> cases[] = {
      {false, PullPoint::None}, {true, PullPoint::None}, {false, PullPoint::EntriesFollowed}, {true, PullPoint::EntriesFollowed}};
  for (const auto& [folder_made, stop] : cases) {
    SCOPED_TRACE(std::string(folder_made ? "a folder made here" : "a file made here") +
                 (stop == PullPoint::None ? "" : ", a stop once the entries followed"));
    testing::DriveSides sides;
    const auto root = sides.world.root();
    sides.drive.add_folder({"e-1", "E", std::nullopt});
    sides.syncs(2);
    SyncWorld::write(root / "E" / "a.txt", "sent");
    ASSERT_TRUE(scan_local_changes(*sides.world.core).ok());
    const auto jobs = list_pending_mutations(sides.world.core->database).value();
    ASSERT_EQ(jobs.size(), 1u);
    ASSERT_TRUE(mark_mutation_running(sides.world.core->database, jobs[0].id).ok());
    ASSERT_TRUE(push_mutation(*sides.world.core, sides.world.session(), jobs[0]).ok());
    sides.restart_program();
    SyncWorld::write(folder_made ? root / "a.txt" / "x.txt" : root / "a.txt", "mine");
    auto file = sides.drive.files().at(0);
    sides.drive.remove_file(file.id);
    file.folder_id = std::nullopt;
    sides.drive.add_file(file);
    sides.drive.remove_folder("e-1");
    sides.drive.add_folder({"e-1", "D", std::nullopt});
    if (stop != PullPoint::None) {
      sides.stop_a_pull_at(stop);
    }
    sides.syncs(3);
    const Tree there = sides.service();
    EXPECT_EQ(sides.local(), there);
    // D/, the sent file and the copy (a folder with what it holds)
    EXPECT_EQ(there.size(), folder_made ? 4u : 3u) << ::testing::PrintToString(there);
    EXPECT_EQ(there.count("D/"), 1u);
    EXPECT_EQ(there.count("a.txt") ? there.at("a.txt") : "", "sent");
    EXPECT_EQ(sides.id_of("a.txt"), file.id);
    EXPECT_EQ(std::count_if(there.begin(), there.end(),
                            [](const auto& e) { return e.first.starts_with("a (conflicted copy ") && e.second == "mine"; }),
              1);
    EXPECT_EQ(sides.drive.requests_to("/desktop/user/uploads").size(), 2u);  // the file and the copy
    EXPECT_TRUE(sides.trash().empty());
    EXPECT_EQ(sides.message(), up_to_date(there));
  }
}

// New files a.txt and c.txt each sent from here (the program dying before either send's job was marked
// done, or after), then a.txt renamed there onto c.txt before any pull listed either: the service holds
// two files of that name, which the listing shows here as c.txt and "c (1).txt", each entry standing for
// the file sent from it and holding its bytes. Nothing goes to the Trash, nothing is sent again, and an
// edit of either goes to its own file there.
TEST(ConvergeAfterAStop, AFileSentAndRenamedThereOntoTheNameOfAnotherFileSentFromHereKeepsBoth) {
  for (const bool a_done : {true, false}) {
    for (const bool c_done : {true, false}) {
      SCOPED_TRACE(std::string(a_done ? "a.txt's send done, " : "a.txt accepted at a crash, ") +
                   (c_done ? "c.txt's send done" : "c.txt accepted at a crash"));
      testing::DriveSides sides;
      const auto root = sides.world.root();
      sides.drive.add_folder({"g-1", "G", std::nullopt});
      sides.syncs(2);
      // Sent, the job marked done or the program dying first; then the program starts again.
      const auto send = [&](const std::string& name, const std::string& bytes, bool done) {
        SyncWorld::write(root / name, bytes);
        ASSERT_TRUE(scan_local_changes(*sides.world.core).ok());
        const auto jobs = list_pending_mutations(sides.world.core->database).value();
        const auto job = std::find_if(jobs.begin(), jobs.end(), [&](const MutationJob& j) { return j.local_path.ends_with("/" + name); });
        ASSERT_NE(job, jobs.end());
        ASSERT_TRUE(mark_mutation_running(sides.world.core->database, job->id).ok());
        ASSERT_TRUE(push_mutation(*sides.world.core, sides.world.session(), *job).ok());
        if (done) {
          ASSERT_TRUE(mark_mutation_done(sides.world.core->database, job->id).ok());
        }
        sides.world.restart();
        sides.world.use_drive(sides.drive);
      };
      send("a.txt", "sent as a", a_done);
      ASSERT_FALSE(::testing::Test::HasFatalFailure());
      send("c.txt", "sent as c", c_done);
      ASSERT_FALSE(::testing::Test::HasFatalFailure());
      const std::string a = sides.id_of("a.txt"), c = sides.id_of("c.txt");
      auto renamed = *sides.drive.file(a);
      sides.drive.remove_file(a);
      renamed.name = "c.txt";
      sides.drive.add_file(renamed);
      sides.syncs(2);
      // Two files of one name there: the lower id keeps the name here.
      const auto [first, second] = a < c ? std::pair{"sent as a", "sent as c"} : std::pair{"sent as c", "sent as a"};
      EXPECT_EQ(sides.local(), (Tree{{"G/", ""}, {"c (1).txt", second}, {"c.txt", first}}));
      ASSERT_EQ(sides.drive.files().size(), 2u);
      EXPECT_EQ(sides.drive.file(a)->name, "c.txt");
      EXPECT_EQ(sides.drive.file(a)->content, "sent as a");
      EXPECT_EQ(sides.drive.file(c)->name, "c.txt");
      EXPECT_EQ(sides.drive.file(c)->content, "sent as c");
      EXPECT_EQ(sides.drive.requests_to("/desktop/user/uploads").size(), 2u);
      EXPECT_TRUE(sides.trash().empty()) << ::testing::PrintToString(sides.trash());
      EXPECT_EQ(sides.message(), "Kossam is up to date (2 files).");

      // Each entry stands for the file sent from it, and nothing more goes either way.
      const auto mark_of = [&](const std::string& name) {
        char value[64] = {};
        const auto size = getxattr((root / name).c_str(), platform::kIdentityAttribute, value, sizeof value - 1);
        return size > 0 ? std::string(value, static_cast<size_t>(size)) : std::string();
      };
      EXPECT_EQ(mark_of("c.txt"), std::min(a, c));
      EXPECT_EQ(mark_of("c (1).txt"), std::max(a, c));
      sides.drive.clear_requests();
      sides.syncs(2);
      for (const auto& request : sides.drive.requests()) EXPECT_EQ(request.method, "GET") << request.path;
      EXPECT_EQ(sides.message(), "Kossam is up to date (2 files).");
    }
  }
}

// The change the service then renamed there, and removed or moved here before a pull listed it: the
// renamed one goes there too, as a new file sent and removed alike does, so nothing comes back here
// and a file moved here is there once, where it is here.
TEST(ConvergeAfterAStop, AChangeSentAndRenamedThereAndGoneHereGoesThereToo) {
  for (const std::string change : kSentChanges) {
    for (const bool removed : {true, false}) {
      SCOPED_TRACE(change + (removed ? ", removed here" : ", moved here into G"));
      testing::DriveSides sides;
      const std::string folder = send_a_change_before_a_stop(sides, change);
      auto files = sides.drive.files();
      ASSERT_EQ(files.size(), 1u);
      sides.drive.remove_file(files[0].id);
      files[0].name = "c.txt";
      sides.drive.add_file(files[0]);
      const auto sent_here = sides.world.root() / (folder + "b.txt");
      if (removed) std::filesystem::remove(sent_here);
      else std::filesystem::rename(sent_here, sides.world.root() / "G" / "b.txt");
      sides.syncs(2);
      Tree expected{{"F/", ""}, {"G/", ""}};
      if (!removed) expected["G/b.txt"] = sent_bytes(change);
      EXPECT_EQ(sides.service(), expected);
      EXPECT_EQ(sides.local(), expected);
      if (removed) {
        EXPECT_EQ(sides.drive.requests_to("/desktop/user/uploads").size(), 1u);
      }
      EXPECT_EQ(sides.message(), up_to_date(expected));
    }
  }
}

// The change accepted there as the program died, its job not written done (the item it replaces
// deleted there or not yet): the copy there is the change. Renamed there, the file here takes the
// service's name and the change is never sent a second time beside it; edited here again, the new
// bytes replace that copy under the name, never kept beside it as a conflicted copy.
TEST(ConvergeAfterAStop, AChangeAcceptedAtACrashIsOneFileWhenTriedAgain) {
  for (const std::string change : kSentChanges) {
    for (const auto stop : {ChangeStop::ItemStillThere, ChangeStop::ItemDeleted}) {
      for (const bool renamed_there : {true, false}) {
        SCOPED_TRACE(change + (stop == ChangeStop::ItemStillThere ? ", the item still there" : ", the item deleted there") +
                     (renamed_there ? ", the copy renamed there" : ", edited here again"));
        testing::DriveSides sides;
        const std::string folder = send_a_change_before_a_stop(sides, change, stop);
        ASSERT_EQ(sides.drive.file("b-1").has_value(), stop == ChangeStop::ItemStillThere);
        const auto files = sides.drive.files();
        const auto sent = std::find_if(files.begin(), files.end(), [](const auto& f) { return f.id != "b-1"; });
        ASSERT_NE(sent, files.end());
        Tree expected{{"F/", ""}, {"G/", ""}};
        if (renamed_there) {
          auto renamed = *sent;
          sides.drive.remove_file(renamed.id);
          renamed.name = "c.txt";
          sides.drive.add_file(renamed);
          expected[folder + "c.txt"] = sent_bytes(change);
        } else {
          SyncWorld::write(sides.world.root() / (folder + "b.txt"), "edited again");
          expected[folder + "b.txt"] = "edited again";
        }
        sides.syncs(2);
        EXPECT_EQ(sides.service(), expected);
        EXPECT_EQ(sides.local(), expected);
        if (renamed_there) {
          EXPECT_EQ(sides.id_of("c.txt"), sent->id);
        }
        EXPECT_EQ(sides.drive.requests_to("/desktop/user/uploads").size(), renamed_there ? 1u : 2u);
        EXPECT_TRUE(sides.trash().empty()) << ::testing::PrintToString(sides.trash());
        EXPECT_EQ(sides.message(), up_to_date(expected));
      }
    }
  }
}

// A file accepted there at a crash (its job not closed), then removed here while the service deleted that
// send: its retry withdraws nothing else of its bytes. Another file of the same bytes sent in the same run
// and not listed yet, beside it or in another folder, is another send, and stays on both sides.
TEST(ConvergeAfterAStop, AWithdrawnSendTakesNoOtherSendOfItsBytes) {
  for (const std::string other : {"c.txt", "E/c.txt"}) {
    SCOPED_TRACE(other);
    testing::DriveSides sides;
    const auto root = sides.world.root();
    std::filesystem::create_directories(root / "E");
    sides.syncs(2);
    SyncWorld::write(root / "a.txt", "same");
    SyncWorld::write(root / other, "same");
    ASSERT_TRUE(scan_local_changes(*sides.world.core).ok());
    const auto jobs = list_pending_mutations(sides.world.core->database).value();
    ASSERT_EQ(jobs.size(), 2u);
    for (const auto& job : jobs) {
      ASSERT_TRUE(mark_mutation_running(sides.world.core->database, job.id).ok());
      ASSERT_TRUE(push_mutation(*sides.world.core, sides.world.session(), job).ok());
      if (std::filesystem::path(job.local_path).filename() != "a.txt") {
        ASSERT_TRUE(mark_mutation_done(sides.world.core->database, job.id).ok());
      }
    }
    sides.world.restart();
    sides.world.use_drive(sides.drive);
    std::filesystem::remove(root / "a.txt");
    for (const auto& f : sides.drive.files())
      if (f.name == "a.txt") sides.drive.remove_file(f.id);
    sides.syncs(2);
    const Tree expected{{"E/", ""}, {other, "same"}};
    EXPECT_EQ(sides.service(), expected);
    EXPECT_EQ(sides.local(), expected);
    EXPECT_TRUE(sides.trash().empty()) << ::testing::PrintToString(sides.trash());
  }
}

// The change then renamed or moved here before a pull listed it, and a new file written where it was
// sent from: each is there once, where it stands here. The new file never takes the sent one's name
// there for its own, which left the change there under both names.
TEST(ConvergeAfterAStop, AChangeSentThenMovedHereAndANewFileInItsPlaceAreEachThereOnce) {
  for (const std::string change : kSentChanges) {
    for (const bool renamed : {true, false}) {
      SCOPED_TRACE(change + (renamed ? ", renamed here" : ", moved here into G"));
      testing::DriveSides sides;
      const std::string folder = send_a_change_before_a_stop(sides, change);
      const auto root = sides.world.root();
      const std::string to = renamed ? folder + "c.txt" : "G/b.txt";
      std::filesystem::rename(root / (folder + "b.txt"), root / to);
      SyncWorld::write(root / (folder + "b.txt"), "mine");
      sides.syncs(3);
      const Tree expected{{"F/", ""}, {"G/", ""}, {to, sent_bytes(change)}, {folder + "b.txt", "mine"}};
      EXPECT_EQ(sides.service(), expected);
      EXPECT_EQ(sides.local(), expected);
      EXPECT_TRUE(sides.trash().empty());
      EXPECT_EQ(sides.message(), up_to_date(expected));
    }
  }
}

// Removed here with its folder after the service moved it out into a folder never here: the folder's
// removal there no longer takes it, so its own removal is sent.
TEST_F(Converge, AFileMovedThereOutOfAFolderRemovedHereIsRemovedThereToo) {
  SyncWorld::write(world.root() / "anchor.txt", "anchor");
  SyncWorld::write(world.root() / "D" / "a.txt", "ay");
  sync();
  drive.add_folder({"e-1", "E", std::nullopt});
  const auto files = drive.files();
  auto file = *std::find_if(files.begin(), files.end(), [](const auto& f) { return f.name == "a.txt"; });
  drive.remove_file(file.id);
  file.folder_id = "e-1";
  drive.add_file(file);
  std::filesystem::remove_all(world.root() / "D");
  sync();
  sync();
  EXPECT_EQ(service(), (Tree{{"E/", ""}, {"anchor.txt", "anchor"}}));
  EXPECT_EQ(local(), service());
  EXPECT_EQ(message(), "Kossam is up to date (1 files).");
}

// An edit saved over a file the service has moved into another folder: the edit is sent where the
// file is here, and the old version there goes with the push itself, so a stop before the pull keeps
// nothing of it.
TEST_F(Converge, AnEditOfAFileMovedThereReplacesItThereThoughTheProgramStopsBeforeThePull) {
  SyncWorld::write(world.root() / "b.txt", "bee");
  sync();
  drive.add_folder({"d-1", "D", std::nullopt});
  auto file = drive.files().at(0);
  drive.remove_file(file.id);
  file.folder_id = "d-1";
  drive.add_file(file);
  // Saved as an editor does: a new file renamed over the old one.
  SyncWorld::write(world.root() / "b.txt.new", "bee two");
  std::filesystem::rename(world.root() / "b.txt.new", world.root() / "b.txt");
  ASSERT_TRUE(scan_local_changes(*world.core).ok());
  const auto jobs = list_pending_mutations(world.core->database).value();
  for (const auto& job : jobs) {
    ASSERT_TRUE(mark_mutation_running(world.core->database, job.id).ok());
    ASSERT_TRUE(push_mutation(*world.core, world.session(), job).ok());
    ASSERT_TRUE(mark_mutation_done(world.core->database, job.id).ok());
  }
  world.restart();
  world.use_drive(drive);
  sync();
  sync();
  EXPECT_EQ(service(), (Tree{{"D/", ""}, {"b.txt", "bee two"}}));
  EXPECT_EQ(local(), service());
}

// Renamed there one after the other, the second onto the name the first gave up: both entries here
// follow, whatever order the pull meets them in, and nothing is renamed back there.
TEST_F(Converge, RenamesThereOntoANameAnotherRenameFreedAreFollowedHere) {
  SyncWorld::write(world.root() / "a.txt", "ay");
  SyncWorld::write(world.root() / "b.txt", "bee");
  sync();
  const auto rename_there = [&](const std::string& from, const std::string& to) {
    for (auto file : drive.files()) {
      if (file.name != from) continue;
      drive.remove_file(file.id);
      file.name = to;
      drive.add_file(file);
    }
  };
  rename_there("a.txt", "c.txt");
  rename_there("b.txt", "a.txt");
  sync();
  sync();
  const Tree expected{{"a.txt", "bee"}, {"c.txt", "ay"}};
  EXPECT_EQ(service(), expected);
  EXPECT_EQ(local(), expected);
  for (const auto& r : drive.requests()) EXPECT_NE(r.method, "PATCH") << r.path;
}

// A placeholder read but never agreed on, renamed there onto the name of a file made here since: the
// file made here is kept as a conflicted copy and the placeholder takes the name, so neither is sent twice.
TEST_F(Converge, APlaceholderRenamedThereOntoTheNameOfAFileMadeHereTakesTheName) {
  drive.add_file({"f-1", "b.txt", std::nullopt, "bee"});
  sync();
  const auto path = world.root() / "b.txt";
  SyncWorld::make_placeholder(path);
  SyncWorld::write(path, "bee");  // read: the fetch brought the service's bytes
  ASSERT_EQ(setxattr(path.c_str(), platform::kIdentityAttribute, "f-1", 3, 0), 0);
  set_drive_content_folder(*world.core, world.root());
  auto file = *drive.file("f-1");
  drive.remove_file(file.id);
  file.name = "c.txt";
  drive.add_file(file);
  SyncWorld::write(world.root() / "c.txt", "mine");
  sync();
  sync();
  const Tree there = service();
  EXPECT_EQ(local(), there);
  ASSERT_EQ(there.size(), 2u);
  EXPECT_EQ(there.at("c.txt"), "bee");
  EXPECT_TRUE(there.begin()->first.starts_with("c (conflicted copy ")) << there.begin()->first;
  EXPECT_EQ(there.begin()->second, "mine");
}

// A conflicted copy is a file of its own: the item's mark does not go with it, so nothing later takes
// it for that item.
TEST_F(Converge, AConflictedCopyCarriesNoIdentityOfTheItem) {
  drive.add_file({"f-1", "b.txt", std::nullopt, "bee"});
  refuse_downloads(true);  // listed, never here
  sync();
  const auto path = world.root() / "b.txt";
  SyncWorld::write(path, "mine");
  ASSERT_EQ(setxattr(path.c_str(), platform::kIdentityAttribute, "f-1", 3, 0), 0);
  ASSERT_TRUE(scan_local_changes(*world.core).ok());
  int copies = 0;
  for (const auto& entry : std::filesystem::directory_iterator(world.root())) {
    if (!entry.path().filename().string().starts_with("b (conflicted copy ")) continue;
    ++copies;
    EXPECT_EQ(read_file(entry.path()), "mine");
    char id[16];
    EXPECT_LT(getxattr(entry.path().c_str(), platform::kIdentityAttribute, id, sizeof id), 0);
  }
  EXPECT_EQ(copies, 1);
}

// A placeholder never read, moved here into another folder: the move is carried as an upload into
// that folder, with the bytes the service holds, never the placeholder's hole.
TEST_F(Converge, APlaceholderMovedHereIntoAnotherFolderTakesItsBytesAlong) {
  drive.add_file({"f-1", "b.txt", std::nullopt, "bee"});
  std::filesystem::create_directories(world.root() / "G");
  sync();
  const auto path = world.root() / "b.txt";
  SyncWorld::make_placeholder(path);
  std::filesystem::resize_file(path, 3);
  ASSERT_EQ(setxattr(path.c_str(), platform::kIdentityAttribute, "f-1", 3, 0), 0);
  sync();
  std::filesystem::rename(path, world.root() / "G" / "b.txt");
  sync();
  sync();
  const Tree expected{{"G/", ""}, {"G/b.txt", "bee"}};
  EXPECT_EQ(service(), expected);
  EXPECT_EQ(local(), expected);
}

// The same, the file deleted there before the move went up: the placeholder holds none of its bytes,
// so nothing is left to send, and it goes here too rather than up as a file of zeros.
TEST_F(Converge, APlaceholderMovedHereAndDeletedThereIsNotSentAsItsHole) {
  // Its bytes given back to the service, as the layer does, then moved before a sync saw that.
  const auto path = agreed_file_beside_a_folder();
  ASSERT_EQ(read_file(path), "bee");
  ASSERT_NO_FATAL_FAILURE(give_bytes_back(path));
  std::filesystem::rename(path, world.root() / "G" / "b.txt");
  drive.remove_file("f-1");
  sync();
  sync();
  const Tree expected{{"G/", ""}};
  EXPECT_EQ(service(), expected);
  EXPECT_EQ(local(), expected);
}

// The same while a read's fetch of that placeholder ends just as the move fetches its bytes: a failed
// one puts the placeholder back as it was (an empty file of its size, which moves its times), a good
// one leaves the service's bytes. Neither is an edit here, so the move carries the service's bytes
// into that folder within the cycle. The parameter is what the read's fetch leaves in the file.
class ConvergeMovedPlaceholder : public Converge, public ::testing::WithParamInterface<std::string> {};

TEST_P(ConvergeMovedPlaceholder, IsFetchedForTheMoveThoughAReadTouchedIt) {
  // Its bytes given back to the service, as the layer does, then moved before a sync saw that.
  const auto path = agreed_file_beside_a_folder();
  ASSERT_EQ(read_file(path), "bee");
  ASSERT_NO_FATAL_FAILURE(give_bytes_back(path));
  const auto moved = world.root() / "G" / "b.txt";
  std::filesystem::rename(path, moved);
  bool touched = false;
  drive.before_reply([&](const velmora::testing::RecordedRequest& request) {
    if (touched || request.method != "POST" || !request.path.ends_with("/download")) return;
    touched = true;
    const int fd = ::open(moved.c_str(), O_WRONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(::ftruncate(fd, 0), 0);
    if (GetParam().empty()) EXPECT_EQ(::ftruncate(fd, 3), 0);
    else EXPECT_EQ(::pwrite(fd, GetParam().data(), GetParam().size(), 0), static_cast<ssize_t>(GetParam().size()));
    ::close(fd);
  });
  sync();
  drive.before_reply(nullptr);
  ASSERT_TRUE(touched);
  const Tree expected{{"G/", ""}, {"G/b.txt", "bee"}};
  EXPECT_EQ(service(), expected);
  EXPECT_EQ(local(), expected);
}

INSTANTIATE_TEST_SUITE_P(ReadFetch, ConvergeMovedPlaceholder, ::testing::Values(std::string(), std::string("bee")),
                         [](const auto& info) { return info.param.empty() ? "Failed" : "Fetched"; });

// A placeholder read whole through the mount and moved at once, while the read's fetch still owes its
// verdict (its mark is still on), then the disk fills up: the bytes here are the service's, so the
// move takes them as they are. A second download would be refused by the full disk for nothing.
TEST_F(Converge, APlaceholderMovedWhileItsReadAwaitsItsVerdictIsNotFetchedAgain) {
  const auto path = agreed_file_beside_a_folder();
  ASSERT_EQ(read_file(path), "bee");
  ASSERT_EQ(setxattr(path.c_str(), platform::kPlaceholderAttribute, "1", 1, 0), 0);
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(platform::mark_dehydrated(fd), 0);
  ::close(fd);
  set_drive_content_folder(*world.core, world.root());
  std::filesystem::rename(path, world.root() / "G" / "b.txt");
  struct FullDisk : DownloadFileOperations {
    Status write_at(int, std::string_view, uint64_t) override {
      ++refused;
      return os_error(ENOSPC);
    }
    int refused = 0;
  } full;
  drive.clear_requests();
  {
    ScopedDownloadFileOperations disk(&full);
    sync();
  }
  EXPECT_EQ(full.refused, 0);
  EXPECT_EQ(drive.requests_to("/desktop/user/files/f-1/download").size(), 0u);
  const Tree expected{{"G/", ""}, {"G/b.txt", "bee"}};
  EXPECT_EQ(service(), expected);
  EXPECT_EQ(local(), expected);
  EXPECT_EQ(message(), "Kossam is up to date (1 files).");
}

// The same, but changed there since the last listing: the read's fetch, which checks for the listed
// version, brings the new bytes and then drops them (its check fails: the file is emptied back to a
// placeholder of its size). The move may not take those bytes in place; it brings the new version into
// a file of its own. The parameter: the read's bytes arrive before the cycle, or during the move's own
// download.
class ConvergeMovedPlaceholderChangedThere : public Converge, public ::testing::WithParamInterface<bool> {};

TEST_P(ConvergeMovedPlaceholderChangedThere, KeepsNoneOfTheBytesAReadWillDrop) {
  // Never read here: a placeholder of its size, holding none of its bytes.
  const auto path = agreed_file_beside_a_folder();
  ASSERT_NO_FATAL_FAILURE(give_bytes_back(path));
  {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(platform::mark_dehydrated(fd), 0);
    ::close(fd);
  }
  set_drive_content_folder(*world.core, world.root());
  drive.set_content("f-1", "BEE");
  const auto moved = world.root() / "G" / "b.txt";
  std::filesystem::rename(path, moved);
  // The read's own file: its failed check empties what it wrote, wherever the entry went.
  const int read_fd = ::open(moved.c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(read_fd, 0);
  const auto read_brings = [&] { EXPECT_EQ(::pwrite(read_fd, "BEE", 3, 0), 3); };
  bool brought = false;
  if (GetParam()) {
    drive.before_reply([&](const velmora::testing::RecordedRequest& request) {
      if (brought || request.method != "POST" || !request.path.ends_with("/download")) return;
      brought = true;
      read_brings();
    });
  } else {
    read_brings();
    brought = true;
  }
  sync();
  drive.before_reply(nullptr);
  ASSERT_TRUE(brought);
  EXPECT_EQ(::ftruncate(read_fd, 0), 0);
  EXPECT_EQ(::ftruncate(read_fd, 3), 0);
  ::close(read_fd);
  const Tree expected{{"G/", ""}, {"G/b.txt", "BEE"}};
  EXPECT_EQ(service(), expected);
  EXPECT_EQ(local(), expected);
}

INSTANTIATE_TEST_SUITE_P(ReadFetch, ConvergeMovedPlaceholderChangedThere, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "DuringTheMovesDownload" : "BeforeTheCycle"; });

// Renamed here and sent, then moved there before a pull listed the rename: the entry here follows
// from where the rename put it (a file in a renamed folder from below the folder's new name), and
// nothing is sent again.
TEST_F(Converge, AnEntryRenamedHereAndMovedThereBeforeAPullIsOneFileThere) {
  struct Case {
    const char* file;           // written and synced
    const char* renamed_from;   // then renamed here
    const char* renamed_to;
    const char* moved_into;     // the folder the service moves the file into ("" for the top)
    Tree expected;
  };
  const Case cases[] = {
      {"a.txt", "a.txt", "b.txt", "G", {{"G/", ""}, {"G/b.txt", "ay"}}},
      {"D/a.txt", "D", "E", "", {{"E/", ""}, {"a.txt", "ay"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    std::filesystem::remove_all(world.root());
    world.exec("DELETE FROM items; DELETE FROM mutation_jobs;");
    for (const auto& f : drive.files()) drive.remove_file(f.id);
    for (const auto& f : drive.folders()) drive.remove_folder(f.id);
    SyncWorld::write(world.root() / c.file, "ay");
    std::filesystem::create_directories(world.root() / "G");
    sync();
    sync();
    std::filesystem::rename(world.root() / c.renamed_from, world.root() / c.renamed_to);
    ASSERT_TRUE(scan_local_changes(*world.core).ok());
    auto jobs = list_pending_mutations(world.core->database);
    ASSERT_TRUE(jobs.ok());
    ASSERT_EQ(jobs->size(), 1u);
    ASSERT_TRUE(push_mutation(*world.core, world.session(), jobs->at(0)).ok());
    ASSERT_TRUE(mark_mutation_done(world.core->database, jobs->at(0).id).ok());
    const size_t uploads = drive.requests_to("/desktop/user/uploads").size();
    auto file = drive.files().at(0);
    file.folder_id.reset();
    for (const auto& folder : drive.folders())
      if (folder.name == c.moved_into) file.folder_id = folder.id;
    drive.remove_file(file.id);
    drive.add_file(file);
    sync();
    sync();
    Tree expected = c.expected;
    expected.emplace("G/", "");
    EXPECT_EQ(local(), expected);
    EXPECT_EQ(service(), expected);
    EXPECT_EQ(drive.requests_to("/desktop/user/uploads").size(), uploads);
  }
}

// A large folder's files are stat'ed on several threads: each change is still found, once.
TEST_F(Converge, ChangesInALargeFolderAreEachSentOnce) {
  constexpr int kFiles = 520;
  for (int i = 0; i < kFiles; ++i) SyncWorld::write(world.root() / "Big" / ("f" + std::to_string(i) + ".txt"), "v" + std::to_string(i));
  sync();
  sync();
  ASSERT_EQ(service().size(), static_cast<size_t>(kFiles + 1));
  SyncWorld::write(world.root() / "Big" / "f10.txt", "edited");
  std::filesystem::remove(world.root() / "Big" / "f500.txt");
  std::filesystem::rename(world.root() / "Big" / "f450.txt", world.root() / "Big" / "renamed.txt");
  const size_t uploads = drive.requests_to("/desktop/user/uploads").size();
  sync();
  sync();
  EXPECT_EQ(service(), local());
  EXPECT_EQ(service().at("Big/f10.txt"), "edited");
  EXPECT_FALSE(service().contains("Big/f500.txt"));
  EXPECT_EQ(service().at("Big/renamed.txt"), "v450");
  EXPECT_EQ(drive.requests_to("/desktop/user/uploads").size(), uploads + 1);  // the edit alone
}

TEST_F(Converge, AChangeOnTheServiceReachesAFileReadBefore) {
  SyncWorld::write(world.root() / "n.txt", "old");
  sync();
  drive.set_content(drive.files().at(0).id, "new version");
  sync();
  EXPECT_EQ(read_file(world.root() / "n.txt"), "new version");
  sync();
  EXPECT_EQ(service(), (Tree{{"n.txt", "new version"}}));
}

// Written nowhere since it was made or dropped.
bool all_hole(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  const bool hole = ::lseek(fd, 0, SEEK_DATA) < 0 && errno == ENXIO;
  ::close(fd);
  return hole;
}

// As the test makes it (one mark), and as the layer makes it: with its identity and dehydrated mark
// too, which on ext4 no longer fit the inode, so the attributes take a block of their own. Read once
// before the change, or never.
TEST_F(Converge, AChangeOnTheServiceDropsAHydratedPlaceholdersOldContent) {
  set_drive_content_folder(*world.core, world.root());  // as the mount names it: placeholders serve
  struct Case {
    std::string id;
    bool as_the_layer_makes_it;
    bool read_before;
  };
  for (const auto& c : {Case{"p1", false, true}, Case{"q1", true, true}, Case{"r1", true, false}}) {
    SCOPED_TRACE(c.id);
    const std::string name = c.id + ".txt";
    drive.add_file({c.id, name, std::nullopt, "abc"});
    world.add_file(c.id, name);
    const auto path = world.root() / name;
    SyncWorld::make_placeholder(path);
    if (c.as_the_layer_makes_it) {
      ASSERT_EQ(setxattr(path.c_str(), platform::kIdentityAttribute, c.id.data(), c.id.size(), 0), 0);
      ASSERT_EQ(setxattr(path.c_str(), platform::kDehydratedAttribute, "1", 1, 0), 0);
    }
    ASSERT_EQ(truncate(path.c_str(), 3), 0);
    sync();  // agreed as it stands
    if (c.read_before) {
      SyncWorld::write(path, "abc");  // read once: the layer wrote the bytes in
      if (c.as_the_layer_makes_it) {
        ASSERT_EQ(removexattr(path.c_str(), platform::kDehydratedAttribute), 0);
      }
      sync();
    }
    drive.set_content(c.id, "a longer new version");
    sync();
    struct stat st {};
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_size, 20);
    EXPECT_TRUE(all_hole(path));
    EXPECT_TRUE(platform::has_attribute(path, platform::kDehydratedAttribute));
    EXPECT_EQ(drive.requests_to("/desktop/user/uploads").size(), 0u);
  }
}

TEST_F(Converge, AnEditHereIsUploadedUnderTheSameNameAndTheOldItemGoesAfter) {
  SyncWorld::write(world.root() / "Docs" / "e.txt", "first");
  sync();
  SyncWorld::write(world.root() / "Docs" / "e.txt", "second, longer");
  sync();
  EXPECT_EQ(service(), (Tree{{"Docs/", ""}, {"Docs/e.txt", "second, longer"}}));
  sync();
  EXPECT_EQ(service(), (Tree{{"Docs/", ""}, {"Docs/e.txt", "second, longer"}}));
  EXPECT_EQ(local(), service());
  EXPECT_EQ(message(), "Kossam is up to date (1 files).");
  // The old item was deleted only after the new upload completed.
  std::vector<std::string> order;
  for (const auto& r : drive.requests()) {
    if (r.method == "DELETE") order.push_back("delete");
    if (r.path.ends_with("/complete")) order.push_back("complete");
  }
  EXPECT_THAT(order, ElementsAre("complete", "complete", "delete"));
}

// A file on the service appended to here while its edit is sent: the upload is of the bytes read
// before it went, and the cycle never takes its own upload, listed back, for a change made there.
// The next sync sends the finished file under its own name, and no conflicted copy is made.
class ConvergeAppended : public Converge, public ::testing::WithParamInterface<bool> {};

TEST_P(ConvergeAppended, AFileAppendedToWhileItsEditIsSentIsSentAgainUnderItsName) {
  const bool stop_before_agreement = GetParam();
  const auto path = world.root() / "log.txt";
  SyncWorld::write(path, "one\n");
  sync();
  SyncWorld::write(path, "one\ntwo\n");
  bool appended = false;
  drive.before_reply([&](const velmora::testing::RecordedRequest& request) {
    if (appended || request.method != "POST" || !request.path.ends_with("/desktop/user/uploads")) return;
    appended = true;
    std::ofstream(path, std::ios::app) << "three\n";
  });
  sync();
  ASSERT_TRUE(appended);
  EXPECT_EQ(service(), (Tree{{"log.txt", "one\ntwo\n"}}));
  EXPECT_EQ(message().find("up to date"), std::string::npos) << message();
  if (stop_before_agreement) {
    // A stop after the pull stored the listing and before it agreed on the file: the item holds the
    // sent version, agreed on by nothing, and the sent upload counts as not yet listed.
    world.exec("UPDATE items SET local_size = -1, local_mtime_ns = 0, local_inode = 0 WHERE is_folder = 0 AND deleted = 0;"
               "UPDATE sync_state SET pulled_sequence = 0 WHERE id = 1;");
  }
  sync();
  sync();
  EXPECT_EQ(service(), (Tree{{"log.txt", "one\ntwo\nthree\n"}}));
  EXPECT_EQ(local(), service());
  EXPECT_EQ(message(), "Kossam is up to date (1 files).");
}

INSTANTIATE_TEST_SUITE_P(Converge, ConvergeAppended, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "StopBeforeTheAgreement" : "Straight"; });

TEST_F(Converge, AChangeOnBothSidesKeepsTheLocalEditAsAConflictedCopy) {
  SyncWorld::write(world.root() / "r.txt", "base");
  sync();
  drive.set_content(drive.files().at(0).id, "theirs");
  SyncWorld::write(world.root() / "r.txt", "mine!");
  sync();
  sync();
  expect_theirs_and_a_conflicted_copy_of_mine();
}

// The user writes the file while the pull downloads the service's newer version: the download does not
// replace it, and the change on both sides keeps the user's bytes as a conflicted copy.
TEST_F(Converge, AnEditDuringThePullsDownloadOfANewerVersionIsKeptAsAConflictedCopy) {
  ASSERT_TRUE(sync_with_an_edit_during_the_download());
  // The user's bytes are here still, under the name or beside it.
  bool kept = false;
  for (const auto& [path, bytes] : local()) kept = kept || bytes == "mine!";
  EXPECT_TRUE(kept) << ::testing::PrintToString(local());
  sync();
  sync();
  expect_theirs_and_a_conflicted_copy_of_mine();
}

// The cycle whose download gave way queues the copy itself: nothing else tells of it (written beside
// a mount, it passes no layer), so a cycle run for another reason, or none, still sends it.
TEST_F(Converge, TheCopyADownloadGaveWayToIsQueuedByThatCycle) {
  ASSERT_TRUE(sync_with_an_edit_during_the_download());
  const auto jobs = world.jobs();
  EXPECT_TRUE(std::any_of(jobs.begin(), jobs.end(), [](const std::string& job) {
    return job.find("r (conflicted copy ") != std::string::npos;
  })) << ::testing::PrintToString(jobs);
  sync();
  expect_theirs_and_a_conflicted_copy_of_mine();
}

// Written in place and given its size and modification time back (as `touch -r` does): only the change
// time moved.
void edit_keeping_size_and_time(const std::filesystem::path& path, std::string_view bytes) {
  struct stat before {};
  ASSERT_EQ(::stat(path.c_str(), &before), 0);
  ASSERT_EQ(before.st_size, static_cast<off_t>(bytes.size()));
  // The change time is taken from the kernel's coarse clock: past the entry's last one, so it moves.
  for (timespec now{}; ::clock_gettime(CLOCK_REALTIME_COARSE, &now) == 0 &&
                       (now.tv_sec < before.st_ctim.tv_sec ||
                        (now.tv_sec == before.st_ctim.tv_sec && now.tv_nsec <= before.st_ctim.tv_nsec));)
    std::this_thread::yield();
  const int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::pwrite(fd, bytes.data(), bytes.size(), 0), static_cast<ssize_t>(bytes.size()));
  const timespec times[2] = {before.st_atim, before.st_mtim};
  ASSERT_EQ(::futimens(fd, times), 0);
  ::close(fd);
  struct stat after {};
  ASSERT_EQ(::stat(path.c_str(), &after), 0);
  ASSERT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec);
}

// The stamp the store keeps for a file is the one it has now, change time included, so the program's
// own marks on it do not make every scan read it again.
void expect_recorded_stamp(const SyncWorld& world, const std::string& name) {
  struct stat st {};
  ASSERT_EQ(::stat((world.root() / name).c_str(), &st), 0);
  const int64_t ctime_ns = static_cast<int64_t>(st.st_ctim.tv_sec) * 1'000'000'000 + st.st_ctim.tv_nsec;
  EXPECT_EQ(world.rows("SELECT local_ctime_ns FROM items WHERE deleted = 0 AND name = '" + name + "'"),
            std::vector<std::string>{std::to_string(ctime_ns)});
}

// An edit that keeps size and modification time is still sent: for a file made here, and for one that
// holds the service's bytes, which a newer version there then meets as a change on both sides.
TEST_F(Converge, AnEditThatKeepsSizeAndModificationTimeIsSent) {
  SyncWorld::write(world.root() / "here.txt", "made");
  SyncWorld::write(world.root() / "there.txt", "old!");
  sync();
  expect_recorded_stamp(world, "here.txt");
  std::string there_id;
  for (const auto& file : drive.files())
    if (file.name == "there.txt") there_id = file.id;
  drive.set_content(there_id, "new!");
  sync();
  ASSERT_EQ(read_file(world.root() / "there.txt"), "new!");
  expect_recorded_stamp(world, "there.txt");

  edit_keeping_size_and_time(world.root() / "here.txt", "MADE");
  edit_keeping_size_and_time(world.root() / "there.txt", "mine");
  sync();
  EXPECT_EQ(service(), (Tree{{"here.txt", "MADE"}, {"there.txt", "mine"}}));

  for (const auto& file : drive.files())
    if (file.name == "there.txt") there_id = file.id;
  drive.set_content(there_id, "them");
  edit_keeping_size_and_time(world.root() / "there.txt", "MINE");
  sync();
  sync();
  Tree there = service();
  ASSERT_EQ(there.size(), 3u) << ::testing::PrintToString(there);
  EXPECT_EQ(there["there.txt"], "them");
  const auto copy = std::find_if(there.begin(), there.end(),
                                 [](auto& e) { return e.first.starts_with("there (conflicted copy "); });
  ASSERT_NE(copy, there.end());
  EXPECT_EQ(copy->second, "MINE");
  EXPECT_EQ(local(), there);
}

// The disk fills up while the pull writes a newer version: the earlier copy stays whole, nothing of the
// new one is left here or sent, and the status names the file until a later pull fetches it.
TEST_F(Converge, AFileThePullCannotWriteIsNamedByTheStatusAndNothingOfItIsSent) {
  SyncWorld::write(world.root() / "Docs" / "n.txt", "old");
  sync();
  for (const auto& file : drive.files()) drive.set_content(file.id, "new version");
  testing::DiskFullHalfway full;
  {
    ScopedDownloadFileOperations disk(&full);
    sync();
    sync();
  }
  EXPECT_EQ(read_file(world.root() / "Docs" / "n.txt"), "old");
  EXPECT_EQ(message(), "Kossam could not fetch 1 files: Docs/n.txt.");
  EXPECT_EQ(local(), (Tree{{"Docs/", ""}, {"Docs/n.txt", "old"}}));
  EXPECT_EQ(service(), (Tree{{"Docs/", ""}, {"Docs/n.txt", "new version"}}));
  sync();
  EXPECT_EQ(read_file(world.root() / "Docs" / "n.txt"), "new version");
  EXPECT_EQ(message(), "Kossam is up to date (1 files).");
  EXPECT_EQ(drive.requests_to("/desktop/user/uploads").size(), 1u);  // the first version alone
}

// A placeholder first read while the service changes it: the bytes of the fetch under way (which its
// digest check will drop) are no edit where the mount serves the folder, since every write through the
// mount takes the mark away. Without the mount, the user wrote them.
TEST_F(Converge, TheBytesOfAFetchUnderWayAreNoEditWhereTheMountServesTheFolder) {
  drive.add_file({"f-1", "p.txt", std::nullopt, "old!"});
  refuse_downloads(true);  // listed, never here
  sync();
  drive.set_content("f-1", "new!!");
  const auto path = world.root() / "p.txt";
  SyncWorld::make_placeholder(path);
  SyncWorld::write(path, "new!!");
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(platform::mark_dehydrated(fd), 0);
  ::close(fd);
  set_drive_content_folder(*world.core, world.root());
  ASSERT_TRUE(scan_local_changes(*world.core).ok());
  EXPECT_THAT(world.jobs(), ::testing::IsEmpty());
  EXPECT_EQ(read_file(path), "new!!");
  set_drive_content_folder(*world.core, std::nullopt);
  ASSERT_TRUE(scan_local_changes(*world.core).ok());
  ASSERT_EQ(world.jobs().size(), 1u);
  EXPECT_THAT(world.jobs()[0], ::testing::StartsWith("upload|p (conflicted copy "));
}

TEST_F(Converge, TwoConflictsOfOneFileWithinOneSecondKeepTwoCopies) {
  ManualClock clock(std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now()));
  ScopedTime time(&clock);
  drive.add_file({"theirs-1", "c.txt", std::nullopt, "theirs"});
  refuse_downloads(true);  // listed, not here yet
  sync();
  // The scan keeps the first as a conflicted copy; the program stops before its push.
  SyncWorld::write(world.root() / "c.txt", "one");
  ASSERT_TRUE(scan_local_changes(*world.core).ok());
  SyncWorld::write(world.root() / "c.txt", "two");
  refuse_downloads(false);
  for (int i = 0; i < 3; ++i) sync();
  const std::string first = conflict_copy_name("c.txt");
  const std::string second = first.substr(0, first.size() - 4) + " (2).txt";
  EXPECT_EQ(service(), (Tree{{first, "one"}, {second, "two"}, {"c.txt", "theirs"}}));
  EXPECT_EQ(local(), (Tree{{first, "one"}, {second, "two"}, {"c.txt", "theirs"}}));
}

TEST_F(Converge, AJobRunningAtACrashIsNotSentAgainWhenTheServiceHasIt) {
  SyncWorld::write(world.root() / "Local" / "local-0.txt", "zero");
  ASSERT_TRUE(scan_local_changes(*world.core).ok());
  ASSERT_TRUE(scan_local_changes(*world.core).ok());  // a path with a waiting job gets no second one
  auto jobs = list_pending_mutations(world.core->database).value();
  ASSERT_EQ(jobs.size(), 2u);
  // Both jobs reach the service, then the program dies before it writes "done".
  for (const auto& job : jobs) {
    ASSERT_TRUE(mark_mutation_running(world.core->database, job.id).ok());
    ASSERT_TRUE(push_mutation(*world.core, world.session(), job).ok());
  }
  world.restart();
  world.use_drive(drive);
  sync();
  sync();
  EXPECT_EQ(drive.folders().size(), 1u);
  EXPECT_EQ(service(), (Tree{{"Local/", ""}, {"Local/local-0.txt", "zero"}}));
  EXPECT_EQ(drive.requests_to("/desktop/user/uploads").size(), 1u);
}

// A file or a folder removed here, its deletion carried out there as the program died (the job not
// written done): tried again, the deletion is done, with nothing sent and no failure shown.
TEST(ConvergeAfterAStop, ADeletionCarriedOutThereAtACrashIsDoneWhenTriedAgain) {
  for (const std::string removed : {"a.txt", "D"}) {
    SCOPED_TRACE(removed);
    testing::DriveSides sides;
    const auto root = sides.world.root();
    SyncWorld::write(root / "anchor.txt", "anchor");
    SyncWorld::write(root / "a.txt", "a");
    SyncWorld::write(root / "D" / "d.txt", "in D");
    sides.syncs(2);
    std::filesystem::remove_all(root / removed);
    ASSERT_TRUE(scan_local_changes(*sides.world.core).ok());
    const auto jobs = list_pending_mutations(sides.world.core->database).value();
    ASSERT_EQ(jobs.size(), 1u);
    ASSERT_EQ(jobs[0].type, MutationType::Delete);
    ASSERT_TRUE(mark_mutation_running(sides.world.core->database, jobs[0].id).ok());
    ASSERT_TRUE(push_mutation(*sides.world.core, sides.world.session(), jobs[0]).ok());
    sides.world.restart();
    sides.world.use_drive(sides.drive);
    sides.drive.clear_requests();
    sides.sync();
    Tree expected{{"D/", ""}, {"D/d.txt", "in D"}, {"a.txt", "a"}, {"anchor.txt", "anchor"}};
    std::erase_if(expected, [&](const auto& e) { return e.first.starts_with(removed); });
    EXPECT_EQ(sides.message(), up_to_date(expected));
    EXPECT_EQ(sides.service(), expected);
    EXPECT_EQ(sides.local(), expected);
    EXPECT_TRUE(list_pending_mutations(sides.world.core->database).value().empty());
    for (const auto& request : sides.drive.requests()) EXPECT_NE(request.method, "DELETE") << request.path;
  }
}

// Two files of the same bytes sent in one cycle, the first (new, or an agreed file edited) refused once
// and tried again after the second went up: the second's send, which no item stands for yet, is not
// the first one's earlier send renamed there. Each file stays, once on each side.
TEST(ConvergeAfterAFailure, AFileTriedAgainNeverTakesAnotherFilesSendOfItsBytesForItsOwn) {
  for (const bool edited : {false, true}) {
    SCOPED_TRACE(edited ? "an edit" : "a new file");
    testing::DriveSides sides;
    const auto root = sides.world.root();
    if (edited) {
      SyncWorld::write(root / "a.txt", "old");
      sides.syncs(2);
    }
    SyncWorld::write(root / "a.txt", "same bytes");
    SyncWorld::write(root / "b.txt", "same bytes");
    sides.drive.fail_next("/desktop/user/uploads", 503);
    sides.syncs(2);
    const Tree expected{{"a.txt", "same bytes"}, {"b.txt", "same bytes"}};
    EXPECT_EQ(sides.service(), expected);
    EXPECT_EQ(sides.local(), expected);
    EXPECT_TRUE(sides.trash().empty()) << ::testing::PrintToString(sides.trash());
    EXPECT_EQ(sides.message(), up_to_date(expected));
  }
}

// A file (new, or an agreed file edited) whose first try was cut off before its bytes went up, while the
// service's user made a file of those very bytes under another name or in another folder: nothing of
// this job is there to find, so the retry sends it where it is, never taking the user's file for its
// own send moved there. Both files stay, on both sides. Removed here before the retry, the file has
// nothing there to withdraw: the user's file stays.
TEST(ConvergeAfterAFailure, AFileTriedAgainAfterACutTryNeverTakesTheServicesFileOfItsBytesForItsSend) {
  struct Case {
    const char* name;
    const char* folder;  // the service's folder for the user's file: "" the top
    const char* file;
  };
  const Case cases[] = {{"another name beside it", "", "c.txt"},
                        {"its name in another folder", "E", "a.txt"},
                        {"another name in another folder", "E", "c.txt"}};
  for (const bool edited : {false, true})
    for (const bool removed : {false, true})
      for (const Case& c : cases) {
        SCOPED_TRACE(std::string(edited ? "an edit, " : "a new file, ") + (removed ? "removed here, " : "") + c.name);
        testing::DriveSides sides;
        const auto root = sides.world.root();
        std::filesystem::create_directories(root / "E");
        if (edited) SyncWorld::write(root / "a.txt", "old");
        sides.syncs(2);
        SyncWorld::write(root / "a.txt", "same bytes");
        sides.drive.fail_next("/desktop/user/uploads", 503);
        sides.sync();
        ASSERT_EQ(sides.service().count("a.txt"), edited ? 1u : 0u);
        const std::string folder = c.folder;
        sides.drive.add_file({"made-there", c.file, folder.empty() ? std::nullopt : std::optional(sides.id_of(folder)),
                              "same bytes"});
        if (removed) std::filesystem::remove(root / "a.txt");
        sides.syncs(2);
        const std::string theirs = folder.empty() ? c.file : folder + "/" + c.file;
        Tree expected{{"E/", ""}, {"a.txt", "same bytes"}, {theirs, "same bytes"}};
        if (removed) expected.erase("a.txt");
        EXPECT_EQ(sides.service(), expected);
        EXPECT_EQ(sides.local(), expected);
        EXPECT_TRUE(sides.trash().empty()) << ::testing::PrintToString(sides.trash());
      }
}

TEST_F(Converge, AFileSentBeforeACrashAndDeletedThereGoesToTheTrashInOneSync) {
  SyncWorld::write(world.root() / "anchor.txt", "anchor");
  sync();
  std::filesystem::create_directories(world.root() / "F");
  SyncWorld::write(world.root() / "b.txt", "bee");
  ASSERT_TRUE(scan_local_changes(*world.core).ok());
  // Every job reaches the service; the upload is written "done", the program dies before the rest.
  const auto jobs = list_pending_mutations(world.core->database).value();
  for (const auto& job : jobs) {
    ASSERT_TRUE(mark_mutation_running(world.core->database, job.id).ok());
    ASSERT_TRUE(push_mutation(*world.core, world.session(), job).ok());
    if (job.type == MutationType::Upload) {
      ASSERT_TRUE(mark_mutation_done(world.core->database, job.id).ok());
    }
  }
  world.restart();
  world.use_drive(drive);
  for (const auto& f : drive.files())
    if (f.name == "b.txt") drive.remove_file(f.id);
  sync();
  EXPECT_EQ(service(), (Tree{{"F/", ""}, {"anchor.txt", "anchor"}}));
  EXPECT_EQ(local(), service());
  const Tree trash = testing::local_tree(world.root() / "Trash");
  ASSERT_EQ(trash.size(), 1u);
  EXPECT_TRUE(trash.begin()->first.ends_with("b.txt"));
  EXPECT_EQ(trash.begin()->second, "bee");
  EXPECT_EQ(drive.requests_to("/desktop/user/uploads").size(), 2u);
}

TEST_F(Converge, AFileEditedAfterItWasSentAndDeletedThereIsSentAgainByTheNextSync) {
  SyncWorld::write(world.root() / "anchor.txt", "anchor");
  sync();
  SyncWorld::write(world.root() / "b.txt", "bee");
  ASSERT_TRUE(scan_local_changes(*world.core).ok());
  const auto jobs = list_pending_mutations(world.core->database).value();
  ASSERT_EQ(jobs.size(), 1u);
  ASSERT_TRUE(push_mutation(*world.core, world.session(), jobs[0]).ok());
  ASSERT_TRUE(mark_mutation_done(world.core->database, jobs[0].id).ok());
  SyncWorld::write(world.root() / "b.txt", "bee, edited");
  for (const auto& f : drive.files())
    if (f.name == "b.txt") drive.remove_file(f.id);
  sync();  // the pull finds the sent file gone there and keeps the edit
  EXPECT_EQ(read_file(world.root() / "b.txt"), "bee, edited");
  sync();  // within the same second as the pull before
  EXPECT_EQ(service(), (Tree{{"anchor.txt", "anchor"}, {"b.txt", "bee, edited"}}));
  EXPECT_EQ(local(), service());
}

// The clock set back or forward around a file's upload, which a stop kept from its pull, and the file
// edited here before the next start: that start still knows what was sent, and the file is one file on
// both sides, with the edit.
TEST(ConvergeUnderAClockStep, AFileSentBeforeAStopAndEditedHereIsOneFile) {
  using std::chrono::hours;
  struct Case {
    const char* name;
    hours before_first_pull, before_upload, before_restart;
  };
  const Case cases[] = {
      {"set back an hour after a pull", hours(0), hours(-1), hours(0)},
      {"a pull an hour ahead, then set right", hours(1), hours(-1), hours(0)},
      {"set back an hour after the upload", hours(0), hours(0), hours(-1)},
      {"set forward an hour after the upload", hours(0), hours(0), hours(1)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ManualClock clock(std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now()));
    ScopedTime time(&clock);
    FakeDriveService drive;
    SyncWorld world;
    const auto sync = [&] {
      world.use_drive(drive);  // a session fresh at whatever time the clock says
      auto ran = run_sync_cycle(*world.core);
      ASSERT_TRUE(ran.ok()) << ran.error().full();
    };
    clock.advance(c.before_first_pull);
    SyncWorld::write(world.root() / "anchor.txt", "anchor");
    sync();
    clock.advance(c.before_upload);
    SyncWorld::write(world.root() / "b.txt", "bee");
    ASSERT_TRUE(scan_local_changes(*world.core).ok());
    const auto jobs = list_pending_mutations(world.core->database).value();
    ASSERT_EQ(jobs.size(), 1u);
    world.use_drive(drive);
    ASSERT_TRUE(push_mutation(*world.core, world.session(), jobs[0]).ok());
    ASSERT_TRUE(mark_mutation_done(world.core->database, jobs[0].id).ok());
    clock.advance(c.before_restart);
    world.restart();
    SyncWorld::write(world.root() / "b.txt", "bee, edited");
    sync();
    sync();
    const Tree expected{{"anchor.txt", "anchor"}, {"b.txt", "bee, edited"}};
    EXPECT_EQ(testing::service_tree(drive), expected);
    EXPECT_EQ(testing::local_tree(world.root()), expected);
  }
}

// A file's upload into an agreed folder cut by a stop, the folder then removed here with the clock set
// back: the jobs go out in the order they were queued, so the retried upload finds its file gone and
// withdraws what it sent before the folder's deletion looks there, and the folder goes on both sides.
TEST(ConvergeUnderAClockStep, AFolderRemovedHereAfterAStopDuringAnUploadIntoItGoesThere) {
  using std::chrono::hours;
  struct Case {
    const char* name;
    hours before_upload, before_removal;
  };
  const Case cases[] = {
      {"set back an hour before the removal", hours(0), hours(-1)},
      {"an upload an hour ahead, then set right", hours(1), hours(-1)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ManualClock clock(std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now()));
    ScopedTime time(&clock);
    FakeDriveService drive;
    SyncWorld world;
    const auto sync = [&] {
      world.use_drive(drive);
      auto ran = run_sync_cycle(*world.core);
      ASSERT_TRUE(ran.ok()) << ran.error().full();
    };
    SyncWorld::write(world.root() / "anchor.txt", "anchor");
    std::filesystem::create_directory(world.root() / "D");
    sync();
    clock.advance(c.before_upload);
    SyncWorld::write(world.root() / "D" / "a.txt", "ay");
    ASSERT_TRUE(scan_local_changes(*world.core).ok());
    const auto jobs = list_pending_mutations(world.core->database).value();
    ASSERT_EQ(jobs.size(), 1u);
    world.use_drive(drive);
    ASSERT_TRUE(mark_mutation_running(world.core->database, jobs[0].id).ok());
    ASSERT_TRUE(push_mutation(*world.core, world.session(), jobs[0]).ok());
    world.restart();  // the stop came before the job was closed
    clock.advance(c.before_removal);
    std::filesystem::remove_all(world.root() / "D");
    sync();
    sync();
    const Tree expected{{"anchor.txt", "anchor"}};
    EXPECT_EQ(testing::service_tree(drive), expected);
    EXPECT_EQ(testing::local_tree(world.root()), expected);
  }
}

TEST_F(Converge, TemporaryDownloadFilesAreNeverScannedAndAreSweptAtStart) {
  const auto temp = world.root() / "Docs" / ".~kossam-0b5e7f3c-1d2a-4c4e-9a57-0c0ffee00001.part";
  SyncWorld::write(temp, "half a download");
  ASSERT_TRUE(scan_local_changes(*world.core).ok());
  EXPECT_THAT(world.jobs(), ElementsAre("create_folder|Docs|-|Docs|pending"));
  world.restart();
  EXPECT_FALSE(std::filesystem::exists(temp));
  EXPECT_TRUE(std::filesystem::exists(world.root() / "Docs"));
}

TEST_F(Converge, LocalChangesNotYetSentKeepTheStatusFromUpToDate) {
  drive.set_storage_reply("wasabi", 500, std::nullopt);
  drive.set_storage_reply("b2", 500, std::nullopt);
  SyncWorld::write(world.root() / "w.txt", "waiting");
  sync();
  EXPECT_EQ(message().find("up to date"), std::string::npos) << message();
  EXPECT_EQ(read_core_status(*world.core).value().pending_mutation_count, 1u);
  drive.set_storage_reply("wasabi", 200, "\"e\"");
  sync();
  EXPECT_EQ(message(), "Kossam is up to date (1 files).");
  EXPECT_EQ(read_core_status(*world.core).value().pending_mutation_count, 0u);
}

// Without a mount the drive folder is plain: the pull brings every file there, each checked before it
// takes its name, and the status calls the drive up to date only once they all arrived.
class PlainFolder : public Converge {
 protected:
  // The files here whose names mark them as a download's temporary file.
  size_t temporary_files() const {
    size_t count = 0;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(world.root()))
      count += entry.path().filename().string().starts_with(".~kossam-") ? 1 : 0;
    return count;
  }
  SyncState state() const { return world.core->with_state([](CoreState& s) { return s.sync_state; }); }
};

TEST_F(PlainFolder, FilesMadeThereArriveWithTheirBytesAndAreNotSentBack) {
  drive.add_folder({"folder-docs", "Docs"});
  drive.add_folder({"folder-empty", "Empty", std::string("folder-docs")});
  drive.add_file({"file-a", "a.txt", std::string("folder-docs"), "alpha"});
  drive.add_file({"file-b", "b.txt", std::nullopt, "bee"});
  sync();
  EXPECT_EQ(local(), (Tree{{"Docs/", ""}, {"Docs/Empty/", ""}, {"Docs/a.txt", "alpha"}, {"b.txt", "bee"}}));
  EXPECT_EQ(message(), "Kossam is up to date (2 files).");
  sync();
  EXPECT_EQ(local(), service());
  EXPECT_TRUE(drive.requests_to("/desktop/user/uploads").empty());
  for (const auto& request : drive.requests_to("/desktop/user/folders")) EXPECT_EQ(request.method, "GET");
  EXPECT_TRUE(world.jobs().empty());
  // Agreed on, so a removal here is sent as one.
  std::filesystem::remove(world.root() / "Docs" / "a.txt");
  sync();
  EXPECT_EQ(service(), (Tree{{"Docs/", ""}, {"Docs/Empty/", ""}, {"b.txt", "bee"}}));
}

TEST_F(PlainFolder, DownloadsThatFailKeepTheStatusFromUpToDateAndSayHowManyAreNotHere) {
  drive.add_file({"file-a", "a.txt", std::nullopt, "alpha"});
  drive.add_file({"file-b", "b.txt", std::nullopt, "bee"});
  velmora::testing::FakeFile wrong{"file-c", "c.txt", std::nullopt, "sea"};
  wrong.listed_sha256 = std::string(64, 'f');
  drive.add_file(wrong);
  refuse_downloads(true);
  sync();
  EXPECT_EQ(local(), Tree{});
  EXPECT_EQ(message(), "Kossam could not fetch 3 files: a.txt, b.txt, c.txt.");
  EXPECT_EQ(state(), SyncState::Error);
  EXPECT_EQ(temporary_files(), 0u);
  refuse_downloads(false);
  sync();
  // The one whose bytes never match what is listed stays out, and is still counted.
  EXPECT_EQ(local(), (Tree{{"a.txt", "alpha"}, {"b.txt", "bee"}}));
  EXPECT_EQ(message(), "Kossam could not fetch 1 files: c.txt.");
  EXPECT_EQ(temporary_files(), 0u);
  drive.remove_file("file-c");
  sync();
  EXPECT_EQ(message(), "Kossam is up to date (2 files).");
}

TEST_F(PlainFolder, AFileListedAnewThereReplacesTheEarlierVersionHere) {
  drive.add_file({"file-b", "b.txt", std::nullopt, "first"});
  sync();
  ASSERT_EQ(read_file(world.root() / "b.txt"), "first");
  drive.set_content("file-b", "second, longer");
  sync();
  EXPECT_EQ(read_file(world.root() / "b.txt"), "second, longer");
  EXPECT_EQ(message(), "Kossam is up to date (1 files).");
  sync();
  EXPECT_EQ(local(), (Tree{{"b.txt", "second, longer"}}));
  EXPECT_EQ(service(), local());
  EXPECT_TRUE(drive.requests_to("/desktop/user/uploads").empty());
}

// A placeholder the in-process layer laid down in the plain folder fetches nothing by itself: the pull
// brings its bytes, whether the placeholder was agreed on before or not.
TEST_F(PlainFolder, APlaceholderLeftInThePlainFolderGivesWayToItsBytes) {
  drive.add_file({"file-p", "p.txt", std::nullopt, "abc"});
  refuse_downloads(true);
  sync();
  const auto path = world.root() / "p.txt";
  SyncWorld::make_placeholder(path);  // as the layer's refresh lays it down
  ASSERT_EQ(setxattr(path.c_str(), platform::kIdentityAttribute, "file-p", 6, 0), 0);
  ASSERT_EQ(setxattr(path.c_str(), platform::kDehydratedAttribute, "1", 1, 0), 0);
  ASSERT_EQ(truncate(path.c_str(), 3), 0);
  sync();
  EXPECT_EQ(message(), "Kossam could not fetch 1 files: p.txt.");
  refuse_downloads(false);
  sync();
  EXPECT_EQ(read_file(path), "abc");
  EXPECT_FALSE(platform::has_attribute(path, platform::kDehydratedAttribute));
  EXPECT_EQ(message(), "Kossam is up to date (1 files).");
  sync();
  EXPECT_EQ(local(), service());
  EXPECT_TRUE(drive.requests_to("/desktop/user/uploads").empty());
}

// What the user writes at the file's name while its download runs is never replaced: the download
// takes the name and the user's bytes stay beside it as a conflicted copy, which is sent.
TEST(PlainFolderDownload, AFileWrittenHereWhileItsDownloadRunsIsKeptAsAConflictedCopy) {
  struct Case {
    const char* name;
    bool agreed_before;  // the earlier version was here and agreed on; else the file is new there
  };
  for (const Case& c : {Case{"new there", false}, Case{"listed anew there", true}}) {
    SCOPED_TRACE(c.name);
    FakeDriveService service_side;
    SyncWorld here;
    here.use_drive(service_side);
    const auto sync_here = [&] {
      auto ran = run_sync_cycle(*here.core);
      ASSERT_TRUE(ran.ok()) << ran.error().full();
    };
    service_side.add_file({"file-b", "b.txt", std::nullopt, "first"});
    if (c.agreed_before) {
      sync_here();
      ASSERT_EQ(read_file(here.root() / "b.txt"), "first");
    }
    service_side.set_content("file-b", "theirs");
    service_side.before_reply([&](const velmora::testing::RecordedRequest& request) {
      if (request.path.ends_with("/file-b/download")) SyncWorld::write(here.root() / "b.txt", "mine, written meanwhile");
    });
    sync_here();
    service_side.before_reply(nullptr);
    Tree after = testing::local_tree(here.root());
    ASSERT_TRUE(after.contains("b.txt"));
    EXPECT_EQ(after.extract("b.txt").mapped(), "theirs");
    ASSERT_EQ(after.size(), 1u);
    EXPECT_TRUE(after.begin()->first.starts_with("b (conflicted copy ")) << after.begin()->first;
    EXPECT_EQ(after.begin()->second, "mine, written meanwhile");
    sync_here();
    sync_here();
    EXPECT_EQ(testing::service_tree(service_side), testing::local_tree(here.root()));
  }
}

}  // namespace
}  // namespace velmora::core
