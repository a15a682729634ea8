// Speed of the local change scan over a drive folder of 100,000 known, unchanged files (100 folders
// of 1,000) against `find` listing the same tree, as medians of alternating pairs. Goal: at most 5x.
// The scan reads only the known paths, checks "known" before any attribute read and reaches every
// entry through its open folder's descriptor; an unchanged file costs one stat and no read.
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "bench/paired_timing.h"
#include "core/src/config/desktop_paths.h"
#include "core/src/db/item_paths.h"
#include "core/src/db/mutation_queue.h"
#include "core/src/runtime/desktop_core.h"
#include "core/src/startup/core_startup.h"
#include "drive/sync/local_scan.h"

namespace {

using namespace velmora::core;

// The two counts multiply to the 100,000 files that the report's label in main spells out, so a
// change here needs the label changed too.
constexpr int kFolders = 100;
constexpr int kFilesPerFolder = 1000;

class ScanWorld {
 public:
  ScanWorld() {
    // mkdtemp writes the chosen name over the X's in place, so it needs this writable string, and
    // dir_ is set only afterwards.
    std::string pattern = (std::filesystem::temp_directory_path() / "velmora-bench-XXXXXX").string();
    if (!mkdtemp(pattern.data())) std::abort();
    dir_ = pattern;
    ::setenv("HOME", (dir_ / "home").c_str(), 1);
    ::unsetenv("LOCALAPPDATA");
    ::unsetenv("USERPROFILE");
    ::unsetenv("XDG_DATA_HOME");
    ::unsetenv("XDG_CONFIG_HOME");
    std::filesystem::create_directories(dir_ / "home");
    // HOME must already point into the temporary folder here, since both path resolution and
    // start-up run inside this process's environment.
    auto started = core_startup(resolve_desktop_paths().value());
    if (!started) {
      std::fprintf(stderr, "%s\n", started.error().full().c_str());
      std::abort();
    }
    core_ = std::move(started).value();
    root_ = local_drive_root(*core_);
    fill();
  }
  ~ScanWorld() {
    // The core is let go before its folder is deleted. The error_code overload reports a failed
    // delete instead of throwing from a destructor.
    core_.reset();
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }

  // A failed scan ends the program, so a scan that stopped early can't be timed as a fast one.
  void scan() const {
    if (!scan_local_changes(*core_).ok()) std::abort();
  }
  void find() const {
    // The baseline's time includes fork, exec and the wait for the child to exit, not only the
    // walk.
    pid_t child = fork();
    if (child == 0) {
      int null = ::open("/dev/null", O_WRONLY);
      ::dup2(null, 1);
      ::execlp("find", "find", root_.c_str(), "-type", "f", static_cast<char*>(nullptr));
      // Reached only if exec fails; _exit skips the exit handlers and stdio buffers copied from
      // the parent.
      _exit(127);
    }
    int status = 0;
    ::waitpid(child, &status, 0);
  }
  size_t jobs() const { return list_pending_mutations(core_->database).value().size(); }

 private:
  // Every file on disk, stored as a known item with the agreed stamp it has now.
  void fill() {
    // BEGIN, the inserts and COMMIT must share one connection; a single transaction spares a
    // commit for each of the 100,100 rows.
    bool ok = core_->database.with_connection([&](sqlite3* db) {
      sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr);
      sqlite3_stmt* insert = nullptr;
      // ?5 fills size, synced_size and local_size alike, so every row starts out with its local
      // and synced sizes equal.
      sqlite3_prepare_v2(db,
                         "INSERT INTO items (id, parent_id, name, is_folder, size, etag, synced_sha256, synced_size, "
                         "local_size, local_mtime_ns, local_inode, local_ctime_ns) VALUES (?1, ?2, ?3, ?4, ?5, 'x', 'x', ?5, ?5, ?6, ?7, ?8)",
                         -1, &insert, nullptr);
      auto row = [&](const std::string& id, const char* parent, const std::string& name, bool folder,
                     const std::filesystem::path& path) {
        struct stat st {};
        ::lstat(path.c_str(), &st);
        // SQLite refuses new bindings on a stepped statement until it is reset. A reset keeps the
        // old bindings, so a missing parent must be bound to null explicitly.
        sqlite3_reset(insert);
        sqlite3_bind_text(insert, 1, id.c_str(), -1, SQLITE_TRANSIENT);
        if (parent)
          sqlite3_bind_text(insert, 2, parent, -1, SQLITE_TRANSIENT);
        else
          sqlite3_bind_null(insert, 2);
        sqlite3_bind_text(insert, 3, name.c_str(), -1, SQLITE_TRANSIENT);
        sqlite3_bind_int(insert, 4, folder ? 1 : 0);
        sqlite3_bind_int64(insert, 5, folder ? 0 : st.st_size);
        // Widened before multiplying: 1,700,000,000 s and 5 ns become 1700000000000000005, which
        // fits in 64 bits.
        sqlite3_bind_int64(insert, 6, static_cast<int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec);
        sqlite3_bind_int64(insert, 7, static_cast<int64_t>(st.st_ino));
        sqlite3_bind_int64(insert, 8, static_cast<int64_t>(st.st_ctim.tv_sec) * 1'000'000'000 + st.st_ctim.tv_nsec);
        return sqlite3_step(insert) == SQLITE_DONE;
      };
      bool all = true;
      for (int f = 0; f < kFolders; ++f) {
        // File 7 of folder 3 gets the id "d3-7" and the parent "d3".
        const std::string folder = "Folder " + std::to_string(f), folder_id = "d" + std::to_string(f);
        std::filesystem::create_directories(root_ / folder);
        for (int n = 0; n < kFilesPerFolder; ++n) {
          const std::string name = "file " + std::to_string(n) + ".txt";
          // The temporary stream closes at the end of this statement, so the lstat in row() sees
          // the final size and times.
          std::ofstream(root_ / folder / name) << "bytes of " << n;
          all = all && row(folder_id + "-" + std::to_string(n), folder_id.c_str(), name, false, root_ / folder / name);
        }
        // The folder's row comes after its files, because creating entries changes a folder's
        // mtime and ctime.
        all = all && row(folder_id, nullptr, folder, true, root_ / folder);
      }
      sqlite3_finalize(insert);
      return all && sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr) == SQLITE_OK;
    });
    if (!ok || !rebuild_relative_paths(core_->database).ok()) std::abort();
  }

  std::filesystem::path dir_, root_;
  CoreHandle core_;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  ScanWorld world;
  // This untimed scan checks that the stored stamps match the disk: an item taken as changed would
  // leave a job, and the timing would then measure other work.
  world.scan();
  if (world.jobs() != 0) {
    std::fprintf(stderr, "the scan of an unchanged folder queued %zu jobs\n", world.jobs());
    return 1;
  }
  // With no prepare step, both sides run on whatever the earlier runs left cached; of 7 pairs, the
  // median is the fourth value in order.
  auto result = velmora::bench::time_pairs(
      7, nullptr, [&] { world.scan(); }, nullptr, [&] { world.find(); });
  velmora::bench::report("local scan of 100,000 known files / find over the same tree", result, 5.0);
  return 0;
}
