// The drive folder's fusermount3 watchdog: one per mount while it is up, and gone with its unmount,
// so a sign-out and sign-in (or a move of the drive folder) in one process leaves none behind.
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/fuse/fuse_cloud_files.h"
#include "tests/support/temp_dir.h"

namespace velmora::platform {
namespace {

// This process's fusermount3 children, zombies included: a watchdog that ended unreaped is left too.
std::vector<pid_t> watchdogs() {
  std::vector<pid_t> found;
  DIR* proc = ::opendir("/proc");
  if (!proc) return found;
  const pid_t self = ::getpid();
  while (const dirent* entry = ::readdir(proc)) {
    const std::string name = entry->d_name;
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream stat_file("/proc/" + name + "/stat");
    std::string text;
    std::getline(stat_file, text);
    // "pid (name) state parent ...", where the name may hold anything.
    const size_t open = text.find('('), close = text.rfind(')');
    if (open == std::string::npos || close == std::string::npos || close + 4 >= text.size()) continue;
    if (text.substr(open + 1, close - open - 1) != "fusermount3") continue;
    if (std::atoi(text.c_str() + close + 4) == self) found.push_back(std::stoi(name));
  }
  ::closedir(proc);
  return found;
}

// The watchdog ends on its own once told: followed until it has, with a bound for a loaded machine.
size_t watchdogs_once_settled(size_t expected) {
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (std::chrono::steady_clock::now() < give_up && watchdogs().size() != expected)
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  return watchdogs().size();
}

bool mounted(const std::filesystem::path& root) { return drive_mount_listed(root); }

class MountWatchdog : public ::testing::Test {
 protected:
  void SetUp() override {
    if (auto reason = fuse_unavailable_reason()) GTEST_SKIP() << *reason;
    std::filesystem::create_directories(root_);
    before_ = watchdogs().size();
  }
  void TearDown() override {
    layer_.reset();
    if (mounted(root_)) {
      ADD_FAILURE() << "the drive folder was still mounted";
      ::umount2(root_.c_str(), MNT_DETACH);
    }
  }

  // Registers and mounts, as a sign-in does; the key of the mount.
  ConnectionKey mount() {
    EXPECT_EQ(layer_->register_sync_root(root_, {"Kossam", "1", "id", "provider"}, {}, 0), kHrOk);
    ConnectionKey key = 0;
    std::string why;
    EXPECT_EQ(layer_->connect_sync_root(root_, {}, 0, &key, &why), kHrOk) << why;
    EXPECT_TRUE(mounted(root_));
    return key;
  }

  velmora::testing::TempDir dir_;
  const std::filesystem::path root_ = dir_.path() / "Kossam";
  std::unique_ptr<FuseCloudFiles> layer_ =
      std::make_unique<FuseCloudFiles>(dir_.path() / "sync-roots", dir_.path() / "backing");
  size_t before_ = 0;
};

// Unmounted outright, and detached while a handle holds the folder (the unmount cannot wait for it):
// either way the watchdog goes with the mount, round after round.
TEST_F(MountWatchdog, EachUnmountEndsItsWatchdogSoRemountsLeaveNone) {
  for (bool held : {false, true}) {
    for (int round = 0; round < 2; ++round) {
      SCOPED_TRACE(std::string(held ? "held open" : "unused") + ", round " + std::to_string(round));
      const ConnectionKey key = mount();
      EXPECT_EQ(watchdogs_once_settled(before_ + 1), before_ + 1) << "one watchdog while mounted";
      const int handle = held ? ::open(root_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC) : -1;
      if (held) {
        ASSERT_GE(handle, 0);
      }
      ASSERT_EQ(layer_->disconnect_sync_root(key), kHrOk);
      EXPECT_FALSE(mounted(root_));
      EXPECT_EQ(watchdogs_once_settled(before_), before_) << "the unmount left its watchdog";
      if (handle >= 0) ::close(handle);
    }
  }
}

}  // namespace
}  // namespace velmora::platform
