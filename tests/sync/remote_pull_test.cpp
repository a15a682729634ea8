// The pull against the fake drive service: the walk, the default-folder rule, relay downloads and their
// fallback, vanished items and what an empty or failed listing leaves alone.
#include "drive/sync/remote_pull.h"

#include <gtest/gtest.h>

#include <map>

#include "drive/sync/drive_folder.h"
#include "drive/sync/drive_requests.h"
#include "drive/sync/file_download.h"
#include "tests/sync/sync_world.h"

namespace velmora::core {
namespace {

using testing::SyncWorld;
using velmora::testing::FakeDriveService;
using velmora::testing::FakeFile;
using velmora::testing::LoopbackServer;
using velmora::testing::RecordedRequest;

// Each test gets a fresh fake service and a fresh world, with the local drive folder made before
// the first pull so that a test can put files under world.root() straight away. The service is
// declared before the world, so the world, whose core talks to it, is destroyed first.
class PullTest : public ::testing::Test {
 protected:
  void SetUp() override {
    world.use_drive(drive);
    ASSERT_TRUE(ensure_local_drive_folder(*world.core).ok());
  }
  // Each row is one string with its columns joined by "|", so folder c1 reads "c1|Default
  // Folder\Child". Stored paths use backslashes, whatever the separator on disk. Rows marked
  // deleted are left out.
  std::vector<std::string> items() const {
    return world.rows("SELECT id, relative_path FROM items WHERE deleted = 0 ORDER BY relative_path");
  }
  // The GET requests in the order they arrived, query included, with the common prefix cut off by
  // its length alone: "/drive/desktop/user/files?folderId=r1" becomes "/files?folderId=r1". The
  // order matters, because the walk test compares the whole sequence.
  std::vector<std::string> listing_targets() const {
    std::vector<std::string> out;
    for (auto& r : drive.requests())
      if (r.method == "GET") out.push_back(r.target().substr(std::string("/drive/desktop/user").size()));
    return out;
  }

