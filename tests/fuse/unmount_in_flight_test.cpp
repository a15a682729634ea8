// The drive mount made and unmounted as a user's program does it: fusermount3 runs and may take
// seconds. The layer's other calls answer meanwhile, and a connect to the same folder waits for an
// unmount to end, since fusermount3 unmounts by path and would take the new mount down.
#include <fcntl.h>
#include <linux/capability.h>
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

#include "base/process_runner.h"
#include "platform/fuse/fuse_cloud_files.h"
#include "tests/support/eventually.h"
#include "tests/support/recording_process_runner.h"
#include "tests/support/temp_dir.h"

namespace velmora::platform {
namespace {

// CAP_SYS_ADMIN in the calling thread's effective set only (the raw call changes one thread): without
// it root's own unmount fails with EPERM and the layer turns to fusermount3, as for a user.
bool set_thread_mount_right(bool on) {
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct data[2]{};
  if (::syscall(SYS_capget, &header, data) != 0) return false;
  if (!(data[0].permitted & (1u << CAP_SYS_ADMIN))) return false;
  if (on) data[0].effective |= 1u << CAP_SYS_ADMIN;
  else data[0].effective &= ~(1u << CAP_SYS_ADMIN);
  return ::syscall(SYS_capset, &header, data) == 0;
}

// Whether the thread sleeps on a futex (a lock or a condition variable), as the kernel reports it.
bool sleeps_on_futex(pid_t thread) {
  std::ifstream wchan("/proc/self/task/" + std::to_string(thread) + "/wchan");
  std::string where;
  std::getline(wchan, where);
  return where.find("futex") != std::string::npos;
}

using velmora::testing::eventually;

// Bounded only against a product that never gets there. Polled every millisecond, so a thread that
// sleeps on a futex is seen there.
constexpr std::chrono::seconds kWaitLimit{20};
constexpr std::chrono::milliseconds kPoll{1};

// `fusermount3 -u`, held until the test lets it go or the request's own time-out passes (as the real
// child would be killed then), after which it unmounts (or with -z detaches) for real.
class HeldFusermount {
 public:
  Result<ProcessOutput> run(const ProcessRequest& request) {
    if (request.args.size() < 3 || request.args[0] != "-u") return system_process_runner().run(request);
    const int flags = request.args[1] == "-z" ? MNT_DETACH : UMOUNT_NOFOLLOW;
    {
      std::unique_lock lock(mutex_);
      ++entered_;
      changed_.notify_all();
      const auto bound = request.timeout.value_or(std::chrono::seconds(5));
      ran_out_ = !changed_.wait_for(lock, bound, [&] { return let_go_; });
    }
    ProcessOutput output;
    output.exit_code = set_thread_mount_right(true) && ::umount2(request.args.back().c_str(), flags) == 0 ? 0 : 1;
    return output;
  }
  bool wait_entered() {
    return eventually([&] {
      std::lock_guard lock(mutex_);
      return entered_ > 0;
    }, kWaitLimit, kPoll);
  }
  void let_go() {
    {
      std::lock_guard lock(mutex_);
      let_go_ = true;
    }
    changed_.notify_all();
  }
  int entered() {
    std::lock_guard lock(mutex_);
    return entered_;
  }
  // Whether it ended by its time-out rather than by the test.
  bool ran_out() {
    std::lock_guard lock(mutex_);
    return ran_out_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  int entered_ = 0;
  bool let_go_ = false;
  bool ran_out_ = false;
};

class UnmountInFlight : public ::testing::Test {
 protected:
  void SetUp() override {
    if (auto reason = fuse_unavailable_reason()) GTEST_SKIP() << *reason;
    bool can_drop = false;
    std::thread([&] { can_drop = set_thread_mount_right(false); }).join();
    if (!can_drop) GTEST_SKIP() << "this thread cannot give up its right to unmount";
    std::filesystem::create_directories(root_);
    runner_.on_run("fusermount3", [this](const ProcessRequest& request) { return held_.run(request); });
    ASSERT_EQ(layer_->register_sync_root(root_, {"Kossam", "1", "id", "provider"}, {}, 0), kHrOk);
  }
  void TearDown() override {
    held_.let_go();
    if (unmounting_.joinable()) unmounting_.join();
    layer_.reset();
    if (drive_mount_listed(root_)) {
      ADD_FAILURE() << "the drive folder was still mounted";
      ::umount2(root_.c_str(), MNT_DETACH);
    }
  }

  void connect() {
    std::string why;
    ASSERT_EQ(layer_->connect_sync_root(root_, {}, 0, &key_, &why), kHrOk) << why;
    ASSERT_TRUE(drive_mount_listed(root_));
  }

  // Disconnects on a thread that unmounts as a user would, and returns once fusermount3 runs.
  void start_unmount() {
    ASSERT_NO_FATAL_FAILURE(connect());
    unmounting_ = std::thread([this] {
      if (set_thread_mount_right(false)) unmounted_ = layer_->disconnect_sync_root(key_);
    });
    ASSERT_TRUE(held_.wait_entered()) << "the unmount never ran fusermount3";
  }

