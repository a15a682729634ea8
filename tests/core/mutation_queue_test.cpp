/*
 * Exercises the queue of local changes in the core's SQLite database, and the sync record beside
 * it, on a new database for each test. Jobs start as pending and move on to running, done or
 * failed; the listing hands out only pending and failed ones, in the order they were queued. Raw
 * SQL puts in rows the queue functions would not write, to show which odd values are read
 * leniently and which fail the read. A manual clock makes stamped times exact and is moved back
 * and forth to prove that neither the job order nor the journal since the last pull depends on it.
 */
#include "core/src/db/mutation_queue.h"

#include <gtest/gtest.h>

#include <regex>

#include "base/clock.h"
#include "tests/support/temp_dir.h"

namespace velmora::core {
namespace {

class MutationQueueTest : public ::testing::Test {
 protected:
  // A failed ASSERT in SetUp keeps the test body from running, so tests may use db without
  // checking that it holds a value.
  void SetUp() override {
    CoreConfig config;
    config.data_dir = dir.path();
    auto opened = open_core_database(config);
    ASSERT_TRUE(opened.ok());
    db.emplace(std::move(opened).value());
  }
  // ASSERT_TRUE leaves only this helper; the calling test runs on with the failure recorded.
  void exec(const char* sql) {
    ASSERT_TRUE(db->with_connection([&](sqlite3* c) { return sql::exec_batch(c, sql); }).ok());
  }

