// The drive folder synced through the real FUSE mount, then read without it: the mount removed from
// outside while the program runs, or not to be had at the next start. The empty mount point is not
// the drive folder: no deletion reaches the service, and the status says why.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <thread>

#include "base/files.h"
#include "base/process_runner.h"
#include "core/src/db/mutation_queue.h"
#include "drive/placeholders/src/provider/closed_folder_note.h"
#include "drive/service_client/drive_session_registration.h"
#include "drive/sync/drive_folder.h"
#include "drive/sync/drive_mark.h"
#include "drive/sync/local_scan.h"
#include "drive/sync/mutation_push.h"
#include "drive/sync/sync_cycle.h"
#include "platform/fuse/fuse_cloud_files.h"
#include "tests/provider/provider_world.h"
#include "tests/support/fake_drive_service.h"
#include "tests/support/temp_dir.h"
#include "tests/sync/convergence_trees.h"

namespace velmora::provider {
namespace {

using testing::ProviderWorld;
using velmora::testing::FakeDriveService;
using Tree = std::map<std::string, std::string>;

bool is_mounted(const std::filesystem::path& path) {
  std::ifstream mounts("/proc/self/mountinfo");
  std::string line;
  while (std::getline(mounts, line))
    if (line.find(" " + path.string() + " ") != std::string::npos) return true;
  return false;
}

// The program's "Sync now": the cycle, then the provider's refresh (which mounts again when needed).
class ProviderRefresh : public core::PlaceholderRefreshPort {
 public:
  explicit ProviderRefresh(ProviderWorld& world) : world_(world) {}
  Status refresh_placeholders() override {
    if (auto failed = world_.start()) return Error(*failed);
    return {};
  }

 private:
  ProviderWorld& world_;
};

class MountedDriveMark : public ::testing::Test {
 protected:
  void SetUp() override {
    if (auto reason = platform::fuse_unavailable_reason()) GTEST_SKIP() << *reason;
    sign_in();
    use_fuse(world.core->config.data_dir / "drive-content");
    ASSERT_EQ(world.start(), std::nullopt) << world.log_text();
    write(world.drive_root() / "a.txt", "ay");
    write(world.drive_root() / "b.txt", "bee");
    sync();
    sync();
    ASSERT_EQ(service(), agreed);
    ASSERT_EQ(message(), "Kossam is up to date (3 files).");
    drive.clear_requests();
  }
  void sign_in() {
    world.keep_drive_session(drive.base_url());
    world.core->with_state([](core::CoreState& s) {
      s.stored_login = core::StoredLogin{"access", "refresh", unix_seconds_now() + 3600};
      s.auth_state = core::AuthState::SessionValid;
    });
    drive.add_file({"never-read", "there.txt", std::nullopt, "only there"});
  }
  void TearDown() override {
    if (!world.state) return;
    disconnect_provider(*world.state);
    world.use_layer(world.in_process);
    fuse.reset();
    if (is_mounted(world.drive_root())) {
      ADD_FAILURE() << "the drive folder was still mounted";
      platform::detach_stale_mount(world.drive_root());
    }
  }
  // As the program wires its layer: a mount removed from outside lets the provider's connection go.
  void use_fuse(const std::filesystem::path& backing) {
    fuse = std::make_shared<platform::FuseCloudFiles>(world.registration_folder(), backing);
    fuse->on_connection_lost([this](platform::ConnectionKey key) { forget_lost_connection(*world.state, key); });
    world.use_layer(fuse, ProviderSettings{std::chrono::milliseconds(5000)});
  }
  static void write(const std::filesystem::path& path, const std::string& bytes) {
    std::ofstream(path, std::ios::binary) << bytes;
  }
  Status sync_through_provider() {
    ProviderRefresh refresh(world);
    return core::run_sync_cycle(*world.core, refresh);
  }
  void sync() {
    auto ran = sync_through_provider();
    ASSERT_TRUE(ran.ok()) << ran.error().full();
  }
  Tree service() const { return core::testing::service_tree(drive); }
  std::string message() const { return world.core->with_state([](core::CoreState& s) { return s.message; }); }
  bool provider_running() const {
    std::lock_guard lock(world.state->mutex);
    return world.state->connection.has_value();
  }
  // Nothing was deleted or sent there, and the status says why.
  void expect_nothing_sent_and_told(const Status& cycle) {
    ASSERT_FALSE(cycle.ok());
    EXPECT_EQ(cycle.error().message(), core::kDriveFolderUnprovenText);
    EXPECT_EQ(message(), core::kDriveFolderUnprovenText);
    for (const auto& r : drive.requests()) EXPECT_NE(r.method, "DELETE") << r.path;
    EXPECT_TRUE(drive.requests_to("/desktop/user/uploads").empty());
    EXPECT_EQ(service(), agreed);
  }

