// Warm core start-up against opening the same database and reading its schema. One-time library
// set-up only shows in a fresh process, so each sample is a child of this binary that times its own
// work from main on and prints the seconds; the parent pairs the medians. Goal: at most 2x.
#include <sqlite3.h>
#include <stdlib.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>

#include "base/process_runner.h"
#include "bench/paired_timing.h"
#include "core/src/auth/stored_login.h"
#include "core/src/runtime/desktop_core.h"
#include "core/src/config/desktop_paths.h"
#include "core/src/startup/core_startup.h"

namespace {

using namespace velmora;
using Clock = std::chrono::steady_clock;

core::DesktopPaths paths_in(const std::filesystem::path& root) {
  core::DesktopPaths paths;
  paths.local_app_data_dir = root / "appdata";
  paths.data_dir = root / "appdata" / "Kossam";
  paths.cache_dir = paths.data_dir;
  paths.user_profile_dir = root / "profile";
  paths.data_protection_key_file = root / "config" / "velmora" / "secret.key";
  return paths;
}

int report_child(Clock::time_point start, bool ok) {
  if (!ok) return 1;
  std::printf("%.9f\n", std::chrono::duration<double>(Clock::now() - start).count());
  return 0;
}

// The work of one child: the core's start-up, or the baseline.
int run_child(const std::string& mode, const std::filesystem::path& root) {
  const auto start = Clock::now();
  const auto paths = paths_in(root);
  if (mode == "core") return report_child(start, core_startup(paths).ok());
  if (mode == "schema") {
    sqlite3* db = nullptr;
    const auto file = (paths.data_dir / core::kDatabaseFileName).string();
    bool ok = sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr) == SQLITE_OK;
    sqlite3_stmt* stmt = nullptr;
    ok = ok && sqlite3_prepare_v2(db, "SELECT type, name, sql FROM sqlite_schema", -1, &stmt, nullptr) == SQLITE_OK;
    size_t bytes = 0;
    while (ok && sqlite3_step(stmt) == SQLITE_ROW) bytes += static_cast<size_t>(sqlite3_column_bytes(stmt, 2));
    sqlite3_finalize(stmt);
    sqlite3_close(db);
    return report_child(start, ok && bytes > 0);
  }
  return 2;
}

// Runs one child and gives the seconds it reported.
double child_seconds(const std::string& self, const char* mode, const std::filesystem::path& root) {
  ProcessRequest request;
  request.program = self;
  request.args = {"--child", mode, root.string()};
  request.env = {{"KOSSAM_MAIN_BACKEND_BASE_URL", "http://127.0.0.1:9"}};
  auto out = system_process_runner().run(request);
  if (!out.ok() || out->exit_code != 0) {
    std::fprintf(stderr, "child %s failed\n", mode);
    std::abort();
  }
  return std::strtod(out->stdout_bytes.c_str(), nullptr);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 4 && std::strcmp(argv[1], "--child") == 0) return run_child(argv[2], argv[3]);
  const std::string self = std::filesystem::canonical("/proc/self/exe").string();

  // Two worlds made outside the timing: one signed out, one with a stored login.
  std::string pattern = (std::filesystem::temp_directory_path() / "velmora-bench-XXXXXX").string();
  if (!mkdtemp(pattern.data())) std::abort();
  const std::filesystem::path dir = pattern;
  const auto signed_out = dir / "signed-out";
  const auto signed_in = dir / "signed-in";
  // A failed run leaves nothing behind either.
  const auto fail = [&dir] {
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
    std::abort();
  };
  for (const auto& root : {signed_out, signed_in}) {
    if (child_seconds(self, "core", root) <= 0) fail();  // first start: key, identity, database
  }
  {
    const auto paths = paths_in(signed_in);
    if (!core::save_stored_login(paths.data_dir / core::kStoredLoginFileName, {"access", "refresh", 4102444800},
                                 paths.data_protection_key_file)
             .ok()) {
      fail();
    }
  }

  constexpr int kPairs = 11;
  for (const auto& [what, root, goal] :
       {std::tuple{"warm core start-up / open the database and read its schema", signed_out, 2.0},
        std::tuple{"warm core start-up with a stored login / open the database and read its schema", signed_in, 0.0}}) {
    std::vector<double> work, baseline;
    for (int i = 0; i < kPairs; ++i) {
      // Alternate which one goes first, so neither always runs on a warmer cache.
      if (i % 2 == 0) {
        work.push_back(child_seconds(self, "core", root));
        baseline.push_back(child_seconds(self, "schema", root));
      } else {
        baseline.push_back(child_seconds(self, "schema", root));
        work.push_back(child_seconds(self, "core", root));
      }
    }
    bench::PairedResult result{bench::median(work), bench::median(baseline)};
    if (goal > 0) {
      bench::report(what, result, goal);
    } else {
      std::printf("%s: %.3f ms vs baseline %.3f ms, ratio %.2f (for information)\n", what, result.work_seconds * 1e3,
                  result.baseline_seconds * 1e3, result.ratio());
    }
  }
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
  return 0;
}
