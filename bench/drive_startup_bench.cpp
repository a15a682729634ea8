// kossam_ui --headless with a large drive, beside yardsticks measured in the same run: the first answer
// with 100,000 items and their placeholders there against `sqlite3` opening the database for one query;
// the same with an empty store against a program that only opens the database; a start until its
// placeholder refresh is through, nothing changed, against `find` over the backing folder; and the quit
// with 100,000 items while the start's refresh goes through every entry (goal: under 1 s). Medians of
// alternating pairs, with the spread (least and most) beside them. "empty" as the argument runs only the
// empty store's line: `empty [ROUNDS] [PROGRAM...]` takes that many interleaved rounds (7 by default)
// and times each other build of kossam_ui given (the code before a change, say) in the same rounds.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <cerrno>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "bench/bench_process.h"
#include "bench/paired_timing.h"
#include "core/src/db/core_database.h"
#include "core/src/db/item_paths.h"
#include "core/src/db/item_store.h"

namespace {

namespace fs = std::filesystem;
using namespace velmora;
using bench::ChildRun;
using bench::run_child;

constexpr int kPairs = 7;
constexpr int kFolders = 100;
constexpr int kFilesEach = 999;  // with the folders, 100,000 items

struct Series {
  std::vector<double> values;
  double median() const { return bench::median(values); }
  double least() const { return values.empty() ? 0 : *std::min_element(values.begin(), values.end()); }
  double most() const { return values.empty() ? 0 : *std::max_element(values.begin(), values.end()); }
};

void report(const char* what, const Series& work, const Series& yardstick, double goal) {
  const double ratio = yardstick.median() > 0 ? work.median() / yardstick.median() : 0;
  std::printf("%s: %.1f ms (%.1f to %.1f) vs %.1f ms (%.1f to %.1f), ratio %.2f (goal <= %.1f): %s\n", what,
              work.median() * 1e3, work.least() * 1e3, work.most() * 1e3, yardstick.median() * 1e3,
              yardstick.least() * 1e3, yardstick.most() * 1e3, ratio, goal, ratio <= goal ? "met" : "MISSED");
}

// Runs `argv` with its output thrown away and waits for its end: seconds, or a negative number on failure.
double run_to_end(const std::vector<std::string>& argv) {
  const auto start = std::chrono::steady_clock::now();
  pid_t child = ::fork();
  if (child == 0) {
    int null = ::open("/dev/null", O_WRONLY);
    ::dup2(null, 1);
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    ::execvp(args[0], args.data());
    ::_exit(127);
  }
  int status = 0;
  if (child < 0 || ::waitpid(child, &status, 0) != child || !WIFEXITED(status) || WEXITSTATUS(status) != 0) return -1;
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

bool fill_store(const fs::path& data_dir) {
  core::CoreConfig config;
  config.data_dir = data_dir;
  auto db = core::open_core_database(config);
  if (!db) return false;
  std::vector<core::KossamFolder> folders;
  std::vector<core::KossamFile> files;
  for (int f = 0; f < kFolders; ++f) {
    folders.push_back({"folder-" + std::to_string(f), std::nullopt, "folder" + std::to_string(f), ""});
    for (int i = 0; i < kFilesEach; ++i) {
      core::KossamFile file;
      file.id = "file-" + std::to_string(f) + "-" + std::to_string(i);
      file.folder_id = folders.back().id;
      file.display_name = "file" + std::to_string(i) + ".bin";
      file.size_bytes = 1000;
      file.mime_type = "application/octet-stream";
      files.push_back(std::move(file));
    }
  }
  return core::upsert_folder_item(*db, folders).ok() && core::upsert_file_item(*db, files).ok() &&
         core::rebuild_relative_paths(*db).ok();
}

// The program's full path from PATH (the child runner does not search it).
std::string on_path(const std::string& name) {
  const char* path = std::getenv("PATH");
  std::string dirs = path ? path : "/usr/bin:/bin";
  for (size_t from = 0; from <= dirs.size();) {
    size_t end = dirs.find(':', from);
    if (end == std::string::npos) end = dirs.size();
    const fs::path candidate = fs::path(dirs.substr(from, end - from)) / name;
    if (::access(candidate.c_str(), X_OK) == 0) return candidate.string();
    from = end + 1;
  }
  return name;
}

bool forget_shown_entries(const fs::path& database) {
  return run_to_end({"sqlite3", database.string(), "DELETE FROM shown_entries;"}) >= 0;
}

}  // namespace

int main(int argc, char** argv) {
  const bool empty_only = argc > 1 && std::strcmp(argv[1], "empty") == 0;
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  // Below the build folder, not in a shared temporary folder.
  const fs::path dir = fs::path(VELMORA_BINARY_DIR) / "bench-drive-startup";
  std::error_code ec;
  fs::remove_all(dir, ec);
  for (const char* sub : {"home", "data", "config", "cache", "runtime"}) fs::create_directories(dir / sub);
  ::chmod((dir / "runtime").c_str(), 0700);
  const char* path = std::getenv("PATH");
  // The backend is a closed loopback port: nothing leaves the machine.
  const std::vector<std::string> env = {
      "HOME=" + (dir / "home").string(),           "XDG_DATA_HOME=" + (dir / "data").string(),
      "XDG_CONFIG_HOME=" + (dir / "config").string(), "XDG_CACHE_HOME=" + (dir / "cache").string(),
      "XDG_RUNTIME_DIR=" + (dir / "runtime").string(), "KOSSAM_MAIN_BACKEND_BASE_URL=http://127.0.0.1:9",
      "NO_PROXY=127.0.0.1,localhost",                  std::string("PATH=") + (path ? path : "/usr/bin:/bin"),
      "ProgramData=" + (dir / "programdata").string()};
  const fs::path data_dir = dir / "data" / "Kossam";
  const fs::path database = data_dir / "kossam.sqlite3";
  const fs::path backing = data_dir / "drive-content";
  const std::vector<std::string> program = {KOSSAM_UI_PROGRAM, "--headless"};
  const std::vector<std::string> open_alone = {OPEN_DATABASE_BASELINE, data_dir.string()};
  const std::string first_call = "{\"id\":1,\"cmd\":\"app.version\",\"window\":\"main\"}\n";
  // A start asked for joins the start-up's own, so its answer comes once the refresh is through.
  const std::string start_call = "{\"id\":1,\"cmd\":\"start_windows_provider\",\"args\":{}}\n";
  auto fail = [&](const char* what) {
    std::fprintf(stderr, "%s\n", what);
    if (!std::getenv("KEEP")) fs::remove_all(dir, ec);
    return 1;
  };

  // Empty store. The warm-up creates the database; all then find it and the libraries in the page cache.
  std::vector<std::vector<std::string>> programs = {program};
  const int rounds = empty_only && argc > 2 ? std::max(1, std::atoi(argv[2])) : kPairs;
  for (int i = 3; empty_only && i < argc; ++i) programs.push_back({argv[i], "--headless"});
  for (const auto& each : programs)
    if (!run_child(each, env, start_call, "{\"id\":1,").ok) return fail("a program did not answer");
  if (!run_child(open_alone, env, "", "ready").ok) return fail("a program did not answer");
  // In each round the baseline and every program once, the order turned from round to round so that
  // none always runs first or last.
  std::vector<Series> empty_ui(programs.size()), per_round(programs.size());
  Series empty_base;
  for (int i = 0; i < rounds; ++i) {
    std::vector<double> seconds(programs.size() + 1);
    for (size_t k = 0; k <= programs.size(); ++k) {
      const size_t which = (i + k) % (programs.size() + 1);  // programs.size(): the baseline
      ChildRun r = which < programs.size() ? run_child(programs[which], env, first_call, "{\"id\":1,")
                                           : run_child(open_alone, env, "", "ready");
      if (!r.ok) return fail("a program did not answer");
      seconds[which] = r.seconds;
    }
    empty_base.values.push_back(seconds.back());
    for (size_t p = 0; p < programs.size(); ++p) {
      empty_ui[p].values.push_back(seconds[p]);
      per_round[p].values.push_back(seconds[p] / seconds.back());
    }
  }
  for (size_t p = 0; p < programs.size(); ++p) {
    if (p > 0) std::printf("%s:\n", programs[p][0].c_str());
    report("first answer, empty store / open the database alone", empty_ui[p], empty_base, 2.0);
    const auto met = std::count_if(per_round[p].values.begin(), per_round[p].values.end(),
                                   [](double ratio) { return ratio <= 2.0; });
    std::printf("  ratio per round, least/median/most: %.2f/%.2f/%.2f, met in %ld of %d rounds\n",
                per_round[p].least(), per_round[p].median(), per_round[p].most(), static_cast<long>(met), rounds);
  }
  if (empty_only) {
    fs::remove_all(dir, ec);
    return 0;
  }

  if (!fill_store(data_dir)) return fail("could not fill the store");
  // The first start with the items makes their placeholders.
  ChildRun made = run_child(program, env, start_call, "{\"id\":1,");
  if (!made.ok) return fail("the first start with 100,000 items did not answer");
  std::printf("first start making 100,000 placeholders, until its refresh is through: %.1f s\n", made.seconds);

  const std::vector<std::string> one_query = {on_path("sqlite3"), database.string(), "SELECT count(*) FROM items;"};
  Series full_ui, full_query;
  for (int i = 0; i < kPairs; ++i) {
    for (int k = 0; k < 2; ++k) {
      const bool ui_turn = (i + k) % 2 == 0;
      ChildRun r = ui_turn ? run_child(program, env, first_call, "{\"id\":1,") : run_child(one_query, env, "", "100000");
      if (!r.ok) return fail("a program did not answer");
      (ui_turn ? full_ui : full_query).values.push_back(r.seconds);
    }
  }
  report("first answer, 100,000 items, placeholders there / sqlite3 open + one query", full_ui, full_query, 3.0);

  Series refreshed, find;
  for (int i = 0; i < kPairs; ++i) {
    for (int k = 0; k < 2; ++k) {
      const bool ui_turn = (i + k) % 2 == 0;
      if (ui_turn) {
        ChildRun r = run_child(program, env, start_call, "{\"id\":1,");
        if (!r.ok) return fail("the program did not answer");
        refreshed.values.push_back(r.seconds);
      } else {
        const double seconds = run_to_end({"find", backing.string()});
        if (seconds < 0) return fail("find failed");
        find.values.push_back(seconds);
      }
    }
  }
  report("start with 100,000 unchanged items until the refresh is done / find over the backing folder", refreshed,
         find, 2.0);

  // The quit right after the first answer, while the start's refresh examines every entry again.
  Series quit;
  for (int i = 0; i < kPairs; ++i) {
    if (!forget_shown_entries(database)) return fail("could not reset the refresh's record");
    ChildRun r = run_child(program, env, first_call, "{\"id\":1,");
    if (!r.ok) return fail("the program did not answer");
    quit.values.push_back(r.quit_seconds);
  }
  std::printf("quit with 100,000 items during the refresh: %.1f ms (%.1f to %.1f) (goal <= 1000 ms): %s\n",
              quit.median() * 1e3, quit.least() * 1e3, quit.most() * 1e3, quit.median() <= 1.0 ? "met" : "MISSED");
  fs::remove_all(dir, ec);
  return 0;
}
