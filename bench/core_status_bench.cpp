// Speed of the status read the widget polls: read_core_status on a drive of 100,000 live items
// against the same read on 100 items, as medians of alternating pairs. Goal: at most 2x.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <cstdio>
#include <filesystem>
#include <string>

#include "bench/paired_timing.h"
#include "core/src/runtime/desktop_core.h"
#include "core/src/config/desktop_paths.h"
#include "core/src/startup/core_startup.h"

namespace {

using namespace velmora::core;

constexpr int kCallsPerSample = 200;

// A started core in a private folder of its own, filled with `items` live rows.
class BenchCore {
 public:
  explicit BenchCore(int items) {
    std::string pattern = (std::filesystem::temp_directory_path() / "velmora-bench-XXXXXX").string();
    if (!mkdtemp(pattern.data())) std::abort();
    dir_ = pattern;
    ::setenv("LOCALAPPDATA", (dir_ / "appdata").c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (dir_ / "config").c_str(), 1);
    ::setenv("USERPROFILE", (dir_ / "profile").c_str(), 1);
    auto started = core_startup(resolve_desktop_paths().value());
    if (!started) {
      std::fprintf(stderr, "%s\n", started.error().full().c_str());
      std::abort();
    }
    core_ = std::move(started).value();
    std::string fill = "BEGIN; WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < " +
                       std::to_string(items) +
                       ") INSERT INTO items (id, name, relative_path) SELECT 'item-' || i, 'name ' || i, 'p' || i "
                       "FROM n; COMMIT;";
    bool filled = core_->database.with_connection(
        [&](sqlite3* db) { return sqlite3_exec(db, fill.c_str(), nullptr, nullptr, nullptr) == SQLITE_OK; });
    if (!filled || read_core_status(*core_)->local_item_count != static_cast<uint32_t>(items)) std::abort();
  }
  ~BenchCore() {
    core_.reset();
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }

  void poll() const {
    for (int i = 0; i < kCallsPerSample; ++i) benchmark::DoNotOptimize(read_core_status(*core_));
  }

 private:
  std::filesystem::path dir_;
  CoreHandle core_;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  BenchCore small(100);
  BenchCore large(100'000);
  auto result = velmora::bench::time_pairs(
      9, nullptr, [&] { large.poll(); }, nullptr, [&] { small.poll(); });
  velmora::bench::report("read_core_status at 100,000 items / at 100 items", result, 2.0);
  return 0;
}