  FakeDriveService drive;
  SyncWorld world;
};

TEST_F(PullTest, WalksBreadthFirstOnceEachAndStoresTheDefaultFolder) {
  // Two top folders carry the name "folders" in different case. The first one listed, r1, becomes
  // "Default Folder", and r2 keeps its own name, so two folders never claim the same path.
  drive.add_folder({"r1", "folders"});
  drive.add_folder({"r2", "FOLDERS"});
  drive.add_folder({"c1", "Child", "r1"});
  drive.add_folder({"g1", "folders", "c1"});  // has a parent: keeps its name
  drive.add_folder({"r1", "folders", "g1"});  // r1 again under its grandchild: a cycle
  // Three ways of having no usable folder: none given, an id no folder has, and an empty id. All
  // three files must end up in the default folder.
  drive.add_file({"f0", "loose.txt"});
  drive.add_file({"f1", "stray.txt", "elsewhere"});
  drive.add_file({"f2", "empty.txt", ""});
  drive.add_file({"f3", "deep.txt", "g1"});

  auto pulled = pull_remote_tree(*world.core);
  ASSERT_TRUE(pulled.ok()) << pulled.error().full();
  // Folders are walked level by level (r1 and r2, then c1, then g1), and the file listings follow
  // in the same order. Although r1 appears again below g1, it is asked for once; without that
  // check the cycle would never end.
  EXPECT_EQ(listing_targets(),
            std::vector<std::string>({"/bootstrap", "/folders", "/folders?parentFolderId=r1", "/folders?parentFolderId=r2",
                                      "/folders?parentFolderId=c1", "/folders?parentFolderId=g1", "/files",
                                      "/files?folderId=r1", "/files?folderId=r2", "/files?folderId=c1",
                                      "/files?folderId=g1"}));
  EXPECT_EQ(items(), std::vector<std::string>({"r1|Default Folder", "c1|Default Folder\\Child",
                                               "g1|Default Folder\\Child\\folders",
                                               "f3|Default Folder\\Child\\folders\\deep.txt",
                                               "f2|Default Folder\\empty.txt", "f0|Default Folder\\loose.txt",
                                               "f1|Default Folder\\stray.txt", "r2|FOLDERS"}));
  // A pull that went through also records its time in the sync state.
  EXPECT_EQ(world.rows("SELECT COUNT(*) FROM sync_state WHERE last_successful_sync_at > 0"),
            std::vector<std::string>({"1"}));
}

TEST_F(PullTest, WithoutDefaultFolderFilesKeepTheirFolderIdAndEmptyListsTrashWhatWasStored) {
  // These rows are put into the local store only. The service never lists them, so to the pull
  // they look like items deleted there.
  world.add_folder("old", "Old");
  world.add_file("keep", "keep.txt", "old");
  SyncWorld::write(world.root() / "Old" / "keep.txt", "mine");
  drive.add_file({"f1", "loose.txt"});
  // The service lists no folder and one file: the stored folder and the stored file vanished.
  ASSERT_TRUE(pull_remote_tree(*world.core).ok());
  EXPECT_FALSE(std::filesystem::exists(world.root() / "Old"));  // emptied by the file's trashing, then removed
  EXPECT_TRUE(world.rows("SELECT id FROM items WHERE id = 'old'").empty());
  // COALESCE turns a null parent into "-", so a file without any folder can be told from one given
  // a made-up parent.
  EXPECT_EQ(world.rows("SELECT COALESCE(parent_id, '-') FROM items WHERE id = 'f1'"), std::vector<std::string>({"-"}));
  EXPECT_TRUE(world.rows("SELECT id FROM items WHERE id = 'keep'").empty());

  // Nothing listed at all: the last file deleted there goes to the trash here.
  drive.remove_file("f1");
  // Real bytes at the file's path, so that the pull has something to move to the trash.
  SyncWorld::write(world.root() / "loose.txt", "mine");
  ASSERT_TRUE(pull_remote_tree(*world.core).ok());
  EXPECT_FALSE(std::filesystem::exists(world.root() / "loose.txt"));
  EXPECT_TRUE(world.rows("SELECT id FROM items WHERE id = 'f1'").empty());
  // Only the top level of the trash is counted. A trashed file keeps its folder below the stamped
  // name, so Old/keep.txt counts as one entry (the stamped Old) and loose.txt as the other.
  const auto trash = std::filesystem::directory_iterator(world.root() / "Trash");
  EXPECT_EQ(std::distance(begin(trash), end(trash)), 2) << "keep.txt and loose.txt";
}

// Two rules at once: a chain of folders gone from the service disappears here from the innermost
// outwards, while a file under Nembra stays even when the service lists neither it nor its folder.
TEST_F(PullTest, VanishedItemsAreSoftTrashedDeepestFirstExceptInTheRelayFolder) {
  drive.add_folder({"n", "Nembra"});
  drive.add_folder({"a", "A"});
  drive.add_folder({"b", "B", "a"});
  drive.add_folder({"c", "C", "b"});
  drive.add_folder({"rf", "Kept", "n"});
  drive.add_file({"f", "f.txt", "c"});
  drive.add_file({"rel", "r.txt", "rf", "", "nembra_relay", "synced"});
  drive.add_file({"other", "other.txt"});
  ASSERT_TRUE(pull_remote_tree(*world.core).ok());
  // Made by hand so that there are real folders to remove. A can only go once B is gone, and B
  // only once C is, so any other order would leave A behind.
  std::filesystem::create_directories(world.root() / "A" / "B" / "C");
  // The service lists this file as already synced, so the pull does not fetch it; the test writes
  // the local copy that must survive.
  SyncWorld::write(world.root() / "Nembra" / "Kept" / "r.txt", "relay");

  for (auto id : {"a", "b", "c", "rf"}) drive.remove_folder(id);
  drive.remove_file("f");
  drive.remove_file("rel");
  ASSERT_TRUE(pull_remote_tree(*world.core).ok());
  EXPECT_FALSE(std::filesystem::exists(world.root() / "A"));  // empty all the way down: removed
  // The row of folder rf is gone, yet its file keeps both its row and its full path.
  EXPECT_EQ(items(), std::vector<std::string>({"n|Nembra", "rel|Nembra\\Kept\\r.txt", "other|other.txt"}));
  EXPECT_TRUE(std::filesystem::exists(world.root() / "Nembra" / "Kept" / "r.txt"));
}

// Three pulls on one drive, each with one more source taken away: first the signed URL works, then
// only the drive's own stream, then neither. The settings of one step stay in force for the next.
TEST_F(PullTest, RelayFilesDownloadThroughSignedUrlOrFallbackAndReportTheirState) {
  drive.add_folder({"n", "Nembra"});
  drive.add_folder({"fi", "Files", "n"});
  drive.add_file({"r1", "one.bin", "fi", "first", "nembra_relay", "none"});
  drive.add_file({"r2", "two.bin", "fi", "second", "nembra_relay", "synced"});  // reported synced: skipped
  drive.add_file({"c1", "cloud.bin", "fi", "cloud", "cloud", "none"});           // not relay tier: skipped

  ASSERT_TRUE(pull_remote_tree(*world.core).ok());
  const auto dir = world.root() / "Nembra" / "Files";
  EXPECT_EQ(velmora::testing::read_file(dir / "one.bin"), "first");
  EXPECT_FALSE(std::filesystem::exists(dir / "two.bin"));
  EXPECT_FALSE(std::filesystem::exists(dir / "cloud.bin"));
  // Both columns matter: local_state says whether the bytes are here, local_sync_state repeats
  // what was reported to the service.
  EXPECT_EQ(world.rows("SELECT local_state, local_sync_state FROM items WHERE id = 'r1'"),
            std::vector<std::string>({"hydrated|synced"}));
  auto reports = drive.requests_to("/desktop/user/files/r1/local-sync");
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0].body, R"({"localSyncState":"synced"})");
  auto signed_gets = drive.storage_requests("wasabi");
  ASSERT_EQ(signed_gets.size(), 1u);
  // A signed URL carries its own permission and leads to a storage host, so the session's token
  // must not travel with it.
  EXPECT_FALSE(signed_gets[0].header("Authorization"));

