// The convergence model (tests/sync/convergence_model.h) through the real FUSE mount: the steps here go
// through the mounted drive folder, files made on the service show as placeholders that a read fetches,
// and after each cycle the provider refreshes its placeholders, as the program asks it to. Skipped
// where /dev/fuse cannot be used. VELMORA_MODEL_SEQUENCES and VELMORA_MODEL_SEED pick another range;
// odd seeds open no file between sync points, so their placeholders stay unread.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <condition_variable>
#include <fstream>
#include <functional>
#include <mutex>
#include <set>
#include <sstream>

#include "base/process_runner.h"
#include "drive/placeholders/src/provider/sync_root_registration.h"
#include "platform/fuse/fuse_cloud_files.h"
#include "tests/sync/convergence_model.h"

namespace velmora::core::model {
namespace {

class MountedModelRun : public ModelRun {
 public:
  ~MountedModelRun() override { MountedModelRun::stop_layer(); }

 protected:
  std::filesystem::path data_dir() const { return world_.core->config.data_dir; }

  std::string start_layer() override {
    // No fusermount3 watchdog: a process for each of the thousands of mounts a long run makes. A
    // stopped layer always unmounts.
    fuse_ = std::make_shared<platform::FuseCloudFiles>(data_dir() / "sync-roots", *content_folder(), false);
    state_ = std::make_shared<provider::ProviderState>(fuse_, provider::ProviderSettings{std::chrono::milliseconds(5000)});
    // As the program wires its layer: a mount removed from outside lets the provider's connection go.
    fuse_->on_connection_lost([provider = std::weak_ptr(state_), lost = lost_](platform::ConnectionKey key) {
      if (auto held = provider.lock()) provider::forget_lost_connection(*held, key);
      std::lock_guard lock(lost->mutex);
      lost->heard = true;
      lost->changed.notify_all();
    });
    if (auto failed = provider::start_windows_provider(*state_, world_.core)) return "mount failed: " + *failed;
    return {};
  }
  // Removed from outside, as `fusermount3 -u -z` does, while the program runs.
  std::string lose_drive_folder() override {
    if (!state_) return "the mount is gone";
    ProcessRequest unmount;
    unmount.program = "fusermount3";
    unmount.args = {"-u", "-z", root().string()};
    unmount.timeout = std::chrono::seconds(30);
    auto ran = process_runner().run(unmount);
    if (!ran.ok() || !ran->success()) return "unmount failed: " + (ran.ok() ? ran->stderr_bytes : ran.error().full());
    // The mount table's watch tells the provider on a thread of its own.
    std::unique_lock lock(lost_->mutex);
    if (!lost_->changed.wait_for(lock, std::chrono::seconds(30), [&] { return lost_->heard; }))
      return "the provider never heard that the mount was lost";
    lost_->heard = false;
    folder_lost_ = true;
    return {};
  }
  // The mount goes with the program: a crash's mount is detached by the next start all the same.
  void stop_layer() override {
    if (state_) provider::disconnect_provider(*state_);
    state_.reset();
    fuse_.reset();
  }
  std::string after_sync() override {
    if (!state_) return "the mount is gone";
    if (auto failed = provider::start_windows_provider(*state_, world_.core)) return "placeholder refresh failed: " + *failed;
    return {};
  }
  std::optional<std::filesystem::path> content_folder() const override { return data_dir() / "drive-content"; }