  velmora::testing::TempDir dir_;
  const std::filesystem::path root_ = dir_.path() / "Kossam";
  velmora::testing::RecordingProcessRunner runner_;
  ScopedProcessRunner installed_{&runner_};
  HeldFusermount held_;
  std::unique_ptr<FuseCloudFiles> layer_ =
      std::make_unique<FuseCloudFiles>(dir_.path() / "sync-roots", dir_.path() / "backing", false);
  ConnectionKey key_ = 0;
  std::thread unmounting_;
  std::atomic<HResult> unmounted_{kHrFail};
};

// The sync engine's calls find no mount while it goes, and answer so at once; a second disconnect of
// it starts no second unmount.
TEST_F(UnmountInFlight, OtherCallsAnswerWhileFusermountRuns) {
  ASSERT_NO_FATAL_FAILURE(start_unmount());
  uint32_t processed = 7;
  EXPECT_EQ(layer_->content_folder(key_), std::nullopt);
  EXPECT_EQ(layer_->create_placeholders(root_, {}, 0, &processed), kHrNotConnected);
  EXPECT_EQ(processed, 0u);
  OperationInfo info;
  info.connection_key = key_;
  EXPECT_EQ(layer_->execute(info, {}), kHrNotConnected);
  layer_->on_connection_lost([](ConnectionKey) {});
  EXPECT_EQ(layer_->disconnect_sync_root(key_), kHrInvalidArg);
  EXPECT_FALSE(held_.ran_out()) << "the calls waited for fusermount3 to end";

  held_.let_go();
  unmounting_.join();
  EXPECT_EQ(unmounted_.load(), kHrOk);
  EXPECT_FALSE(drive_mount_listed(root_));
  EXPECT_EQ(held_.entered(), 1) << "one unmount of one mount";
}

// A sign-out and sign-in in quick succession: the new mount comes up once the old one is gone, and
// stays.
TEST_F(UnmountInFlight, ConnectToTheSameFolderWaitsForTheUnmount) {
  ASSERT_NO_FATAL_FAILURE(start_unmount());
  std::atomic<pid_t> connecting{0};
  std::atomic<bool> connected{false};
  HResult result = kHrFail;
  ConnectionKey key = 0;
  std::thread connect([&] {
    connecting = static_cast<pid_t>(::gettid());
    result = layer_->connect_sync_root(root_, {}, 0, &key, nullptr);
    connected = true;
  });
  EXPECT_TRUE(eventually([&] { return connected || (connecting != 0 && sleeps_on_futex(connecting)); }, kWaitLimit,
                         kPoll));
  EXPECT_FALSE(connected) << "the connect went ahead while the unmount of its folder was under way";
  held_.let_go();
  connect.join();
  unmounting_.join();
  EXPECT_EQ(unmounted_.load(), kHrOk);
  ASSERT_EQ(result, kHrOk);
  EXPECT_TRUE(drive_mount_listed(root_)) << "the unmount took the new mount down";
  EXPECT_EQ(layer_->content_folder(key), (dir_.path() / "backing").lexically_normal());
  EXPECT_FALSE(held_.ran_out());
  EXPECT_EQ(layer_->disconnect_sync_root(key), kHrOk);
  EXPECT_FALSE(drive_mount_listed(root_));
}

// A mount a killed program left (its server gone) is detached as a connect begins, which for a user
// runs fusermount3 too: the other calls answer meanwhile, and the connect mounts once it is done.
TEST_F(UnmountInFlight, OtherCallsAnswerWhileAConnectDetachesALeftMount) {
  const int device = ::open("/dev/fuse", O_RDWR | O_CLOEXEC);
  ASSERT_GE(device, 0);
  const std::string options = "fd=" + std::to_string(device) + ",rootmode=40000,user_id=0,group_id=0";
  ASSERT_EQ(::mount("velmora-drive", root_.c_str(), "fuse.velmora", MS_NOSUID | MS_NODEV, options.c_str()), 0);
  ::close(device);
  ASSERT_TRUE(drive_mount_listed(root_));

  HResult result = kHrFail;
  ConnectionKey key = 0;
  std::thread connecting([&] {
    if (set_thread_mount_right(false)) result = layer_->connect_sync_root(root_, {}, 0, &key, nullptr);
  });
  const bool entered = held_.wait_entered();
  EXPECT_TRUE(entered) << "the connect never ran fusermount3";
  if (entered) {
    // No mount yet, whatever key is asked for.
    uint32_t processed = 7;
    EXPECT_EQ(layer_->content_folder(key_), std::nullopt);
    EXPECT_EQ(layer_->create_placeholders(root_, {}, 0, &processed), kHrNotConnected);
    EXPECT_EQ(layer_->execute({}, {}), kHrNotConnected);
    layer_->on_connection_lost([](ConnectionKey) {});
    EXPECT_FALSE(held_.ran_out()) << "the calls waited for fusermount3 to end";
  }
  held_.let_go();
  connecting.join();
  ASSERT_EQ(result, kHrOk);
  EXPECT_TRUE(drive_mount_listed(root_));
  EXPECT_TRUE(std::filesystem::is_directory(root_)) << "the new mount serves the folder";
  EXPECT_EQ(layer_->content_folder(key), (dir_.path() / "backing").lexically_normal());
  EXPECT_EQ(layer_->disconnect_sync_root(key), kHrOk);
  EXPECT_FALSE(drive_mount_listed(root_));
}

}  // namespace
}  // namespace velmora::platform