  // The signed URL refuses: the drive's own stream (with the session) serves the bytes.
  drive.set_download_status(403);
  // A file last reported as "failed" is tried again, unlike r2 above, which was reported "synced"
  // and is skipped.
  drive.add_file({"r3", "three.bin", "fi", "third", "nembra_relay", "failed"});
  ASSERT_TRUE(pull_remote_tree(*world.core).ok());
  EXPECT_EQ(velmora::testing::read_file(dir / "three.bin"), "third");
  auto streamed = drive.requests_to("/desktop/user/files/r3/stream");
  ASSERT_EQ(streamed.size(), 1u);
  EXPECT_EQ(streamed[0].header("Authorization"), "Bearer drive-token-secret");

  // Neither a usable signed URL nor a fallback: the file is marked failed, the pull still succeeds.
  drive.offer_signed_download(false);
  drive.set_fallback_stream(std::nullopt);
  drive.add_file({"r4", "four.bin", "fi", "fourth", "nembra_relay", "none"});
  ASSERT_TRUE(pull_remote_tree(*world.core).ok());
  EXPECT_FALSE(std::filesystem::exists(dir / "four.bin"));
  EXPECT_EQ(world.rows("SELECT local_state, local_sync_state FROM items WHERE id = 'r4'"),
            std::vector<std::string>({"error|failed"}));
  // The service hears of the failure as well, so its listing and the local row agree.
  EXPECT_EQ(drive.file("r4")->local_sync_state, "failed");
  // No temporary file is left beside the downloads.
  for (auto& entry : std::filesystem::directory_iterator(dir))
    EXPECT_FALSE(entry.path().filename().string().starts_with(".~kossam-")) << entry.path();
}

