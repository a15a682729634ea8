// Speed of the drive sync: the local scan of 100,000 known files beside `find` over the same tree, and
// per item, pushing 1,000 small files and pulling a tree of 10,000 items against the fake drive service
// beside the time the fake itself spends handling them.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "base/process_runner.h"
#include "base/rfc3339.h"
#include "base/clock.h"
#include "core/src/db/item_paths.h"
#include "core/src/db/item_store.h"
#include "core/src/db/mutation_queue.h"
#include "core/src/digest/sha256.h"
#include "core/src/runtime/desktop_core.h"
#include "core/src/config/desktop_paths.h"
#include "core/src/startup/core_startup.h"
#include "drive/sync/drive_folder.h"
#include "drive/sync/local_scan.h"
#include "drive/sync/mutation_push.h"
#include "drive/sync/remote_pull.h"
#include "tests/support/fake_drive_service.h"

namespace {

using namespace velmora;
using namespace velmora::core;

// Times the drive sync by hand around each call under test and passes the seconds to the benchmark
// library, so that building fixtures stays out of the figures. Finding and scanning share one
// world, built on first use, whose database rows match the files on disk; pushing and pulling make
// a new fake service and a new world for each iteration. The scan divides its mean by the one the
// find run left in a global, so find has to run first. Worlds point process-wide environment
// variables at their own folder, and main drops the shared one after the last benchmark.
constexpr int kScanFolders = 100;
constexpr int kScanFilesPerFolder = 1000;
constexpr int kPushFiles = 1000;
constexpr int kPullFolders = 100;
constexpr int kPullFilesPerFolder = 99;  // 100 folders + 9,900 files = 10,000 items

double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// A user of its own: HOME in a fresh folder, so the drive folder is ~/Kossam and the data below it.
class BenchWorld {
 public:
  // The environment has to be set before resolve_desktop_paths runs. It belongs to the whole
  // process, so the newest world decides HOME for whatever reads it later, even while an older
  // world still exists.
  BenchWorld() {
    static const std::filesystem::path base = std::filesystem::temp_directory_path();
    std::string pattern = (base / "velmora-drive-bench-XXXXXX").string();
    // mkdtemp replaces the X characters inside the buffer, so pattern holds the real folder name
    // afterwards.
    if (!mkdtemp(pattern.data())) std::abort();
    dir_ = pattern;
    std::filesystem::create_directories(dir_ / "home");
    setenv("HOME", (dir_ / "home").c_str(), 1);
    for (auto name : {"USERPROFILE", "LOCALAPPDATA", "XDG_DATA_HOME", "XDG_CONFIG_HOME"}) unsetenv(name);
    setenv("KOSSAM_MAIN_BACKEND_BASE_URL", "http://127.0.0.1:9", 1);
    auto started = core_startup(resolve_desktop_paths().value());
    if (!started) {
      std::fprintf(stderr, "%s\n", started.error().full().c_str());
      // The folder is removed by hand here because abort runs no destructors.
      std::error_code ec;
      std::filesystem::remove_all(dir_, ec);
      std::abort();
    }
    core = std::move(started).value();
  }
  ~BenchWorld() {
    // Members are destroyed only after this body has run, so without the reset the folder would be
    // deleted while core is still alive.
    core.reset();
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  std::filesystem::path root() const { return dir_ / "home" / "Kossam"; }

  // Puts a login and a drive session, both valid for an hour, straight into the core's state, so
  // no sign-in has to run first. The session keeps the service's address, so the service has to
  // outlive the work done with it.
  void use_drive(const testing::FakeDriveService& drive) {
    DriveSession session;
    session.token = "bench-token";
    session.expires_at = format_rfc3339_utc(unix_seconds_now() + 3600).value_or("");
    session.kossam_base_url = drive.base_url();
    session.device_id = "bench-device";
    core->with_state([&](CoreState& s) {
      s.stored_login = StoredLogin{"access", "refresh", unix_seconds_now() + 3600};
      s.drive_session = session;
      s.auth_state = AuthState::SessionValid;
    });
  }

  CoreHandle core;

 private:
  std::filesystem::path dir_;
};

// Running mean in seconds. It gives 0 without samples, so a caller has to test it before dividing
// by it.
struct Mean {
  double total = 0;
  int count = 0;
  void add(double s) { total += s, ++count; }
  double value() const { return count ? total / count : 0; }
};
Mean g_scan, g_find;

// Made by the first benchmark that needs it and removed, with its 100,000 files, when the run ends.
std::unique_ptr<BenchWorld> g_scan_world;

// Writes every file to disk and describes it in the database as well: row f3-7 has parent d3 and
// stands for "Folder 3/file 7.txt". Callers fetch the world before their loop, which keeps the
// building out of the timing.
BenchWorld& scan_world() {
  if (!g_scan_world) {
    auto w = std::make_unique<BenchWorld>();
    std::vector<KossamFolder> folders;
    std::vector<KossamFile> files;
    for (int f = 0; f < kScanFolders; ++f) {
      const std::string folder = "Folder " + std::to_string(f);
      folders.push_back({"d" + std::to_string(f), std::nullopt, folder, ""});
      std::filesystem::create_directories(w->root() / folder);
      for (int i = 0; i < kScanFilesPerFolder; ++i) {
        const std::string name = "file " + std::to_string(i) + ".txt";
        std::ofstream(w->root() / folder / name) << "x";
        KossamFile file;
        file.id = "f" + std::to_string(f) + "-" + std::to_string(i);
        file.folder_id = folders.back().id;
        file.display_name = name;
        // As the service lists the bytes written here, so the first scan agrees on it and queues nothing.
        file.size_bytes = 1;
        file.sha256 = sha256_hex("x");
        files.push_back(std::move(file));
      }
    }
    // The paths are derived from the stored rows, so the rebuild comes after both upserts; the
    // first failure ends the chain.
    if (!upsert_folder_item(w->core->database, folders).ok() || !upsert_file_item(w->core->database, files).ok() ||
        !rebuild_relative_paths(w->core->database).ok())
      std::abort();
    g_scan_world = std::move(w);
  }
  return *g_scan_world;
}

void BM_FindBaseline(benchmark::State& state) {
  auto& world = scan_world();
  for (auto _ : state) {
    ProcessRequest find;
    find.program = "find";
    find.args = {world.root().string()};
    // The measured time includes starting the find process, not just its walk over the tree.
    auto start = std::chrono::steady_clock::now();
    auto ran = system_process_runner().run(find);
    double s = seconds_since(start);
    if (!ran || !ran->success()) state.SkipWithError("find failed");
    state.SetIterationTime(s);
    g_find.add(s);
  }
}

void BM_ScanKnownTree(benchmark::State& state) {
  auto& world = scan_world();
  for (auto _ : state) {
    auto start = std::chrono::steady_clock::now();
    auto scanned = scan_local_changes(*world.core);
    double s = seconds_since(start);
    if (!scanned) state.SkipWithError(scanned.error().full().c_str());
    state.SetIterationTime(s);
    g_scan.add(s);
  }
  // Only files are counted: 100 folders of 1,000 make 100,000 items for each iteration.
  state.SetItemsProcessed(state.iterations() * kScanFolders * kScanFilesPerFolder);
  // A scan mean of 0.3 s over a find mean of 0.2 s shows as 1.5; 0 means that find left no time,
  // for instance because a filter excluded it.
  state.counters["x_find"] = g_find.value() > 0 ? g_scan.value() / g_find.value() : 0;
}

void BM_PushSmallFiles(benchmark::State& state) {
  for (auto _ : state) {
    // Declared before the world and so destroyed after it, which keeps the service there for as
    // long as the core can use its address.
    testing::FakeDriveService drive;
    BenchWorld world;
    world.use_drive(drive);
    std::vector<MutationJob> jobs;
    for (int i = 0; i < kPushFiles; ++i) {
      auto path = world.root() / ("small " + std::to_string(i) + ".txt");
      std::filesystem::create_directories(path.parent_path());
      std::ofstream(path) << "small file " << i;
      // The jobs are built here and handed directly to push_mutation, one after another, so the
      // result is the cost of serial pushes without the queue.
      MutationJob job;
      job.id = std::to_string(i);
      job.type = MutationType::Upload;
      job.local_path = path.string();
      jobs.push_back(job);
    }
    // Takes a copy of the session, which stays usable outside with_state. The dereference relies
    // on use_drive having set it.
    const auto session = world.core->with_state([](CoreState& s) { return *s.drive_session; });
    auto start = std::chrono::steady_clock::now();
    for (const auto& job : jobs)
      if (!push_mutation(*world.core, session, job)) state.SkipWithError("push failed");
    double s = seconds_since(start);
    state.SetIterationTime(s);
    const double service = std::chrono::duration<double>(drive.handling_time()).count();
    // With 1.5 s of wall time for 1,000 files and 0.5 s of it inside the fake, this gives 1500 and
    // 500 microseconds per item and an x_service of 3.
    state.counters["wall_us_per_item"] = s / kPushFiles * 1e6;
    state.counters["service_us_per_item"] = service / kPushFiles * 1e6;
    state.counters["x_service"] = service > 0 ? s / service : 0;
  }
}

void BM_PullTree(benchmark::State& state) {
  for (auto _ : state) {
    testing::FakeDriveService drive;
    for (int f = 0; f < kPullFolders; ++f) {
      drive.add_folder({"d" + std::to_string(f), "Folder " + std::to_string(f), std::nullopt, ""});
      for (int i = 0; i < kPullFilesPerFolder; ++i)
        drive.add_file({"f" + std::to_string(f) + "-" + std::to_string(i), "file " + std::to_string(i) + ".txt",
                        "d" + std::to_string(f), ""});
    }
    BenchWorld world;
    world.use_drive(drive);
    // The drive folder is made before the clock starts, so the figure covers the pull alone.
    if (!ensure_local_drive_folder(*world.core)) state.SkipWithError("drive folder");
    auto start = std::chrono::steady_clock::now();
    auto pulled = pull_remote_tree(*world.core);
    double s = seconds_since(start);
    if (!pulled) state.SkipWithError(pulled.error().full().c_str());
    state.SetIterationTime(s);
    // The added 1 is the folder itself: 100 * (99 + 1) = 10,000.
    const int items = kPullFolders * (kPullFilesPerFolder + 1);
    const double service = std::chrono::duration<double>(drive.handling_time()).count();
    state.counters["wall_us_per_item"] = s / items * 1e6;
    state.counters["service_us_per_item"] = service / items * 1e6;
    state.counters["x_service"] = service > 0 ? s / service : 0;
  }
}

// Benchmarks run in the order of registration, so find stays ahead of the scan that needs its
// mean.
BENCHMARK(BM_FindBaseline)->Iterations(3)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ScanKnownTree)->Iterations(3)->UseManualTime()->Unit(benchmark::kMillisecond);
// The counters are assigned, not summed, so with more iterations they would show the last one
// only.
BENCHMARK(BM_PushSmallFiles)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PullTree)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  // Removes the shared world here, while main still runs, instead of leaving it to the destruction
  // of globals at exit.
  g_scan_world.reset();
  return 0;
}