 private:
  struct Lost {
    std::mutex mutex;
    std::condition_variable changed;
    bool heard = false;
  };
  std::shared_ptr<platform::FuseCloudFiles> fuse_;
  std::shared_ptr<provider::ProviderState> state_;
  std::shared_ptr<Lost> lost_ = std::make_shared<Lost>();
};

constexpr uint64_t kMountSequences = 150;

// The descriptors this process holds, and the processes it started that still run.
size_t open_descriptors() {
  size_t count = 0;
  for ([[maybe_unused]] const auto& fd : std::filesystem::directory_iterator("/proc/self/fd")) ++count;
  return count;
}
size_t child_processes() {
  const std::string self = std::to_string(::getpid());
  size_t count = 0;
  std::error_code ignored;
  for (const auto& entry : std::filesystem::directory_iterator("/proc", ignored)) {
    std::ifstream stat(entry.path() / "stat");
    std::string line;
    if (!std::getline(stat, line)) continue;
    // "pid (comm) state ppid ...": the name may hold spaces, so read after its closing parenthesis.
    std::istringstream rest(line.substr(line.rfind(')') + 1));
    std::string state, parent;
    rest >> state >> parent;
    count += parent == self;
  }
  return count;
}

// Each sequence's mounts (at its start, and again after a crash and a stop in a pull) go with it:
// no process or descriptor of one is left for the next, so a long run of them in one process never
// runs out of either.
TEST(ConvergenceModelMount, ASequenceLeavesNoProcessOrDescriptorBehind) {
  if (auto reason = platform::fuse_unavailable_reason()) GTEST_SKIP() << *reason;
  const std::vector<Step> steps{{Op::Write, 0, 0, 0}, {Op::Sync, 0, 0, 0}, {Op::Crash, 1, 0, 0},
                                {Op::ServiceEdit, 0, 0, 0}, {Op::StopInPull, 0, 0, 0}};
  MountedModelRun model;
  ASSERT_EQ(model.run(steps), "");  // what a first run opens for good (the log, the store) is open now
  const size_t descriptors = open_descriptors(), children = child_processes();
  for (int i = 0; i < 4; ++i) ASSERT_EQ(model.run(steps), "");
  EXPECT_EQ(child_processes(), children);
  // Loose by a few: the fake service's idle connections come and go.
  EXPECT_LE(open_descriptors(), descriptors + 3);
}

// Sequences the model found through the mount, shrunk, each for the fault it showed.

const Kept kKept[] = {
    {"a file written through the mount was refused as an unsafe upload path", {{Op::Write, 0, 0, 0}}},
    {"a placeholder read and edited before a pull agreed on it still showed the edit under its name",
     {{Op::ServiceWrite, 0, 0, 0}, {Op::Sync, 0, 0, 0}, {Op::Edit, 0, 0, 0}}},
    {"a file changed there kept its old bytes here: the scan and the pull read different inodes",
     {{Op::ServiceWrite, 0, 0, 0}, {Op::Sync, 0, 0, 0}, {Op::ServiceEdit, 0, 0, 0}}},
    {"the mount served cached bytes after the sync replaced a file in the content folder",
     {{Op::Write, 0, 0, 0}, {Op::Crash, 1, 0, 0}, {Op::Edit, 0, 0, 0}}},
    {"a folder renamed there onto the name of a folder made here was doubled here",
     {{Op::MakeFolder, 0, 0, 0}, {Op::Sync, 0, 0, 0}, {Op::MakeFolder, 0, 1, 0}, {Op::ServiceRenameFolder, 0, 1, 0}}},
    {"two conflicts of one file within one second, a crash between, doubled a conflicted copy there",
     {{Op::ServiceWrite, 0, 0, 0}, {Op::Write, 0, 0, 0}, {Op::Sync, 0, 0, 1}, {Op::Crash, 0, 0, 0}}},
    {"a file here renamed there was kept here under its old name as well and sent again",
     {{Op::Write, 0, 0, 0}, {Op::Sync, 0, 0, 0}, {Op::ServiceRename, 0, 1, 0}}},
    {"a folder here renamed there was kept here under its old name as well, its files sent again",
     {{Op::MakeFolder, 0, 0, 0}, {Op::Write, 1, 0, 0}, {Op::Sync, 0, 0, 0}, {Op::ServiceRenameFolder, 0, 1, 0}}},
    {"a file shown here, read and moved into another folder before a pull agreed on it was doubled there",
     {{Op::ServiceMakeFolder, 0, 0, 0}, {Op::ServiceWrite, 0, 0, 0}, {Op::Sync, 0, 0, 0}, {Op::Move, 0, 0, 0}}},
    {"a folder shown here and moved into another before a pull agreed on it was doubled there",
     {{Op::ServiceMakeFolder, 0, 0, 0}, {Op::ServiceMakeFolder, 1, 1, 0}, {Op::ServiceWrite, 1, 0, 0},
      {Op::ServiceMakeFolder, 1, 0, 0}, {Op::Sync, 0, 0, 0}, {Op::MoveFolder, 1, 1, 0}}},
    {"a file moved here just before a crash was shown again where it was by the restart and sent twice",
     {{Op::Write, 0, 0, 0}, {Op::MakeFolder, 0, 0, 0}, {Op::Sync, 0, 0, 0}, {Op::Move, 0, 1, 0},
      {Op::MakeFolder, 1, 0, 0}, {Op::Crash, 0, 0, 0}}},
    {"a placeholder moved into a folder new here was shown again where it was and sent twice",
     {{Op::ServiceWrite, 0, 0, 0}, {Op::Sync, 0, 0, 0}, {Op::MakeFolder, 0, 0, 0}, {Op::Move, 0, 1, 0}}},
    {"a file shown here, read, then moved there into a folder made there was held twice there",
     {{Op::ServiceWrite, 0, 0, 0}, {Op::ServiceMakeFolder, 0, 0, 0}, {Op::Sync, 0, 0, 0},
      {Op::ServiceMakeFolder, 0, 0, 0}, {Op::ServiceMove, 0, 0, 1}}},
    {"a placeholder changed there and first read during the next sync was taken for an edit here",
     {{Op::ServiceWrite, 0, 0, 2}, {Op::Sync, 0, 1, 0}, {Op::ServiceEdit, 0, 0, 3}}, false},
    {"an upload accepted before a crash and renamed here was held twice there: the pull missed the job's path",
     {{Op::MakeFolder, 0, 0, 0}, {Op::Write, 0, 1, 0}, {Op::Crash, 2, 0, 0}, {Op::Rename, 0, 0, 0}}},
    {"a placeholder shown and renamed there before anything agreed on it was held twice there",
     {{Op::ServiceWrite, 0, 0, 0}, {Op::ServiceRename, 0, 2, 0}, {Op::Sync, 0, 0, 0}, {Op::ServiceRename, 0, 0, 0}},
     false},
    {"a file renamed here and moved there before a pull listed the rename was held twice there",
     {{Op::Write, 0, 1, 0}, {Op::ServiceMakeFolder, 0, 0, 0}, {Op::Sync, 0, 0, 0}, {Op::Rename, 0, 0, 0},
      {Op::ServiceMove, 0, 0, 0}}},
    {"a file renamed there onto the name of a file deleted there was held twice there",
     {{Op::Write, 0, 1, 0}, {Op::Write, 0, 0, 0}, {Op::Sync, 0, 0, 0}, {Op::ServiceDelete, 1, 0, 0},
      {Op::ServiceRename, 0, 0, 0}},
     false},
    {"a file renamed there onto the name of a file deleted there, listed after it, took a numbered name here",
     {{Op::Write, 0, 2, 0}, {Op::Write, 0, 0, 0}, {Op::Sync, 0, 0, 0}, {Op::ServiceDelete, 0, 0, 0},
      {Op::ServiceRename, 0, 2, 0}}},
    {"a placeholder shown again after a conflict and read as the service renamed it was held twice there",
     {{Op::ServiceWrite, 0, 1, 0}, {Op::Sync, 0, 2, 0}, {Op::ServiceRename, 3, 2, 0}, {Op::Edit, 0, 1, 0},
      {Op::Crash, 1, 0, 0}}},
    {"a file in a folder renamed here, moved there before a pull listed the rename, was held twice there",
     {{Op::MakeFolder, 0, 0, 0}, {Op::Write, 1, 0, 0}, {Op::Sync, 0, 0, 0}, {Op::RenameFolder, 0, 1, 0},
      {Op::ServiceMove, 0, 0, 1}},
     false},
    {"a placeholder never read and moved here into a new folder was sent as a hole",
     {{Op::ServiceWrite, 0, 0, 0}, {Op::Sync, 0, 0, 0}, {Op::MakeFolder, 0, 0, 0}, {Op::Move, 0, 1, 0},
      {Op::ServiceEdit, 0, 0, 0}},
     false},
    {"an empty folder the layer made again as a placeholder, renamed there, was held twice there",
     {{Op::MakeFolder, 0, 1, 0}, {Op::Sync, 0, 0, 0}, {Op::Write, 1, 1, 0}, {Op::ServiceRenameFolder, 0, 2, 0}}},
    {"a placeholder renamed here, its rename sent just before a crash, was shown again under its old name",
     {{Op::ServiceWrite, 0, 1, 0}, {Op::Sync, 0, 0, 0}, {Op::Rename, 0, 0, 0}, {Op::MakeFolder, 0, 0, 0},
      {Op::Crash, 2, 0, 0}}},
    {"a folder renamed here hid what the service then made inside it once the pull had listed the rename",
     {{Op::ServiceMakeFolder, 0, 0, 0}, {Op::Sync, 0, 0, 0}, {Op::RenameFolder, 0, 1, 0},
      {Op::ServiceMakeFolder, 0, 0, 0}}},
    {"a placeholder renamed here, then moved to another folder before the rename was sent, was held twice there",
     {{Op::ServiceMakeFolder, 0, 0, 0}, {Op::ServiceWrite, 0, 0, 0}, {Op::Sync, 0, 0, 0}, {Op::Rename, 0, 1, 0},
      {Op::Move, 0, 0, 0}},
     false},
    {"a placeholder renamed there onto the name of a file made here kept its old name and was sent again",
     {{Op::ServiceWrite, 0, 0, 0}, {Op::Sync, 0, 1, 0}, {Op::ServiceRename, 1, 1, 0}, {Op::Write, 0, 61, 0}}, false},
    {"a folder renamed here, its rename queued at a crash and undone before it was sent, was doubled there",
     {{Op::MakeFolder, 0, 0, 0}, {Op::Write, 1, 0, 0}, {Op::Sync, 0, 0, 0}, {Op::RenameFolder, 0, 1, 0},
      {Op::Crash, 0, 0, 0}, {Op::RenameFolder, 0, 0, 0}},
     false},
    {"a file sent before a crash and moved there into a folder made there was shown in both places and sent again",
     {{Op::Write, 0, 1, 0}, {Op::ServiceMakeFolder, 0, 0, 0}, {Op::Write, 0, 0, 0}, {Op::Crash, 2, 0, 0},
      {Op::ServiceMove, 0, 0, 0}}},
    {"a placeholder moved and renamed here, its folder deleted there, was shown nowhere here though renamed there",
     {{Op::MakeFolder, 0, 0, 0}, {Op::ServiceWrite, 0, 1, 0}, {Op::Sync, 0, 0, 1}, {Op::Move, 0, 1, 0},
      {Op::Rename, 0, 0, 0}, {Op::ServiceDeleteFolder, 0, 0, 0}},
     false},
    {"a file moved here, its move queued at a crash and renamed before it was sent, was shown again and sent twice",
     {{Op::MakeFolder, 0, 0, 0}, {Op::Write, 0, 0, 0}, {Op::Sync, 0, 0, 0}, {Op::Move, 0, 1, 0}, {Op::Crash, 0, 0, 0},
      {Op::Rename, 0, 1, 0}}},
    {"a placeholder shown again after its entry became a conflicted copy and moved here was sent as a new file",
     {{Op::ServiceWrite, 0, 1, 0}, {Op::Write, 0, 1, 0}, {Op::Sync, 0, 0, 0}, {Op::Crash, 0, 0, 0},
      {Op::MakeFolder, 0, 0, 0}, {Op::Move, 1, 1, 0}}},
    {"a folder made here under the name the service gave a shown folder, sent before a crash: the retry took the "
     "service's folder for the one made here, and the shown folder's file was sent twice",
     {{Op::ServiceMakeFolder, 0, 0, 0}, {Op::Sync, 0, 0, 0}, {Op::Write, 1, 0, 0}, {Op::MakeFolder, 0, 1, 0},
      {Op::ServiceRenameFolder, 0, 1, 0}, {Op::Crash, 1, 0, 0}},
     false},
    {"two placeholders renamed there one after the other, the second onto the first's old name: the second kept "
     "its old name here, was shown again under the new one and sent twice",
     {{Op::ServiceWrite, 0, 0, 0}, {Op::ServiceWrite, 0, 1, 0}, {Op::Sync, 0, 0, 0}, {Op::ServiceRename, 0, 2, 0},
      {Op::ServiceRename, 0, 0, 0}},
     false},
    {"a folder renamed here onto a name the service took meanwhile kept a conflicted name on both sides, and "
     "what the service put into it was never shown here",
     {{Op::MakeFolder, 0, 0, 0}, {Op::ServiceMakeFolder, 0, 2, 0}, {Op::Crash, 1, 0, 0}, {Op::ServiceWrite, 1, 0, 0},
      {Op::RenameFolder, 0, 2, 0}}},
    {"a folder renamed here onto a name the service took meanwhile kept a conflicted name on both sides, and "
     "the folder the service made in it was never shown here",
     {{Op::MakeFolder, 0, 0, 0}, {Op::ServiceMakeFolder, 0, 2, 0}, {Op::Crash, 1, 0, 0}, {Op::ServiceMakeFolder, 1, 0, 0},
      {Op::RenameFolder, 0, 2, 0}}},
    {"a placeholder moved here into a new folder, a new file then made under its old name: the placeholder was "
     "sent as a new file as well",
     {{Op::ServiceWrite, 0, 1, 0}, {Op::Sync, 0, 0, 0}, {Op::MakeFolder, 0, 0, 0}, {Op::Move, 0, 1, 0},
      {Op::Write, 0, 1, 0}},
     false},
    {"a file renamed here, its rename queued at a stop and renamed again before it was sent, was sent twice",
     {{Op::Write, 0, 0, 0}, {Op::Sync, 0, 0, 0}, {Op::Rename, 0, 2, 0}, {Op::Crash, 0, 0, 0}, {Op::Rename, 0, 1, 0}}},
    {"a placeholder renamed here and deleted there, its rename sent just before a stop, was sent as a new file: a hole",
     {{Op::ServiceWrite, 0, 1, 0}, {Op::Sync, 0, 0, 0}, {Op::Rename, 0, 0, 0}, {Op::ServiceDelete, 0, 0, 0},
      {Op::MakeFolder, 0, 0, 0}, {Op::Crash, 2, 0, 0}},
     false},
    {"the mount lost before any cycle read through it: the folder under it, synced plain before the mount, was "
     "taken for the drive folder and its files deleted there",
     {{Op::LoseMount, 0, 0, 0}}},
    {"a file written under the lost mount at the name of a file of the drive stayed hidden under it once back",
     {{Op::Write, 0, 0, 0}, {Op::Sync, 0, 0, 0}, {Op::LoseMount, 0, 0, 0}, {Op::Write, 0, 0, 0}, {Op::Sync, 0, 0, 0}}},
    {"a file written under the lost mount into a folder of a name the drive holds stayed hidden under it once back",
     {{Op::MakeFolder, 0, 0, 0}, {Op::Sync, 0, 0, 0}, {Op::LoseMount, 0, 0, 0}, {Op::MakeFolder, 0, 0, 0},
      {Op::Write, 1, 0, 0}, {Op::Sync, 0, 0, 0}}},
    {"seed 304419: a file made on both sides, the one here removed before a scan kept it as a conflicted copy: "
     "the refresh had found it in the service's file's place, and never showed that file",
     {{Op::Write, 0, 1, 0}, {Op::ServiceWrite, 0, 1, 0}, {Op::Sync, 0, 0, 0}, {Op::Delete, 0, 0, 0}},
     false},
    {"seed 303700: the same under a name of the other case",
     {{Op::WriteOtherCase, 0, 2, 0}, {Op::ServiceWriteOtherCase, 0, 2, 0}, {Op::Sync, 0, 0, 0}, {Op::Delete, 0, 0, 0}}},
    {"seed 308601: the same, the file here replaced by a folder after a lost mount and a crash",
     {{Op::WriteOtherCase, 0, 2, 0}, {Op::ServiceWriteOtherCase, 0, 2, 0}, {Op::Sync, 0, 0, 0}, {Op::LoseMount, 0, 0, 0},
      {Op::Crash, 0, 0, 0}, {Op::ReplaceFileWithFolder, 0, 0, 0}},
     false},
    {"seed 301196: a file renamed there onto the name of a folder made here (under the lost mount) was taken as "
     "replaced by it: a file and a folder of one name there",
     {{Op::WriteOtherCase, 0, 0, 0}, {Op::Sync, 0, 0, 0}, {Op::LoseMount, 0, 0, 0}, {Op::ServiceRename, 0, 0, 0},
      {Op::WriteOtherCase, 0, 0, 0}, {Op::Rename, 0, 0, 0}, {Op::ReplaceFileWithFolder, 0, 0, 0}}},
    // Under load, about one run in three: the read's fetch had brought every byte but not yet given its
    // verdict when the cycle sent the move.
    {"seed 401956: a placeholder read and moved here into a new folder, then the disk full: the move downloaded "
     "again the bytes the read had just brought, which the full disk refused",
     {{Op::ReplaceFileWithFolder, 0, 0, 1}, {Op::ServiceMoveFolder, 2, 466, 0}, {Op::RenameFolder, 788, 437, 430},
      {Op::ServiceWrite, 0, 2, 639}, {Op::ReplaceFileWithFolder, 3, 0, 156}, {Op::ClockBack, 1, 0, 2},
      {Op::ReplaceFileWithFolder, 0, 0, 0}, {Op::ServiceMakeFolder, 0, 0, 1}, {Op::Sync, 1, 2, 248},
      {Op::Move, 0, 3, 0}, {Op::ClockBack, 1, 0, 0}, {Op::FullDisk, 1, 969, 0}, {Op::ServiceMove, 3, 729, 0}}},
    {"seed 657597: a file written here during its download, changed there, the mount lost: the conflicted copy "
     "stayed here and never went there",
     {{Op::WriteOtherCase, 0, 0, 0}, {Op::Sync, 0, 0, 0}, {Op::EditDuringDownload, 0, 0, 0}, {Op::ServiceEdit, 0, 0, 0},
      {Op::LoseMount, 0, 0, 0}},
     false},
    {"seed 607549: a placeholder never read, moved here into a folder and deleted there, was sent as a hole",
     {{Op::ServiceWriteOtherCase, 0, 0, 0}, {Op::ServiceMakeFolder, 0, 0, 0}, {Op::Sync, 0, 0, 0}, {Op::Move, 0, 1, 0},
      {Op::ServiceDelete, 0, 0, 0}},
     false},
    {"seed 2009136: a folder shown here, renamed here and its old name taken by a new folder before a scan: the "
     "new folder was taken for the shown one, and the file made in it was held twice there",
     {{Op::ServiceMakeFolder, 0, 0, 0}, {Op::ServiceRenameFolder, 0, 1, 0}, {Op::Sync, 0, 0, 0},
      {Op::RenameFolder, 0, 0, 0}, {Op::MakeFolder, 0, 1, 0}, {Op::WriteOtherCase, 2, 0, 0}}},
    // Under load, about one run in eight: the read's fetch had not yet given its verdict when the
    // stopped cycle's scan met the placeholder, so nothing agreed on it before the new listing was stored.
    {"seed 2010880: a placeholder read, changed there, the pull stopped once it stored the new listing: the "
     "service's earlier bytes here were kept as a conflicted copy",
     {{Op::ServiceWriteOtherCase, 756, 577, 0}, {Op::EditKeepingStamp, 653, 3, 0}, {Op::Sync, 2, 0, 3},
      {Op::ServiceEdit, 1, 0, 2}, {Op::StopInPull, 1, 351, 3}}},
    {"seed 712001: a placeholder edited here before a pull agreed on it, a crash, the disk full: its edit kept "
     "aside, its fetch failed, and the pull that gave its name back the service's version forgot the failure: "
     "the status said up to date",
     {{Op::ServiceWriteOtherCase, 0, 0, 0}, {Op::Sync, 0, 0, 0}, {Op::Edit, 0, 0, 0}, {Op::Crash, 0, 0, 0},
      {Op::FullDisk, 0, 0, 0}},
     false},
    {"seed 2009405: a file replaced here by a folder, a stop once the pull stored the listing: the folder's "
     "creation had stored it under a numbered name (the file kept its name until a pull let it go), and the "
     "start showed it again there, its file sent twice",
     {{Op::Write, 0, 0, 0}, {Op::Sync, 0, 0, 0}, {Op::ReplaceFileWithFolder, 0, 0, 0}, {Op::StopInPull, 0, 0, 0}},
     false},
    {"seed 4509492: a file made there, replaced here by a folder and that by a file, a stop in the pull: the mount "
     "had queued the file's deletion, which went before the file in its place: with the stop, the file was kept "
     "as a conflicted copy; without it, it went to the Trash",
     {{Op::ServiceWriteOtherCase, 0, 0, 0}, {Op::Sync, 0, 0, 0}, {Op::ReplaceFileWithFolder, 0, 0, 0},
      {Op::ReplaceFolderWithFile, 0, 0, 0}, {Op::StopInPull, 0, 0, 0}}},
    {"seed 4509492, the same after the file was renamed here onto a name the service took meanwhile: the rename "
     "kept the file in its place aside, its deletion still named the old place and went, and without the stop "
     "the file went to the Trash",
     {{Op::ServiceWriteOtherCase, 0, 0, 0}, {Op::Sync, 0, 0, 0}, {Op::ServiceWrite, 0, 0, 0}, {Op::Rename, 0, 0, 0},
      {Op::ReplaceFileWithFolder, 0, 0, 0}, {Op::ReplaceFolderWithFile, 0, 0, 0}, {Op::StopInPull, 0, 0, 0}}},
    {"seed 4870513: a file made there and shown here, its read refused by the full disk, moved here into a new "
     "folder and written over: taken for its edit, it replaced the service's version, whose bytes never came here",
     {{Op::ServiceWriteOtherCase, 0, 0, 0}, {Op::Sync, 0, 0, 0}, {Op::FullDisk, 0, 0, 0}, {Op::MakeFolder, 0, 0, 0},
      {Op::Move, 0, 1, 0}, {Op::Edit, 0, 0, 0}},
     false},
    {"seed 4870513, the same with the new folder replaced here by a file: the user's removal of the file moved "
     "into it lets its version go",
     {{Op::ServiceWriteOtherCase, 0, 0, 0}, {Op::Sync, 0, 0, 0}, {Op::FullDisk, 0, 0, 0}, {Op::MakeFolder, 0, 0, 0},
      {Op::Move, 0, 1, 0}, {Op::ReplaceFolderWithFile, 0, 0, 0}},
     false},
    {"seed 5330447, the same written over, then the new folder removed here: the mount reported the removal of "
     "what the user wrote as the file's deletion, and the service's version, whose bytes never came here, was lost",
     {{Op::ServiceWriteOtherCase, 0, 0, 0}, {Op::Sync, 0, 0, 0}, {Op::FullDisk, 0, 0, 0}, {Op::MakeFolder, 0, 0, 0},
      {Op::Move, 0, 1, 0}, {Op::Edit, 0, 0, 0}, {Op::DeleteFolder, 0, 0, 0}},
     false},
    {"seed 1810989: a file sent at a crash, then moved here into a new folder before any pull, the pull stopped "
     "after its listing was stored: the refresh at the start shows the copy sent first again at the top, and the "
     "same bytes are held twice on both sides",
     {{Op::Write, 0, 0, 0}, {Op::Rename, 0, 1, 0}, {Op::WriteOtherCase, 0, 0, 0}, {Op::MakeFolder, 0, 0, 0},
      {Op::Crash, 2, 0, 0}, {Op::Move, 1, 1, 0}, {Op::StopInPull, 0, 0, 0}}},
    {"seed 4973528: a file accepted as the program died, a file made here in other case, then the service renamed "
     "the sent file onto that name: the retried send undid the rename, as in seed 4940823",
     {{Op::Write, 0, 0, 0}, {Op::WriteOtherCase, 0, 0, 0}, {Op::Crash, 1, 0, 0}, {Op::ServiceRename, 0, 0, 0}}},
    {"seed 5017098: a file made here, a folder made there, a crash mid-push, another folder there, the file moved "
     "there and a stop in the pull: the start-up refresh showed the sent file in that folder while it still stood "
     "where it went up from, and the file was held twice on the service",
     {{Op::Write, 0, 0, 0}, {Op::ServiceMakeFolder, 0, 1, 0}, {Op::Crash, 1, 0, 0}, {Op::ServiceMakeFolder, 0, 0, 0},
      {Op::ServiceMove, 0, 0, 0}, {Op::StopInPull, 0, 0, 0}}},
    {"seed 5036590: a file made there, edited here, written here again during the download that gave its name back "
     "and a stop in the pull: the stop left that name to the placeholder the start showed again, which the sync "
     "point's read fetched, so the write never came in the stopped run, and the model took the runs for unlike",
     {{Op::ServiceWriteOtherCase, 0, 0, 0}, {Op::EditDuringDownload, 0, 0, 0}, {Op::Sync, 0, 0, 0},
      {Op::Edit, 0, 0, 0}, {Op::StopInPull, 0, 0, 0}}},
    {"seed 5132819: a file made here in other case and another written, the other replaced here by a folder of "
     "its name, a crash mid-push, then the first file, accepted, renamed there onto the folder's name: the retried "
     "send undid the rename",
     {{Op::WriteOtherCase, 0, 0, 0}, {Op::Write, 0, 0, 0}, {Op::ReplaceFileWithFolder, 1, 0, 0}, {Op::Crash, 1, 0, 0},
      {Op::ServiceRename, 0, 0, 0}},
     false},
    {"seed 5373836: a file synced, renamed there twice, its folder deleted here and a new file written at the "
     "rename's name: the new file took the deleted file's inode number when the mount let go of it in time, the "
     "pull took it for that item's entry, kept no conflicted copy, and the rename was sent back (under load, now "
     "and then)",
     {{Op::MakeFolder, 3, 2, 1}, {Op::Write, 521, 2, 0}, {Op::WriteOtherCase, 0, 220, 0}, {Op::StopInPull, 75, 497, 415},
      {Op::ServiceRename, 1, 9, 414}, {Op::ServiceEdit, 2, 36, 620}, {Op::DeleteFolder, 0, 885, 251},
      {Op::ServiceRename, 643, 980, 247}, {Op::Write, 311, 956, 0}, {Op::DeleteFolder, 729, 725, 865}}},
    {"seed 6000108: a file made there and synced, edited here in place keeping its size and time, renamed here, "
     "edited there: an in-place edit taken for an edit of the version listed lost the edit there",
     {{Op::ServiceWrite, 0, 0, 0}, {Op::Sync, 0, 0, 0}, {Op::EditKeepingStamp, 0, 0, 0}, {Op::Rename, 0, 1, 0},
      {Op::ServiceEdit, 0, 0, 0}}},
    // Under load, about one run in five pinned to one busy core: the read at the sync point had every byte
    // before the fetch's verdict, so the crash's scan met the file still marked as being fetched.
    {"seed 5705312: a file made there, synced and read, a crash, edited here in place keeping its size and time, a "
     "stop in the pull: the edit met an item nothing had agreed on and was kept as a conflicted copy beside the "
     "service's version, as if the file had been made on both sides",
     {{Op::ServiceWrite, 3, 0, 2}, {Op::Sync, 0, 0, 1}, {Op::Crash, 3, 3, 2}, {Op::EditKeepingStamp, 0, 277, 213},
      {Op::StopInPull, 2, 1, 3}, {Op::ServiceMove, 2, 1, 1}}},
    {"a folder renamed here and another made under its name, a file removed, a crash once the new folder was "
     "made there: both folders stored under that name, the new one then replaced here by a file: the scan let "
     "the one it met there, replaced by the file, stand for the other, never queued that one's deletion, and "
     "the service held a folder and a file of that name",
     {{Op::MakeFolder, 0, 0, 0}, {Op::Write, 0, 2, 0}, {Op::Sync, 0, 0, 0}, {Op::RenameFolder, 0, 1, 0},
      {Op::MakeFolder, 0, 0, 0}, {Op::Delete, 0, 0, 0}, {Op::Crash, 4, 0, 0}, {Op::ReplaceFolderWithFile, 0, 0, 0},
      {Op::Sync, 0, 0, 0}}},
    {"seed 6126288: a file made here, another in other case, a crash mid-push, the mount lost, a second crash, "
     "the file renamed here: the upload accepted at the first crash failed its retry over the lost mount, the start "
     "cleared the failed job with what it sent, and the renamed file went up again beside that send",
     {{Op::Write, 0, 0, 0}, {Op::WriteOtherCase, 0, 0, 0}, {Op::Crash, 1, 0, 0}, {Op::LoseMount, 0, 0, 0},
      {Op::Crash, 2, 0, 0}, {Op::Rename, 0, 1, 0}}},
    // The folder's deletion met its deletion there and the file of its name here, took that file for the
    // folder's edit and left out what the service had moved out of it. Only the mount shows the file
    // again: the plain folder's follow finds no entry and its next scan sends the deletion.
    {"seed 6243294: a file synced in a folder, moved out of it there and the folder deleted there, the folder "
     "replaced here by a file: the moved file came back",
     {{Op::MakeFolder, 0, 0, 0}, {Op::Write, 1, 0, 0}, {Op::Sync, 0, 0, 1}, {Op::ServiceMove, 0, 0, 1},
      {Op::ServiceDeleteFolder, 0, 0, 1}, {Op::ReplaceFolderWithFile, 0, 0, 0}}},
    // Under load only (about one run in forty pinned to one busy core); shrinking loses it, so the whole
    // sequence stands here. A read that reached a placeholder's end returned before its fetch's verdict:
    // the fetch ran on past the deletion here and into the full disk and the next cycle, whose status
    // it could miss. A read now returns with the verdict.
    {"seed 5940639: a placeholder read and deleted here, the disk full, then the cycle: the read's fetch, still "
     "running, had a write refused, yet the status said up to date",
     {{Op::ServiceEdit, 762, 948, 291}, {Op::ServiceDeleteFolder, 895, 544, 78}, {Op::ReplaceFolderWithFile, 533, 317, 501},
      {Op::ServiceWriteOtherCase, 274, 859, 112}, {Op::ServiceEdit, 576, 455, 870}, {Op::Sync, 668, 110, 165},
      {Op::ServiceEdit, 150, 955, 497}, {Op::Delete, 121, 100, 713}, {Op::Write, 254, 668, 957},
      {Op::FullDisk, 361, 490, 241}},
     false},
    // Under load only: the file written in the folder that replaced a file took that file's freed inode
    // number (which entry takes it is the file system's choice), and the refresh took it for the file
    // moved into the folder, so the file edited there was not shown until the next sync point. Shrinking
    // loses it, so the whole sequence stands here.
    {"seed 6302675: a file replaced here by a folder after a stop in a pull, edited there, the disk full: the "
     "stopped run settled without the folder's file",
     {{Op::ClockForward, 446, 0, 848}, {Op::Write, 409, 3, 378}, {Op::ClockForward, 3, 0, 720},
      {Op::StopInPull, 653, 427, 520}, {Op::ReplaceFileWithFolder, 523, 3, 681}, {Op::ServiceEdit, 2, 914, 0},
      {Op::FullDisk, 2, 440, 982}, {Op::Sync, 722, 3, 62}, {Op::Edit, 1, 106, 2}},
     false},
    // The folder's creation, sent at a stop and stored, was tried again once a file took its place here:
    // it took the folder made there since under the name for its own, and the file went up beside it.
    {"seed 6700965: a folder made here, a crash, replaced here by a file, written, the folder deleted there and a "
     "folder made there, a crash: the service holds a file and a folder of one name, the folder here under another",
     {{Op::MakeFolder, 0, 1, 0}, {Op::Crash, 1, 0, 0}, {Op::ReplaceFolderWithFile, 0, 0, 0}, {Op::Write, 0, 0, 0},
      {Op::ServiceDeleteFolder, 0, 0, 0}, {Op::ServiceMakeFolder, 0, 1, 0}, {Op::Crash, 2, 0, 0}}},
    // The file's upload, accepted at a stop, was tried again while the mount was lost: it read the file
    // the user put at its path in the bare folder, sent that over the accepted one (renamed there since)
    // and took the name back.
    {"seed 6809323: a file made here in the other case, a crash, the mount lost, made again in the other case, the "
     "file renamed there, a crash: the bare folder's file sent over the one renamed there, under the old name",
     {{Op::WriteOtherCase, 0, 2, 0}, {Op::Crash, 1, 0, 0}, {Op::LoseMount, 0, 0, 0}, {Op::WriteOtherCase, 0, 2, 0},
      {Op::ServiceRename, 0, 0, 0}, {Op::Crash, 1, 0, 0}},
     false},
    // The file sent at a stop was agreed on by the pull as replaced here by the folder; once the folder went
    // too, the start after the lost mount showed the file again where nothing of it was left here.
    {"seed 6929956: two files of one name in two cases, a crash, one replaced here by a folder, synced, the folder "
     "removed here, the mount lost: the file came back",
     {{Op::WriteOtherCase, 0, 0, 0}, {Op::Write, 0, 0, 0}, {Op::Crash, 2, 0, 0}, {Op::ReplaceFileWithFolder, 0, 0, 0},
      {Op::Sync, 0, 0, 0}, {Op::DeleteFolder, 0, 0, 0}, {Op::LoseMount, 0, 0, 0}}},
    {"seed 6983405: a file synced, moved there into a folder made there, removed here and edited there, synced, the "
     "folder replaced here by a file: the file came back",
     {{Op::Write, 0, 0, 0}, {Op::Sync, 0, 0, 0}, {Op::ServiceMakeFolder, 0, 0, 0}, {Op::ServiceMove, 0, 0, 0},
      {Op::Delete, 0, 0, 0}, {Op::ServiceEdit, 0, 0, 0}, {Op::Sync, 0, 0, 0}, {Op::ReplaceFolderWithFile, 0, 0, 0}},
     false},
    // A placeholder the model's read fetched carries no agreed version: the move's fetch of the edit there,
    // refused by the full disk, left the bytes it showed, which the next try took for an edit here.
    {"seed 7148692: files of one name in two cases made there, a folder made here, synced, a file made here in "
     "the other case, one moved here into the folder, edited there, the disk full: the bytes here went up over the "
     "edit",
     {{Op::ServiceWrite, 0, 0, 0}, {Op::ServiceWriteOtherCase, 0, 0, 0}, {Op::MakeFolder, 0, 0, 0}, {Op::Sync, 0, 0, 0},
      {Op::WriteOtherCase, 0, 1, 0}, {Op::Move, 2, 1, 0}, {Op::ServiceEdit, 0, 0, 0}, {Op::FullDisk, 0, 0, 0}}},
    // Failed until the mend of seed 7148692 and passes since: another way to the same fault.
    {"seed 7262480: a file made here in the other case, replaced by a folder, a file written there in the other "
     "case, synced, renamed here, edited there, the disk full, moved here: the bytes here went up over the edit",
     {{Op::WriteOtherCase, 0, 0, 0}, {Op::ReplaceFileWithFolder, 0, 0, 0}, {Op::ServiceWriteOtherCase, 0, 0, 0},
      {Op::Sync, 0, 0, 0}, {Op::Rename, 0, 0, 0}, {Op::ServiceEdit, 0, 0, 0}, {Op::FullDisk, 0, 0, 0},
      {Op::Move, 1, 1, 0}}},
    // Nothing lost: the model compared a stop too far. The stopped run's start showed a.txt again as a
    // placeholder, so no cycle downloaded it and the write meant for that download landed only at the end,
    // in A.txt's; the runs wrote as often in downloads in all, not by stop 1. Compared now only while the
    // runs' writes agree.
    {"seed 7176945: a file made here in the other case, a file written there, synced, the unread placeholder "
     "written over here, a stop in the pull: the write during a download landed after stop 1 in the stopped run",
     {{Op::WriteOtherCase, 0, 0, 0}, {Op::EditDuringDownload, 0, 0, 0}, {Op::ServiceWrite, 0, 0, 0}, {Op::Sync, 0, 0, 0},
      {Op::Edit, 1, 0, 0}, {Op::StopInPull, 0, 0, 0}, {Op::ServiceEdit, 1, 0, 0}},
     false},
};

TEST(ConvergenceModelMount, EachKeptSequenceConverges) {
  if (auto reason = platform::fuse_unavailable_reason()) GTEST_SKIP() << *reason;
  MountedModelRun model;
  run_kept(model, kKept);
  run_kept(model, kKeptOnBothLayers);
}

// Open faults the long run found through the mount on the last code, shrunk, kept until they are mended.
const std::vector<Kept> kOpen = {
};

TEST(ConvergenceModelMount, DISABLED_OpenFaultsConverge) {
  if (auto reason = platform::fuse_unavailable_reason()) GTEST_SKIP() << *reason;
  MountedModelRun model;
  run_kept(model, kOpen);
}

TEST(ConvergenceModelMount, AStopAtEachStepOfAPullSettlesAsThePullRunToItsEnd) {
  if (auto reason = platform::fuse_unavailable_reason()) GTEST_SKIP() << *reason;
  MountedModelRun model;
  run_stops_at_each_pull_step(model);
}

// Every folder of the content folder held open across the refresh, so one the refresh clears and
// makes again as a placeholder never gets its old inode number back (as on a busy disk).
class RemadeFoldersModelRun : public MountedModelRun {
 protected:
  std::string start_layer() override { return holding_folders([&] { return MountedModelRun::start_layer(); }); }
  std::string after_sync() override { return holding_folders([&] { return MountedModelRun::after_sync(); }); }