  // A new file written and its upload pushed alone, as a cycle does just before a stop: the job is left
  // running, for the test to close or hand back.
  void push_new_file_alone(const std::filesystem::path& path, const std::string& bytes, core::DriveSession& session,
                           core::MutationJob& job) {
    write(path, bytes);
    ASSERT_TRUE(core::scan_local_changes(*world.core).ok());
    const auto jobs = world.jobs();
    ASSERT_EQ(jobs.size(), 1u);
    auto made = core::ensure_drive_session(*world.core);
    ASSERT_TRUE(made.ok()) << made.error().full();
    session = *made;
    job = jobs[0];
    ASSERT_TRUE(core::mark_mutation_running(world.core->database, job.id).ok());
    ASSERT_TRUE(core::push_mutation(*world.core, session, job).ok());
  }

  // Removed from outside while the program runs.
  void lose_mount() {
    ProcessRequest unmount;
    unmount.program = "fusermount3";
    unmount.args = {"-u", "-z", world.drive_root().string()};
    unmount.timeout = std::chrono::seconds(30);
    auto ran = process_runner().run(unmount);
    ASSERT_TRUE(ran.ok() && ran->success()) << (ran.ok() ? ran->stderr_bytes : ran.error().full());
    // The mount table's watch tells the provider on a thread of its own.
    for (int i = 0; i < 1000 && provider_running(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    ASSERT_FALSE(provider_running());
  }

  const Tree agreed{{"a.txt", "ay"}, {"b.txt", "bee"}, {"there.txt", "only there"}};
  FakeDriveService drive;
  ProviderWorld world;
  std::shared_ptr<platform::FuseCloudFiles> fuse;
};

TEST_F(MountedDriveMark, AMountRemovedFromOutsideDeletesNothingAndTheNextSyncMountsAgain) {
  lose_mount();
  expect_nothing_sent_and_told(sync_through_provider());
  // Its refresh mounted the drive folder again: the next sync reads it and finds everything.
  EXPECT_TRUE(is_mounted(world.drive_root()));
  sync();
  EXPECT_EQ(service(), agreed);
  EXPECT_EQ(message(), "Kossam is up to date (3 files).");
}

// A file the user put into the bare folder under the lost mount, at the path of one of the drive's
// files, makes it no more the drive folder than the empty one was, and is kept once the mount is back.
TEST_F(MountedDriveMark, AFileWrittenUnderALostMountAtAnAgreedPathDeletesNothing) {
  lose_mount();
  write(world.drive_root() / "a.txt", "mine");
  expect_nothing_sent_and_told(sync_through_provider());
  EXPECT_TRUE(is_mounted(world.drive_root()));
  // The mount back shows it beside the drive's file of that name, never hidden under the mount.
  sync();
  Tree both = agreed;
  both["a (2).txt"] = "mine";
  EXPECT_EQ(service(), both);
}

// Most of the drive removed through the mount (the layer's own deletion jobs): held back, asked about,
// never shown again meanwhile, and sent once the user confirmed.
TEST_F(MountedDriveMark, ManyFilesRemovedThroughTheMountWaitForTheUsersWord) {
  for (int i = 0; i < 60; ++i) write(world.drive_root() / ("m" + std::to_string(i) + ".txt"), "many");
  sync();
  ASSERT_EQ(drive.files().size(), 63u);
  for (int i = 0; i < 60; ++i) ASSERT_TRUE(std::filesystem::remove(world.drive_root() / ("m" + std::to_string(i) + ".txt")));
  drive.clear_requests();

  sync();
  EXPECT_EQ(message(), core::deletions_question(60));
  for (const auto& r : drive.requests()) EXPECT_NE(r.method, "DELETE") << r.path;
  EXPECT_EQ(drive.files().size(), 63u);
  EXPECT_FALSE(std::filesystem::exists(world.drive_root() / "m0.txt")) << "shown again while asked";

  ASSERT_TRUE(core::confirm_held_deletions(*world.core));
  sync();
  EXPECT_EQ(service(), agreed);
  sync();
  EXPECT_EQ(message(), "Kossam is up to date (3 files).");
}

std::vector<std::string> names_in(const std::filesystem::path& folder) {
  std::vector<std::string> names;
  // The relay folder's empty skeleton stands under the mount point as well.
  for (const auto& entry : std::filesystem::directory_iterator(folder))
    if (entry.path().filename() != core::kRelayFolderName) names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

// Quit or sign-out takes the mount away and the folder is empty on screen: a note says where the files
// are. The next start takes it away before the mount, and it never reaches the drive.
TEST_F(MountedDriveMark, AQuitLeavesANoteWhereTheFilesAreThatTheNextStartTakesAway) {
  const auto content = world.core->config.data_dir / "drive-content";
  disconnect_provider(*world.state);
  ASSERT_FALSE(is_mounted(world.drive_root()));
  ASSERT_EQ(names_in(world.drive_root()), std::vector<std::string>{kClosedFolderNoteName});
  auto note = read_file_bytes(world.drive_root() / kClosedFolderNoteName);
  ASSERT_TRUE(note.ok());
  EXPECT_EQ(*note, closed_folder_note_text(content));
  EXPECT_NE(note->find(content.string()), std::string::npos);
  EXPECT_TRUE(std::filesystem::exists(content / "a.txt"));

  ASSERT_EQ(world.start(), std::nullopt) << world.log_text();
  EXPECT_EQ(names_in(world.drive_root()), (std::vector<std::string>{"a.txt", "b.txt", "there.txt"}));
  sync();
  EXPECT_EQ(service(), agreed);
  EXPECT_TRUE(drive.requests_to("/desktop/user/uploads").empty());
  disconnect_provider(*world.state);
  EXPECT_EQ(names_in(world.drive_root()), std::vector<std::string>{kClosedFolderNoteName});
  ASSERT_EQ(world.start(), std::nullopt) << world.log_text();
}

// A file read and moved through the mount into a folder new here, then the mount lost before a scan saw
// the move: the mount comes back with the file where the user put it and nowhere else, and the move goes
// up as the item's move. Both for a file both sides agreed on and one only shown here so far.
TEST_F(MountedDriveMark, AFileMovedHereJustBeforeTheMountWasLostGoesUpOnceAsItsMove) {
  struct Case {
    const char* name;
    const char* id;
    const char* bytes;
    bool shown_only;  // made there just now: shown by one sync, nothing agreed on it yet
  };
  const Case cases[] = {{"there.txt", "never-read", "only there", false}, {"New.txt", "new-there", "new there", true}};
  Tree expected = agreed;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.shown_only) {
      drive.add_file({c.id, c.name, std::nullopt, c.bytes});
      sync();
    }
    const std::string folder = std::string("M-") + c.id;
    ASSERT_EQ(velmora::testing::read_file(world.drive_root() / c.name), c.bytes);
    std::filesystem::create_directory(world.drive_root() / folder);
    std::filesystem::rename(world.drive_root() / c.name, world.drive_root() / folder / c.name);
    lose_mount();
    const Status refused = sync_through_provider();
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error().message(), core::kDriveFolderUnprovenText);
    ASSERT_TRUE(is_mounted(world.drive_root()));
    EXPECT_FALSE(std::filesystem::exists(world.drive_root() / c.name)) << "shown again where it was";
    // Read whole before each sync, as a user's program reads what it sees.
    for (int i = 0; i < 3; ++i) {
      (void)core::testing::local_tree(world.drive_root());
      sync();
    }
    expected.erase(c.name);
    expected[folder + "/"] = "";
    expected[folder + "/" + c.name] = c.bytes;
    EXPECT_EQ(core::testing::local_tree(world.drive_root()), expected);
    EXPECT_EQ(service(), expected);
    EXPECT_TRUE(core::testing::local_tree(world.drive_root() / "Trash").empty());
    EXPECT_EQ(message(), "Kossam is up to date (" + std::to_string(drive.files().size()) + " files).");
  }
}

// A new file the service accepted as the program stopped (the reply lost, so its job is tried again),
// renamed there since, and the mount lost before the retry: the retry over the bare folder takes
// nothing for gone and sends nothing, not even a file the user put at its path there meanwhile, and
// once the mount is back the file follows the rename and that one goes up beside it.
TEST_F(MountedDriveMark, AFileAcceptedAtAStopAndRenamedThereIsKeptThroughALostMount) {
  struct Case {
    const char* sent;
    const char* renamed;
    const char* put_under_the_mount;  // the user's file at the sent one's path in the bare folder
  };
  const Case cases[] = {{"c.txt", "d.txt", nullptr}, {"e.txt", "f.txt", "E.txt"}, {"g.txt", "h.txt", "g.txt"}};
  Tree expected = agreed;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.sent);
    core::DriveSession session;
    core::MutationJob job;
    ASSERT_NO_FATAL_FAILURE(push_new_file_alone(world.drive_root() / c.sent, c.sent, session, job));
    ASSERT_TRUE(core::requeue_running_mutations(world.core->database).ok());
    auto sent = drive.files();
    std::erase_if(sent, [&](const auto& f) { return f.name != c.sent; });
    ASSERT_EQ(sent.size(), 1u);
    drive.remove_file(sent[0].id);
    sent[0].name = c.renamed;
    drive.add_file(sent[0]);
    lose_mount();
    if (c.put_under_the_mount) write(world.drive_root() / c.put_under_the_mount, "put there");
    drive.clear_requests();

