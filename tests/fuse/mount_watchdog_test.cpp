// The drive folder's fusermount3 watchdog: one per mount while it is up, and gone with its unmount,
// so a sign-out and sign-in (or a move of the drive folder) in one process leaves none behind.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include "platform/fuse/fuse_cloud_files.h"
#include "tests/fuse/fusermount_children.h"
#include "tests/support/other_user.h"
#include "tests/support/temp_dir.h"

namespace velmora::platform {
namespace {

using velmora::testing::fusermount_children;
using velmora::testing::fusermount_children_once_settled;

bool mounted(const std::filesystem::path& root) { return drive_mount_listed(root); }

class MountWatchdog : public ::testing::Test {
 protected:
  void SetUp() override {
    if (auto reason = fuse_unavailable_reason()) GTEST_SKIP() << *reason;
    std::filesystem::create_directories(root_);
    before_ = fusermount_children();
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
      EXPECT_EQ(fusermount_children_once_settled(before_ + 1), before_ + 1) << "one watchdog while mounted";
      const int handle = held ? ::open(root_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC) : -1;
      if (held) {
        ASSERT_GE(handle, 0);
      }
      ASSERT_EQ(layer_->disconnect_sync_root(key), kHrOk);
      EXPECT_FALSE(mounted(root_));
      EXPECT_EQ(fusermount_children_once_settled(before_), before_) << "the unmount left its watchdog";
      if (handle >= 0) ::close(handle);
    }
  }
}


// As the program runs for a user: fusermount3 is set-user-ID root there, so its descriptors cannot be
// read and the socket is told by its peer alone. The mounting process runs as another user in a mount
// namespace of its own, where a device node of the test's lets that user reach FUSE.
TEST(MountWatchdogAsUser, EachUnmountEndsItsWatchdog) {
  if (auto reason = fuse_unavailable_reason()) GTEST_SKIP() << *reason;
  if (::geteuid() != 0) GTEST_SKIP() << "another user needs root to switch to";
  struct stat fuse_device {};
  ASSERT_EQ(::stat("/dev/fuse", &fuse_device), 0);
  velmora::testing::TempDir dir;
  const auto root = dir.path() / "Kossam", work = dir.path() / "work", node = dir.path() / "fuse";
  for (const auto& folder : {root, work}) {
    std::filesystem::create_directories(folder);
    ASSERT_EQ(::chown(folder.c_str(), velmora::testing::kOtherUid, velmora::testing::kOtherUid), 0);
  }
  ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
  const std::string helper = VELMORA_MOUNT_CYCLE;
  const std::string rounds = "2";
  char* argv[] = {const_cast<char*>(helper.c_str()), const_cast<char*>(root.c_str()), const_cast<char*>(work.c_str()),
                  const_cast<char*>(rounds.c_str()), nullptr};
  constexpr int kNoNamespace = 90;
  int out[2];
  ASSERT_EQ(::pipe2(out, O_CLOEXEC), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        ::mknod(node.c_str(), S_IFCHR | 0600, fuse_device.st_rdev) != 0 || ::chmod(node.c_str(), 0666) != 0 ||
        ::mount(node.c_str(), "/dev/fuse", nullptr, MS_BIND, nullptr) != 0)
      ::_exit(kNoNamespace);
    if (::dup2(out[1], 1) < 0 || !velmora::testing::become_other_user()) ::_exit(kNoNamespace);
    ::execv(argv[0], argv);
    ::_exit(127);
  }
  ::close(out[1]);
  std::string printed;
  char buffer[256];
  ssize_t n;
  while ((n = ::read(out[0], buffer, sizeof buffer)) > 0) printed.append(buffer, static_cast<size_t>(n));
  ::close(out[0]);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  if (WEXITSTATUS(status) == kNoNamespace) GTEST_SKIP() << "no mount namespace with a device node of its own here";
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_EQ(printed, "1 0 1 0 ") << "fusermount3 children after each mount and each unmount";
}

}  // namespace
}  // namespace velmora::platform
