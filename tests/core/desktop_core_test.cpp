/*
 * Runs the core's start-up, status, login and sign-out against real files in a temporary folder,
 * under a clock that stands still. The tests prepare files, rows or in-memory state, start the
 * core from the folders the environment names, and then look at the result through the status, the
 * locked state or the files themselves. Three rules run through them: damaged files are moved
 * aside under a dated name instead of being deleted, a failed step leaves memory and disk in
 * agreement, and a status read neither waits for a long write nor keeps a lock.
 */
#include "core/src/runtime/desktop_core.h"

#include <signal.h>
#include <sys/resource.h>

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <future>
#include <latch>

#include "base/clock.h"
#include "base/rfc3339.h"
#include "core/src/auth/stored_login.h"
#include "core/src/db/mutation_queue.h"
#include "core/src/startup/core_startup.h"
#include "tests/core/core_fixture.h"

namespace velmora::core {
namespace {

using velmora::testing::read_file;
using velmora::testing::write_file;

// The same second appears as 20261213175152 in the names of files that are moved aside.
constexpr int64_t kNow = 1797184312;  // 2026-12-13 17:51:52 UTC

// The order of the members matters: `world` sets the environment that `start` reads its folders
// from, and `time` takes the address of `clock`, so `clock` must come before it.
class CoreStartupTest : public ::testing::Test {
 protected:
  testing::CoreWorld world;
  ManualClock clock = ManualClock::at_unix_seconds(kNow);
  ScopedTime time{&clock};