 private:
  std::string holding_folders(const std::function<std::string()>& refresh) {
    std::vector<int> held;
    std::error_code ignored;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(*content_folder(), ignored))
      if (entry.is_directory(ignored)) held.push_back(::open(entry.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    auto refreshed = refresh();
    for (int fd : held)
      if (fd >= 0) ::close(fd);
    return refreshed;
  }
};

TEST(ConvergenceModelMount, AFolderTheRefreshMadeAgainIsStillTheItemWhereverItGoes) {
  if (auto reason = platform::fuse_unavailable_reason()) GTEST_SKIP() << *reason;
  const Kept kRemade[] = {
      {"a folder made here, made again by the refresh, renamed and its name taken by a new folder: the new "
       "folder's file was held twice there",
       {{Op::MakeFolder, 0, 2, 0}, {Op::Sync, 0, 0, 0}, {Op::RenameFolder, 0, 1, 0}, {Op::MakeFolder, 0, 2, 0},
        {Op::Write, 2, 0, 0}}},
      {"the same, made again by the first refresh after a restart",
       {{Op::MakeFolder, 0, 2, 0}, {Op::Sync, 0, 0, 0}, {Op::Crash, 0, 0, 0}, {Op::RenameFolder, 0, 1, 0},
        {Op::MakeFolder, 0, 2, 0}, {Op::Write, 2, 0, 0}}},
  };
  RemadeFoldersModelRun model;
  run_kept(model, kRemade);
}

// After each refresh, every inode the store agreed on is one of the content folder's, where the scan
// reads its stamps: the mount numbers its inodes itself.
class StampsModelRun : public RemadeFoldersModelRun {
 protected:
  std::string start_layer() override { return checked(RemadeFoldersModelRun::start_layer()); }
  std::string after_sync() override { return checked(RemadeFoldersModelRun::after_sync()); }

