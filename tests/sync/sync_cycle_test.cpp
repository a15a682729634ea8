// The sync cycle's steps and the core state it leaves, against the fake drive service.
#include "drive/sync/sync_cycle.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <future>
#include <thread>

#include "tests/sync/sync_world.h"

namespace velmora::core {
namespace {

using testing::SyncWorld;
using velmora::testing::FakeDriveService;
using velmora::testing::RecordedRequest;

struct StateView {
  SyncState sync;
  AuthState auth;
  std::string message;
  uint32_t active;
  bool operator==(const StateView&) const = default;
};

StateView state_of(const SyncWorld& world) {
  return world.core->with_state(
      [](CoreState& s) { return StateView{s.sync_state, s.auth_state, s.message, s.active_jobs}; });
}

std::ostream& operator<<(std::ostream& out, const StateView& v) {
  return out << sync_state_name(v.sync) << "/" << auth_state_name(v.auth) << "/" << v.message << "/" << v.active;
}

TEST(SyncCycle, StateTable) {
  struct Case {
    std::string name;
    std::function<void(SyncWorld&, FakeDriveService&)> arrange;
    std::optional<std::string> error;
    StateView after;
  };
  const Case cases[] = {
      {"no stored login", [](SyncWorld&, FakeDriveService&) {}, "Supabase login is required before Kossam sync",
       {SyncState::Error, AuthState::MissingLogin, "Sign in to sync Kossam.", 0}},
      {"pull fails with a login held",
       [](SyncWorld& w, FakeDriveService& d) {
         w.use_drive(d);
         d.on("GET", "/desktop/user/bootstrap",
              [](const RecordedRequest&, httplib::Response& reply) { reply.status = 503; });
       },
       "Kossam bootstrap returned an error",
       {SyncState::Error, AuthState::RegisteringDevice, "Kossam bootstrap returned an error", 0}},
      {"success from paused",
       [](SyncWorld& w, FakeDriveService& d) {
         w.use_drive(d);
         d.add_folder({"a", "A"});
         d.add_file({"f", "f.txt", "a"});
         pause_core_sync(*w.core);
       },
       std::nullopt, {SyncState::Idle, AuthState::SessionValid, "Kossam is up to date (1 files).", 0}},
  };
  for (const auto& c : cases) {
    FakeDriveService drive;
    SyncWorld world;
    c.arrange(world, drive);
    auto ran = run_sync_cycle(*world.core);
    if (c.error) {
      ASSERT_FALSE(ran.ok()) << c.name;
      EXPECT_EQ(ran.error().message(), *c.error) << c.name;
    } else {
      ASSERT_TRUE(ran.ok()) << c.name << ": " << ran.error().full();
    }
    EXPECT_EQ(state_of(world), c.after) << c.name;
  }
}

TEST(SyncCycle, DriveFolderThatCannotBeMadeLeavesTheStateUntouched) {
  FakeDriveService drive;
  SyncWorld world;
  world.use_drive(drive);
  world.core->with_state([](CoreState& s) { s.message = "before"; });
  SyncWorld::write(world.root(), "a file where the folder belongs");
  auto before = state_of(world);
  auto ran = run_sync_cycle(*world.core);
  ASSERT_FALSE(ran.ok());
  EXPECT_EQ(ran.error().message(), "create local Kossam folder");
  EXPECT_EQ(state_of(world), before);
  EXPECT_TRUE(drive.requests().empty());
}

size_t folder_creations(const FakeDriveService& drive) {
  size_t n = 0;
  for (auto& r : drive.requests_to("/desktop/user/folders")) n += r.method == "POST";
  return n;
}

// A rename of an item the store no longer holds can never be sent: it leaves the queue with its failure
// kept instead of holding the pending count above 0 for ever.
TEST(SyncCycle, EachJobIsPushedInOrderAndOneThatCanNeverBeSentLeavesTheQueue) {
  FakeDriveService drive;
  SyncWorld world;
  world.use_drive(drive);
  const auto root = world.root();
  for (auto name : {"A", "B", "C"}) std::filesystem::create_directories(root / name);
  ASSERT_TRUE(enqueue_mutation(world.core->database, MutationType::CreateFolder, std::nullopt, root / "A", std::nullopt,
                               "A", "{}").ok());
  ASSERT_TRUE(enqueue_mutation(world.core->database, MutationType::Rename, "missing", root / "x", std::nullopt, "y", "{}")
                  .ok());
  ASSERT_TRUE(enqueue_mutation(world.core->database, MutationType::CreateFolder, std::nullopt, root / "B", std::nullopt,
                               "B", "{}").ok());
  ASSERT_TRUE(enqueue_mutation(world.core->database, MutationType::CreateFolder, std::nullopt, root / "C", std::nullopt,
                               "C", "{}").ok());
  world.exec("UPDATE mutation_jobs SET state = 'running' WHERE remote_name = 'C'");

  ASSERT_TRUE(run_sync_cycle(*world.core).ok());
  EXPECT_EQ(world.rows("SELECT remote_name, state, error_message FROM mutation_jobs ORDER BY rowid"),
            std::vector<std::string>({"A|done|", "y|done|renamed item is missing from metadata", "B|done|",
                                      "C|running|"}));
  EXPECT_EQ(folder_creations(drive), 2u);
  EXPECT_EQ(state_of(world).message, "Kossam is up to date (0 files).");  // two folders, no file

  ASSERT_TRUE(run_sync_cycle(*world.core).ok());
  EXPECT_EQ(folder_creations(drive), 2u);  // done and running jobs are not pushed again
  EXPECT_EQ(world.rows("SELECT state FROM mutation_jobs WHERE remote_name = 'y'"), std::vector<std::string>({"done"}));
  EXPECT_EQ(read_core_status(*world.core).value().pending_mutation_count, 0u);
}

// The count is of files: a drive of folders only has none.
TEST(SyncCycle, TheUpToDateCountCountsFilesNeverFolders) {
  velmora::testing::FakeDriveService drive;
  SyncWorld world;
  world.use_drive(drive);
  drive.add_folder({"d1", "Docs"});
  ASSERT_TRUE(run_sync_cycle(*world.core).ok());
  EXPECT_EQ(state_of(world).message, "Kossam is up to date (0 files).");
  drive.add_folder({"d2", "More", "d1"});
  drive.add_file({"f1", "a.txt", "d1", "abc"});
  ASSERT_TRUE(run_sync_cycle(*world.core).ok());
  EXPECT_EQ(state_of(world).message, "Kossam is up to date (1 files).");
}

TEST(SyncCycle, ScanFailureEndsInTheErrorStateBeforeAnyRequest) {
  FakeDriveService drive;
  SyncWorld world;
  world.use_drive(drive);
  SyncWorld::write(world.root() / "a.txt");
  world.exec("CREATE TRIGGER closed BEFORE INSERT ON mutation_jobs BEGIN SELECT RAISE(ABORT, 'queue closed'); END;");
  auto ran = run_sync_cycle(*world.core);
  ASSERT_FALSE(ran.ok());
  EXPECT_EQ(ran.error().message(), "enqueue local mutation");
  EXPECT_EQ(state_of(world), (StateView{SyncState::Error, AuthState::RegisteringDevice, "enqueue local mutation", 0}));
  EXPECT_TRUE(drive.requests().empty());
}

TEST(SyncCycle, ASecondCycleWaitsForTheRunningOne) {
  FakeDriveService drive;
  SyncWorld world;
  world.use_drive(drive);
  drive.hold_requests(true);
  auto first = std::async(std::launch::async, [&] { return run_sync_cycle(*world.core); });
  // The first cycle is inside its pull, holding at the bootstrap request. The limit is a safety net
  // for a loaded machine; a cycle that never gets there is let go before the test fails.
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (drive.requests_to("/desktop/user/bootstrap").empty() && std::chrono::steady_clock::now() < give_up)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  if (drive.requests_to("/desktop/user/bootstrap").size() != 1u) drive.hold_requests(false);
  ASSERT_EQ(drive.requests_to("/desktop/user/bootstrap").size(), 1u);
  auto second = std::async(std::launch::async, [&] { return run_sync_cycle(*world.core); });
  EXPECT_EQ(second.wait_for(std::chrono::milliseconds(150)), std::future_status::timeout);
  EXPECT_EQ(drive.requests_to("/desktop/user/bootstrap").size(), 1u);
  drive.hold_requests(false);
  EXPECT_TRUE(first.get().ok());
  EXPECT_TRUE(second.get().ok());
  EXPECT_EQ(drive.requests_to("/desktop/user/bootstrap").size(), 2u);
  EXPECT_EQ(drive.max_concurrent_requests(), 1);
}


// A drive of `files` files synced, some in folder "F"; then files removed here, alone or with F.
struct DeletionWorld {
  void make_and_sync(int files, int in_folder) {
    world.use_drive(drive);
    drive.keep_tree_whole(true);
    for (int i = 0; i < files; ++i)
      SyncWorld::write(i < in_folder ? world.root() / "F" / name(i) : world.root() / name(i), "bytes");
    sync();
    ASSERT_EQ(drive.files().size(), static_cast<size_t>(files));
    drive.clear_requests();
  }
  static std::string name(int i) { return "f" + std::to_string(i) + ".txt"; }
  void remove(int from, int to) {
    for (int i = from; i < to; ++i) std::filesystem::remove(world.root() / name(i));
  }
  void sync() {
    auto ran = run_sync_cycle(*world.core);
    ASSERT_TRUE(ran.ok()) << ran.error().full();
  }
  size_t deletions_sent() const {
    size_t sent = 0;
    for (const auto& r : drive.requests()) sent += r.method == "DELETE";
    return sent;
  }

