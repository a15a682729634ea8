// The pull at scale: 5,000 files listed anew into a drive that already holds 1,000, 10,000 and 100,000
// agreed items, beside `curl` fetching the same listings from the same loopback fake drive service. The
// drive folder is served as the mount serves it (placeholders), so the new files are recorded, not
// downloaded. Per-item time should stay flat from the smallest drive to the largest. With --memory: the
// resident memory a process keeps after the first sync cycle of a drive of 100,000 items.
#include <malloc.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fcntl.h>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/process_runner.h"
#include "base/rfc3339.h"
#include "bench/paired_timing.h"
#include "core/src/config/desktop_paths.h"
#include "core/src/db/item_paths.h"
#include "core/src/db/item_store.h"
#include "core/src/db/sqlite.h"
#include "core/src/runtime/desktop_core.h"
#include "core/src/startup/core_startup.h"
#include "drive/sync/drive_folder.h"
#include "drive/sync/remote_pull.h"
#include "drive/sync/sync_cycle.h"
#include "tests/support/fake_drive_service.h"

extern "C" char** environ;

namespace {

using namespace velmora;
using velmora::bench::median;
using namespace velmora::core;
namespace fs = std::filesystem;

constexpr int kFolders = 100;
constexpr int kNewFiles = 5000;
constexpr const char* kToken = "bench-token";
constexpr const char* kDevice = "bench-device";
// SHA-256 of "x", the bytes of every existing file, as the fake lists it.
constexpr const char* kDigestOfX = "2d711642b726b04401627ca9fbac32f5c8530fb1903cc4db02258717921a4881";

// A user of its own: HOME in a fresh folder below the build folder, so the drive folder is ~/Kossam.
class PullWorld {
 public:
  explicit PullWorld(int existing) : existing_(existing) {
    std::string pattern = (fs::path(VELMORA_BINARY_DIR) / "bench-drive-pull-XXXXXX").string();
    if (!mkdtemp(pattern.data())) std::abort();
    dir_ = pattern;
    fs::create_directories(dir_ / "home");
    setenv("HOME", (dir_ / "home").c_str(), 1);
    for (auto name : {"USERPROFILE", "LOCALAPPDATA", "XDG_DATA_HOME", "XDG_CONFIG_HOME"}) unsetenv(name);
    setenv("KOSSAM_MAIN_BACKEND_BASE_URL", "http://127.0.0.1:9", 1);
    auto started = core_startup(resolve_desktop_paths().value());
    if (!started) fail(started.error().full());
    core_ = std::move(started).value();
    DriveSession session;
    session.token = kToken;
    session.expires_at = format_rfc3339_utc(unix_seconds_now() + 3600).value_or("");
    session.kossam_base_url = drive_.base_url();
    session.device_id = kDevice;
    core_->with_state([&](CoreState& s) {
      s.stored_login = StoredLogin{"access", "refresh", unix_seconds_now() + 3600};
      s.drive_session = session;
      s.auth_state = AuthState::SessionValid;
    });
    if (!ensure_local_drive_folder(*core_)) fail("drive folder");
    set_drive_content_folder(*core_, root());  // served as the mount serves it: placeholders
    build_existing();
    for (int i = 0; i < kNewFiles; ++i)
      drive_.add_file({"n" + std::to_string(i), "new " + std::to_string(i) + ".txt",
                       "d" + std::to_string(i % kFolders), "y"});
  }
  ~PullWorld() {
    core_.reset();
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }

  fs::path root() const { return dir_ / "home" / "Kossam"; }
  fs::path database() const { return dir_ / "home" / ".local" / "share" / "Kossam" / "kossam.sqlite3"; }
  std::string base_url() const { return drive_.base_url(); }
  int listed() const { return existing_ + kNewFiles; }

  // The new files leave the store again, so every timed pull lists them anew.
  void forget_new_files() {
    auto forgotten = core_->database.with_connection(
        [](sqlite3* db) { return sql::exec_batch(db, "DELETE FROM items WHERE id LIKE 'n%'"); });
    if (!forgotten || !rebuild_relative_paths(core_->database)) fail("forget the new files");
  }

  void pull() {
    auto pulled = pull_remote_tree(*core_);
    if (!pulled) fail(pulled.error().full());
  }

  // The same listing requests the pull makes, in one curl run over one connection.
  void curl_listings() {
    ProcessRequest curl;
    curl.program = "curl";
    curl.args = {"-s", "--fail", "-H", std::string("Authorization: Bearer ") + kToken, "-H",
                 std::string("X-App-Device-Id: ") + kDevice};
    auto get = [&](const std::string& route) {
      curl.args.push_back("-o");
      curl.args.push_back("/dev/null");
      curl.args.push_back(drive_.base_url() + route);
    };
    get("/desktop/user/bootstrap");
    get("/desktop/user/folders");
    for (int f = 0; f < kFolders; ++f) get("/desktop/user/folders?parentFolderId=d" + std::to_string(f));
    get("/desktop/user/files");
    for (int f = 0; f < kFolders; ++f) get("/desktop/user/files?folderId=d" + std::to_string(f));
    auto ran = system_process_runner().run(curl);
    if (!ran || !ran->success()) fail("curl failed");
  }

