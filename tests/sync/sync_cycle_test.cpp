// The sync cycle's steps and the core state it leaves, against the fake drive service.
#include "drive/sync/sync_cycle.h"

#include <gtest/gtest.h>

#include <chrono>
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
  // The first cycle is inside its pull, holding at the bootstrap request.
  for (int i = 0; i < 400 && drive.requests_to("/desktop/user/bootstrap").empty(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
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

}  // namespace
}  // namespace velmora::core