 private:
  std::string checked(std::string failed) {
    if (!failed.empty()) return failed;
    std::set<std::string> inodes;
    std::error_code ignored;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(*content_folder(), ignored)) {
      struct stat st {};
      if (::lstat(entry.path().c_str(), &st) == 0) inodes.insert(std::to_string(st.st_ino));
    }
    for (const auto& inode : world_.rows("SELECT local_inode FROM items WHERE local_inode > 1"))
      if (!inodes.contains(inode)) return "the store agreed on inode " + inode + ", which is none of the content folder's";
    return {};
  }
};

TEST(ConvergenceModelMount, TheStampsAStartsFirstRefreshRecordsAreThoseTheScanReads) {
  if (auto reason = platform::fuse_unavailable_reason()) GTEST_SKIP() << *reason;
  const Kept kRestarted[] = {
      {"a folder made here, made again by the first refresh after a restart, recorded with the mount's inode",
       {{Op::MakeFolder, 0, 2, 0}, {Op::Sync, 0, 0, 0}, {Op::Crash, 0, 0, 0}, {Op::RenameFolder, 0, 1, 0},
        {Op::MakeFolder, 0, 2, 0}, {Op::Write, 2, 0, 0}}},
  };
  StampsModelRun model;
  run_kept(model, kRestarted);
}

// One scripted sequence through the mount, both trees read after it settled, while still mounted.
class ScriptedMountRun : public MountedModelRun {
 public:
  struct Outcome {
    std::string failed;
    Tree here, there;
    std::string message;
    Tree here_after_steps, there_after_steps;
  };
  // `after_step` runs after each step, given its index.
  Outcome run_script(const std::vector<Step>& steps, const std::function<void(size_t)>& after_step = {}) {
    reset();
    Outcome out;
    for (size_t i = 0; i < steps.size(); ++i) {
      if (out.failed = apply(steps[i]); !out.failed.empty()) break;
      if (after_step) after_step(i);
    }
    out.here_after_steps = testing::local_tree(root());
    out.there_after_steps = testing::service_tree(drive_);
    if (out.failed.empty()) out.failed = settle();
    if (out.failed.empty()) out.failed = check();
    out.here = without_copy_times(testing::local_tree(root()));
    out.there = without_copy_times(testing::service_tree(drive_));
    out.message = world_.core->with_state([](CoreState& s) { return s.message; });
    stop_layer();
    return out;
  }

