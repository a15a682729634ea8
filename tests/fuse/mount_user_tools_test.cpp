// The drive used through the real FUSE mount as a user's own tools use it, against the fake drive
// service: a name the service refuses, an edit here whose entry the service replaced by one of the
// other kind, and a full disk under the whole data folder. Nothing either side wrote is lost, and the
// status never says "up to date" while something is left unsent or unfetched. Skipped where /dev/fuse
// cannot be used.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <future>
#include <map>
#include <optional>
#include <set>
#include <thread>

#include "base/os_error.h"
#include "drive/sync/file_download.h"
#include "drive/sync/local_scan.h"
#include "drive/sync/sync_cycle.h"
#include "tests/fuse/mounted_sides.h"
#include "tests/sync/convergence_trees.h"
#include "tests/sync/sync_world.h"

namespace velmora::core {
namespace {

using testing::SyncWorld;
using Tree = std::map<std::string, std::string>;

class MountUserTools : public testing::MountedSides {};

// A service that refuses a name differing only in case from one it holds in that folder: the entry
// made here stays here, is reported, and the service's own is never overwritten.
TEST_F(MountUserTools, ACaseTwinTheServiceRefusesStaysHereAndIsReported) {
  drive.before_reply([&](const velmora::testing::RecordedRequest& request) {
    if (request.method != "POST") return;
    const bool folder = request.path == "/drive/desktop/user/folders";
    if (!folder && request.path != "/drive/desktop/user/uploads") return;
    const auto body = nlohmann::json::parse(request.body, nullptr, false);
    const std::string name = body.value(folder ? "name" : "originalFilename", "");
    const std::string parent = body.value(folder ? "parentFolderId" : "folderId", "");
    auto lower = [](std::string text) {
      for (auto& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      return text;
    };
    auto twin = [&](const std::string& other, const std::optional<std::string>& in) {
      return in.value_or("") == parent && other != name && lower(other) == lower(name);
    };
    bool refused = false;
    for (const auto& f : drive.files()) refused |= twin(f.name, f.folder_id);
    for (const auto& f : drive.folders()) refused |= twin(f.name, f.parent_id);
    if (refused) drive.fail_next(request.path.substr(std::string("/drive").size()), 409);
  });
  SyncWorld::write(world.root() / "Note.txt", "upper");
  SyncWorld::write(world.root() / "Docs" / "a.txt", "in Docs");
  syncs(2);
  SyncWorld::write(world.root() / "note.txt", "lower");
  SyncWorld::write(world.root() / "docs" / "a.txt", "in docs");
  syncs(3);
  drive.before_reply(nullptr);
  EXPECT_EQ(service(), (Tree{{"Docs/", ""}, {"Docs/a.txt", "in Docs"}, {"Note.txt", "upper"}}));
  EXPECT_EQ(local(), (Tree{{"Docs/", ""},
                           {"Docs/a.txt", "in Docs"},
                           {"Note.txt", "upper"},
                           {"docs/", ""},
                           {"docs/a.txt", "in docs"},
                           {"note.txt", "lower"}}));
  // Counted and named in the order they queued (the folder's, by name), with the service's answer.
  EXPECT_EQ(message(), "Kossam could not send 3 changes: docs, docs/a.txt, note.txt. Kossam folder create returned an error")
      << message();
}

// An edit here meets its entry replaced by one of the other kind there: the edit beats the deletion,
// so neither side's bytes are lost, and a file and a folder never share a name on either side.
void expect_each_once(const Tree& tree, std::initializer_list<const char*> contents) {
  std::multiset<std::string> held;
  for (const auto& [path, bytes] : tree) held.insert(bytes);
  for (const char* bytes : contents) EXPECT_EQ(held.count(bytes), 1u) << bytes << " in " << ::testing::PrintToString(tree);
}

// A folder replaced there by a file of its name while a file inside it was edited here.
TEST_F(MountUserTools, AnEditInsideAFolderReplacedThereByAFileIsKept) {
  SyncWorld::write(world.root() / "A" / "f.txt", "in A");
  syncs(2);
  SyncWorld::write(world.root() / "A" / "f.txt", "in A, edited here");
  drive.remove_file(id_of("f.txt"));
  drive.remove_folder(id_of("A"));
  drive.add_file({"file-a", "A", std::nullopt, "file A there"});
  syncs(3);
  const Tree there = service();
  EXPECT_EQ(local(), there);
  expect_each_once(there, {"in A, edited here", "file A there"});
  EXPECT_EQ(there.size(), 3u) << ::testing::PrintToString(there);
  EXPECT_TRUE(trash().empty()) << ::testing::PrintToString(trash());
  EXPECT_EQ(message(), "Kossam is up to date (2 files).");
}

// A file replaced there by a folder of its name while it was edited here.
TEST_F(MountUserTools, AnEditOfAFileReplacedThereByAFolderIsKept) {
  SyncWorld::write(world.root() / "B", "file B");
  syncs(2);
  SyncWorld::write(world.root() / "B", "file B, edited here");
  drive.remove_file(id_of("B"));
  drive.add_folder({"folder-b", "B"});
  drive.add_file({"in-b", "g.txt", "folder-b", "in B there"});
  syncs(3);
  const Tree there = service();
  EXPECT_EQ(local(), there);
  expect_each_once(there, {"file B, edited here", "in B there"});
  EXPECT_EQ(there.size(), 3u) << ::testing::PrintToString(there);
  EXPECT_EQ(message(), "Kossam is up to date (2 files).");
}

// The whole data folder (the store and the mount's content) on the small file system, so the store's
// own writes meet the full disk too.
class MountFullDataFolder : public testing::MountedSides {
 protected:
  void SetUp() override {
    if (auto reason = platform::fuse_unavailable_reason()) GTEST_SKIP() << *reason;
    data_ = world.core->config.data_dir;
    const auto copy = world.outside() / "data-copy";
    world.core.reset();
    std::filesystem::copy(data_, copy, std::filesystem::copy_options::recursive);
    if (::mount("kossam-test", data_.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, "size=4m,mode=0700") != 0)
      GTEST_SKIP() << "a small file system cannot be mounted here: " << std::strerror(errno);
    mounted_ = true;
    std::filesystem::copy(copy, data_, std::filesystem::copy_options::recursive);
    world.restart();
    world.use_drive(drive);
    MountedSides::SetUp();
  }
  void TearDown() override {
    MountedSides::TearDown();
    world.core.reset();
    if (mounted_) ::umount2(data_.c_str(), MNT_DETACH);
  }
  std::filesystem::path data_;
  bool mounted_ = false;
};

TEST_F(MountFullDataFolder, NothingCutShortIsSentWhileTheStoreSharesTheFullDisk) {
  drive.add_file({"big", "big.bin", std::nullopt, "small version"});
  SyncWorld::write(world.root() / "mine.txt", "mine");
  syncs(2);
  ASSERT_EQ(local(), (Tree{{"big.bin", "small version"}, {"mine.txt", "mine"}}));
  std::string large(6u << 20, '\0');
  for (size_t i = 0; i < large.size(); ++i) large[i] = static_cast<char>('a' + i % 23);
  drive.set_content("big", large);
  (void)run_sync_cycle(*world.core);
  (void)provider::start_windows_provider(*state, world.core);
  const int fd = ::open((world.root() / "big.bin").c_str(), O_RDONLY | O_CLOEXEC);
  if (fd >= 0) {
    std::string got(large.size(), '\0');
    size_t total = 0;
    for (ssize_t n; (n = ::read(fd, got.data() + total, got.size() - total)) > 0;) total += static_cast<size_t>(n);
    ::close(fd);
    got.resize(total);
    EXPECT_TRUE(large.starts_with(got)) << total << " bytes read";
  }
  SyncWorld::write(world.root() / "mine.txt", "mine, edited");
  for (int i = 0; i < 3; ++i) {
    (void)run_sync_cycle(*world.core);
    (void)provider::start_windows_provider(*state, world.core);
    const Tree there = service();
    EXPECT_EQ(there.at("big.bin"), large);
    EXPECT_TRUE(there.at("mine.txt") == "mine" || there.at("mine.txt") == "mine, edited") << there.at("mine.txt");
    EXPECT_EQ(there.size(), 2u);
  }
  // The failed fetch outlives the cycles after it, though its first record met the full disk.
  EXPECT_EQ(message().rfind("Kossam could not fetch 1 files: big.bin.", 0), 0u) << message();
}

// A file read as a user's program reads it: nothing when it cannot be opened or read to its end.
std::optional<std::string> read_whole(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::string out;
  char buffer[65536];
  ssize_t got;
  while ((got = ::read(fd, buffer, sizeof buffer)) > 0) out.append(buffer, static_cast<size_t>(got));
  ::close(fd);
  return got < 0 ? std::nullopt : std::optional(std::move(out));
}

// The moment a reader has its error from a fetch the full disk refused (the provider's thread held right
// there), a cycle runs, as a user's program or the model's next step may start one: the file is not
// here, so the cycle's status counts it rather than saying all is.
TEST_F(MountUserTools, ACycleRunTheMomentAReadFailedOnAFullDiskCountsTheFile) {
  drive.add_file({"big", "big.bin", std::nullopt, "theirs"});
  sync();
  std::promise<void> go_on;
  struct Release {
    std::promise<void>& go_on;
    ~Release() { go_on.set_value(); }
  };
  std::shared_future<void> released = go_on.get_future().share();
  layer->after_failed_fetch([released] { (void)released.wait_for(std::chrono::seconds(60)); });
  testing::DiskFullHalfway full;
  {
    ScopedDownloadFileOperations disk(&full);
    Release release{go_on};
    ASSERT_EQ(read_whole(world.root() / "big.bin"), std::nullopt);
    auto ran = run_sync_cycle(*world.core);
    ASSERT_TRUE(ran.ok()) << ran.error().full();
    EXPECT_EQ(message().rfind("Kossam could not fetch 1 files: big.bin.", 0), 0u) << message();
  }
  layer->after_failed_fetch(nullptr);
  sync();
  EXPECT_EQ(message(),
            "Kossam could not fetch 1 files: big.bin. The disk is full: free some space on this computer, then open "
            "them again.");
}

// A fetch that failed while a cycle ran, its mark kept from the store (on the same full disk): told
// during the cycle, it reaches that cycle's own status.
TEST_F(MountUserTools, AFetchFailureToldDuringACycleReachesItsStatus) {
  drive.add_file({"big", "big.bin", std::nullopt, "theirs"});
  drive.add_file({"small", "small.txt", std::nullopt, "small"});
  sync();
  bool told = false;
  drive.before_reply([&](const velmora::testing::RecordedRequest&) {
    if (std::exchange(told, true)) return;
    report_unfetched_file(*world.core, os_error(ENOSPC).context("write Kossam file"), "big");
  });
  sync();
  drive.before_reply(nullptr);
  ASSERT_TRUE(told);
  EXPECT_EQ(message(),
            "Kossam could not fetch 1 files: big.bin. The disk is full: free some space on this computer, then open "
            "them again.");
}

// A file shown here and written over before any pull agreed on it: the scan keeps the edit as a
// conflicted copy and the refresh (as after a crash) shows the service's file again. Its fetch fails on
// the full disk, and the pull that then gives the name back the service's version drops the entry anew:
// the file is still not here, so the status keeps counting it until a read brings it.
TEST_F(MountFullDataFolder, AFileShownAgainAfterItsEditWasKeptAsideStaysCountedWhileItsFetchFails) {
  std::string large(2u << 20, '\0');
  for (size_t i = 0; i < large.size(); ++i) large[i] = static_cast<char>('a' + i % 23);
  drive.add_file({"big", "big.bin", std::nullopt, large});
  sync();
  SyncWorld::write(world.root() / "big.bin", "mine");
  ASSERT_TRUE(scan_local_changes(*world.core).ok());
  ASSERT_FALSE(provider::start_windows_provider(*state, world.core));
  // The disk full but for half of the file: the store's own writes still fit.
  struct statvfs room {};
  ASSERT_EQ(::statvfs(data_.c_str(), &room), 0);
  const auto ballast = data_ / "ballast";
  const int64_t taken = static_cast<int64_t>(room.f_bavail * room.f_frsize) - static_cast<int64_t>(large.size() / 2);
  {
    const int fd = ::open(ballast.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::posix_fallocate(fd, 0, taken), 0);
    ::close(fd);
  }
  EXPECT_EQ(read_whole(world.root() / "big.bin"), std::nullopt);
  // The read fails before the fetch's verdict is recorded: follow the status to it.
  const auto counted = [&] { return message().rfind("Kossam could not fetch 1 files: big.bin.", 0) == 0; };
  for (const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
       !counted() && std::chrono::steady_clock::now() < until;)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  ASSERT_TRUE(counted()) << message();
  sync();
  EXPECT_EQ(message().rfind("Kossam could not fetch 1 files: big.bin. The disk is full", 0), 0u) << message();
  // Room again: a read brings the file, and only then is everything here.
  std::filesystem::remove(ballast);
  EXPECT_EQ(read_whole(world.root() / "big.bin"), large);
  syncs(2);
  const Tree there = service();
  EXPECT_EQ(local(), there);
  EXPECT_EQ(there.size(), 2u) << ::testing::PrintToString(there);
  std::multiset<std::string> held;
  for (const auto& [path, bytes] : there) held.insert(bytes);
  EXPECT_EQ(held, (std::multiset<std::string>{large, "mine"}));
  EXPECT_EQ(message(), "Kossam is up to date (2 files).");
}

// The same sequence with room to spare, the file read (so fetched) before the edit, then the service
// deletes the file: the entry shown again holds nothing of the user's (the edit stands aside as its
// conflicted copy), so the deletion removes it rather than moving a zero-filled stand-in into the Trash
// as if the user had written it.
TEST_F(MountUserTools, AFileShownAgainAfterItsEditWasKeptAsideLeavesNothingInTheTrashWhenDeletedThere) {
  const std::string theirs(64u << 10, 't');
  drive.add_file({"f", "f.bin", std::nullopt, theirs});
  sync();
  ASSERT_EQ(read_whole(world.root() / "f.bin"), theirs);
  SyncWorld::write(world.root() / "f.bin", "mine");
  ASSERT_TRUE(scan_local_changes(*world.core).ok());
  ASSERT_FALSE(provider::start_windows_provider(*state, world.core));
  drive.remove_file("f");
  syncs(2);
  // Read where it lies: a stand-in read through the mount would be fetched, or fail to be.
  const Tree trashed = testing::local_tree(world.core->config.data_dir / "drive-content" / "Trash");
  for (const auto& [path, bytes] : trashed) {
    if (path.ends_with("/")) continue;
    EXPECT_TRUE(bytes == "mine") << path << " in the Trash, " << bytes.size() << " bytes";
  }
  const Tree there = service();
  EXPECT_EQ(local(), there);
  ASSERT_EQ(there.size(), 1u) << ::testing::PrintToString(there);
  EXPECT_EQ(there.begin()->second, "mine");
  EXPECT_EQ(message(), "Kossam is up to date (1 files).");
}

}  // namespace
}  // namespace velmora::core
