// A quit or a sign-out raises the core's drive stop while a cycle works: the walk, the push and the
// pull each end at their next check, a request under way is cut off rather than awaited, nothing the
// stop cut short is recorded as a failure, and the next cycle takes up what was left and converges.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>

#include "core/src/backend/sync_time_limits.h"
#include "core/src/db/item_store.h"
#include "core/src/db/mutation_queue.h"
#include "drive/sync/local_scan.h"
#include "drive/sync/sync_cycle.h"
#include "tests/sync/convergence_trees.h"
#include "tests/sync/sync_world.h"

namespace velmora::core {
namespace {

using testing::SyncWorld;
using velmora::testing::FakeDriveService;
using velmora::testing::RecordedRequest;
using Tree = std::map<std::string, std::string>;

// Holds the request the stop came in until the test lets it go: a client that waited for its reply
// rather than cut it off would hang there. Shared with the server's thread, which may take it up late.
struct Gate {
  std::mutex mutex;
  std::condition_variable released;
  bool open = false;
  void hold() {
    std::unique_lock lock(mutex);
    released.wait_for(lock, std::chrono::seconds(10), [&] { return open; });
  }
  void release() {
    {
      std::lock_guard lock(mutex);
      open = true;
    }
    released.notify_all();
  }
};

class SyncStop : public ::testing::Test {
 protected:
  void SetUp() override {
    world.use_drive(drive);
    drive.add_folder({"d1", "Docs"});
  }
  void TearDown() override {
    gate->release();
    drive.before_reply(nullptr);
  }
  void sync() {
    auto ran = run_sync_cycle(*world.core);
    ASSERT_TRUE(ran.ok()) << ran.error().full();
  }
  // The n-th request for which `counts` says yes raises the stop and is held.
  void stop_during(int n, std::function<bool(const RecordedRequest&)> counts) {
    auto seen = std::make_shared<std::atomic<int>>(0);
    drive.before_reply([this, n, seen, counts = std::move(counts), gate = gate](const RecordedRequest& request) {
      if (!counts(request) || ++*seen != n) return;
      stop_drive_work(*world.core);
      gate->hold();
    });
  }
  size_t requests_ending(std::string_view method, std::string_view suffix) const {
    size_t count = 0;
    for (const auto& r : drive.requests()) count += r.method == method && r.path.ends_with(suffix);
    return count;
  }
  Tree service() const { return testing::service_tree(drive); }
  Tree local() const { return testing::local_tree(world.root()); }
  std::string message() const { return world.core->with_state([](CoreState& s) { return s.message; }); }

