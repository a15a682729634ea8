// The local change scan over small real trees against a real database.
#include "drive/sync/local_scan.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <linux/capability.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>

#include "core/src/digest/sha256.h"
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

// The jobs queue in the entries' name order, not the file system's (which follows a hash of the names,
// or the order they were made): a conflicted copy's name carries the second it was made in, and the same
// entries must queue alike whichever second that was.
TEST(LocalScan, NewEntriesQueueInNameOrderWhateverTheFileSystemsOrder) {
  SyncWorld world;
  ASSERT_TRUE(ensure_local_drive_folder(*world.core).ok());
  std::vector<std::string> names;
  for (char c = 'a'; c <= 'p'; ++c) names.push_back(std::string(1, c) + " (conflicted copy 2026-01-01 120000).txt");
  names.push_back("F");
  std::sort(names.begin(), names.end());
  for (const auto& name : names) SyncWorld::write(world.root() / name, name);

  ASSERT_TRUE(scan_local_changes(*world.core).ok());
  std::vector<std::string> expected;
  for (const auto& name : names) expected.push_back("upload|" + name + "|-|" + name + "|pending");
  EXPECT_EQ(world.jobs(), expected);
}

TEST(LocalScan, KnownRelayFolderIsScannedAndACaseVariantIsAFolderOfItsOwn) {
  SyncWorld world;
  world.add_folder("n1", "Nembra");
  world.add_folder("f1", "Files", "n1");
  world.add_folder("p1", "Photos");
  const auto root = world.root();
  SyncWorld::write(root / "Nembra" / "Files" / "r.bin");
  SyncWorld::write(root / "photos" / "lower.jpg");  // not "Photos": another folder beside it

  ASSERT_TRUE(scan_local_changes(*world.core).ok());
  // "photos" is made there, and its file goes into it once it is, never into "Photos".
  EXPECT_THAT(world.jobs(), UnorderedElementsAreArray({"upload|Nembra/Files/r.bin|f1|r.bin|pending",
                                                       "create_folder|photos|-|photos|pending",
                                                       "upload|photos/lower.jpg|-|lower.jpg|pending"}));
}

