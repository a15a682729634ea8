// Whole cycles on a real folder and a real SQLite file against the fake drive service, for changes
// that must settle. Both trees and the status tell the end.
#include <gtest/gtest.h>

#include <map>

#include "drive/sync/sync_cycle.h"
#include "tests/sync/convergence_trees.h"
#include "tests/sync/sync_world.h"

namespace velmora::core {
namespace {

using testing::SyncWorld;
using velmora::testing::FakeDriveService;
using Tree = std::map<std::string, std::string>;

class Settle : public ::testing::Test {
 protected:
  void SetUp() override {
    world.use_drive(drive);
    drive.keep_tree_whole(true);  // as the service keeps it: nothing goes into a folder it does not hold
  }
  void sync() {
    auto ran = run_sync_cycle(*world.core);
    ASSERT_TRUE(ran.ok()) << ran.error().full();
  }
  void syncs(int count) {
    for (int i = 0; i < count; ++i) sync();
  }
  Tree service() const { return testing::service_tree(drive); }
  Tree local() const { return testing::local_tree(world.root()); }
  Tree trash() const { return testing::local_tree(world.root() / "Trash"); }
  std::string message() const { return world.core->with_state([](CoreState& s) { return s.message; }); }
  std::string id_of(const std::string& name) const {
    for (const auto& f : drive.files())
      if (f.name == name) return f.id;
    for (const auto& f : drive.folders())
      if (f.name == name) return f.id;
    return {};
  }
  // Deletes a folder there with everything in it, as the service's user does.
  void remove_there(const std::string& folder_id) {
    for (const auto& f : drive.folders())
      if (f.parent_id == folder_id) remove_there(f.id);
    for (const auto& f : drive.files())
      if (f.folder_id == folder_id) drive.remove_file(f.id);
    drive.remove_folder(folder_id);
  }

  FakeDriveService drive;
  SyncWorld world;
};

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

}  // namespace
}  // namespace velmora::core