// Bytes that are not the listed file never replace the earlier copy, and the service hears "failed".
TEST_F(PullTest, ARelayDownloadThatFailsItsChecksKeepsTheEarlierCopyAndReportsFailed) {
  // One way for a download to go wrong. A signed_status of 403 forces the fallback stream, which
  // then serves stream_body, or the right bytes if there is none.
  struct Case {
    const char* name;
    int signed_status;
    std::optional<std::string> stream_body;  // none: the drive's own stream
    std::optional<std::string> listed_sha256;
  };
  // The listed file is "new bytes", 9 bytes long. The portal page differs in length; "new bytez"
  // is also 9 bytes, so a length check alone would accept it. In the last case both sources send
  // the right bytes, but the listed digest is not theirs, so both must be refused.
  const Case cases[] = {
      {"captive portal on the fallback", 403, "<html>captive portal</html>", std::nullopt},
      {"same length, other bytes", 403, "new bytez", std::nullopt},
      {"both sources differ from the listed digest", 200, std::nullopt, std::string(64, 'a')},
  };
  drive.add_folder({"n", "Nembra"});
  drive.add_folder({"fi", "Files", "n"});
  const auto target = world.root() / "Nembra" / "Files" / "one.bin";
  for (const auto& c : cases) {
    // Written anew for each case, so the copy checked afterwards is the one this round started
    // with.
    SyncWorld::write(target, "earlier copy");
    FakeFile file{"r1", "one.bin", "fi", "new bytes", "nembra_relay", "none"};
    file.listed_sha256 = c.listed_sha256;
    // Removing and adding the file puts its reported state back to "none". The previous round left
    // it at "failed".
    drive.remove_file("r1");
    drive.add_file(file);
    drive.set_download_status(c.signed_status);
    drive.on("GET", "/desktop/user/files/r1/stream", [&](const RecordedRequest&, httplib::Response& reply) {
      reply.set_content(c.stream_body.value_or("new bytes"), "text/html");
    });
    // The report count below must cover this round's pull only.
    drive.clear_requests();
    ASSERT_TRUE(pull_remote_tree(*world.core).ok()) << c.name;
    EXPECT_EQ(velmora::testing::read_file(target), "earlier copy") << c.name;
    EXPECT_EQ(world.rows("SELECT local_state, local_sync_state FROM items WHERE id = 'r1'"),
              std::vector<std::string>({"error|failed"}))
        << c.name;
    auto reports = drive.requests_to("/desktop/user/files/r1/local-sync");
    ASSERT_EQ(reports.size(), 1u) << c.name;
    EXPECT_EQ(reports[0].body, R"({"localSyncState":"failed"})") << c.name;
    for (auto& entry : std::filesystem::directory_iterator(target.parent_path()))
      EXPECT_FALSE(entry.path().filename().string().starts_with(".~kossam-")) << c.name << ": " << entry.path();
  }
  // The right bytes, with their listed digest, replace the copy.
  drive.set_download_status(200);
  drive.remove_file("r1");
  drive.add_file({"r1", "one.bin", "fi", "new bytes", "nembra_relay", "none"});
  ASSERT_TRUE(pull_remote_tree(*world.core).ok());
  EXPECT_EQ(velmora::testing::read_file(target), "new bytes");
  EXPECT_EQ(drive.file("r1")->local_sync_state, "synced");
}

// The file operations of a download, in order, with the descriptor or names they touched.
class RecordingOperations : public DownloadFileOperations {
 public:
  // Each override notes the call and then runs the real operation, so the download still produces
  // its file. The note comes first, so a call that fails is recorded too.
  Status write_at(int fd, std::string_view bytes, uint64_t offset) override {
    events.push_back("write " + std::to_string(fd));
    return DownloadFileOperations::write_at(fd, bytes, offset);
  }
  Status sync(int fd) override {
    events.push_back("sync " + std::to_string(fd));
    return DownloadFileOperations::sync(fd);
  }
  Status rename(const FolderHandle& folder, std::string_view from, std::string_view to) override {
    events.push_back("rename " + std::string(from) + " " + std::string(to));
    return DownloadFileOperations::rename(folder, from, to);
  }
  std::vector<std::string> events;
};