    // The retry, as a cycle under way when the mount went makes it.
    const auto retried = world.jobs();
    ASSERT_EQ(retried.size(), 1u);
    EXPECT_FALSE(core::push_mutation(*world.core, session, retried[0]).ok());
    for (const auto& r : drive.requests()) EXPECT_EQ(r.method, "GET") << r.path;
    expected[c.renamed] = c.sent;
    EXPECT_EQ(service(), expected);

    const Status refused = sync_through_provider();
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error().message(), core::kDriveFolderUnprovenText);
    ASSERT_TRUE(is_mounted(world.drive_root()));
    sync();
    sync();
    // The user's file joined the drive as the mount came back: beside the sent one's entry, numbered
    // when it took that name in the same letter case.
    if (c.put_under_the_mount)
      expected[c.put_under_the_mount == std::string(c.sent) ? std::filesystem::path(c.sent).stem().string() + " (2).txt"
                                                            : c.put_under_the_mount] = "put there";
    EXPECT_EQ(service(), expected);
    EXPECT_EQ(core::testing::local_tree(world.drive_root()), expected);
    const auto kept = drive.file(sent[0].id);
    ASSERT_TRUE(kept) << "the accepted file was deleted there";
    EXPECT_EQ(kept->name, c.renamed);
    EXPECT_EQ(kept->content, c.sent);
    EXPECT_EQ(drive.requests_to("/desktop/user/uploads").size(), c.put_under_the_mount ? 1u : 0u);
    EXPECT_TRUE(world.jobs().empty());
    EXPECT_EQ(message(), "Kossam is up to date (" + std::to_string(drive.files().size()) + " files).");
  }
}

