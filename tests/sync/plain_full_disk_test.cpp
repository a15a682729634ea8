// The plain drive folder (no mount) on a real small file system that fills up: a newer version or a
// new file there that does not fit is never taken for a change here, nothing cut short is sent, the
// status names what is missing, and it arrives once there is room. Skipped where a tmpfs cannot be
// mounted (not root).
#include <gtest/gtest.h>
#include <sys/mount.h>

#include <cstring>
#include <map>

#include "tests/sync/drive_sides.h"
#include "tests/sync/sync_world.h"

namespace velmora::core {
namespace {

using testing::SyncWorld;
using Tree = std::map<std::string, std::string>;

class PlainFullDisk : public ::testing::Test, protected testing::DriveSides {
 protected:
  void SetUp() override {
    std::filesystem::create_directories(world.root());
    if (::mount("kossam-test", world.root().c_str(), "tmpfs", MS_NOSUID | MS_NODEV, "size=4m,mode=0700") != 0)
      GTEST_SKIP() << "a small file system cannot be mounted here: " << std::strerror(errno);
    mounted_ = true;
  }
  void TearDown() override {
    if (mounted_) ::umount2(world.root().c_str(), MNT_DETACH);
  }
  // No download's temporary file is left in the folder.
  void expect_no_leftovers() const {
    for (const auto& entry : std::filesystem::recursive_directory_iterator(world.root()))
      EXPECT_EQ(entry.path().filename().string().find(".~kossam-"), std::string::npos) << entry.path();
  }
  size_t uploads() const { return drive.requests_to("/desktop/user/uploads").size(); }
  bool mounted_ = false;
};

TEST_F(PlainFullDisk, WhatDoesNotFitIsNamedNeverSentAndArrivesOnceThereIsRoom) {
  SyncWorld::write(world.root() / "small.txt", "small version");
  SyncWorld::write(world.root() / "mine.txt", "mine");
  // Filler the user can delete later to make room.
  SyncWorld::write(world.root() / "filler.bin", std::string(2u << 20, 'f'));
  syncs(2);
  ASSERT_EQ(service().size(), 3u);
  const std::string large(3u << 20, 'L');
  drive.set_content(id_of("small.txt"), large);
  drive.add_file({"new-big", "new.bin", std::nullopt, std::string(3u << 20, 'N')});
  drive.clear_requests();
  syncs(2);
  EXPECT_EQ(velmora::testing::read_file(world.root() / "small.txt"), "small version");
  EXPECT_FALSE(std::filesystem::exists(world.root() / "new.bin"));
  expect_no_leftovers();
  EXPECT_EQ(uploads(), 0u);
  EXPECT_EQ(service()["small.txt"], large);
  EXPECT_EQ(message().find("up to date"), std::string::npos) << message();

  // An edit here meanwhile still goes up whole.
  SyncWorld::write(world.root() / "mine.txt", "mine, edited");
  sync();
  EXPECT_EQ(service()["mine.txt"], "mine, edited");
  EXPECT_EQ(service()["small.txt"], large);

  std::filesystem::remove(world.root() / "filler.bin");
  syncs(3);
  // Room for one of the two: whatever arrived is whole, the other still named.
  const Tree here = local();
  for (const auto& [path, bytes] : here) EXPECT_EQ(bytes, service()[path]) << path;
  EXPECT_EQ(uploads(), 1u);
  expect_no_leftovers();
  if (here.size() < service().size()) EXPECT_EQ(message().find("up to date"), std::string::npos) << message();
}

}  // namespace
}  // namespace velmora::core
