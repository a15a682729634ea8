// Speed of the drive item store on 100,000 items: the list upserts (new rows, and again for rows that
// exist) against inserting the same rows with one prepared statement in one transaction through SQLite
// alone, and the whole path rebuild against one UPDATE of every row on the same database.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <memory>
#include <vector>

#include "bench/paired_timing.h"
#include "core/src/db/core_database.h"
#include "core/src/db/item_paths.h"
#include "core/src/db/item_store.h"

namespace {

using namespace velmora::core;

// Measures the item store in two passes over one generated tree. The registered benchmarks come
// first and leave their mean times in globals, from which main prints ratios against goals. Main
// then times alternating pairs on a database that is already filled, which covers rows that exist
// and paths that are already right. Each database lives in a temporary folder of its own and is
// opened through the core, so the plain SQLite yardstick writes to the same schema as the store.
constexpr int kItems = 100'000;
constexpr int kTopFolders = 50;
constexpr int kSubFolders = 20;  // under each top folder
// 50 + 50 * 20 = 1,050 folders. They count towards kItems, which leaves 98,950 files.
constexpr int kFolders = kTopFolders + kTopFolders * kSubFolders;

struct Tree {
  std::vector<KossamFolder> folders;
  std::vector<KossamFile> files;
};

// 50 top folders, 20 sub-folders in each, the files spread over the sub-folders with some repeated names.
const Tree& tree() {
  // Built once, on the first call, and kept until the program ends. raw_insert relies on that
  // lifetime, since it binds these strings without copying them.
  static const Tree t = [] {
    Tree t;
    // All top folders go in first and take indexes 0 to 49, so the sub-folders start at index
    // kTopFolders. The choice of a file's folder below depends on this order.
    for (int i = 0; i < kTopFolders; ++i) t.folders.push_back({"top-" + std::to_string(i), {}, "Folder " + std::to_string(i), "k"});
    for (int i = 0; i < kTopFolders; ++i)
      for (int j = 0; j < kSubFolders; ++j)
        t.folders.push_back({"sub-" + std::to_string(i) + "-" + std::to_string(j), "top-" + std::to_string(i),
                             "Sub " + std::to_string(j), ""});
    for (int n = 0; n < kItems - kFolders; ++n) {
      KossamFile f;
      f.id = "file-" + std::to_string(n);
      // Goes round the 1,000 sub-folders: file 0 lands in the one at index 50, file 999 in the
      // last at 1049, and file 1000 at 50 again.
      f.folder_id = t.folders[kTopFolders + n % (kTopFolders * kSubFolders)].id;
      // Names repeat every 3,000 files and folders every 1,000, so files 0 and 3000 are both
      // "document 0.pdf" in the same folder. Each sub-folder thus has only three different names,
      // and the path rebuild meets many equal siblings.
      f.display_name = "document " + std::to_string(n % 3000) + ".pdf";
      f.size_bytes = 1000 + n;
      f.mime_type = "application/pdf";
      f.sha256 = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";
      t.files.push_back(std::move(f));
    }
    return t;
  }();
  return t;
}

// Owns a database in a fresh folder and removes both at the end. A failure to set it up aborts the
// program, so db() can dereference its pointer without a test.
class TempDatabase {
 public:
  TempDatabase() {
    std::string pattern = (std::filesystem::temp_directory_path() / "velmora-bench-XXXXXX").string();
    if (!mkdtemp(pattern.data())) std::abort();
    dir_ = pattern;
    CoreConfig config;
    config.data_dir = dir_;
    auto opened = open_core_database(config);
    if (!opened) {
      std::fprintf(stderr, "%s\n", opened.error().full().c_str());
      std::abort();
    }
    db_ = new CoreDatabase(std::move(opened).value());
  }
  ~TempDatabase() {
    // The database goes before its folder, so that its files are not removed while it is still
    // open.
    delete db_;
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  const CoreDatabase& db() const { return *db_; }

 private:
  std::filesystem::path dir_;
  CoreDatabase* db_ = nullptr;
};

double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

struct Mean {
  double total = 0;
  int count = 0;
  void add(double s) { total += s, ++count; }
  double value() const { return count ? total / count : 0; }
};
// Filled by the benchmarks and read by main after the run. A count of 0 shows that a filter left
// the benchmark out.
Mean g_upsert, g_baseline, g_rebuild;

// Prints the error and turns the status into a bool, so calls can be chained and the chain stops
// at the first failure.
bool check(const velmora::Status& s) {
  if (s.ok()) return true;
  std::fprintf(stderr, "%s\n", s.error().full().c_str());
  return false;
}

void BM_UpsertItems(benchmark::State& state) {
  for (auto _ : state) {
    // A new database for each iteration keeps every row new to the store; opening and removing it
    // lie outside the timed part.
    TempDatabase temp;
    auto start = std::chrono::steady_clock::now();
    if (!check(upsert_folder_item(temp.db(), tree().folders)) || !check(upsert_file_item(temp.db(), tree().files)))
      state.SkipWithError("upsert failed");
    double s = seconds_since(start);
    state.SetIterationTime(s);
    g_upsert.add(s);
  }
  state.SetItemsProcessed(state.iterations() * kItems);
}

// The same rows, one prepared plain INSERT, one transaction, SQLite alone.
bool raw_insert(const CoreDatabase& database) {
  // The statement is prepared, used and finalized inside the callback, so it does not outlive the
  // use of the connection it belongs to.
  return database.with_connection([&](sqlite3* db) {
    bool ok = true;
    // Without an open transaction SQLite would commit after every INSERT, and the yardstick would
    // mostly measure commits.
    sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr);
    sqlite3_stmt* stmt = nullptr;
    // Eleven parameters fill the row because two are used twice: ?6 is both etag and
    // last_remote_version, ?7 both created_at and modified_at.
    sqlite3_prepare_v2(db,
                       "INSERT INTO items (id, parent_id, name, relative_path, size, mime_type, etag, created_at, "
                       "modified_at, is_folder, pin_state, local_state, last_remote_version, default_key, "
                       "storage_tier, local_sync_state, deleted) VALUES (?1, ?2, ?3, '', ?4, ?5, ?6, ?7, ?7, ?8, "
                       "'online_only', 'placeholder', ?6, ?9, ?10, ?11, 0)",
                       -1, &stmt, nullptr);
    // SQLITE_STATIC makes SQLite keep the pointer instead of a copy, so the text has to stay in
    // place until the step is done. The strings of tree() do.
    auto text = [&](int i, const std::string& s) { sqlite3_bind_text(stmt, i, s.data(), (int)s.size(), SQLITE_STATIC); };
    const sqlite3_int64 now = 1'700'000'000;
    for (const auto& f : tree().folders) {
      text(1, f.id);
      // Top folders have no parent and store NULL. The cast gives both branches the type void,
      // which the conditional operator needs here.
      f.parent_folder_id ? text(2, *f.parent_folder_id) : (void)sqlite3_bind_null(stmt, 2);
      text(3, f.display_name);
      sqlite3_bind_int64(stmt, 4, 0);
      sqlite3_bind_text(stmt, 5, "inode/directory", -1, SQLITE_STATIC);
      sqlite3_bind_text(stmt, 6, "", -1, SQLITE_STATIC);
      sqlite3_bind_int64(stmt, 7, now);
      sqlite3_bind_int64(stmt, 8, 1);
      text(9, f.default_key);
      sqlite3_bind_text(stmt, 10, "cloud", -1, SQLITE_STATIC);
      sqlite3_bind_text(stmt, 11, "none", -1, SQLITE_STATIC);
      // An INSERT returns no rows, so SQLITE_DONE is its success. A failed row clears ok for good,
      // but the loop goes on.
      ok &= sqlite3_step(stmt) == SQLITE_DONE;
      // A statement has to be reset before it can be bound again. Reset keeps the old bindings, so
      // both loops bind all eleven parameters for each row.
      sqlite3_reset(stmt);
    }
    for (const auto& f : tree().files) {
      text(1, f.id);
      f.folder_id ? text(2, *f.folder_id) : (void)sqlite3_bind_null(stmt, 2);
      text(3, f.display_name);
      sqlite3_bind_int64(stmt, 4, f.size_bytes);
      text(5, f.mime_type);
      text(6, f.sha256);
      sqlite3_bind_int64(stmt, 7, now);
      sqlite3_bind_int64(stmt, 8, 0);
      sqlite3_bind_text(stmt, 9, "", -1, SQLITE_STATIC);
      text(10, f.storage_tier);
      text(11, f.local_sync_state);
      ok &= sqlite3_step(stmt) == SQLITE_DONE;
      sqlite3_reset(stmt);
    }
    sqlite3_finalize(stmt);
    sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
    return ok;
  });
}

void BM_RawSqliteBaseline(benchmark::State& state) {
  for (auto _ : state) {
    TempDatabase temp;
    auto start = std::chrono::steady_clock::now();
    if (!raw_insert(temp.db())) state.SkipWithError("raw insert failed");
    double s = seconds_since(start);
    state.SetIterationTime(s);
    g_baseline.add(s);
  }
  state.SetItemsProcessed(state.iterations() * kItems);
}

bool upsert_all(const CoreDatabase& db) {
  return check(upsert_folder_item(db, tree().folders)) && check(upsert_file_item(db, tree().files));
}

void BM_RebuildPaths(benchmark::State& state) {
  // One database serves all iterations, so from the second on the rebuild starts with the paths
  // that the one before it left.
  TempDatabase temp;
  if (!check(upsert_folder_item(temp.db(), tree().folders)) || !check(upsert_file_item(temp.db(), tree().files))) {
    state.SkipWithError("upsert failed");
    return;
  }
  for (auto _ : state) {
    auto start = std::chrono::steady_clock::now();
    if (!check(rebuild_relative_paths(temp.db()))) state.SkipWithError("rebuild failed");
    double s = seconds_since(start);
    state.SetIterationTime(s);
    g_rebuild.add(s);
  }
  state.SetItemsProcessed(state.iterations() * kItems);
}

BENCHMARK(BM_RawSqliteBaseline)->Iterations(3)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_UpsertItems)->Iterations(3)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RebuildPaths)->Iterations(3)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  // Both counts are needed: the ratio divides by the baseline mean, which is 0 if that benchmark
  // did not run.
  if (g_baseline.count && g_upsert.count) {
    const double ratio = g_upsert.value() / g_baseline.value();
    std::printf("upsert %d items: %.1f ms, raw SQLite baseline %.1f ms, ratio %.2f (goal <= 2.00): %s\n", kItems,
                g_upsert.value() * 1e3, g_baseline.value() * 1e3, ratio, ratio <= 2.0 ? "met" : "MISSED");
  }
  if (g_rebuild.count) {
    std::printf("rebuild paths of %d items: %.1f ms (goal < 1000 ms): %s\n", kItems, g_rebuild.value() * 1e3,
                g_rebuild.value() < 1.0 ? "met" : "MISSED");
    if (g_baseline.count)
      std::printf("rebuild / baseline insert ratio: %.2f\n", g_rebuild.value() / g_baseline.value());
  }

  // Medians of alternating pairs, fixtures built outside the timed part.
  {
    // Filled once before the pairs, so each timed upsert meets rows that are already there.
    TempDatabase existing;
    if (!upsert_all(existing.db())) return 1;
    std::unique_ptr<TempDatabase> fresh;
    // Each side has a preparation step before its timed step. The baseline's makes a new database,
    // since a plain INSERT would otherwise meet the ids of the pair before.
    auto update_path = velmora::bench::time_pairs(
        5, nullptr, [&] { (void)upsert_all(existing.db()); }, [&] { fresh = std::make_unique<TempDatabase>(); },
        [&] { (void)raw_insert(fresh->db()); });
    velmora::bench::report("upsert of 100,000 existing items / raw SQLite insert", update_path, 2.0);

    // The UPDATE is more than a yardstick: it replaces the paths with bare names, so a rebuild
    // that follows it has to write the items below a folder again.
    auto rebuild = velmora::bench::time_pairs(
        5, nullptr, [&] { (void)check(rebuild_relative_paths(existing.db())); }, nullptr, [&] {
          existing.db().with_connection([](sqlite3* db) {
            return sqlite3_exec(db, "UPDATE items SET relative_path = name", nullptr, nullptr, nullptr);
          });
        });
    velmora::bench::report("full path rebuild of 100,000 items / one UPDATE of every row", rebuild, 2.0);
    std::printf("full path rebuild of 100,000 items: %.1f ms (goal < 500 ms): %s\n", rebuild.work_seconds * 1e3,
                rebuild.work_seconds < 0.5 ? "met" : "MISSED");
    // For reading the line above: the same pass when every path is already right (read and derive only).
    (void)check(rebuild_relative_paths(existing.db()));
    // Both sides leave the paths as they are, so after the untimed rebuild above each of the five
    // passes finds nothing to write.
    auto unchanged = velmora::bench::time_pairs(
        5, nullptr, [&] { (void)check(rebuild_relative_paths(existing.db())); }, nullptr, [&] {
          // COUNT(name) has to look at each name to skip NULLs, which makes it a scan of the
          // names.
          existing.db().with_connection([](sqlite3* db) {
            return sqlite3_exec(db, "SELECT COUNT(name) FROM items", nullptr, nullptr, nullptr);
          });
        });
    std::printf("path rebuild with nothing to write: %.1f ms (a scan of the names: %.1f ms)\n",
                unchanged.work_seconds * 1e3, unchanged.baseline_seconds * 1e3);
  }
  return 0;
}