// A file sent at a stop (its job closed, no pull since), then replaced here by a folder before a cycle:
// that cycle's pull agrees on the file as replaced here, to be deleted there once the folder went up.
// The folder removed here too and the mount lost, the start that mounts again leaves the file away,
// and the user's removal goes there; a version the service made since is kept, as the table keeps it.
TEST_F(MountedDriveMark, AFileReplacedHereByAFolderBothRemovedSinceStaysRemovedThroughALostMount) {
  struct Case {
    const char* name;
    const char* edited_there;
  };
  const Case cases[] = {{"c.txt", nullptr}, {"e.txt", "edited there"}};
  Tree expected = agreed;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto path = world.drive_root() / c.name;
    core::DriveSession session;
    core::MutationJob job;
    ASSERT_NO_FATAL_FAILURE(push_new_file_alone(path, c.name, session, job));
    ASSERT_TRUE(core::mark_mutation_done(world.core->database, job.id).ok());
    ASSERT_TRUE(std::filesystem::remove(path));
    ASSERT_TRUE(std::filesystem::create_directory(path));
    write(path / "inner.txt", "inner");
    sync();
    auto sent = drive.files();
    std::erase_if(sent, [&](const auto& f) { return f.name != c.name; });
    ASSERT_EQ(sent.size(), 1u);
    if (c.edited_there) drive.set_content(sent[0].id, c.edited_there);
    std::filesystem::remove_all(path);
    lose_mount();

    const Status refused = sync_through_provider();
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error().message(), core::kDriveFolderUnprovenText);
    ASSERT_TRUE(is_mounted(world.drive_root()));
    sync();
    sync();
    if (c.edited_there) expected[c.name] = c.edited_there;
    EXPECT_EQ(service(), expected);
    EXPECT_EQ(core::testing::local_tree(world.drive_root()), expected);
    EXPECT_TRUE(world.jobs().empty());
  }
}