 private:
  [[noreturn]] void fail(const std::string& why) {
    std::fprintf(stderr, "%s\n", why.c_str());
    core_.reset();
    std::error_code ec;
    fs::remove_all(dir_, ec);
    std::exit(1);
  }

  // `existing_` items (100 folders, the rest files spread over them), each here and agreed on.
  void build_existing() {
    std::vector<KossamFolder> folders;
    std::vector<KossamFile> files;
    for (int f = 0; f < kFolders; ++f) {
      const std::string name = "Folder " + std::to_string(f);
      folders.push_back({"d" + std::to_string(f), std::nullopt, name, ""});
      drive_.add_folder({"d" + std::to_string(f), name, std::nullopt, ""});
      fs::create_directories(root() / name);
    }
    const std::string digest = kDigestOfX;
    for (int i = 0; i < existing_ - kFolders; ++i) {
      const int f = i % kFolders;
      KossamFile file;
      file.id = "e" + std::to_string(i);
      file.folder_id = "d" + std::to_string(f);
      file.display_name = "file " + std::to_string(i) + ".txt";
      file.size_bytes = 1;
      file.sha256 = digest;
      drive_.add_file({file.id, file.display_name, *file.folder_id, "x"});
      std::ofstream(root() / ("Folder " + std::to_string(f)) / file.display_name) << "x";
      files.push_back(std::move(file));
    }
    if (!upsert_folder_item(core_->database, folders) || !upsert_file_item(core_->database, files) ||
        !rebuild_relative_paths(core_->database))
      fail("store the existing items");
    // Agreed on as a pull leaves them: the stamps of the entries here, written in one transaction.
    auto agreed = core_->database.with_connection([&](sqlite3* db) -> Status {
      VEL_CHECK(sql::exec_batch(db, "BEGIN"));
      auto stmt = VEL_TRY(sql::prepare(db,
          "UPDATE items SET synced_sha256 = ?1, synced_size = ?2, local_size = ?3, local_mtime_ns = ?4, "
          "local_inode = ?5, local_ctime_ns = ?6 WHERE id = ?7"));
      auto record = [&](const std::string& id, const fs::path& path, const std::string& sha256, int64_t size) -> Status {
        struct stat st {};
        if (::lstat(path.c_str(), &st) != 0) return Error("stat " + path.string());
        VEL_CHECK(stmt.reset());
        VEL_CHECK(stmt.bind(1, sha256));
        VEL_CHECK(stmt.bind(2, size));
        VEL_CHECK(stmt.bind(3, static_cast<int64_t>(st.st_size)));
        VEL_CHECK(stmt.bind(4, static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec));
        VEL_CHECK(stmt.bind(5, static_cast<int64_t>(st.st_ino)));
        VEL_CHECK(stmt.bind(6, static_cast<int64_t>(st.st_ctim.tv_sec) * 1000000000 + st.st_ctim.tv_nsec));
        VEL_CHECK(stmt.bind(7, id));
        return stmt.run();
      };
      for (const auto& folder : folders) VEL_CHECK(record(folder.id, root() / folder.display_name, "", 0));
      for (const auto& file : files)
        VEL_CHECK(record(file.id, root() / ("Folder " + file.folder_id->substr(1)) / file.display_name, file.sha256, 1));
      return sql::exec_batch(db, "COMMIT");
    });
    if (!agreed) fail(agreed.error().full());
  }