  // Members are destroyed in reverse order: the database goes first, then the time override before
  // the clock it points to, and the directory last.
  velmora::testing::TempDir dir;
  ManualClock clock = ManualClock::at_unix_seconds(1797184440);  // 2026-12-13T17:54:00Z
  ScopedTime time{&clock};
  std::optional<CoreDatabase> db;
};

TEST_F(MutationQueueTest, NewJobReadsBackPendingWithEmptyMessage) {
  auto id = enqueue_mutation(*db, MutationType::CreateFolder, std::nullopt, "/drive/Work", std::string("parent-1"),
                             std::string("Work"), "{}");
  ASSERT_TRUE(id.ok());
  // The form of a random UUID, version 4: the third group starts with 4 and the fourth with 8, 9,
  // a or b.
  EXPECT_TRUE(std::regex_match(*id, std::regex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}")));
  auto jobs = list_pending_mutations(*db);
  ASSERT_TRUE(jobs.ok());
  ASSERT_EQ(jobs->size(), 1u);
  const auto& job = jobs->front();
  EXPECT_EQ(job.id, *id);
  EXPECT_EQ(job.type, MutationType::CreateFolder);
  EXPECT_EQ(job.state, MutationState::Pending);
  EXPECT_EQ(job.item_id, std::nullopt);
  EXPECT_EQ(job.remote_parent_id, "parent-1");
  EXPECT_EQ(job.remote_name, "Work");
  EXPECT_EQ(job.local_path, "/drive/Work");
  EXPECT_EQ(job.payload_json, "{}");
  // A new job has no message, and the listing reports that as absent, not as an empty string.
  EXPECT_EQ(job.error_message, std::nullopt);
}

TEST_F(MutationQueueTest, FailedJobsAreListedWithTheirMessageAndRunningEmptiesIt) {
  auto id = *enqueue_mutation(*db, MutationType::Upload, std::nullopt, "/drive/a.txt", std::nullopt, std::nullopt, "{}");
  ASSERT_TRUE(mark_mutation_failed(*db, id, "upload refused").ok());
  auto jobs = *list_pending_mutations(*db);
  ASSERT_EQ(jobs.size(), 1u);
  EXPECT_EQ(jobs[0].state, MutationState::Failed);
  EXPECT_EQ(jobs[0].error_message, "upload refused");
  ASSERT_TRUE(mark_mutation_running(*db, id).ok());
  EXPECT_TRUE(list_pending_mutations(*db)->empty());  // running jobs are not handed out
  ASSERT_TRUE(mark_mutation_done(*db, id).ok());
  EXPECT_TRUE(list_pending_mutations(*db)->empty());
  // An id that matches no row is not an error, so marking a job that is already gone succeeds.
  EXPECT_TRUE(mark_mutation_done(*db, "no-such-job").ok());
}

TEST_F(MutationQueueTest, TimesAreStampedOnAddAndEveryUpdate) {
  // Reads the raw row past the queue functions, because the test needs both time columns, and
  // joins four columns so that one comparison covers them.
  auto times = [&](const std::string& id) {
    return db->with_connection([&](sqlite3* c) {
      auto s = *sql::prepare(c, "SELECT created_at, updated_at, state, error_message FROM mutation_jobs WHERE id = ?1");
      EXPECT_TRUE(s.bind(1, id).ok());
      EXPECT_TRUE(*s.step());
      return std::to_string(s.column_int(0)) + "|" + std::to_string(s.column_int(1)) + "|" + s.column_text(2) + "|" +
             s.column_text(3);
    });
  };
  auto id = *enqueue_mutation(*db, MutationType::Rename, std::string("item-7"), "/drive/b.txt", std::nullopt,
                              std::string("c.txt"), "{}");
  EXPECT_EQ(times(id), "1797184440|1797184440|pending|");
  clock.advance(std::chrono::seconds(90));
  ASSERT_TRUE(mark_mutation_failed(*db, id, "rename refused").ok());
  // Only the second time moves, by the 90 seconds the clock advanced: 1797184440 + 90 =
  // 1797184530.
  EXPECT_EQ(times(id), "1797184440|1797184530|failed|rename refused");
  auto jobs = *list_pending_mutations(*db);
  ASSERT_EQ(jobs.size(), 1u);
  EXPECT_EQ(jobs[0].item_id, "item-7");
  EXPECT_EQ(jobs[0].type, MutationType::Rename);
  EXPECT_EQ(jobs[0].remote_parent_id, std::nullopt);
}

TEST_F(MutationQueueTest, UnknownTextsReadLeniently) {
  // An unknown type falls back to Upload, and the match is case-sensitive, so RENAME is unknown
  // too. An unknown state is different: the query selects by the stored text, so that row is left
  // out although the parser alone would call it Pending.
  exec("INSERT INTO mutation_jobs (id, type, state, local_path, created_at, updated_at) VALUES "
       "('a', 'teleport', 'failed', '/a', 10, 10), ('b', 'RENAME', 'pending', '/b', 20, 20), "
       "('c', 'delete', 'weird', '/c', 5, 5)");
  auto jobs = *list_pending_mutations(*db);
  ASSERT_EQ(jobs.size(), 2u);  // 'weird' is not selected
  EXPECT_EQ(jobs[0].id, "a");
  EXPECT_EQ(jobs[0].type, MutationType::Upload);
  EXPECT_EQ(jobs[1].id, "b");
  EXPECT_EQ(jobs[1].type, MutationType::Upload);  // case differs: upload
  EXPECT_EQ(parse_mutation_state("weird"), MutationState::Pending);
}

// Jobs go out in the order they were queued: a clock set back between two of them, the times a scan
// gave its batch, the ids and later updates never reorder them, nor the renames the scan reads back.
TEST_F(MutationQueueTest, JobsComeInTheOrderQueuedWhateverTheClockTheIdsAndTheUpdates) {
  std::vector<std::string> queued;
  // The steps add up, so the jobs are stamped at the start, one hour before it and one hour after
  // it. Sorting by time would put the second job first.
  for (const auto step : {std::chrono::hours(0), std::chrono::hours(-1), std::chrono::hours(2)}) {
    clock.advance(step);
    const std::string n = std::to_string(queued.size());
    queued.push_back(*enqueue_mutation(*db, MutationType::Rename, "item-" + n, "/drive/" + n, std::nullopt,
                                       std::string("r" + n), "{}"));
  }
  // The batch carries its own times, 30 and 10, both far earlier than the three jobs above and in
  // falling order. Sorting by time would move both to the front and swap them.
  const std::vector<NewMutation> batch{{MutationType::Rename, std::string("item-3"), "/drive/3", std::nullopt,
                                        std::string("r3"), "{}", 30},
                                       {MutationType::Rename, std::string("item-4"), "/drive/4", std::nullopt,
                                        std::string("r4"), "{}", 10}};
  const auto in_batch = enqueue_mutations(*db, batch);
  ASSERT_TRUE(in_batch.ok());
  queued.insert(queued.end(), in_batch->begin(), in_batch->end());
  clock.advance(std::chrono::hours(-5));
  // Updating the oldest job, with the clock set back again, must leave it in first place.
  ASSERT_TRUE(mark_mutation_failed(*db, queued[0], "rename refused").ok());
  const auto jobs = list_pending_mutations(*db);
  ASSERT_TRUE(jobs.ok());
  std::vector<std::string> ids;
  for (const auto& job : *jobs) ids.push_back(job.id);
  EXPECT_EQ(ids, queued);
  const std::vector<std::pair<std::string, std::string>> renames{
      {"item-0", "/drive/0"}, {"item-1", "/drive/1"}, {"item-2", "/drive/2"}, {"item-3", "/drive/3"},
      {"item-4", "/drive/4"}};
  EXPECT_EQ(list_waiting_job_keys(*db)->renames, renames);
}

TEST_F(MutationQueueTest, ColumnsOfAnotherStorageClassFailTheRead) {
  struct Case {
    // Each row has exactly one column of the wrong kind, so every text column of the listing is
    // tried in turn.
    const char* values;  // id, item_id, type, state, local_path, remote_parent_id, remote_name, payload, message
  };
  // Text columns turn numbers into text by their affinity, so blobs and NULLs are what can arrive.
  const Case cases[] = {
      {"('j', NULL, 'upload', 'pending', X'2F70', NULL, NULL, '{}', '')"},
      {"('j', X'69', 'upload', 'pending', '/p', NULL, NULL, '{}', '')"},
      {"('j', NULL, X'00', 'pending', '/p', NULL, NULL, '{}', '')"},
      {"('j', NULL, 'upload', 'pending', '/p', X'01', NULL, '{}', '')"},
      {"('j', NULL, 'upload', 'pending', '/p', NULL, X'6E', '{}', '')"},
      {"('j', NULL, 'upload', 'pending', '/p', NULL, NULL, X'7B7D', '')"},
      {"('j', NULL, 'upload', 'pending', '/p', NULL, NULL, '{}', X'')"},
      {"(NULL, NULL, 'upload', 'pending', '/p', NULL, NULL, '{}', '')"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.values);
    // The previous bad row has to go first, or it would fail the read in place of the row under
    // test.
    exec("DELETE FROM mutation_jobs");
    std::string insert = std::string("INSERT INTO mutation_jobs (id, item_id, type, state, local_path, remote_parent_id, "
                                     "remote_name, payload_json, error_message, created_at, updated_at) VALUES ") +
                         c.values;
    // Puts the two time columns in before the closing parenthesis, so a row ending in '') becomes
    // one ending in '', 1, 1).
    insert.insert(insert.size() - 1, ", 1, 1");
    exec(insert.c_str());
    auto jobs = list_pending_mutations(*db);
    // One unreadable row fails the whole listing; it is not skipped, so a damaged job cannot go
    // unnoticed.
    ASSERT_FALSE(jobs.ok());
    EXPECT_EQ(jobs.error().message(), "read pending mutations");
    EXPECT_NE(jobs.error().full().find("Invalid column type"), std::string::npos) << jobs.error().full();
  }
}

TEST_F(MutationQueueTest, LastSyncTimeOfAnotherStorageClassFailsTheRead) {
  // None of these can be stored as an integer: a word, a fraction and a blob.
  for (const char* value : {"'abc'", "1.5", "X'01'"}) {
    SCOPED_TRACE(value);
    exec((std::string("UPDATE sync_state SET last_successful_sync_at = ") + value).c_str());
    auto last = read_last_successful_sync(*db);
    ASSERT_FALSE(last.ok());
    EXPECT_EQ(last.error().message(), "read last successful Kossam sync");
  }
}

// A running job is not handed out by the listing, so one left in that state would never be sent
// again without this call. The done job stays unlisted, and the failed one keeps its state.
TEST_F(MutationQueueTest, RunningJobsGoBackToPendingOthersStay) {
  exec("INSERT INTO mutation_jobs (id, type, state, local_path, error_message, created_at, updated_at) VALUES "
       "('r', 'upload', 'running', '/r', '', 1, 1), ('d', 'upload', 'done', '/d', '', 2, 2), "
       "('f', 'upload', 'failed', '/f', 'boom', 3, 3)");
  ASSERT_TRUE(requeue_running_mutations(*db).ok());
  auto jobs = *list_pending_mutations(*db);
  ASSERT_EQ(jobs.size(), 2u);
  EXPECT_EQ(jobs[0].id, "r");
  EXPECT_EQ(jobs[0].state, MutationState::Pending);
  EXPECT_EQ(jobs[1].id, "f");
  EXPECT_EQ(jobs[1].state, MutationState::Failed);
}

TEST_F(MutationQueueTest, LastSuccessfulSyncIsAbsentUntilMarked) {
  EXPECT_EQ(*read_last_successful_sync(*db), std::nullopt);
  ASSERT_TRUE(mark_sync_successful(*db).ok());
  EXPECT_EQ(*read_last_successful_sync(*db), "2026-12-13T17:54:00+00:00");
  auto both = db->with_connection([](sqlite3* c) {
    // The comparison is made by the database and yields 1 when equal: a single mark stamps both
    // columns with the same time.
    auto s = *sql::prepare(c, "SELECT last_full_sync_at = last_successful_sync_at FROM sync_state");
    (void)s.step();
    return s.column_int(0);
  });
  EXPECT_EQ(both, 1);
  // Still an integer, so the read succeeds, but no calendar date can be made of it and the time is
  // reported as absent. A value of another storage class is an error instead.
  exec("UPDATE sync_state SET last_successful_sync_at = 999999999999999");
  EXPECT_EQ(*read_last_successful_sync(*db), std::nullopt);  // beyond the calendar
}

// What was sent since the last pull is told by the store's sequence: a clock set back or forward between
// the sends and the pulls neither keeps a listed job in the journal nor drops one no pull listed yet.
TEST_F(MutationQueueTest, TheJournalSinceTheLastPullFollowsTheStoreNotTheClock) {
  // Queues a job and marks it done at the clock's present time. An upload without an item shows up
  // among the uploads, one with an item among the replacements.
  const auto done = [&](MutationType type, std::optional<std::string> item, const char* path) {
    auto id = enqueue_mutation(*db, type, item, path, std::nullopt, std::string("n"), R"({"sha256":"x"})");
    ASSERT_TRUE(id.ok());
    ASSERT_TRUE(mark_mutation_done(*db, *id).ok());
  };
  // Flattens the four lists into labelled lines in a fixed order, so one comparison also shows
  // that nothing extra was listed.
  const auto journal = [&] {
    std::vector<std::string> out;
    const auto uploads = list_unlisted_uploads(*db).value();
    const auto edits = list_unlisted_replacements(*db).value();
    const auto renames = list_unlisted_renames(*db).value();
    const auto waiting = list_waiting_job_keys(*db).value();
    for (const auto& [path, payload] : uploads) out.push_back("upload " + path);
    for (const auto& sent : edits) out.push_back("edit " + sent.local_path);
    for (const auto& [item, path] : renames) out.push_back("rename " + path);
    for (const auto& path : waiting.local_paths) out.push_back("waiting " + path);
    return out;
  };
  // With the step of -1 hour the sends are stamped at T, the pull at T-1h and the next sends at
  // T-2h. Comparing times would keep the first three jobs and lose the later two. The step of +1
  // hour runs the same sequence with the clock moving forward.
  for (const auto step : {std::chrono::hours(-1), std::chrono::hours(1)}) {
    SCOPED_TRACE(step.count());
    exec("DELETE FROM mutation_jobs");
    clock.set_unix_seconds(1797184440);
    done(MutationType::Upload, std::nullopt, "/drive/a.txt");
    done(MutationType::Upload, std::string("item-e"), "/drive/e.txt");
    done(MutationType::Rename, std::string("item-r"), "/drive/r.txt");
    clock.advance(step);
    ASSERT_TRUE(mark_sync_successful(*db).ok());
    EXPECT_TRUE(journal().empty()) << "the pull listed all three";
    clock.advance(step);
    done(MutationType::Upload, std::nullopt, "/drive/b.txt");
    done(MutationType::Rename, std::string("item-r"), "/drive/s.txt");
    // An upload that is done but not yet seen by a pull still counts as waiting, so its path
    // appears twice; the finished rename appears only once.
    const std::vector<std::string> unlisted{"upload /drive/b.txt", "rename /drive/s.txt", "waiting /drive/b.txt"};
    EXPECT_EQ(journal(), unlisted);
    // Two steps forward and two back return the clock to T, and the journal must not change with
    // it.
    clock.advance(-2 * step);  // set right again
    EXPECT_EQ(journal(), unlisted);
    ASSERT_TRUE(mark_sync_successful(*db).ok());
    EXPECT_TRUE(journal().empty());
  }
}

// A missing row is an error, while a row that was never marked reads as absent.
TEST_F(MutationQueueTest, MissingSyncRowFailsWithContext) {
  exec("DELETE FROM sync_state");
  auto last = read_last_successful_sync(*db);
  ASSERT_FALSE(last.ok());
  EXPECT_EQ(last.error().message(), "read last successful Kossam sync");
}

TEST_F(MutationQueueTest, BrokenTableGivesStepContexts) {
  exec("DROP TABLE mutation_jobs");
  auto jobs = list_pending_mutations(*db);
  ASSERT_FALSE(jobs.ok());
  // A listing that cannot be prepared names a different step than one that fails on a row, which
  // reports "read pending mutations".
  EXPECT_EQ(jobs.error().message(), "prepare pending mutations");
  auto id = enqueue_mutation(*db, MutationType::Upload, std::nullopt, "/x", std::nullopt, std::nullopt, "{}");
  ASSERT_FALSE(id.ok());
  EXPECT_EQ(id.error().message(), "enqueue local mutation");
}

}  // namespace
}  // namespace velmora::core