  FakeDriveService drive;
  SyncWorld world;
};

// More than 50 files and more than half of them deleted here in one cycle: nothing goes, the status
// asks, and the drive keeps every file however often the cycle runs; once confirmed, the next cycle
// sends them.
TEST(HeldDeletions, ManyDeletionsWaitForTheUsersWordThenGoInTheNextCycle) {
  const struct {
    const char* name;
    int files, in_folder;
    std::function<void(DeletionWorld&)> remove;
    size_t left;
  } cases[] = {
      {"51 of 100 files", 100, 0, [](DeletionWorld& t) { t.remove(0, 51); }, 49},
      {"a folder holding 60 of 100 files", 100, 60,
       [](DeletionWorld& t) { std::filesystem::remove_all(t.world.root() / "F"); }, 40},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    DeletionWorld t;
    t.make_and_sync(c.files, c.in_folder);
    c.remove(t);
    const uint32_t deleted = static_cast<uint32_t>(c.files) - static_cast<uint32_t>(c.left);
    for (int cycle = 0; cycle < 2; ++cycle) {
      t.sync();
      EXPECT_EQ(t.deletions_sent(), 0u);
      EXPECT_EQ(t.drive.files().size(), static_cast<size_t>(c.files));
      EXPECT_EQ(state_of(t.world), (StateView{SyncState::Error, AuthState::SessionValid,
                                              deletions_question(deleted), 0}));
    }
    EXPECT_EQ(deletions_question(deleted), "Kossam found " + std::to_string(deleted) +
                                               " files deleted here. Confirm to delete them on the drive too, or restore them.");
    ASSERT_TRUE(confirm_held_deletions(*t.world.core));
    t.sync();
    EXPECT_EQ(t.drive.files().size(), c.left);
    EXPECT_EQ(t.deletions_sent(), c.in_folder ? 1u : deleted);
    EXPECT_NE(state_of(t.world).message, deletions_question(deleted));
  }
}

// The other answer: the files put back here while the question is open stay on both sides, and
// nothing is asked or sent any more. Copied back (new entries without the items' marks), the same
// bytes are no edit either.
TEST(HeldDeletions, FilesPutBackWhileAskedStayOnBothSides) {
  for (const bool copied : {false, true}) {
    SCOPED_TRACE(copied ? "copied back" : "moved back");
    DeletionWorld t;
    t.make_and_sync(100, 0);
    const auto aside = t.world.outside() / "aside";
    std::filesystem::create_directories(aside);
    for (int i = 0; i < 60; ++i) std::filesystem::rename(t.world.root() / t.name(i), aside / t.name(i));
    t.sync();
    ASSERT_EQ(state_of(t.world).message, deletions_question(60));
    for (int i = 0; i < 60; ++i) {
      if (copied)
        SyncWorld::write(t.world.root() / t.name(i), "bytes");
      else
        std::filesystem::rename(aside / t.name(i), t.world.root() / t.name(i));
    }
    t.sync();
    t.sync();
    EXPECT_EQ(t.deletions_sent(), 0u);
    EXPECT_EQ(t.drive.files().size(), 100u);
    EXPECT_EQ(t.drive.requests_to("/desktop/user/uploads").size(), 0u);
    EXPECT_EQ(state_of(t.world).message, "Kossam is up to date (100 files).");
    EXPECT_FALSE(confirm_held_deletions(*t.world.core));
  }
}

// 50 files, or not more than half of them all, go at once; with no question open there is nothing to
// confirm.
TEST(HeldDeletions, FiftyOrHalfTheFilesGoAtOnce) {
  const struct {
    int files, removed;
  } cases[] = {{100, 50}, {102, 51}, {60, 30}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.removed) + " of " + std::to_string(c.files));
    DeletionWorld t;
    t.make_and_sync(c.files, 0);
    t.remove(0, c.removed);
    t.sync();
    EXPECT_EQ(t.drive.files().size(), static_cast<size_t>(c.files - c.removed));
    EXPECT_FALSE(confirm_held_deletions(*t.world.core));
  }
}

}  // namespace
}  // namespace velmora::core
