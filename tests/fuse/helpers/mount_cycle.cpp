// Mounts the drive folder's FUSE layer and unmounts it, round after round, in a process of its own,
// so a test can run it as a user other than root. After each mount and each unmount it prints how
// many fusermount3 children it has: "1 0 1 0 " for two rounds.
// Usage: velmora_mount_cycle <drive folder> <work folder> <rounds>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "platform/fuse/fuse_cloud_files.h"
#include "tests/fuse/fusermount_children.h"

int main(int argc, char** argv) {
  using namespace velmora::platform;
  if (argc != 4) return 2;
  const std::filesystem::path root = argv[1], work = argv[2];
  const int rounds = std::atoi(argv[3]);
  FuseCloudFiles layer(work / "sync-roots", work / "backing");
  for (int round = 0; round < rounds; ++round) {
    if (layer.register_sync_root(root, {"Kossam", "1", "id", "provider"}, {}, 0) != kHrOk) return 3;
    ConnectionKey key = 0;
    std::string why;
    if (layer.connect_sync_root(root, {}, 0, &key, &why) != kHrOk) {
      std::fprintf(stderr, "mount failed: %s\n", why.c_str());
      return 4;
    }
    std::printf("%zu ", velmora::testing::fusermount_children_once_settled(1));
    if (layer.disconnect_sync_root(key) != kHrOk) return 5;
    std::printf("%zu ", velmora::testing::fusermount_children_once_settled(0));
    std::fflush(stdout);
  }
  return 0;
}
