// The drive used through the real FUSE mount as a user's own tools use it, against the fake drive
// service: a name the service refuses, an edit here whose entry the service replaced by one of the
// other kind, and a full disk under the whole data folder. Nothing either side wrote is lost, and the
// status never says "up to date" while something is left unsent or unfetched. Skipped where /dev/fuse
// cannot be used.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cstring>
#include <map>
#include <set>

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
  // Counted and named, with the service's answer.
  EXPECT_EQ(message(), "Kossam could not send 3 changes: note.txt, docs, docs/a.txt. Kossam upload create returned an error")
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

}  // namespace
}  // namespace velmora::core