  // Gives a null handle when the start fails, after recording the failure, so a test should check
  // the handle before it uses it. The error is read only in the failing case, as gtest evaluates
  // the streamed message only then.
  CoreHandle start() {
    auto core = core_startup(core::testing::test_paths());
    EXPECT_TRUE(core.ok()) << core.error().full();
    return core.ok() ? *core : nullptr;
  }
  void exec(const DesktopCore& core, const char* sql) {
    ASSERT_TRUE(core.database.with_connection([&](sqlite3* c) { return sql::exec_batch(c, sql); }).ok());
  }
};

// Nothing exists beforehand, not even the data folder. A core without a login is a successful
// start that waits, and a sync that has not happened yet is reported as no time rather than as
// zero.
TEST_F(CoreStartupTest, FirstRunCreatesEverythingAndWaitsForSignIn) {
  auto core = start();
  ASSERT_TRUE(core);
  for (const char* name : {"device.json", "desktop-signing-key.dpapi", "kossam.sqlite3"})
    EXPECT_TRUE(std::filesystem::exists(world.data_dir() / name)) << name;
  EXPECT_EQ(core->stored_login_path, world.data_dir() / "supabase-session.dpapi");
  EXPECT_EQ(core->config.api_base_url, "http://127.0.0.1:9");
  auto status = read_core_status(*core);
  ASSERT_TRUE(status.ok()) << status.error().full();
  EXPECT_EQ(status->auth_state, AuthState::MissingLogin);
  EXPECT_FALSE(status->authenticated);
  EXPECT_EQ(status->message, "Sign in to start Kossam sync.");
  EXPECT_EQ(status->last_successful_sync_at, std::nullopt);
  EXPECT_EQ(status->local_item_count, 0u);
  EXPECT_EQ(status->kossam_folder, (world.root() / "profile" / "Kossam").string());
  EXPECT_TRUE(status->can_login);
  EXPECT_FALSE(status->worker_active);
}

// The status has to be read without waiting for the main connection, which the writer holds until
// it is released. It sees the last committed state: one item while the write is open, two once it
// is committed.
TEST_F(CoreStartupTest, StatusAnswersWhileALongWriteHoldsTheDatabase) {
  auto core = start();
  ASSERT_TRUE(core);
  exec(*core, "INSERT INTO items (id, name, relative_path) VALUES ('one', 'a', 'a')");
  // The latch makes sure that the insert is under way before the status is asked for, and the
  // promise lets the test decide when the writer commits.
  std::latch writing(1);
  std::promise<void> finish;
  auto release = finish.get_future().share();
  // A sync-like write: an open transaction on the main connection, its lock held throughout.
  std::thread writer([&] {
    (void)core->database.with_connection([&](sqlite3* c) {
      (void)sql::exec_batch(c, "BEGIN IMMEDIATE; INSERT INTO items (id, name, relative_path) VALUES ('two', 'b', 'b');");
      writing.count_down();
      release.wait();
      return sql::exec_batch(c, "COMMIT");
    });
  });
  writing.wait();
  auto status = std::async(std::launch::async, [&] { return read_core_status(*core); });
  // The outcome is noted and checked later, because the writer must be released and joined first.
  // Leaving the test here would destroy a running std::thread, which ends the process.
  bool answered = status.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
  finish.set_value();
  writer.join();
  ASSERT_TRUE(answered);
  auto read = status.get();
  ASSERT_TRUE(read.ok()) << read.error().full();
  EXPECT_EQ(read->local_item_count, 1u);  // the uncommitted row is not seen
  EXPECT_EQ(read_core_status(*core)->local_item_count, 2u);
}

TEST_F(CoreStartupTest, GarbageInTheDataProtectionKeyStillStarts) {
  { ASSERT_TRUE(start()); }
  // The first start has made the key and sealed the signing key with it; its handle is gone again
  // before the file is overwritten.
  const auto key_file = world.root() / "config" / "velmora" / "secret.key";
  // The mode is put back to 0600 as well, since a key file open to others stops the start, and
  // here the content has to be the reason.
  write_file(key_file, "garbage, not a key");
  ::chmod(key_file.c_str(), 0600);
  auto core = start();
  ASSERT_TRUE(core);
  // A new key of 32 bytes has taken the place of the garbage, which survives under the dated name.
  EXPECT_EQ(std::filesystem::file_size(key_file), 32u);
  EXPECT_EQ(read_file(key_file.parent_path() / "secret.key.invalid.20261213175152.bak"), "garbage, not a key");
  // The signing key sealed under the lost key was unreadable: moved aside, and a new one made.
  EXPECT_TRUE(std::filesystem::exists(world.data_dir() / "desktop-signing-key.dpapi.invalid.20261213175152.bak"));
  EXPECT_TRUE(read_core_status(*core).ok());
}

// Wrong permissions are not treated as damage. The key may still be good, so moving files aside
// and making new ones would lose a signing key that can be read again once the mode is corrected.
TEST_F(CoreStartupTest, AKeyFileOpenToOthersStopsTheStartAndMovesNothingAside) {
  { ASSERT_TRUE(start()); }
  const auto key_file = world.root() / "config" / "velmora" / "secret.key";
  // The sealed bytes are kept to show that neither the refused start nor the later one rewrote the
  // signing key.
  const std::string sealed = read_file(world.data_dir() / "desktop-signing-key.dpapi");
  ASSERT_EQ(::chmod(key_file.c_str(), 0644), 0);
  auto core = core_startup(testing::test_paths());
  ASSERT_FALSE(core.ok());
  EXPECT_EQ(core.error().message(), "load desktop signing key");
  EXPECT_NE(core.error().full().find("can be read or written by other users"), std::string::npos)
      << core.error().full();
  EXPECT_EQ(read_file(world.data_dir() / "desktop-signing-key.dpapi"), sealed);
  // Looks for any set-aside file, whichever it came from, as a refused start must leave the folder
  // as it was.
  for (const auto& entry : std::filesystem::directory_iterator(world.data_dir()))
    EXPECT_EQ(entry.path().filename().string().find(".invalid."), std::string::npos) << entry.path();

  ASSERT_EQ(::chmod(key_file.c_str(), 0600), 0);  // made private again: the same key is used
  auto again = start();
  ASSERT_TRUE(again);
  EXPECT_EQ(read_file(world.data_dir() / "desktop-signing-key.dpapi"), sealed);
}

// The file is kept byte for byte under a dated name, and the core goes on with a new database. The
// start reports success, so the replacement does not reach the caller as an error.
TEST_F(CoreStartupTest, DatabaseThatIsNotSqliteIsMovedAsideSilently) {
  std::filesystem::create_directories(world.data_dir());
  write_file(world.data_dir() / "kossam.sqlite3", std::string(2048, 'z'));
  auto core = start();
  ASSERT_TRUE(core);
  EXPECT_EQ(read_file(world.data_dir() / "kossam.sqlite3.invalid.20261213175152.bak"), std::string(2048, 'z'));
  EXPECT_TRUE(read_core_status(*core).ok());
}

// The clock stands still, so both failures ask for the same name. The later file gets "-1" before
// ".bak" instead of overwriting the earlier copy.
TEST_F(CoreStartupTest, SecondDatabaseFailureInTheSameSecondKeepsTheEarlierCopy) {
  std::filesystem::create_directories(world.data_dir());
  write_file(world.data_dir() / "kossam.sqlite3.invalid.20261213175152.bak", "earlier copy");
  write_file(world.data_dir() / "kossam.sqlite3", std::string(2048, 'y'));
  ASSERT_TRUE(start());
  EXPECT_EQ(read_file(world.data_dir() / "kossam.sqlite3.invalid.20261213175152.bak"), "earlier copy");
  EXPECT_EQ(read_file(world.data_dir() / "kossam.sqlite3.invalid.20261213175152-1.bak"), std::string(2048, 'y'));
}

TEST_F(CoreStartupTest, DatabaseThatCannotBeOpenedNorMovedFailsWithRecoverChain) {
  // A folder in place of the database file, and every name it could be moved to taken.
  std::filesystem::create_directories(world.data_dir() / "kossam.sqlite3");
  // The entry inside matters, since a POSIX rename may replace an empty folder but not one that
  // holds something.
  std::filesystem::create_directories(world.data_dir() / "kossam.sqlite3.invalid.20261213175152.bak" / "keep");
  // With the plain name and the suffixes 1 to 99 taken, the search for a free name ends and the
  // start fails.
  for (int n = 1; n <= 99; ++n)
    std::filesystem::create_directories(world.data_dir() /
                                        ("kossam.sqlite3.invalid.20261213175152-" + std::to_string(n) + ".bak"));
  auto core = core_startup(core::testing::test_paths());
  ASSERT_FALSE(core.ok());
  // The chain runs from the outermost step inwards. The second entry names the recovery and quotes
  // the failure that set it off, and the error of the last attempt follows.
  const auto& chain = core.error().chain();
  ASSERT_GE(chain.size(), 4u);
  EXPECT_EQ(chain[0], "open core database");
  EXPECT_EQ(chain[1], "recover SQLite database after startup failure: open SQLite database");
  EXPECT_EQ(chain[2], "open SQLite database");
  EXPECT_EQ(chain[3], "open SQLite database");
}

// An expiry 30 seconds ahead already counts as expired, because it lies inside the 60-second
// margin of a fresh login; 3600 seconds ahead is well outside it.
TEST_F(CoreStartupTest, InitialStateFollowsTheStoredLogin) {
  struct Case {
    std::optional<int64_t> expires;
    AuthState state;
    const char* message;
  } cases[] = {
      {std::nullopt, AuthState::MissingLogin, "Sign in to start Kossam sync."},
      {kNow + 3600, AuthState::RegisteringDevice, "Login restored. Kossam session is ready to refresh."},
      {kNow + 30, AuthState::SessionExpired, "Login expired. Refreshing is required before sync."},
  };
  for (const auto& c : cases) {
    std::optional<StoredLogin> login;
    if (c.expires) login = StoredLogin{"a", "r", *c.expires};
    CoreState state = initial_core_state(login);
    EXPECT_EQ(state.auth_state, c.state);
    EXPECT_EQ(state.message, c.message);
    EXPECT_EQ(state.sync_state, SyncState::Idle);
    EXPECT_EQ(state.active_jobs, 0u);
  }
  // The same rule through a real start: the login is sealed with the key file that start-up will
  // use, as it could not be read back under another key.
  ASSERT_TRUE(save_stored_login(world.data_dir() / "supabase-session.dpapi", {"a", "r", kNow + 30},
                                world.paths().data_protection_key_file).ok());
  auto core = start();
  EXPECT_EQ(core->with_state([](CoreState& s) { return s.auth_state; }), AuthState::SessionExpired);
}

TEST_F(CoreStartupTest, FailedJobsAreGoneAndRunningOnesPendingAfterStart) {
  {
    // The jobs are added after the first start, as a start clears and resets them itself. The
    // block then closes this core before the second one opens the database.
    auto core = start();
    exec(*core,
         "INSERT INTO mutation_jobs (id, type, state, local_path, created_at, updated_at) VALUES "
         "('p', 'upload', 'pending', '/a', 1, 1), ('f', 'upload', 'failed', '/c', 1, 1), "
         "('d', 'upload', 'done', '/d', 1, 1), ('r', 'upload', 'running', '/e', 1, 1)");
    EXPECT_EQ(read_core_status(*core)->pending_mutation_count, 2u);  // a failed job counts
  }
  auto core = start();
  // The job a crash left running is handed out again beside the pending one.
  EXPECT_EQ(read_core_status(*core)->pending_mutation_count, 2u);
  auto remaining = core->database.with_connection([](sqlite3* c) {
    auto s = *sql::prepare(c, "SELECT COUNT(*) FROM mutation_jobs");
    (void)s.step();
    return s.column_int(0);
  });
  // The pending count is 2 both times but for different jobs: 'p' and 'f' before, 'p' and 'r'
  // after. The total shows the removal: of four rows the failed one is gone, and the finished one
  // is kept.
  EXPECT_EQ(remaining, 3);
}

// With a fresh login but no usable drive session, the status reports RegisteringDevice whatever
// state was stored. With an expired login, the stored state is reported as it stands. Either a
// fresh login or a usable drive session makes the user authenticated.
TEST_F(CoreStartupTest, StatusDerivesAuthFromStateAndSessions) {
  auto core = start();
  const StoredLogin fresh{"a", "r", kNow + 3600};
  const StoredLogin expired{"a", "r", kNow - 1};
  struct Case {
    AuthState stored;
    std::optional<StoredLogin> login;
    // Seconds at which the drive session ends. 20 seconds ahead is too close and 31 is enough, so
    // its margin is shorter than the 60 seconds of the login.
    std::optional<int64_t> drive_expiry;
    AuthState reported;
    bool authenticated;
  } cases[] = {
      {AuthState::MissingLogin, std::nullopt, std::nullopt, AuthState::MissingLogin, false},
      {AuthState::Error, fresh, std::nullopt, AuthState::RegisteringDevice, true},
      {AuthState::SessionValid, fresh, kNow + 20, AuthState::RegisteringDevice, true},
      {AuthState::SessionValid, expired, kNow + 20, AuthState::SessionValid, false},
      {AuthState::SessionValid, expired, kNow + 31, AuthState::SessionValid, true},
      {AuthState::SessionExpired, expired, std::nullopt, AuthState::SessionExpired, false},
  };
  for (const auto& c : cases) {
    core->with_state([&](CoreState& s) {
      s.auth_state = c.stored;
      s.stored_login = c.login;
      // The cases share one core, so the session of the former case is cleared first.
      s.drive_session.reset();
      if (c.drive_expiry) {
        s.drive_session = DriveSession{};
        // The session holds its expiry as RFC 3339 text, not as a number, so the status has to
        // parse it.
        s.drive_session->expires_at = *format_rfc3339_utc(*c.drive_expiry);
      }
    });
    auto status = read_core_status(*core);
    ASSERT_TRUE(status.ok());
    EXPECT_EQ(status->auth_state, c.reported) << auth_state_name(c.stored);
    EXPECT_EQ(status->authenticated, c.authenticated) << auth_state_name(c.stored);
  }
}

// Pausing and resuming change the state in memory. Login and sign-out change the login file as
// well, so the test looks at both sides after each.
TEST_F(CoreStartupTest, PauseResumeLoginAndSignOutTransitions) {
  auto core = start();
  pause_core_sync(*core);
  auto status = *read_core_status(*core);
  EXPECT_EQ(status.state, SyncState::Paused);
  EXPECT_EQ(status.message, "Kossam sync is paused.");
  resume_core_sync(*core);
  EXPECT_EQ(read_core_status(*core)->message, "Kossam sync is ready.");

  ASSERT_TRUE(store_login(*core, {"a", "r", kNow + 3600}).ok());
  EXPECT_TRUE(std::filesystem::exists(core->stored_login_path));
  core->with_state([](CoreState& s) {
    EXPECT_EQ(s.auth_state, AuthState::RegisteringDevice);
    EXPECT_EQ(s.message, "Login received. Device registration is ready.");
  });
  ASSERT_TRUE(sign_out(*core).ok());
  EXPECT_FALSE(std::filesystem::exists(core->stored_login_path));
  core->with_state([](CoreState& s) {
    EXPECT_EQ(s.auth_state, AuthState::MissingLogin);
    EXPECT_FALSE(s.stored_login.has_value());
    EXPECT_EQ(s.message, "Signed out of Velmora AI desktop.");
  });
}

// Holds for the whole process, and an ordinary process cannot raise the hard limit again, so this
// belongs in a child process. A write past the limit raises SIGXFSZ, which by default kills the
// process.
void limit_file_size(rlim_t bytes) {
  rlimit limit{bytes, bytes};
  setrlimit(RLIMIT_FSIZE, &limit);
}

// Files in the data folder whose names show a temporary file of an atomic write.
std::vector<std::string> temporaries_in(const std::filesystem::path& folder) {
  std::vector<std::string> names;
  // Looks at this one folder and does not descend, so a nested folder has to be asked for by
  // itself.
  for (const auto& entry : std::filesystem::directory_iterator(folder))
    if (entry.path().filename().string().find(".tmp-") != std::string::npos)
      names.push_back(entry.path().filename().string());
  return names;
}

// A write that is killed cannot clean up after itself, and what it leaves may hold part of a
// login. Sign-out therefore has to remove such files as well as the login file, and the next start
// has to remove them too.
TEST_F(CoreStartupTest, CopiesOfTheLoginThatAKilledWriteLeftAreRemovedByStartUpAndSignOut) {
  auto core = start();
  ASSERT_TRUE(core);
  // The writer is a child process stopped by its file size limit part-way through the new login.
  const StoredLogin login{"access-secret", "refresh-secret", kNow + 3600};
  // The "fast" style forks, so the child has the open core at hand, while the limit and the kill
  // stay away from the test itself. The limit of 64 bytes is too small for the sealed login.
  // Should the write get through all the same, the exit with 0 makes the expectation fail.
  auto kill_a_login_write = [&] {
    GTEST_FLAG_SET(death_test_style, "fast");
    EXPECT_EXIT(
        {
          limit_file_size(64);
          (void)store_login(*core, login);
          std::_Exit(0);
        },
        ::testing::KilledBySignal(SIGXFSZ), "");
  };
  kill_a_login_write();
  ASSERT_EQ(temporaries_in(world.data_dir()).size(), 1u);
  ASSERT_TRUE(sign_out(*core).ok());
  EXPECT_EQ(temporaries_in(world.data_dir()), std::vector<std::string>{});

  kill_a_login_write();
  kill_a_login_write();
  write_file(world.data_dir() / ".desktop-signing-key.dpapi.tmp-Ab12Cd", "part of a key");
  const auto metadata = world.data_dir() / ".velmora-app-cache" / "images" / "metadata";
  std::filesystem::create_directories(metadata);
  write_file(metadata / ".logo.json.tmp-x1Y2z3", "{\"url\":");
  write_file(metadata / "logo.json", "{}");
  // Two from the killed writes and one piece of a signing key; the one under `metadata` lies
  // deeper and is not counted here.
  ASSERT_EQ(temporaries_in(world.data_dir()).size(), 3u);
  // Lets go of the first core before another is started on the same folder.
  core.reset();
  ASSERT_TRUE(start());
  EXPECT_EQ(temporaries_in(world.data_dir()), std::vector<std::string>{});
  EXPECT_EQ(temporaries_in(metadata), std::vector<std::string>{});
  // The clean-up goes by the temporary name, so the finished file beside the leftover stays.
  EXPECT_EQ(read_file(metadata / "logo.json"), "{}");
}

TEST_F(CoreStartupTest, FailedLoginFileStepsChangeNothingInMemory) {
  auto core = start();
  // A folder where the login file goes makes the write fail.
  std::filesystem::create_directories(core->stored_login_path / "x");
  // The file is written before the state changes, so a failed write leaves the core signed out and
  // not with a login that the next start would not find.
  Status stored = store_login(*core, {"a", "r", kNow + 3600});
  ASSERT_FALSE(stored.ok());
  EXPECT_EQ(stored.error().message(), "write encrypted Supabase session");
  core->with_state([](CoreState& s) {
    EXPECT_FALSE(s.stored_login.has_value());
    EXPECT_EQ(s.auth_state, AuthState::MissingLogin);
  });

  // The same folder cannot be deleted as a file: sign-out fails and the kept login stays.
  core->with_state([](CoreState& s) {
    s.stored_login = StoredLogin{"a", "r", kNow + 3600};
    s.auth_state = AuthState::SessionValid;
    s.message = "Kossam session is active.";
  });
  // The file goes first here too. Clearing memory after a failed delete would show the user as
  // signed out while the stored login could come back at the next start.
  Status signed_out = sign_out(*core);
  ASSERT_FALSE(signed_out.ok());
  EXPECT_EQ(signed_out.error().message(), "clear Supabase session");
  core->with_state([](CoreState& s) {
    EXPECT_TRUE(s.stored_login.has_value());
    EXPECT_EQ(s.auth_state, AuthState::SessionValid);
    EXPECT_EQ(s.message, "Kossam session is active.");
  });
}

TEST_F(CoreStartupTest, StatusCountsLiveItemsJobsAndLastSync) {
  auto core = start();
  // Four rows: a folder, a file, a file without a path yet and a deleted file. Leaving out the
  // deleted one gives the count of 3.
  exec(*core,
       "INSERT INTO items (id, parent_id, name, relative_path, is_folder, deleted) VALUES "
       "('f', NULL, 'Work', 'Work', 1, 0), ('a', 'f', 'a.txt', 'Work/a.txt', 0, 0), "
       "('n', 'f', 'new.txt', '', 0, 0), ('x', 'f', 'gone.txt', 'Work/gone.txt', 0, 1)");
  EXPECT_EQ(*count_items(core->database), 3u);  // folders and rows without a path count, deleted ones not
  // Stores the clock's present second, which the status below gives back as text.
  ASSERT_TRUE(mark_sync_successful(core->database).ok());
  core->with_state([](CoreState& s) { s.sync_state = SyncState::Syncing; });
  auto status = read_core_status(*core);
  ASSERT_TRUE(status.ok()) << status.error().full();
  EXPECT_EQ(status->local_item_count, 3u);
  EXPECT_EQ(status->last_successful_sync_at, "2026-12-13T17:51:52+00:00");
  EXPECT_TRUE(status->worker_active);
  // A running sync or a job in hand is enough to make the worker active: Syncing with no jobs
  // counts, Error with one job counts too, and Error with none does not.
  core->with_state([](CoreState& s) {
    s.sync_state = SyncState::Error;
    s.active_jobs = 1;
  });
  EXPECT_TRUE(read_core_status(*core)->worker_active);
  core->with_state([](CoreState& s) { s.active_jobs = 0; });
  EXPECT_FALSE(read_core_status(*core)->worker_active);
}

TEST_F(CoreStartupTest, FailedStatusReadReleasesTheStateLock) {
  auto core = start();
  // Without its table the item count fails in the middle of the status read, which is where a lock
  // could be left behind.
  exec(*core, "DROP TABLE items");
  auto status = read_core_status(*core);
  ASSERT_FALSE(status.ok());
  EXPECT_EQ(status.error().message(), "count Kossam items");
  auto count = count_items(core->database);
  ASSERT_FALSE(count.ok());
  EXPECT_EQ(count.error().message(), "count Kossam items");
  pause_core_sync(*core);  // would dead-lock if the failed read had kept the lock
  EXPECT_EQ(core->with_state([](CoreState& s) { return s.sync_state; }), SyncState::Paused);
}

TEST_F(CoreStartupTest, DriveRootFallsBackToDataFolderWithoutProfile) {
  // Both variables are overridden for the whole test, start included. With no profile to hold the
  // drive folder, it moves to "Drive" inside the data folder instead of "Kossam" under the
  // profile.
  velmora::testing::ScopedEnv profile("USERPROFILE", nullptr);
  velmora::testing::ScopedEnv home("HOME", nullptr);
  auto core = start();
  EXPECT_EQ(local_drive_root(*core), world.data_dir() / "Drive");
}

}  // namespace
}  // namespace velmora::core
