// Whole cycles whose drive folder is not the one the store agreed with (emptied, swapped for another
// folder, or one marked earlier): nothing is deleted or sent there, and the status says why.
#include "drive/sync/drive_mark.h"

#include <gtest/gtest.h>
#include <sys/xattr.h>

#include <map>

#include "drive/sync/sync_cycle.h"
#include "tests/sync/convergence_trees.h"
#include "tests/sync/drive_sides.h"
#include "tests/sync/sync_world.h"

namespace velmora::core {
namespace {

using testing::SyncWorld;
using velmora::testing::FakeDriveService;
using Tree = std::map<std::string, std::string>;

class DriveMark : public ::testing::Test, protected testing::DriveSides {
 protected:
  void SetUp() override {
    SyncWorld::write(world.root() / "a.txt", "ay");
    SyncWorld::write(world.root() / "b.txt", "bee");
    SyncWorld::write(world.root() / "G" / "c.txt", "see");
    sync();
    ASSERT_EQ(service(), agreed);
    drive.clear_requests();
  }
  SyncState state() const { return world.core->with_state([](CoreState& s) { return s.sync_state; }); }
  size_t deletions() const {
    size_t sent = 0;
    for (const auto& r : drive.requests()) sent += r.method == "DELETE";
    return sent;
  }

  const Tree agreed{{"G/", ""}, {"G/c.txt", "see"}, {"a.txt", "ay"}, {"b.txt", "bee"}};
};

enum class Stranger { Empty, Foreign, MarkedEarlier };

class DriveMarkStranger : public DriveMark, public ::testing::WithParamInterface<Stranger> {};

// The drive folder set aside and another in its place: the cycle proves nothing, so it deletes and
// sends nothing; the real folder back, the next cycle is up to date with every file still there.
TEST_P(DriveMarkStranger, AFolderThatIsNotTheDriveFolderQueuesNoDeletionAndTheStatusSaysWhy) {
  const auto aside = world.outside() / "aside";
  std::filesystem::rename(world.root(), aside);
  std::filesystem::create_directories(world.root());
  if (GetParam() == Stranger::Foreign) SyncWorld::write(world.root() / "other.txt", "not the drive's");
  if (GetParam() == Stranger::MarkedEarlier) {
    ASSERT_EQ(setxattr(world.root().c_str(), kDriveMarkAttribute, "older", 5, 0), 0);
  }

  auto ran = run_sync_cycle(*world.core);
  ASSERT_FALSE(ran.ok());
  EXPECT_EQ(ran.error().message(), kDriveFolderUnprovenText);
  EXPECT_EQ(message(), kDriveFolderUnprovenText);
  EXPECT_EQ(state(), SyncState::Error);
  EXPECT_EQ(deletions(), 0u);
  EXPECT_TRUE(drive.requests_to("/desktop/user/uploads").empty()) << "nothing of another folder is sent";
  EXPECT_TRUE(list_pending_mutations(world.core->database).value().empty());
  EXPECT_EQ(service(), agreed);

  std::filesystem::remove_all(world.root());
  std::filesystem::rename(aside, world.root());
  sync();
  EXPECT_EQ(service(), agreed);
  EXPECT_EQ(testing::local_tree(world.root()), agreed);
  EXPECT_EQ(message(), "Kossam is up to date (3 files).");
}

INSTANTIATE_TEST_SUITE_P(Folders, DriveMarkStranger,
                         ::testing::Values(Stranger::Empty, Stranger::Foreign, Stranger::MarkedEarlier));

// The user's own deletions in the marked folder go, all of them; so do those in a folder from before
// the mark (its agreed files prove it), which takes the mark.
TEST_F(DriveMark, DeletionsInTheDriveFolderAreSentWithOrWithoutItsMark) {
  std::filesystem::remove(world.root() / "a.txt");
  sync();
  EXPECT_EQ(service(), (Tree{{"G/", ""}, {"G/c.txt", "see"}, {"b.txt", "bee"}}));

  ASSERT_EQ(removexattr(world.root().c_str(), kDriveMarkAttribute), 0);
  std::filesystem::remove(world.root().parent_path() / ".local" / "share" / "Kossam" / kDriveMarkFileName);
  std::filesystem::remove(world.root() / "b.txt");
  sync();
  EXPECT_EQ(service(), (Tree{{"G/", ""}, {"G/c.txt", "see"}}));
  char value[64];
  EXPECT_GT(getxattr(world.root().c_str(), kDriveMarkAttribute, value, sizeof value), 0);

  std::filesystem::remove(world.root() / "G" / "c.txt");
  sync();
  EXPECT_EQ(service(), (Tree{{"G/", ""}}));
}

}  // namespace
}  // namespace velmora::core