// No name could be sent for it: it stays here and the status names it.
TEST(LocalScan, NameThatIsNotUnicodeIsNeverQueued) {
  SyncWorld world;
  SyncWorld::write(world.root() / "bad\xff.txt");
  ASSERT_TRUE(scan_local_changes(*world.core).ok());
  EXPECT_TRUE(world.jobs().empty());
  EXPECT_EQ(world.core->with_state([](CoreState& s) { return s.names_not_synced; }),
            std::vector<std::string>{"\"bad\\xff.txt\" (other systems cannot hold this name)"});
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

// A build in the drive folder makes and removes folders while the scan walks it (mkdir -p d/e; echo x >
// d/e/f; rm -r d). A folder gone between being listed and being read is gone, not a failure: the walk
// goes on with the rest, and the next scan sees the folder as it is then.
TEST(LocalScan, AFolderThatGoesWhileTheWalkReadsItFailsNothing) {
  enum class Change { RemovedBeforeItIsOpened, RemovedBeforeItIsListed, ReplacedByAFile };
  const struct {
    const char* what;
    Change change;
    std::vector<std::string> queued, next;  // jobs beyond the new file's
  } cases[] = {
      {"removed before it is opened", Change::RemovedBeforeItIsOpened, {}, {"delete|churn/old|-|-|pending"}},
      // Found open: a folder made here is queued once it is open, and its creation sends nothing then.
      {"removed before it is listed",
       Change::RemovedBeforeItIsListed,
       {"create_folder|churn/d1|churn|d1|pending"},
       {"delete|churn/old|-|-|pending"}},
      // A file at a stored folder's path takes its place: sent, and the folder deleted after it.
      {"replaced by a file",
       Change::ReplacedByAFile,
       {},
       {"upload|churn/d1|churn|d1|pending", "upload|churn/old|churn|old|pending", "delete|churn/old|-|-|pending"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    SyncWorld world;
    world.add_folder("churn", "churn");
    world.add_folder("old", "old", "churn");
    const auto churn = world.root() / "churn";
    std::filesystem::create_directories(churn / "old");
    ASSERT_TRUE(scan_local_changes(*world.core).ok());  // both stored folders agreed on here
    ASSERT_TRUE(world.jobs().empty());
    SyncWorld::write(churn / "kept.txt");
    SyncWorld::write(churn / "d1" / "e" / "f");

    // "old" is a stored folder, "d1" one made here: each goes at the chosen moment of its walk.
    const auto take_away = [&](const std::filesystem::path& folder) {
      std::filesystem::remove_all(folder);
      if (c.change == Change::ReplacedByAFile) SyncWorld::write(folder, "now a file");
    };
    ScanWalkHooks hooks;
    if (c.change == Change::RemovedBeforeItIsListed) {
      hooks.opened = [&](const std::filesystem::path& folder) {
        if (folder == churn / "d1" || folder == churn / "old") std::filesystem::remove_all(folder);
      };
    } else {
      hooks.listed = [&](const std::filesystem::path& folder) {
        if (folder != churn) return;
        take_away(churn / "d1");
        take_away(churn / "old");
      };
    }
    auto scanned = scan_local_changes(*world.core, hooks);
    ASSERT_TRUE(scanned.ok()) << scanned.error().full();
    std::vector<std::string> queued{"upload|churn/kept.txt|churn|kept.txt|pending"};
    queued.insert(queued.end(), c.queued.begin(), c.queued.end());
    EXPECT_THAT(world.jobs(), UnorderedElementsAreArray(queued));

    ASSERT_TRUE(scan_local_changes(*world.core).ok());
    queued.insert(queued.end(), c.next.begin(), c.next.end());
    EXPECT_THAT(world.jobs(), UnorderedElementsAreArray(queued));
  }
}

// Root reads every folder: for its lifetime this thread gives up overriding file permissions, as a
// user's program never had that, so a folder it may not read fails as it would for the user.
class NoPermissionOverride {
 public:
  NoPermissionOverride() {
    if (::syscall(SYS_capget, &header_, saved_) != 0) return;
    __user_cap_data_struct lowered[2] = {saved_[0], saved_[1]};
    for (int cap : {CAP_DAC_OVERRIDE, CAP_DAC_READ_SEARCH}) lowered[cap / 32].effective &= ~(1u << (cap % 32));
    lowered_ = ::syscall(SYS_capset, &header_, lowered) == 0;
  }
  ~NoPermissionOverride() {
    if (lowered_) (void)::syscall(SYS_capset, &header_, saved_);
  }

 private:
  __user_cap_header_struct header_{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct saved_[2]{};
  bool lowered_ = false;
};

TEST(LocalScan, AFolderThatCannotBeReadStillEndsTheScanWithItsText) {
  SyncWorld world;
  const auto locked = world.root() / "churn" / "locked";
  std::filesystem::create_directories(locked);
  SyncWorld::write(locked / "f");
  ASSERT_EQ(::chmod(locked.c_str(), 0), 0);
  Status scanned;
  {
    NoPermissionOverride user;
    scanned = scan_local_changes(*world.core);
  }
  ::chmod(locked.c_str(), 0700);
  ASSERT_FALSE(scanned.ok());
  EXPECT_EQ(scanned.error().full(), "read Kossam local directory: Permission denied (os error 13)");
}

// Counts the commits made on the store's write connection while it lives.
class CommitCounter {
 public:
  explicit CommitCounter(const CoreDatabase& database) : database_(database) {
    (void)database_.with_connection([&](sqlite3* conn) -> Status {
      sqlite3_commit_hook(conn, &CommitCounter::count, this);
      return {};
    });
  }
  ~CommitCounter() {
    (void)database_.with_connection([](sqlite3* conn) -> Status {
      sqlite3_commit_hook(conn, nullptr, nullptr);
      return {};
    });
  }
  int commits() const { return commits_; }

 private:
  static int count(void* self) {
    ++static_cast<CommitCounter*>(self)->commits_;
    return 0;
  }
  const CoreDatabase& database_;
  int commits_ = 0;
};

// A store from before the agreed state: 40 files (k0..k39, every second in folder d1 "Docs") listed
// with the bytes they hold here, and "changed.txt" (kc) listed with other bytes than it holds. Its rows
// carry the service's digests and none of the columns the agreed state added, as their migration
// leaves them.
void store_without_agreed_stamps(SyncWorld& world) {
  world.add_folder("d1", "Docs");
  std::vector<KossamFile> files;
  for (int i = 0; i < 40; ++i) {
    const std::string bytes = "unchanged " + std::to_string(i);
    const std::optional<std::string> folder = i % 2 ? std::optional<std::string>("d1") : std::nullopt;
    const std::string name = "f" + std::to_string(i) + ".txt";
    files.push_back({"k" + std::to_string(i), folder, name, static_cast<int64_t>(bytes.size()), "text/plain",
                     sha256_hex(bytes), "cloud", "none"});
    SyncWorld::write(world.root() / (folder ? "Docs/" : "") / name, bytes);
  }
  files.push_back({"kc", std::nullopt, "changed.txt", 6, "text/plain", sha256_hex("before"), "cloud", "none"});
  SyncWorld::write(world.root() / "changed.txt", "after!");
  ASSERT_TRUE(upsert_file_item(world.core->database, files).ok());
  ASSERT_TRUE(rebuild_relative_paths(world.core->database).ok());
  world.exec("UPDATE items SET synced_sha256 = '', synced_size = -1, local_size = -1, local_mtime_ns = 0, "
             "local_inode = 0, local_ctime_ns = 0");
}

// The first scan of such a store agrees by content.
TEST(LocalScan, AStoreWithoutAgreedStampsIsAgreedByContentInOneBatch) {
  SyncWorld world;
  ASSERT_NO_FATAL_FAILURE(store_without_agreed_stamps(world));

  int commits = 0;
  {
    CommitCounter counter(world.core->database);
    ASSERT_TRUE(scan_local_changes(*world.core).ok());
    commits = counter.commits();
  }
  // Only the file whose bytes differ is sent (kept beside the service's version as a conflicted copy).
  const auto jobs = world.jobs();
  ASSERT_EQ(jobs.size(), 1u) << ::testing::PrintToString(jobs);
  EXPECT_TRUE(jobs[0].starts_with("upload|changed (conflicted copy ")) << jobs[0];
  // The unchanged files and the folder carry their agreed stamps now, in a few commits, not one each.
  EXPECT_EQ(world.rows("SELECT COUNT(*) FROM items WHERE deleted = 0 AND local_inode = 0"),
            std::vector<std::string>{"0"});
  EXPECT_EQ(world.rows("SELECT COUNT(*) FROM items WHERE id LIKE 'k%' AND id != 'kc' AND "
                       "(synced_sha256 != etag OR synced_size != size OR local_size != size)"),
            std::vector<std::string>{"0"});
  EXPECT_LE(commits, 3);

  // Agreed: the next scan reads no content and queues nothing more.
  {
    CommitCounter counter(world.core->database);
    ASSERT_TRUE(scan_local_changes(*world.core).ok());
    EXPECT_EQ(counter.commits(), 0);
  }
  EXPECT_EQ(world.jobs().size(), 1u);
}

// The same store's stamps handed to the store's writer in small batches while the walk goes on (as a
// large drive's are): every row ends agreed, the file with other bytes is still kept as a conflicted
// copy, and a batch the store refuses fails the scan under the refused item's name while the walk's
// jobs are still queued; the next scan agrees what was left.
TEST(LocalScan, StampsHandedOverInBatchesDuringTheWalkAllReachTheStore) {
  for (const bool refused : {false, true}) {
    SCOPED_TRACE(refused);
    SyncWorld world;
    ASSERT_NO_FATAL_FAILURE(store_without_agreed_stamps(world));
    if (refused)
      world.exec("CREATE TRIGGER refuse_k13 BEFORE UPDATE OF local_inode ON items WHEN NEW.id = 'k13' "
                 "BEGIN SELECT RAISE(ABORT, 'refused k13'); END;");

    ScanWalkHooks hooks;
    hooks.agreed_batch = 7;
    int commits = 0;
    {
      CommitCounter counter(world.core->database);
      auto scanned = scan_local_changes(*world.core, hooks);
      commits = counter.commits();
      if (refused) {
        ASSERT_FALSE(scanned.ok());
        EXPECT_EQ(scanned.error().message(), "record agreed state of k13");
      } else {
        ASSERT_TRUE(scanned.ok()) << scanned.error().full();
      }
    }
    auto jobs = world.jobs();
    ASSERT_EQ(jobs.size(), 1u) << ::testing::PrintToString(jobs);
    EXPECT_TRUE(jobs[0].starts_with("upload|changed (conflicted copy ")) << jobs[0];
    if (refused) {
      EXPECT_EQ(world.rows("SELECT local_inode FROM items WHERE id = 'k13'"), std::vector<std::string>{"0"});
      world.exec("DROP TRIGGER refuse_k13");
      ASSERT_TRUE(scan_local_changes(*world.core, hooks).ok());
    } else {
      EXPECT_LE(commits, 42 / 7 + 2) << "a commit per batch, not per file";
      // Its entry given away as the copy (a record dropped after a refused batch leaves it to the pull).
      EXPECT_EQ(world.rows("SELECT local_inode FROM items WHERE id = 'kc'"), std::vector<std::string>{"1"});
    }
    EXPECT_EQ(world.rows("SELECT COUNT(*) FROM items WHERE deleted = 0 AND local_inode = 0 AND id != 'kc'"),
              std::vector<std::string>{"0"});
    EXPECT_EQ(world.rows("SELECT COUNT(*) FROM items WHERE id LIKE 'k%' AND id != 'kc' AND "
                         "(synced_sha256 != etag OR synced_size != size OR local_size != size)"),
              std::vector<std::string>{"0"});
    EXPECT_EQ(world.jobs(), jobs);
  }
}

// The same store read in folders of every size: file by file, the contents of a folder's unagreed files
// read together, and a large folder's stamps and contents read together. Each way agrees exactly the
// files whose bytes match, keeps the one with other bytes as a conflicted copy, and leaves placeholders
// without bytes alone, whatever the service lists for them (a hole reads as zeros).
TEST(LocalScan, UnagreedFilesAreJudgedAlikeInFoldersOfEverySize) {
  for (const int matching : {6, 40, 600}) {
    SCOPED_TRACE(matching);
    SyncWorld world;
    world.add_folder("d1", "Docs");
    std::vector<KossamFile> files;
    const auto listed = [&](const std::string& id, const std::string& name, const std::string& bytes) {
      files.push_back({id, std::string("d1"), name, static_cast<int64_t>(bytes.size()), "text/plain",
                       sha256_hex(bytes), "cloud", "none"});
    };
    const auto docs = world.root() / "Docs";
    for (int i = 0; i < matching; ++i) {
      const std::string bytes = "same " + std::to_string(i);
      listed("m" + std::to_string(i), "m" + std::to_string(i) + ".txt", bytes);
      SyncWorld::write(docs / ("m" + std::to_string(i) + ".txt"), bytes);
    }
    const std::string zeros(10, '\0'), large(200 * 1024, 'x');
    listed("mzeros", "zeros.bin", zeros);  // a file of zeros holding its own bytes
    SyncWorld::write(docs / "zeros.bin", zeros);
    listed("mlarge", "large.bin", large);  // read in more than one call
    SyncWorld::write(docs / "large.bin", large);
    listed("pempty", "empty placeholder.txt", "");
    SyncWorld::make_placeholder(docs / "empty placeholder.txt");
    listed("phole", "hole placeholder.bin", zeros);
    SyncWorld::make_placeholder(docs / "hole placeholder.bin");
    std::filesystem::resize_file(docs / "hole placeholder.bin", zeros.size());
    listed("plarge", "large placeholder.bin", std::string(large.size(), '\0'));
    SyncWorld::make_placeholder(docs / "large placeholder.bin");
    std::filesystem::resize_file(docs / "large placeholder.bin", large.size());
    listed("changed", "changed.txt", "before");
    SyncWorld::write(docs / "changed.txt", "after!");
    ASSERT_TRUE(upsert_file_item(world.core->database, files).ok());
    ASSERT_TRUE(rebuild_relative_paths(world.core->database).ok());
    world.exec("UPDATE items SET synced_sha256 = '', synced_size = -1, local_size = -1, local_mtime_ns = 0, "
               "local_inode = 0, local_ctime_ns = 0");

    ASSERT_TRUE(scan_local_changes(*world.core).ok());
    const auto jobs = world.jobs();
    ASSERT_EQ(jobs.size(), 1u) << ::testing::PrintToString(jobs);
    EXPECT_TRUE(jobs[0].starts_with("upload|Docs/changed (conflicted copy ")) << jobs[0];
    EXPECT_EQ(world.rows("SELECT id FROM items WHERE local_inode = 0 ORDER BY id"),
              (std::vector<std::string>{"pempty", "phole", "plarge"}));
    EXPECT_EQ(world.rows("SELECT COUNT(*) FROM items WHERE id LIKE 'm%' AND "
                         "(synced_sha256 != etag OR synced_size != size OR local_size != size)"),
              std::vector<std::string>{"0"});
    const auto stamp_of = [](const std::filesystem::path& path) {
      struct stat st {};
      EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
      return std::to_string(st.st_ino) + "|" + std::to_string(st.st_size);
    };
    EXPECT_EQ(world.rows("SELECT local_inode || '|' || local_size FROM items WHERE id = 'mlarge'"),
              std::vector<std::string>{stamp_of(docs / "large.bin")});
    EXPECT_EQ(world.rows("SELECT local_inode || '|' || local_size FROM items WHERE id = 'm0'"),
              std::vector<std::string>{stamp_of(docs / "m0.txt")});
  }
}

}  // namespace
}  // namespace velmora::core
