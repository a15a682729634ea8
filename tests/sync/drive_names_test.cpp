// Names through whole cycles on a real folder and a real SQLite file: names that differ only in letter
// case are two entries on both sides.
#include <gtest/gtest.h>

#include <map>
#include <vector>

#include "drive/sync/sync_cycle.h"
#include "tests/sync/convergence_trees.h"
#include "tests/sync/sync_world.h"

namespace velmora::core {
namespace {

using testing::SyncWorld;
using velmora::testing::FakeDriveService;
using Tree = std::map<std::string, std::string>;

class DriveNames : public ::testing::Test {
 protected:
  void SetUp() override {
    world.use_drive(drive);
    drive.keep_tree_whole(true);
  }
  void sync() {
    auto ran = run_sync_cycle(*world.core);
    ASSERT_TRUE(ran.ok()) << ran.error().full();
  }
  Tree service() const { return testing::service_tree(drive); }
  Tree local() const { return testing::local_tree(world.root()); }
  std::string message() const { return world.core->with_state([](CoreState& s) { return s.message; }); }
  size_t uploads() const { return drive.requests_to("/desktop/user/uploads").size(); }

  FakeDriveService drive;
  SyncWorld world;
};

TEST_F(DriveNames, NamesThatDifferOnlyInCaseMadeHereAreTwoEntriesThere) {
  SyncWorld::write(world.root() / "Note.txt", "upper");
  SyncWorld::write(world.root() / "note.txt", "lower");
  SyncWorld::write(world.root() / "Docs" / "a.txt", "in Docs");
  SyncWorld::write(world.root() / "docs" / "a.txt", "in docs");
  sync();
  sync();
  const Tree expected{{"Docs/", ""},          {"Docs/a.txt", "in Docs"}, {"docs/", ""},
                      {"docs/a.txt", "in docs"}, {"Note.txt", "upper"},     {"note.txt", "lower"}};
  EXPECT_EQ(service(), expected);
  EXPECT_EQ(local(), expected);
  EXPECT_EQ(uploads(), 4u);
  EXPECT_EQ(message(), "Kossam is up to date (4 files).");

  // An edit of one reaches its own item only.
  SyncWorld::write(world.root() / "note.txt", "lower, edited");
  SyncWorld::write(world.root() / "docs" / "a.txt", "in docs, edited");
  sync();
  sync();
  Tree edited = expected;
  edited["note.txt"] = "lower, edited";
  edited["docs/a.txt"] = "in docs, edited";
  EXPECT_EQ(service(), edited);
  EXPECT_EQ(local(), edited);

  // So does a deletion.
  std::filesystem::remove(world.root() / "Note.txt");
  std::filesystem::remove_all(world.root() / "Docs");
  sync();
  sync();
  const Tree left{{"docs/", ""}, {"docs/a.txt", "in docs, edited"}, {"note.txt", "lower, edited"}};
  EXPECT_EQ(service(), left);
  EXPECT_EQ(local(), left);
}

// The plain folder shows nothing of the service by itself: each file is written here with the
// service's bytes, as a layer's fetch leaves it.
TEST_F(DriveNames, NamesThatDifferOnlyInCaseMadeThereAreTwoEntriesHere) {
  drive.add_folder({"f-upper", "Docs"});
  drive.add_folder({"f-lower", "docs"});
  drive.add_file({"a-upper", "a.txt", "f-upper", "in Docs"});
  drive.add_file({"a-lower", "a.txt", "f-lower", "in docs"});
  drive.add_file({"n-upper", "Note.txt", std::nullopt, "upper"});
  drive.add_file({"n-lower", "note.txt", std::nullopt, "lower"});
  sync();
  EXPECT_EQ(world.rows("SELECT relative_path FROM items ORDER BY relative_path"),
            (std::vector<std::string>{"Docs", "Docs\\a.txt", "Note.txt", "docs", "docs\\a.txt", "note.txt"}));
  const Tree expected{{"Docs/", ""},          {"Docs/a.txt", "in Docs"}, {"docs/", ""},
                      {"docs/a.txt", "in docs"}, {"Note.txt", "upper"},     {"note.txt", "lower"}};
  for (const auto& [path, bytes] : expected)
    if (!path.ends_with("/")) SyncWorld::write(world.root() / path, bytes);
  sync();
  sync();
  EXPECT_EQ(local(), expected);
  EXPECT_EQ(service(), expected);
  EXPECT_EQ(uploads(), 0u);
  EXPECT_EQ(message(), "Kossam is up to date (4 files).");

  // An edit here reaches the one item it belongs to.
  SyncWorld::write(world.root() / "note.txt", "lower, edited");
  SyncWorld::write(world.root() / "Docs" / "a.txt", "in Docs, edited");
  sync();
  sync();
  Tree edited = expected;
  edited["note.txt"] = "lower, edited";
  edited["Docs/a.txt"] = "in Docs, edited";
  EXPECT_EQ(local(), edited);
  EXPECT_EQ(service(), edited);
  EXPECT_EQ(uploads(), 2u);
}

}  // namespace
}  // namespace velmora::core