  FakeDriveService drive;
  SyncWorld world;
  std::shared_ptr<Gate> gate = std::make_shared<Gate>();
};

// Stopped during the fifth upload, as its session is made (the service never gets the file) or as it
// is completed (the service takes the file up after the client left): that request is cut off, no
// later job is tried, and the jobs left wait, none marked failed (the one cut off as interrupted, as a
// stop of the program leaves it). The next cycle sends each file once.
TEST_F(SyncStop, AStopDuringAPushCutsTheUploadUnderWayAndTheNextCycleSendsTheRestOnce) {
  sync();
  constexpr int kFiles = 12;
  Tree expected = local();
  for (const char* cut : {"/uploads", "/complete"}) {
    SCOPED_TRACE(cut);
    gate = std::make_shared<Gate>();
    const size_t sent_before = drive.files().size();
    for (int i = 0; i < kFiles; ++i) {
      const std::string name = std::string(cut + 1) + "-" + std::to_string(i) + ".txt";
      SyncWorld::write(world.root() / "Docs" / name, "bytes of " + name + "\n");
      expected["Docs/" + name] = "bytes of " + name + "\n";
    }
    drive.clear_requests();
    stop_during(5, [cut](const RecordedRequest& r) { return r.method == "POST" && r.path.ends_with(cut); });

    auto stopped = run_sync_cycle(*world.core);
    gate->release();
    drive.wait_until_served();
    ASSERT_FALSE(stopped.ok());
    EXPECT_EQ(stopped.error().message(), kSyncStoppedText);
    EXPECT_EQ(drive.requests_to("/desktop/user/uploads").size(), 5u) << "no job after the stop";
    auto left = list_pending_mutations(world.core->database);
    ASSERT_TRUE(left.ok());
    EXPECT_EQ(left->size(), static_cast<size_t>(kFiles - 4)) << "four uploads done, the one cut off waits";
    for (const auto& job : *left)
      EXPECT_TRUE(!job.error_message || *job.error_message == kInterruptedMutation) << *job.error_message;

    drive.before_reply(nullptr);
    sync();
    EXPECT_EQ(service(), expected);
    EXPECT_EQ(local(), expected);
    EXPECT_EQ(drive.files().size(), sent_before + kFiles) << "each file sent once";
    EXPECT_EQ(message(), "Kossam is up to date (" + std::to_string(drive.files().size()) + " files).");
  }
}

// Stopped while the third file's download is asked for: that request is cut off, no later file is
// asked for, no file counts as one that could not be fetched, and what is here is whole. The next
// cycle brings the rest.
TEST_F(SyncStop, AStopDuringAPullLeavesNoFileHalfHereOrFailedAndTheNextCycleBringsTheRest) {
  constexpr int kFiles = 8;
  for (int i = 0; i < kFiles; ++i) {
    const std::string id = "f" + std::to_string(i);
    drive.add_file({id, id + ".txt", "d1", "content of " + id + "\n"});
  }
  stop_during(3, [](const RecordedRequest& r) { return r.method == "POST" && r.path.ends_with("/download"); });

  auto stopped = run_sync_cycle(*world.core);
  gate->release();
  ASSERT_FALSE(stopped.ok());
  EXPECT_EQ(stopped.error().message(), kSyncStoppedText);
  EXPECT_EQ(requests_ending("POST", "/download"), 3u) << "no download after the stop";
  auto unfetched = list_unfetched_file_paths(world.core->database);
  ASSERT_TRUE(unfetched.ok());
  EXPECT_TRUE(unfetched->empty()) << unfetched->front().second;
  const Tree everything = service();
  const Tree here = local();
  size_t files_here = 0;
  for (const auto& [path, bytes] : here) files_here += !path.ends_with("/");
  EXPECT_EQ(files_here, 2u) << "the download cut off brought nothing";
  for (const auto& [path, bytes] : here) {
    auto there = everything.find(path);
    ASSERT_NE(there, everything.end()) << path << " is no file of the drive (a partial download?)";
    EXPECT_EQ(bytes, there->second) << path;
  }

  drive.before_reply(nullptr);
  sync();
  EXPECT_EQ(local(), everything);
  EXPECT_EQ(message(), "Kossam is up to date (" + std::to_string(kFiles) + " files).");
}

// Stopped while the walk reads a folder: the scan ends there, keeping what it found before (as any
// walk that fails part-way does), and the next one queues the rest, each entry once.
TEST_F(SyncStop, AStopDuringTheWalkEndsItAndTheNextScanQueuesTheRestOnce) {
  sync();
  for (const char* folder : {"A", "B", "C"}) {
    std::filesystem::create_directories(world.root() / folder);
    for (int i = 0; i < 4; ++i) SyncWorld::write(world.root() / folder / ("x" + std::to_string(i)), "x\n");
  }
  auto stop = std::make_shared<std::atomic<bool>>(false);
  ScanWalkHooks hooks;
  hooks.listed = [&](const std::filesystem::path& folder) {
    if (folder.filename() == "B") stop->store(true);
  };
  {
    const ScopedSyncStop stoppable(stop);
    auto scanned = scan_local_changes(*world.core, hooks);
    ASSERT_FALSE(scanned.ok());
    EXPECT_EQ(scanned.error().message(), kSyncStoppedText);
  }
  auto queued = list_pending_mutations(world.core->database);
  ASSERT_TRUE(queued.ok());
  for (const auto& job : *queued)
    EXPECT_EQ(job.local_path.find("/B/"), std::string::npos) << job.local_path << " queued after the stop";
  EXPECT_LT(queued->size(), 15u);

  ASSERT_TRUE(scan_local_changes(*world.core).ok());
  queued = list_pending_mutations(world.core->database);
  ASSERT_TRUE(queued.ok());
  std::set<std::string> paths;
  for (const auto& job : *queued) EXPECT_TRUE(paths.insert(job.local_path).second) << job.local_path << " twice";
  EXPECT_EQ(paths.size(), 15u) << "three folders and twelve files";
}

// A stop raised before a cycle starts (a sign-out) is the earlier work's: the next cycle runs whole.
TEST_F(SyncStop, AStopEndsOnlyTheWorkUnderWay) {
  SyncWorld::write(world.root() / "Docs" / "a.txt", "a\n");
  stop_drive_work(*world.core);
  sync();
  EXPECT_EQ(service(), local());
  EXPECT_EQ(message(), "Kossam is up to date (1 files).");
}

}  // namespace
}  // namespace velmora::core