// The mount removed from outside while a cycle is under way, after its scan read the drive folder: as
// an upload goes up (its file open already), so the next upload, or the pull when none is left, reads
// the bare mount point, where the files read as gone. The cycle ends refused with nothing more sent,
// and once the mount is back each file goes up once: a new file as itself, one the service accepted at
// a stop (reply lost) and renamed there since as that send, under its new name.
TEST_F(MountedDriveMark, AMountLostMidCycleSendsEachFileOnceWhenBack) {
  struct Case {
    const char* name;      // pushed after the mount went; none: the pull comes next
    bool accepted_at_stop;
  };
  const Case cases[] = {{nullptr, false}, {"new.txt", false}, {"sent.txt", true}};
  Tree expected = agreed;
  for (const auto& c : cases) {
    const std::string next = c.name ? c.name : "";
    SCOPED_TRACE(c.name ? next : "the pull next");
    const std::string first = "first-" + (c.name ? next : "only.txt");
    write(world.drive_root() / first, "first");
    ASSERT_TRUE(core::scan_local_changes(*world.core).ok());
    std::string there = next;
    Tree before = expected;
    if (c.name) {
      write(world.drive_root() / next, next);
      ASSERT_TRUE(core::scan_local_changes(*world.core).ok());
      const auto jobs = world.jobs();
      ASSERT_EQ(jobs.size(), 2u);
      ASSERT_EQ(std::filesystem::path(jobs[1].local_path).filename(), next);
      if (c.accepted_at_stop) {
        const auto session = core::ensure_drive_session(*world.core);
        ASSERT_TRUE(session.ok()) << session.error().full();
        ASSERT_TRUE(core::mark_mutation_running(world.core->database, jobs[1].id).ok());
        ASSERT_TRUE(core::push_mutation(*world.core, *session, jobs[1]).ok());
        ASSERT_TRUE(core::requeue_running_mutations(world.core->database).ok());
        auto sent = drive.files();
        std::erase_if(sent, [&](const auto& f) { return f.name != next; });
        ASSERT_EQ(sent.size(), 1u);
        there = "renamed-" + next;
        drive.remove_file(sent[0].id);
        sent[0].name = there;
        drive.add_file(sent[0]);
        before[there] = next;
      }
    }
    drive.clear_requests();

    std::atomic<bool> lost{false};
    drive.before_reply([&](const velmora::testing::RecordedRequest& r) {
      if (r.method == "POST" && r.path.ends_with("/desktop/user/uploads") && !lost.exchange(true)) lose_mount();
    });
    const Status refused = sync_through_provider();
    drive.before_reply(nullptr);
    ASSERT_TRUE(lost);
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error().message(), core::kDriveFolderUnprovenText);
    EXPECT_EQ(message(), core::kDriveFolderUnprovenText);
    EXPECT_EQ(drive.requests_to("/desktop/user/uploads").size(), 1u) << "an upload pushed over the bare folder";
    for (const auto& r : drive.requests()) EXPECT_NE(r.method, "DELETE") << r.path;
    before[first] = "first";
    EXPECT_EQ(service(), before);
    ASSERT_TRUE(is_mounted(world.drive_root()));
    const auto held = drive.files();

    for (int i = 0; i < 3; ++i) sync();
    // What the service held then keeps its id: nothing taken for gone and sent again.
    for (const auto& f : held) EXPECT_TRUE(drive.file(f.id)) << f.name << " sent again under another id";
    expected[first] = "first";
    if (c.name) expected[there] = next;
    EXPECT_EQ(service(), expected);
    EXPECT_EQ(drive.files().size(), expected.size()) << "a file went up twice";
    EXPECT_EQ(core::testing::local_tree(world.drive_root()), expected);
    EXPECT_TRUE(core::testing::local_tree(world.drive_root() / "Trash").empty());
    EXPECT_TRUE(world.jobs().empty());
    EXPECT_EQ(message(), "Kossam is up to date (" + std::to_string(drive.files().size()) + " files).");
  }
}