  int existing_;
  fs::path dir_;
  testing::FakeDriveService drive_;
  CoreHandle core_;
};

long status_kib(const char* field) {
  std::FILE* status = std::fopen("/proc/self/status", "r");
  if (!status) return -1;
  char line[256];
  long kib = -1;
  const size_t length = std::strlen(field);
  while (std::fgets(line, sizeof line, status))
    if (std::strncmp(line, field, length) == 0) kib = std::atol(line + length);
  std::fclose(status);
  return kib;
}

// The program's side in a process of its own: the core opened on the world's folders, one whole sync
// cycle against the service, then its resident memory (and its peak) as it stays afterwards.
int memory_child(const std::string& base_url) {
  ::mallopt(M_ARENA_MAX, 2);  // as the program's main sets it
  auto started = core_startup(resolve_desktop_paths().value());
  if (!started) return 1;
  CoreHandle core = std::move(started).value();
  DriveSession session;
  session.token = kToken;
  session.expires_at = format_rfc3339_utc(unix_seconds_now() + 3600).value_or("");
  session.kossam_base_url = base_url;
  session.device_id = kDevice;
  core->with_state([&](CoreState& s) {
    s.stored_login = StoredLogin{"access", "refresh", unix_seconds_now() + 3600};
    s.drive_session = session;
    s.auth_state = AuthState::SessionValid;
  });
  set_drive_content_folder(*core, fs::path(std::getenv("HOME")) / "Kossam");
  if (auto ran = run_sync_cycle(*core); !ran) {
    std::fprintf(stderr, "%s\n", ran.error().full().c_str());
    return 1;
  }
  std::printf("%ld %ld\n", status_kib("VmRSS:"), status_kib("VmHWM:"));
  return 0;
}

// Runs argv to its end with its output in `out` (when given); its peak resident memory in KiB.
long run_to_end(const std::vector<std::string>& argv, std::string* out) {
  int pipe_fds[2];
  if (::pipe(pipe_fds) != 0) return -1;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (out)
    posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], 1);
  else
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addclose(&actions, pipe_fds[0]);
  std::vector<std::string> args = argv;
  std::vector<char*> argp;
  for (auto& a : args) argp.push_back(a.data());
  argp.push_back(nullptr);
  pid_t pid = -1;
  const bool spawned = posix_spawn(&pid, argp[0], &actions, nullptr, argp.data(), environ) == 0;
  posix_spawn_file_actions_destroy(&actions);
  ::close(pipe_fds[1]);
  char chunk[4096];
  for (ssize_t n; spawned && (n = ::read(pipe_fds[0], chunk, sizeof chunk)) > 0;)
    if (out) out->append(chunk, static_cast<size_t>(n));
  ::close(pipe_fds[0]);
  if (!spawned) return -1;
  int status = 0;
  rusage usage{};
  if (::wait4(pid, &status, 0, &usage) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) return -1;
  return usage.ru_maxrss;
}

// Steady memory after the first sync of a drive of 100,000 items, beside the sqlite3 shell reading
// every row of the same database.
void measure_memory() {
  PullWorld world(100000);
  std::vector<double> steady, peak, shell;
  for (int run = 0; run < 3; ++run) {
    world.forget_new_files();
    std::string out;
    if (run_to_end({"/proc/self/exe", "--memory-child", world.base_url()}, &out) < 0) {
      std::fprintf(stderr, "the sync's process failed\n");
      return;
    }
    long rss = 0, hwm = 0;
    if (std::sscanf(out.c_str(), "%ld %ld", &rss, &hwm) != 2) return;
    steady.push_back(rss / 1024.0);
    peak.push_back(hwm / 1024.0);
    // The shell reports its own resident memory once it has read every row (a spawned child's peak in
    // wait4 would count the bench's own pages it shared before its exec).
    std::string shell_out;
    if (run_to_end({"/usr/bin/sqlite3", world.database().string(), ".output /dev/null", "SELECT * FROM items;",
                    ".output stdout", ".system grep VmRSS /proc/$PPID/status"},
                   &shell_out) < 0 ||
        std::sscanf(shell_out.c_str(), "VmRSS: %ld", &rss) != 1)
      return;
    shell.push_back(rss / 1024.0);
  }
  const auto [low, high] = std::minmax_element(steady.begin(), steady.end());
  const double goal = 48.0;
  std::printf("steady memory with 100,000 items: %.1f MiB (%.1f to %.1f; peak %.1f), sqlite3 shell on the same "
              "database %.1f MiB, ratio %.2f (goal <= %.0f MiB): %s\n",
              median(steady), *low, *high, median(peak), median(shell), median(steady) / median(shell), goal,
              median(steady) <= goal ? "met" : "MISSED");
}

}  // namespace

int main(int argc, char** argv) {
  using namespace velmora::bench;
  if (argc > 2 && std::string(argv[1]) == "--memory-child") return memory_child(argv[2]);
  if (argc > 1 && std::string(argv[1]) == "--memory") {
    measure_memory();
    return 0;
  }
  const int pairs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
  std::vector<int> sizes = {1000, 10000, 100000};
  if (argc > 2) sizes = {std::atoi(argv[2])};
  std::vector<double> per_item;
  for (const int existing : sizes) {
    PullWorld world(existing);
    world.pull();  // warm-up: the page cache holds the store and the folders
    const PairedResult result = time_pairs(
        pairs, [&] { world.forget_new_files(); }, [&] { world.pull(); }, nullptr, [&] { world.curl_listings(); });
    const std::string what = "pull of 5,000 listed files into a drive of " + std::to_string(existing) +
                             " / curl fetching the same listings";
    report(what.c_str(), result, 3.0);
    per_item.push_back(result.work_seconds / world.listed() * 1e6);
    std::printf("  per listed item at %d existing: %.2f us\n", existing, per_item.back());
    std::fflush(stdout);
  }
  if (per_item.size() > 1) {
    // The goal is on growth with the drive: a smallest drive whose fixed costs weigh more per item
    // misses nothing.
    const double growth = per_item.back() / per_item.front();
    std::printf("per-item time, largest drive / smallest: %.2f (goal <= 2.00, flat): %s\n", growth,
                growth <= 2.0 ? "met" : "MISSED");
  }
  return 0;
}
