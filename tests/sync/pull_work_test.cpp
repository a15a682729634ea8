// The pull's work per item stays constant as the drive grows: counted as the SQLite statements the
// core's connections run and the steps of their programs, never by time.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <atomic>
#include <string>

#include "drive/sync/drive_folder.h"
#include "drive/sync/remote_pull.h"
#include "tests/sync/sync_world.h"

namespace velmora::core {
namespace {

using testing::SyncWorld;
using velmora::testing::FakeDriveService;
using velmora::testing::FakeFile;

// Statements run on both connections of a core while it is counted, and the virtual machine steps
// they took (a query that reads the whole table per item shows there).
class StatementCount {
 public:
  explicit StatementCount(const CoreDatabase& database)
      : database_(database),
        changes_before_(database.with_connection([](sqlite3* db) { return sqlite3_total_changes64(db); })) {
    trace(this);
  }
  ~StatementCount() { trace(nullptr); }
  uint64_t statements() const { return statements_; }
  uint64_t steps() const { return steps_; }
  // Statements on their first run: each one parsed anew.
  uint64_t parsed() const { return parsed_; }
  // Rows the writing connection inserted, changed or deleted meanwhile.
  int64_t changes() const {
    return database_.with_connection([&](sqlite3* db) { return sqlite3_total_changes64(db); }) - changes_before_;
  }

 private:
  void trace(StatementCount* to) {
    auto set = [&](sqlite3* db) {
      sqlite3_trace_v2(db, to ? SQLITE_TRACE_PROFILE : 0, to ? &on_profile : nullptr, to);
      return 0;
    };
    database_.with_connection(set);
    database_.with_read_connection(set);
  }
  static int on_profile(unsigned, void* context, void* statement, void*) {
    auto* self = static_cast<StatementCount*>(context);
    ++self->statements_;
    auto* stmt = static_cast<sqlite3_stmt*>(statement);
    self->steps_ += sqlite3_stmt_status(stmt, SQLITE_STMTSTATUS_VM_STEP, 1);
    if (sqlite3_stmt_status(stmt, SQLITE_STMTSTATUS_RUN, 0) <= 1) ++self->parsed_;
    return 0;
  }

  const CoreDatabase& database_;
  const int64_t changes_before_;
  std::atomic<uint64_t> statements_{0}, steps_{0}, parsed_{0};
};

struct Work {
  uint64_t statements = 0, steps = 0, parsed = 0;
  int64_t changes = 0;
};

// n files made there and pulled here (a plain folder: their bytes come), then 10 more made there: the
// work of the second pull.
Work listed_into_a_drive_of(int n) {
  FakeDriveService drive;
  SyncWorld world;
  world.use_drive(drive);
  EXPECT_TRUE(ensure_local_drive_folder(*world.core).ok());
  drive.add_folder({"d", "Photos", std::nullopt, ""});
  auto add = [&](const std::string& kind, int i) {
    drive.add_file(FakeFile(kind + std::to_string(i), kind + " " + std::to_string(i), "d", kind + " bytes " + std::to_string(i)));
  };
  for (int i = 0; i < n; ++i) add("old", i);
  auto first = pull_remote_tree(*world.core);
  EXPECT_TRUE(first.ok()) << first.error().full();
  for (int i = 0; i < 10; ++i) add("new", i);
  StatementCount count(world.core->database);
  auto pulled = pull_remote_tree(*world.core);
  EXPECT_TRUE(pulled.ok()) << pulled.error().full();
  EXPECT_EQ(world.rows("SELECT count(*) FROM items WHERE deleted = 0 AND is_folder = 0 AND local_inode != 0"),
            std::vector<std::string>{std::to_string(n + 10)});
  return {count.statements(), count.steps(), count.parsed(), count.changes()};
}

TEST(PullWork, GrowsWithTheItemsAndNoFaster) {
  // Four times the drive: at most four times the statements and their steps (no query of the whole
  // table per item); the same statements parsed (each once per pull, whatever the count of items) and
  // the same rows written (an item listed as before is not written again).
  const Work small = listed_into_a_drive_of(10), large = listed_into_a_drive_of(40);
  EXPECT_LE(large.statements, 4 * small.statements) << small.statements << " then " << large.statements;
  EXPECT_LE(large.steps, 4 * small.steps) << small.steps << " then " << large.steps;
  EXPECT_EQ(large.parsed, small.parsed);
  EXPECT_EQ(large.changes, small.changes);
}

}  // namespace
}  // namespace velmora::core