// A file removed here, its deletion queued, and put back by the user as an upload goes up, when the
// mount is lost: the deletion pushed over the bare folder would find it gone still. The cycle ends
// refused before it, and once the mount is back the file is found again and stays on both sides.
TEST_F(MountedDriveMark, AFilePutBackAsTheMountIsLostMidCycleIsNotDeletedThere) {
  write(world.drive_root() / "first.txt", "first");
  ASSERT_TRUE(core::scan_local_changes(*world.core).ok());
  ASSERT_TRUE(std::filesystem::remove(world.drive_root() / "a.txt"));
  ASSERT_TRUE(core::scan_local_changes(*world.core).ok());
  const auto jobs = world.jobs();
  ASSERT_EQ(jobs.size(), 2u);
  ASSERT_EQ(jobs[1].type, core::MutationType::Delete);
  drive.clear_requests();

  std::atomic<bool> lost{false};
  drive.before_reply([&](const velmora::testing::RecordedRequest& r) {
    if (r.method != "POST" || !r.path.ends_with("/desktop/user/uploads") || lost.exchange(true)) return;
    write(world.drive_root() / "a.txt", "ay");
    lose_mount();
  });
  const Status refused = sync_through_provider();
  drive.before_reply(nullptr);
  ASSERT_TRUE(lost);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().message(), core::kDriveFolderUnprovenText);
  for (const auto& r : drive.requests()) EXPECT_NE(r.method, "DELETE") << r.path;
  ASSERT_TRUE(is_mounted(world.drive_root()));

  for (int i = 0; i < 3; ++i) sync();
  Tree expected = agreed;
  expected["first.txt"] = "first";
  EXPECT_EQ(service(), expected);
  EXPECT_EQ(core::testing::local_tree(world.drive_root()), expected);
  EXPECT_TRUE(world.jobs().empty());
  EXPECT_EQ(message(), "Kossam is up to date (4 files).");
}

// The mount lost while the pull waits for the service's listing: the bare folder under it holds none of
// the drive's entries. The pull takes nothing for removed there, neither brings nor makes anything in
// it, and the cycle ends as one that found the mount gone; once the mount is back, the file deleted
// there leaves, the new ones come, and nothing is sent back or deleted there.
TEST_F(MountedDriveMark, AMountLostDuringThePullTakesNothingFromTheBareFolder) {
  std::string b_id;
  for (const auto& f : drive.files())
    if (f.name == "b.txt") b_id = f.id;
  ASSERT_FALSE(b_id.empty());
  drive.remove_file(b_id);
  drive.add_folder({"new-folder", "N", std::nullopt});
  drive.add_file({"new-top", "new.txt", std::nullopt, "new there"});
  drive.add_file({"new-below", "n.txt", "new-folder", "below"});
  drive.clear_requests();

  std::atomic<bool> lost{false};
  drive.before_reply([&](const velmora::testing::RecordedRequest& r) {
    if (r.method != "GET" || !r.path.ends_with("/desktop/user/files") || lost.exchange(true)) return;
    lose_mount();
  });
  const Status refused = sync_through_provider();
  drive.before_reply(nullptr);
  ASSERT_TRUE(lost);
  EXPECT_FALSE(refused.ok());
  if (!refused.ok()) {
    EXPECT_EQ(refused.error().message(), core::kDriveFolderUnprovenText);
  }
  EXPECT_EQ(message(), core::kDriveFolderUnprovenText);
  EXPECT_TRUE(drive.requests_to("/desktop/user/files/new-top/download").empty()) << "downloaded into the bare folder";
  ASSERT_TRUE(is_mounted(world.drive_root()));

  for (int i = 0; i < 3; ++i) sync();
  const Tree expected{{"N/", ""}, {"N/n.txt", "below"}, {"a.txt", "ay"}, {"new.txt", "new there"},
                      {"there.txt", "only there"}};
  for (const auto& r : drive.requests()) EXPECT_NE(r.method, "DELETE") << r.path;
  EXPECT_TRUE(drive.requests_to("/desktop/user/uploads").empty()) << "sent back from here";
  EXPECT_EQ(service(), expected);
  EXPECT_EQ(core::testing::local_tree(world.drive_root()), expected);
  EXPECT_TRUE(world.jobs().empty());
  EXPECT_EQ(message(), "Kossam is up to date (4 files).");
}