TEST_F(PullTest, ARelayDownloadIsSyncedAfterItsLastWriteAndBeforeItsRename) {
  drive.add_folder({"n", "Nembra"});
  drive.add_folder({"fi", "Files", "n"});
  drive.add_file({"r1", "one.bin", "fi", "first", "nembra_relay", "none"});
  RecordingOperations recorder;
  // Declared after the recorder and so destroyed before it: the operations in use never point at a
  // recorder that is gone.
  ScopedDownloadFileOperations scoped(&recorder);
  ASSERT_TRUE(pull_remote_tree(*world.core).ok());
  const auto& events = recorder.events;
  ASSERT_FALSE(events.empty());
  ASSERT_TRUE(events.back().starts_with("rename .~kossam-")) << ::testing::PrintToString(events);
  EXPECT_TRUE(events.back().ends_with(".part one.bin")) << events.back();
  ASSERT_GE(events.size(), 3u);
  // The last event is the rename and the one before it must be the sync. Renaming first could
  // leave the final name on a file whose bytes never reached the disk if the machine stopped in
  // between.
  const std::string& synced = events[events.size() - 2];
  ASSERT_TRUE(synced.starts_with("sync ")) << ::testing::PrintToString(events);
  // Drops the five characters of "sync ", so "sync 17" gives "17". The writes must name this same
  // descriptor, which shows that the file synced is the one written.
  const std::string fd = synced.substr(5);
  size_t writes = 0;
  // Covers everything before the sync and the rename: with four events, i is 0 and 1. Adding to i
  // rather than subtracting from the unsigned size avoids a wrap below zero.
  for (size_t i = 0; i + 2 < events.size(); ++i) {
    EXPECT_EQ(events[i], "write " + fd) << ::testing::PrintToString(events);
    ++writes;
  }
  EXPECT_GE(writes, 1u);
  EXPECT_EQ(velmora::testing::read_file(world.root() / "Nembra" / "Files" / "one.bin"), "first");
}

TEST_F(PullTest, BearerTokenNeverGoesToAFallbackOnAnotherOrigin) {
  // A second server on the same machine has another port, which already makes it another origin.
  LoopbackServer elsewhere;
  drive.add_folder({"n", "Nembra"});
  drive.add_folder({"fi", "Files", "n"});
  drive.add_file({"r1", "one.bin", "fi", "first", "nembra_relay", "none"});
  drive.offer_signed_download(false);
  drive.set_fallback_stream(elsewhere.url() + "/steal");
  ASSERT_TRUE(pull_remote_tree(*world.core).ok());
  // No request at all arrives there, not even one without the token.
  EXPECT_EQ(elsewhere.request_count(), 0u);
  EXPECT_EQ(world.rows("SELECT local_state FROM items WHERE id = 'r1'"), std::vector<std::string>({"error"}));

  // Called directly because the pull only marks the item as failed, while this shows the reason.
  // The 5 is the length of "first". In the error chain, entry 1 is the cause below the outer
  // message.
  auto failed = download_relay_file(*world.core, world.session(), "r1", {5, ""}, world.root() / "Nembra" / "Files" / "one.bin");
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().message(), "download Kossam file through backend fallback");
  EXPECT_EQ(failed.error().chain().at(1), "Kossam backend fallback stream is unavailable");

  // The same origin written out in full is used unchanged.
  drive.set_fallback_stream(drive.origin() + "/drive/desktop/user/files/r1/stream");
  ASSERT_TRUE(download_relay_file(*world.core, world.session(), "r1", {5, ""}, world.root() / "Nembra" / "Files" / "one.bin").ok());
}

TEST_F(PullTest, FailedListingFailsBeforeAnythingIsWrittenOrTrashed) {
  world.add_file("old", "old.txt");
  SyncWorld::write(world.root() / "old.txt", "mine");
  drive.add_folder({"a", "A"});
  drive.add_file({"f", "f.txt", "a"});
  drive.on("GET", "/desktop/user/files", [](const RecordedRequest& request, httplib::Response& reply) {
    // The listing without a folder succeeds and the one for folder a fails, so the error comes
    // when part of the answer is already in hand. The body is the same for both, which leaves the
    // status to decide.
    reply.status = request.query.empty() ? 200 : 500;
    reply.set_content(R"({"success":true,"files":[]})", "application/json");
  });
  auto pulled = pull_remote_tree(*world.core);
  ASSERT_FALSE(pulled.ok());
  EXPECT_EQ(pulled.error().message(), "Kossam files returned an error");
  // Not even folder A, whose listing succeeded, has been stored. Acting on the partial answer
  // would have trashed old.txt, which no listing names.
  EXPECT_EQ(items(), std::vector<std::string>({"old|old.txt"}));
  EXPECT_TRUE(std::filesystem::exists(world.root() / "old.txt"));
}

