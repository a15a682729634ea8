// Names through the real FUSE mount: entries made or renamed through the mounted drive folder under a
// name the service's other systems cannot hold are shown once, under their own name, and never sent;
// names that differ only in letter case are two entries. Skipped where /dev/fuse cannot be used.
#include <gtest/gtest.h>

#include <map>

#include "drive/placeholders/src/provider/sync_root_registration.h"
#include "drive/sync/sync_cycle.h"
#include "platform/fuse/fuse_cloud_files.h"
#include "tests/sync/convergence_trees.h"
#include "tests/fuse/mounted_sides.h"
#include "tests/sync/sync_world.h"

namespace velmora::core {
namespace {

using testing::SyncWorld;
using velmora::testing::FakeDriveService;
using Tree = std::map<std::string, std::string>;

class MountNames : public testing::MountedSides {};

TEST_F(MountNames, AnOddNameWrittenThroughTheMountIsShownOnceAndNeverSent) {
  SyncWorld::write(world.root() / "ok.txt", "fine");
  SyncWorld::write(world.root() / "x:y?.txt", "odd");
  SyncWorld::write(world.root() / "dot.", "dot");
  SyncWorld::write(world.root() / "folders" / "in.txt", "kept");
  for (int i = 0; i < 3; ++i) sync();
  EXPECT_EQ(service(), (Tree{{"ok.txt", "fine"}}));
  EXPECT_EQ(local(), (Tree{{"dot.", "dot"}, {"folders/", ""}, {"folders/in.txt", "kept"}, {"ok.txt", "fine"}, {"x:y?.txt", "odd"}}));
  EXPECT_EQ(message(), "Kossam is up to date (1 files). 3 names are not synced: \"dot.\" (other systems cannot hold this "
                       "name), \"folders\" (a name Kossam keeps for itself), \"x:y?.txt\" (other systems cannot hold this name).");
}

TEST_F(MountNames, AFileRenamedThroughTheMountToAnOddNameIsNeitherRenamedNorDeletedThere) {
  drive.add_file({"a", "a.txt", std::nullopt, "ay"});
  sync();
  ASSERT_EQ(local(), (Tree{{"a.txt", "ay"}}));
  std::filesystem::rename(world.root() / "a.txt", world.root() / "a|b.txt");
  for (int i = 0; i < 3; ++i) sync();
  EXPECT_EQ(service(), (Tree{{"a.txt", "ay"}}));
  EXPECT_EQ(local()["a|b.txt"], "ay");
  EXPECT_FALSE(std::filesystem::exists(world.root() / "a_b.txt"));
  EXPECT_NE(message().find("\"a|b.txt\" (other systems cannot hold this name)"), std::string::npos) << message();
}

TEST_F(MountNames, NamesThatDifferOnlyInCaseAreTwoEntriesThroughTheMount) {
  drive.add_file({"n-upper", "Note.txt", std::nullopt, "upper there"});
  sync();
  SyncWorld::write(world.root() / "note.txt", "lower here");
  SyncWorld::write(world.root() / "Docs" / "a.txt", "in Docs");
  SyncWorld::write(world.root() / "docs" / "a.txt", "in docs");
  for (int i = 0; i < 2; ++i) sync();
  const Tree expected{{"Docs/", ""},          {"Docs/a.txt", "in Docs"}, {"docs/", ""},
                      {"docs/a.txt", "in docs"}, {"Note.txt", "upper there"}, {"note.txt", "lower here"}};
  EXPECT_EQ(service(), expected);
  EXPECT_EQ(local(), expected);
  EXPECT_EQ(message(), "Kossam is up to date (4 files).");
}

}  // namespace
}  // namespace velmora::core