TEST(ClosedFolderNote, OnlyAnEmptyFolderGetsItAndOnlyItsOwnTextIsTakenAway) {
  velmora::testing::TempDir dir;
  const auto root = dir.path() / "Kossam";
  std::filesystem::create_directory(root);
  std::ofstream(root / "mine.txt") << "a file of the user's";
  leave_closed_folder_note(root, "/kept");
  EXPECT_FALSE(std::filesystem::exists(root / kClosedFolderNoteName)) << "a folder with files is no emptied mount";

  std::filesystem::remove(root / "mine.txt");
  leave_closed_folder_note(root, "/kept");
  ASSERT_TRUE(std::filesystem::exists(root / kClosedFolderNoteName));
  remove_closed_folder_note(root);
  EXPECT_FALSE(std::filesystem::exists(root / kClosedFolderNoteName));

  // A file of the user's under that name, or a link in its place, stays.
  std::ofstream(root / kClosedFolderNoteName) << "my own notes";
  remove_closed_folder_note(root);
  EXPECT_TRUE(std::filesystem::exists(root / kClosedFolderNoteName));
  std::filesystem::remove(root / kClosedFolderNoteName);
  std::ofstream(dir.path() / "elsewhere.txt") << closed_folder_note_text("/kept");
  std::filesystem::create_symlink(dir.path() / "elsewhere.txt", root / kClosedFolderNoteName);
  remove_closed_folder_note(root);
  EXPECT_TRUE(std::filesystem::is_symlink(root / kClosedFolderNoteName));
}

// The drive folder synced as a plain folder before the mount first covered it, and the mount lost
// before any cycle read through it: the folder under the mount is as empty as ever, and no mark it
// got as the plain drive folder makes it the drive folder.
class PlainThenMountedDriveMark : public MountedDriveMark {
 protected:
  void SetUp() override {
    if (auto reason = platform::fuse_unavailable_reason()) GTEST_SKIP() << *reason;
    sign_in();
    std::filesystem::create_directories(world.drive_root());
    write(world.drive_root() / "a.txt", "ay");
    write(world.drive_root() / "b.txt", "bee");
    for (int i = 0; i < 2; ++i) ASSERT_TRUE(core::run_sync_cycle(*world.core).ok()) << world.log_text();
    ASSERT_EQ(service(), agreed);
    use_fuse(world.core->config.data_dir / "drive-content");
    ASSERT_EQ(world.start(), std::nullopt) << world.log_text();
    drive.clear_requests();
  }
};

TEST_F(PlainThenMountedDriveMark, TheFolderUnderALostMountIsNotTheDriveFolderThoughItWasOnce) {
  lose_mount();
  expect_nothing_sent_and_told(sync_through_provider());
  EXPECT_TRUE(is_mounted(world.drive_root()));
  sync();
  EXPECT_EQ(service(), agreed);
  EXPECT_EQ(message(), "Kossam is up to date (3 files).");
}

enum class NextStart { FuseUnavailable, InProcessLayer };

class MountedDriveMarkNextStart : public MountedDriveMark, public ::testing::WithParamInterface<NextStart> {};

// The program quits, and the next start cannot mount: the sync reads the plain folder under the mount
// point, which holds none of the drive. With the in-process layer instead, the plain folder shows the
// drive's placeholders again and nothing is deleted either.
TEST_P(MountedDriveMarkNextStart, TheFolderUnderTheMountIsNeverTakenForTheEmptiedDrive) {
  disconnect_provider(*world.state);
  ASSERT_FALSE(is_mounted(world.drive_root()));
  if (GetParam() == NextStart::FuseUnavailable) {
    // A layer whose mount is refused before anything is mounted, as where FUSE is missing.
    use_fuse(world.drive_root() / ".backing");
    ASSERT_TRUE(world.start().has_value());
    EXPECT_FALSE(std::filesystem::exists(world.drive_root() / kClosedFolderNoteName)) << "the note is no file of the drive";
    expect_nothing_sent_and_told(core::run_sync_cycle(*world.core));
    return;
  }
  world.use_layer(world.in_process);
  ASSERT_EQ(world.start(), std::nullopt) << world.log_text();
  sync();
  for (const auto& r : drive.requests()) EXPECT_NE(r.method, "DELETE") << r.path;
  EXPECT_EQ(service(), agreed);
}

INSTANTIATE_TEST_SUITE_P(Layers, MountedDriveMarkNextStart,
                         ::testing::Values(NextStart::FuseUnavailable, NextStart::InProcessLayer));

}  // namespace
}  // namespace velmora::provider