TEST_F(PullTest, HostileNamesFromTheServiceAreRefusedAndLogged) {
  drive.add_folder({"n", "Nembra"});
  drive.add_folder({"fi", "Files", "n"});
  drive.add_folder({"up", ".."});
  // From Nembra/Files this name would climb to escape.bin in the drive folder itself. The checks
  // below look there and one level further up.
  drive.add_file({"h1", "../../escape.bin", "fi", "bad", "nembra_relay", "none"});
  drive.add_file({"h2", "..", "fi", "bad", "nembra_relay", "none"});
  // The backslash separates folders in stored paths, so this name would read as file b in folder
  // a.
  drive.add_file({"h3", "a\\b", std::nullopt, "bad"});
  drive.add_file({"h4", "", std::nullopt, "bad"});
  drive.add_file({"h5", "C:", std::nullopt, "bad"});
  drive.add_file({"ok", "fine.bin", "fi", "good", "nembra_relay", "none"});
  ASSERT_TRUE(pull_remote_tree(*world.core).ok());
  // Refusing a name drops that item alone: fine.bin, in the same folder as two refused files,
  // still arrives.
  EXPECT_EQ(items(), std::vector<std::string>({"n|Nembra", "fi|Nembra\\Files", "ok|Nembra\\Files\\fine.bin"}));
  EXPECT_EQ(velmora::testing::read_file(world.root() / "Nembra" / "Files" / "fine.bin"), "good");
  EXPECT_FALSE(std::filesystem::exists(world.home() / "escape.bin"));
  EXPECT_FALSE(std::filesystem::exists(world.root() / "escape.bin"));
  // The name is refused before any bytes are asked for.
  EXPECT_TRUE(drive.requests_to("/desktop/user/files/h1/download").empty());
  const std::string log = world.log_text();
  EXPECT_NE(log.find("Refused unsafe Kossam folder name\n..\n"), std::string::npos) << log;
  EXPECT_NE(log.find("Refused unsafe Kossam file name\n../../escape.bin\n"), std::string::npos) << log;
}

// Every file and folder below `dir` with its bytes (folders as "/", links as "-> target").
std::map<std::string, std::string> tree_of(const std::filesystem::path& dir) {
  std::map<std::string, std::string> out;
  for (auto it = std::filesystem::recursive_directory_iterator(dir); it != std::filesystem::recursive_directory_iterator();
       ++it) {
    const auto relative = std::filesystem::relative(it->path(), dir).string();
    // Links are tested first because is_directory follows them: a link to a folder would otherwise
    // be listed as a plain folder, and a swap would not show in the comparison.
    if (it->is_symlink()) out[relative] = "-> " + std::filesystem::read_symlink(it->path()).string();
    else if (it->is_directory()) out[relative] = "/";
    else out[relative] = velmora::testing::read_file(it->path());
  }
  return out;
}

// A folder of the drive swapped for a link to an outside folder while a request is out: the pull goes
// on in the folders it opened before, and nothing outside is made, written, renamed or removed.
TEST_F(PullTest, AFolderSwappedForALinkDuringARequestLeadsNowhereOutside) {
  // A fixed time makes the trash names predictable: 1797167700 is 13:15:00 UTC on 13 December
  // 2026, written as 20261213T131500000 in the checks below.
  ManualClock clock = ManualClock::at_unix_seconds(1797167700);
  ScopedTime time(&clock);
  const auto root = world.root();
  const auto moved = world.home() / "Kossam.moved";
  const auto away = world.outside() / "away";
  drive.add_folder({"n", "Nembra"});
  drive.add_folder({"fi", "Files", "n"});
  drive.add_file({"r1", "one.bin", "fi", "first", "nembra_relay", "none"});
  // The service does not list these two items, so the same pull that downloads one.bin must also
  // trash and remove things, and those steps too run after the swap.
  world.add_file("gone", "gone.txt");
  world.add_folder("old", "Old");
  SyncWorld::write(root / "gone.txt", "mine");
  SyncWorld::write(root / "Old" / "keep.txt", "mine");
  SyncWorld::make_placeholder(root / "stray.txt");
  // The outside folder holds the same names, so any step led there would find something to act on.
  SyncWorld::write(away / "gone.txt", "precious");
  SyncWorld::write(away / "Old" / "keep.txt", "precious");
  SyncWorld::make_placeholder(away / "stray.txt");
  std::filesystem::create_directories(away / "Nembra" / "Files");
  const auto before = tree_of(away);

  // The swap happens once. On a second download request the root would already be the link, and
  // renaming would move that instead.
  bool swapped = false;
  drive.before_reply([&](const RecordedRequest& request) {
    if (swapped || request.path != "/drive/desktop/user/files/r1/download") return;
    swapped = true;
    // The real folder lives on under another name, with the link in its old place. Folders held
    // open still lead to the moved one, while any path looked up anew from the root leads outside.
    std::filesystem::rename(root, moved);
    std::filesystem::create_directory_symlink(away, root);
  });
  auto pulled = pull_remote_tree(*world.core);
  ASSERT_TRUE(pulled.ok()) << pulled.error().full();
  ASSERT_TRUE(swapped);

  EXPECT_EQ(tree_of(away), before);
  EXPECT_EQ(velmora::testing::read_file(moved / "Nembra" / "Files" / "one.bin"), "first");
  EXPECT_EQ(world.rows("SELECT local_state FROM items WHERE id = 'r1'"), std::vector<std::string>({"hydrated"}));
  EXPECT_FALSE(std::filesystem::exists(moved / "gone.txt"));
  EXPECT_FALSE(std::filesystem::exists(moved / "Old"));
  EXPECT_FALSE(std::filesystem::exists(moved / "stray.txt"));
  // A trashed item is named by its time, two underscores and its path in the drive, so
  // Old/keep.txt keeps its folder below the stamp.
  EXPECT_EQ(velmora::testing::read_file(moved / "Trash" / "20261213T131500000__gone.txt"), "mine");
  EXPECT_EQ(velmora::testing::read_file(moved / "Trash" / "20261213T131500000__Old" / "keep.txt"), "mine");
}

