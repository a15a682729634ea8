// The local change scan over small real trees against a real database.
#include "drive/sync/local_scan.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>

#include "drive/sync/drive_folder.h"
#include "tests/sync/sync_world.h"

namespace velmora::core {
namespace {

using testing::SyncWorld;
using ::testing::UnorderedElementsAreArray;

size_t index_of(const std::vector<std::string>& jobs, std::string_view needle) {
  auto it = std::find_if(jobs.begin(), jobs.end(), [&](const std::string& j) { return j.find(needle) != std::string::npos; });
  return static_cast<size_t>(it - jobs.begin());
}

TEST(LocalScan, QueuesNewEntriesWithParentsAndSkipsTrashRelayIgnoredAndKnown) {
  SyncWorld world;
  world.add_folder("p1", "Photos");
  world.add_file("k1", "old.jpg", "p1");
  ASSERT_TRUE(ensure_local_drive_folder(*world.core).ok());
  const auto root = world.root();
  SyncWorld::write(root / "Photos" / "old.jpg", "abc");  // known and agreeing with the service: never queued
  SyncWorld::write(root / "Photos" / "new.jpg");
  SyncWorld::write(root / "Docs" / "a.txt");
  std::filesystem::create_directories(root / "Docs" / "Inner");
  std::filesystem::create_directories(root / "Empty");
  SyncWorld::write(root / "Docs" / "Trash" / "kept.txt");  // Trash below the top is ordinary
  SyncWorld::write(root / "Trash" / "x.txt");
  SyncWorld::write(root / "TRASH2" / "y.txt");
  SyncWorld::write(root / "Nembra" / "Files" / "r.bin");
  SyncWorld::write(root / "desktop.ini");
  SyncWorld::write(root / "Docs" / "Thumbs.db");
  SyncWorld::write(root / "Sys" / "inside.txt");
  SyncWorld::mark_system(root / "Sys");

  ASSERT_TRUE(scan_local_changes(*world.core).ok());
  auto jobs = world.jobs();
  EXPECT_THAT(jobs, UnorderedElementsAreArray({
                        "upload|Photos/new.jpg|p1|new.jpg|pending",
                        "create_folder|Docs|-|Docs|pending",
                        "upload|Docs/a.txt|-|a.txt|pending",
                        "create_folder|Docs/Inner|-|Inner|pending",
                        "create_folder|Docs/Trash|-|Trash|pending",
                        "upload|Docs/Trash/kept.txt|-|kept.txt|pending",
                        "create_folder|Empty|-|Empty|pending",
                        "create_folder|TRASH2|-|TRASH2|pending",
                        "upload|TRASH2/y.txt|-|y.txt|pending",
                    }));
  // Depth-first: a folder's job comes before the jobs of its contents.
  EXPECT_LT(index_of(jobs, "create_folder|Docs|"), index_of(jobs, "Docs/a.txt"));
  EXPECT_LT(index_of(jobs, "create_folder|Docs/Trash|"), index_of(jobs, "Docs/Trash/kept.txt"));

  // A path that already has a job waiting gets no second one.
  ASSERT_TRUE(scan_local_changes(*world.core).ok());
  EXPECT_EQ(world.jobs().size(), jobs.size());
}

TEST(LocalScan, KnownRelayFolderIsScannedAndCaseVariantsCountAsKnown) {
  SyncWorld world;
  world.add_folder("n1", "Nembra");
  world.add_folder("f1", "Files", "n1");
  world.add_folder("p1", "Photos");
  const auto root = world.root();
  SyncWorld::write(root / "Nembra" / "Files" / "r.bin");
  SyncWorld::write(root / "photos" / "lower.jpg");  // "photos" matches "Photos" when lower-cased

  ASSERT_TRUE(scan_local_changes(*world.core).ok());
  // "photos" is the known folder, so its file goes into it, never to the top of the drive.
  EXPECT_THAT(world.jobs(), UnorderedElementsAreArray({"upload|Nembra/Files/r.bin|f1|r.bin|pending",
                                                       "upload|photos/lower.jpg|p1|lower.jpg|pending"}));
}

TEST(LocalScan, NameThatIsNotUnicodeIsQueuedWithoutRemoteName) {
  SyncWorld world;
  SyncWorld::write(world.root() / "bad\xff.txt");
  ASSERT_TRUE(scan_local_changes(*world.core).ok());
  auto rows = world.rows("SELECT type, remote_name IS NULL FROM mutation_jobs");
  EXPECT_EQ(rows, std::vector<std::string>({"upload|1"}));
}

TEST(LocalScan, SymbolicLinksAreNeitherFollowedNorQueued) {
  SyncWorld world;
  const auto root = world.root();
  std::filesystem::create_directories(root / "Loop");
  std::filesystem::create_directory_symlink(root, root / "Loop" / "back");  // a loop back to the root
  SyncWorld::write(world.outside() / "secret.txt");
  std::filesystem::create_symlink(world.outside() / "secret.txt", root / "link.txt");
  std::filesystem::create_directory_symlink(world.outside(), root / "outside");

  ASSERT_TRUE(scan_local_changes(*world.core).ok());
  EXPECT_EQ(world.jobs(), std::vector<std::string>({"create_folder|Loop|-|Loop|pending"}));
}

TEST(LocalScan, MissingRootFailsBeforeAnythingIsQueued) {
  SyncWorld world;
  auto scanned = scan_local_changes(*world.core);
  ASSERT_FALSE(scanned.ok());
  EXPECT_EQ(scanned.error().message(), "read Kossam local directory");
  EXPECT_TRUE(world.jobs().empty());
}

}  // namespace
}  // namespace velmora::core