  // As the file system may number an entry made here: with the inode number the file stored at
  // `replaced` was agreed on with, freed when that file was removed. False when `made` is missing.
  bool number_as_replaced(const std::string& made, const std::string& replaced) {
    struct stat st {};
    if (::lstat((*content_folder() / made).c_str(), &st) != 0) return false;
    world_.exec("UPDATE items SET local_inode = " + std::to_string(st.st_ino) + " WHERE relative_path = '" + replaced +
                "' AND is_folder = 0");
    return true;
  }

  // Conflicted copies named without the second they were made in, which the real clock picks.
  static Tree without_copy_times(const Tree& tree) {
    Tree out;
    for (const auto& [path, bytes] : tree) out.emplace(without_copy_time(path), bytes);
    return out;
  }
};

// A change on one side against a delete or a move on the other, through the mount: the edit wins over
// the delete, a move and an edit give the edited file at the new place, a move and a rename reported
// by the mount keep the file in its new folder. Unread placeholders stay unread until the end.
TEST(ConvergenceModelMount, AChangeThereSurvivesADeleteOrMoveHere) {
  if (auto reason = platform::fuse_unavailable_reason()) GTEST_SKIP() << *reason;
  struct Case {
    const char* what;
    std::vector<Step> steps;
    bool reads_each_step;
    Tree expected;  // besides the anchors
    bool after_steps = false;  // already so right after the steps, which end with a sync
  };
  const Case cases[] = {
      {"a placeholder never read, deleted here and edited there",
       {{Op::ServiceWrite, 0, 0, 0}, {Op::Sync, 0, 0, 0}, {Op::Delete, 0, 0, 0}, {Op::ServiceEdit, 0, 0, 0}},
       false,
       {{"a.txt", "version 1\n"}}},
      {"a file deleted here and edited there",
       {{Op::Write, 0, 0, 0}, {Op::Sync, 0, 0, 0}, {Op::Delete, 0, 0, 0}, {Op::ServiceEdit, 0, 0, 0}},
       true,
       {{"a.txt", "version 1\n"}}},
      {"a folder deleted here, a file added in it there",
       {{Op::MakeFolder, 0, 0, 0}, {Op::Write, 1, 0, 0}, {Op::Sync, 0, 0, 0}, {Op::DeleteFolder, 0, 0, 0},
        {Op::ServiceWrite, 0, 1, 0}},
       true,
       {{"D/", ""}, {"D/b.txt", "version 1\n"}}},
      {"a folder deleted here, a file in it edited there",
       {{Op::MakeFolder, 0, 0, 0}, {Op::Write, 1, 0, 0}, {Op::Sync, 0, 0, 0}, {Op::DeleteFolder, 0, 0, 0},
        {Op::ServiceEdit, 0, 0, 0}},
       false,
       {{"D/", ""}, {"D/a.txt", "version 1\n"}}},
      {"a placeholder never read, moved here into another folder and edited there",
       {{Op::ServiceWrite, 0, 0, 0}, {Op::ServiceMakeFolder, 0, 0, 0}, {Op::Sync, 0, 0, 0}, {Op::Move, 0, 1, 0},
        {Op::ServiceEdit, 0, 0, 0}},
       false,
       {{"D/", ""}, {"D/a.txt", "version 1\n"}}},
      {"a file moved here into another folder and edited there",
       {{Op::Write, 0, 0, 0}, {Op::MakeFolder, 0, 0, 0}, {Op::Sync, 0, 0, 0}, {Op::Move, 0, 1, 0},
        {Op::ServiceEdit, 0, 0, 0}},
       true,
       {{"D/", ""}, {"D/a.txt", "version 1\n"}}},
      {"a file made on both sides, the one here kept aside as a conflicted copy, the service's moved there into "
       "a folder deleted here: it follows into the folder, made again",
       {{Op::ServiceWrite, 0, 0, 0}, {Op::ServiceMakeFolder, 0, 0, 0}, {Op::Write, 0, 0, 0}, {Op::Sync, 0, 0, 0},
        {Op::ServiceMove, 0, 0, 0}, {Op::DeleteFolder, 0, 0, 0}},
       false,
       {{"D/", ""}, {"D/a.txt", "version 0\n"}, {"a (conflicted copy).txt", "version 1\n"}}},
      {"the same, each file read at each step",
       {{Op::ServiceWrite, 0, 0, 0}, {Op::ServiceMakeFolder, 0, 0, 0}, {Op::Write, 0, 0, 0}, {Op::Sync, 0, 0, 0},
        {Op::ServiceMove, 0, 0, 0}, {Op::DeleteFolder, 0, 0, 0}},
       true,
       {{"D/", ""}, {"D/a.txt", "version 0\n"}, {"a (conflicted copy).txt", "version 1\n"}}},
      {"a placeholder moved here into a folder new here and renamed in it, all before one sync",
       {{Op::ServiceWrite, 0, 0, 0}, {Op::Sync, 0, 0, 0}, {Op::MakeFolder, 0, 0, 0}, {Op::Move, 0, 1, 0},
        {Op::Rename, 0, 1, 0}, {Op::Sync, 0, 0, 0}},
       false,
       {{"D/", ""}, {"D/b.txt", "version 0\n"}},
       true},
      {"a file moved there into a folder made there, deleted here and edited there: back here in that folder, "
       "unread, as the service's version; removed here with its folder after, it goes there too",
       {{Op::Write, 0, 0, 0}, {Op::Sync, 0, 0, 0}, {Op::ServiceMakeFolder, 0, 0, 0}, {Op::ServiceMove, 0, 0, 0},
        {Op::Delete, 0, 0, 0}, {Op::ServiceEdit, 0, 0, 0}, {Op::Sync, 0, 0, 0}, {Op::ReplaceFolderWithFile, 0, 0, 0}},
       false,
       {{"D", "version 2\n"}}},
      {"a placeholder read before any pull agreed on it, moved here into another folder, edited there, its fetch "
       "for the move refused by a full disk: the bytes it holds are no edit once the pull lists the edit",
       {{Op::ServiceWrite, 0, 0, 0}, {Op::MakeFolder, 0, 0, 0}, {Op::Sync, 0, 0, 0}, {Op::Move, 0, 1, 0},
        {Op::ServiceEdit, 0, 0, 0}, {Op::FullDisk, 0, 0, 0}, {Op::Sync, 0, 0, 0}},
       true,
       {{"D/", ""}, {"D/a.txt", "version 1\n"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ScriptedMountRun model;
    model.reads_each_step(c.reads_each_step);
    const auto outcome = model.run_script(c.steps);
    EXPECT_EQ(outcome.failed, "");
    Tree expected = c.expected;
    expected.emplace("anchor/", "");
    expected.emplace("anchor.txt", "anchor\n");
    EXPECT_EQ(outcome.there, expected);
    EXPECT_EQ(outcome.here, expected);
    if (c.after_steps) {
      EXPECT_EQ(outcome.there_after_steps, expected);
      EXPECT_EQ(outcome.here_after_steps, expected);
    }
    const auto files = std::count_if(expected.begin(), expected.end(), [](const auto& e) { return !e.first.ends_with("/"); });
    EXPECT_EQ(outcome.message, "Kossam is up to date (" + std::to_string(files) + " files).");
  }
}

// A file replaced here by a folder with a file in it, which took the replaced file's inode number (a
// busy disk hands freed numbers out in any order), the file edited there and its fetch refused by a full
// disk: the folder goes aside and the service's file is shown at its name, not taken for the new file
// moved into the folder. Unshown, the user's next edit went to the folder's file.
TEST(ConvergenceModelMount, AFileThatTookAReplacedFilesInodeNumberHidesNotThatFile) {
  if (auto reason = platform::fuse_unavailable_reason()) GTEST_SKIP() << *reason;
  const std::vector<Step> steps = {{Op::Write, 0, 0, 0}, {Op::Sync, 0, 0, 0}, {Op::ReplaceFileWithFolder, 0, 0, 0},
                                   {Op::ServiceEdit, 0, 0, 0}, {Op::FullDisk, 0, 0, 0}, {Op::Sync, 0, 0, 0}};
  ScriptedMountRun model;
  model.reads_each_step(false);
  const auto outcome = model.run_script(steps, [&](size_t step) {
    if (steps[step].op == Op::ReplaceFileWithFolder) {
      EXPECT_TRUE(model.number_as_replaced("a.txt/a.txt", "a.txt"));
    }
  });
  EXPECT_EQ(outcome.failed, "");
  const Tree expected{{"anchor/", ""},
                      {"anchor.txt", "anchor\n"},
                      {"a (conflicted copy).txt/", ""},
                      {"a (conflicted copy).txt/a.txt", "version 1\n"},
                      {"a.txt", "version 2\n"}};
  EXPECT_EQ(outcome.there, expected);
  EXPECT_EQ(outcome.here, expected);
  // Shown right after the cycle, with the service's version once there is room for it.
  EXPECT_EQ(ScriptedMountRun::without_copy_times(outcome.here_after_steps), expected);
}

TEST(ConvergenceModelMount, RandomSequencesConvergeThroughTheMount) {
  if (auto reason = platform::fuse_unavailable_reason()) GTEST_SKIP() << *reason;
  MountedModelRun model;
  run_sequences(model, env_number("VELMORA_MODEL_SEED", 1), env_number("VELMORA_MODEL_SEQUENCES", kMountSequences),
                true);
}

}  // namespace
}  // namespace velmora::core::model