// The same for one folder on the way of a single download.
TEST_F(PullTest, ADownloadFolderSwappedForALinkMidRequestKeepsTheFileInTheDriveFolder) {
  // Not made by the test: the download creates its parent folders before it sends the request, so
  // they exist by the time the swap renames Files.
  const auto files = world.root() / "Nembra" / "Files";
  const auto away = world.outside() / "away";
  std::filesystem::create_directories(away);
  drive.add_file({"r1", "one.bin", std::nullopt, "first"});
  drive.before_reply([&](const RecordedRequest& request) {
    if (request.path != "/drive/desktop/user/files/r1/download" || std::filesystem::is_symlink(files)) return;
    std::filesystem::rename(files, files.parent_path() / "Files.moved");
    std::filesystem::create_directory_symlink(away, files);
  });
  auto downloaded = download_relay_file(*world.core, world.session(), "r1", {5, ""}, files / "one.bin");
  ASSERT_TRUE(downloaded.ok()) << downloaded.error().full();
  EXPECT_TRUE(std::filesystem::is_empty(away));
  EXPECT_EQ(velmora::testing::read_file(files.parent_path() / "Files.moved" / "one.bin"), "first");

  // Next time the link is found on the way and refused.
  auto refused = download_relay_file(*world.core, world.session(), "r1", {5, ""}, files / "one.bin");
  ASSERT_FALSE(refused.ok());
  // The folders on the way are opened before anything is requested, so the link already stops the
  // download at that step.
  EXPECT_EQ(refused.error().message(), "create hydrated file parent directory");
  EXPECT_TRUE(std::filesystem::is_empty(away));
}

TEST(FallbackAddress, RelativeIsJoinedAndOtherOriginsAreRefused) {
  const std::string base = "https://drive.example/api";
  struct Case {
    std::optional<std::string> stream;
    std::optional<std::string> address;
  };
  // A relative stream is appended to the whole base, "/api" included. A full address is returned
  // unchanged if scheme, host and port match; case in the host does not count, and 443 is the
  // default port of https. The last entry begins with the right host name but goes on, so
  // comparing only the beginning would wrongly accept it.
  const Case cases[] = {
      {std::nullopt, std::nullopt},
      {"/files/1/stream", "https://drive.example/api/files/1/stream"},
      {"https://drive.example/x", "https://drive.example/x"},
      {"https://DRIVE.example:443/x", "https://DRIVE.example:443/x"},
      {"http://drive.example/x", std::nullopt},
      {"https://drive.example:8443/x", std::nullopt},
      {"https://evil.example/x", std::nullopt},
      {"https://drive.example.evil.example/x", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(fallback_stream_address(c.stream, base), c.address) << c.stream.value_or("<none>");
}

}  // namespace
}  // namespace velmora::core
