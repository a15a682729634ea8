// The drive at scale, as medians of alternating pairs:
//  - a sync cycle that pushes 5,000 new small files into one folder against the fake drive service,
//    beside one `curl` process making the same requests (the folder's listing, then per file the
//    upload's creation, both storage PUTs and its completion, then the tree's listings) against a
//    fake service of its own. Goal: at most 2x.
//  - the first scan of 100,000 unchanged files (100 folders of 1,000) whose rows carry the service's
//    digests but no agreed stamps (a store from before the agreed state), beside `find` over the same
//    tree. Goal: at most 10x, and no job queued.
#include <fcntl.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/rfc3339.h"
#include "bench/paired_timing.h"
#include "core/src/config/desktop_paths.h"
#include "core/src/db/item_paths.h"
#include "core/src/db/item_store.h"
#include "core/src/db/mutation_queue.h"
#include "core/src/digest/sha256.h"
#include "core/src/runtime/desktop_core.h"
#include "core/src/startup/core_startup.h"
#include "drive/sync/drive_folder.h"
#include "drive/sync/local_scan.h"
#include "drive/sync/sync_cycle.h"
#include "tests/support/fake_drive_service.h"

namespace {

using namespace velmora;
using namespace velmora::core;
using velmora::testing::FakeDriveService;

// The counts are also spelled out as text in the printed lines ("5,000", "100,000"), so a change
// here has to be made there too.
constexpr int kPushFiles = 5000;
constexpr int kScanFolders = 100;
constexpr int kScanFilesPerFolder = 1000;
// Both sides present the same token and device id: the core through its drive session, curl
// through the headers in its configuration.
constexpr const char* kToken = "bench-token";
constexpr const char* kDevice = "bench-device";

// A user of its own: HOME in a fresh folder, so the drive folder is ~/Kossam and the data below it.
class World {
 public:
  // The environment belongs to the whole process, so the World made last decides where HOME
  // points. Everything is set before resolve_desktop_paths() runs, and a start that fails ends the
  // bench.
  World() {
    // mkdtemp writes the final name over the X's in place, hence a mutable string that is then
    // used as the path.
    std::string pattern = (std::filesystem::temp_directory_path() / "velmora-scale-bench-XXXXXX").string();
    if (!mkdtemp(pattern.data())) std::abort();
    dir_ = pattern;
    std::filesystem::create_directories(dir_ / "home");
    ::setenv("HOME", (dir_ / "home").c_str(), 1);
    // Values inherited from the caller's shell must not be present when the paths are resolved
    // below.
    for (auto name : {"USERPROFILE", "LOCALAPPDATA", "XDG_DATA_HOME", "XDG_CONFIG_HOME"}) ::unsetenv(name);
    ::setenv("KOSSAM_MAIN_BACKEND_BASE_URL", "http://127.0.0.1:9", 1);  // never reached: the session is current
    auto started = core_startup(resolve_desktop_paths().value());
    if (!started) {
      std::fprintf(stderr, "%s\n", started.error().full().c_str());
      std::abort();
    }
    core = std::move(started).value();
    root = local_drive_root(*core);
  }
  ~World() {
    // The core goes first, so that it is not still working in the directory while that is deleted.
    // The error_code overload keeps a failed removal from throwing out of the destructor.
    core.reset();
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  std::filesystem::path dir() const { return dir_; }

  // Puts the core in the signed-in state directly, with no login request. Login and drive session
  // both expire an hour from now, so the runs on one World have to fit within that hour.
  void use_drive(const FakeDriveService& drive) {
    DriveSession session;
    session.token = kToken;
    session.expires_at = format_rfc3339_utc(unix_seconds_now() + 3600).value_or("");
    session.kossam_base_url = drive.base_url();
    session.device_id = kDevice;
    core->with_state([&](CoreState& s) {
      s.stored_login = StoredLogin{"access", "refresh", unix_seconds_now() + 3600};
      s.drive_session = session;
      s.auth_state = AuthState::SessionValid;
    });
  }
  // Counts the mutations still pending: after a push zero means that all were carried out, after a
  // scan that none was queued.
  size_t jobs() const { return list_pending_mutations(core->database).value().size(); }

  CoreHandle core;
  std::filesystem::path root;

 private:
  std::filesystem::path dir_;
};

// Gives back the program's exit code, 127 when it could not be started, and -1 when a signal ended
// it. The argv pointers borrow the strings in `args`, which the forked child has its own copy of.
int run_quietly(const std::vector<std::string>& args) {
  pid_t child = fork();
  if (child == 0) {
    int null = ::open("/dev/null", O_WRONLY);
    ::dup2(null, 1);
    ::dup2(null, 2);
    std::vector<char*> argv;
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    ::execvp(argv[0], argv.data());
    // Not exit(): that would flush the child's copy of the parent's stdio buffers and print
    // pending lines twice.
    _exit(127);
  }
  int status = 0;
  ::waitpid(child, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Each number gives different bytes and so a different digest: 0 gives "small file 0\n", 13 bytes.
// Both sides take their content from here, which keeps the uploads equal.
std::string file_bytes(int i) { return "small file " + std::to_string(i) + "\n"; }

// ---- the push ----

// A fresh service holding the folder Docs, a drive folder that agreed on it, and 5,000 new files in it.
struct PushRun {
  // Members are destroyed in reverse order, so the World and its core are gone before the service
  // they talk to. Keep `drive` declared first.
  std::unique_ptr<FakeDriveService> drive;
  std::unique_ptr<World> world;
};

std::unique_ptr<PushRun> prepare_push() {
  auto run = std::make_unique<PushRun>();
  run->drive = std::make_unique<FakeDriveService>();
  run->drive->add_folder({"d1", "Docs"});
  run->world = std::make_unique<World>();
  run->world->use_drive(*run->drive);
  // This untimed cycle brings Docs into the drive folder; nothing else here creates it, and
  // without it the files below could not be opened for writing. It also leaves only the new files
  // for the timed cycle.
  if (!run_sync_cycle(*run->world->core).ok()) std::abort();
  for (int i = 0; i < kPushFiles; ++i)
    std::ofstream(run->world->root / "Docs" / ("small " + std::to_string(i) + ".txt")) << file_bytes(i);
  return run;
}

// The same requests from one curl process, written as its configuration: the fake numbers uploads and
// files from one counter, so a fresh service's upload ids are known before they are made.
struct CurlRun {
  std::unique_ptr<FakeDriveService> drive;
  std::filesystem::path dir, config;
};

// A double-quoted value of a curl configuration, where a backslash escapes quotes and backslashes:
// {"a":1} becomes "{\"a\":1}". Line breaks are not handled, so callers pass text without them.
std::string quoted(const std::string& text) {
  std::string out = "\"";
  for (char c : text) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

// Writes the files and a configuration of 20,005 requests: one listing, four per file for 5,000
// files, and four closing listings. Nothing is sent until curl runs.
std::unique_ptr<CurlRun> prepare_curl(const std::filesystem::path& dir) {
  auto run = std::make_unique<CurlRun>();
  run->drive = std::make_unique<FakeDriveService>();
  run->drive->add_folder({"d1", "Docs"});
  run->dir = dir / "curl";
  std::error_code ec;
  std::filesystem::remove_all(run->dir, ec);
  std::filesystem::create_directories(run->dir);
  run->config = run->dir / "requests.conf";
  // Closed on return from this function, so the configuration is completely on disk before curl
  // reads it.
  std::ofstream conf(run->config);
  const std::string base = run->drive->base_url();
  bool first = true;
  // A non-empty `upload` decides first: upload-file makes curl send a PUT by itself, so `method`
  // is not written then. Otherwise any method but GET gets a JSON body, and a GET is the URL
  // alone.
  const auto request = [&](const std::string& method, const std::string& url, const std::string& body,
                           const std::filesystem::path& upload, bool drive_call) {
    // "next" starts a new set of options, which keeps one request's headers and body out of the
    // following one. That is why each section repeats its output and headers.
    if (!first) conf << "next\n";
    first = false;
    conf << "url = " << quoted(url) << "\noutput = \"/dev/null\"\nsilent\n";
    if (drive_call) {
      conf << "header = " << quoted(std::string("Authorization: Bearer ") + kToken) << "\n";
      conf << "header = " << quoted(std::string("X-App-Device-Id: ") + kDevice) << "\n";
    }
    if (!upload.empty()) {
      conf << "upload-file = " << quoted(upload.string()) << "\n";
    } else if (method != "GET") {
      conf << "request = " << quoted(method) << "\nheader = \"content-type: application/json\"\ndata = "
           << quoted(body) << "\n";
    }
  };
  request("GET", base + "/desktop/user/files?folderId=d1", "", {}, true);
  // Each file uses two numbers, so file i has upload id 2i + 1: upload-1, upload-3, up to
  // upload-9999. This holds only while curl sends the requests one after another in the order
  // written.
  uint64_t counter = 0;
  for (int i = 0; i < kPushFiles; ++i) {
    const std::string name = "small " + std::to_string(i) + ".txt";
    const auto path = run->dir / name;
    const std::string bytes = file_bytes(i);
    std::ofstream(path) << bytes;
    const std::string digest = sha256_hex(bytes);
    const std::string upload = "upload-" + std::to_string(++counter);
    ++counter;  // the completion's file
    request("POST", base + "/desktop/user/uploads",
            R"({"folderId":"d1","originalFilename":")" + name +
                R"(","mimeType":"application/octet-stream","sizeBytes":)" + std::to_string(bytes.size()) +
                R"(,"expectedSha256":")" + digest + R"("})",
            {}, true);
    for (const char* provider : {"wasabi", "b2"})
      request("PUT", run->drive->storage_origin(provider) + "/put/" + upload + "?signature=secret-" + provider, "",
              path, false);
    request("POST", base + "/desktop/user/uploads/" + upload + "/complete",
            R"({"sha256":")" + digest + R"(","wasabi":{"etag":"etag-wasabi"},"b2":{"etag":"etag-b2"}})", {}, true);
  }
  request("GET", base + "/desktop/user/bootstrap", "", {}, true);
  request("GET", base + "/desktop/user/folders?parentFolderId=d1", "", {}, true);
  request("GET", base + "/desktop/user/files", "", {}, true);
  request("GET", base + "/desktop/user/files?folderId=d1", "", {}, true);
  return run;
}

void bench_push() {
  std::unique_ptr<PushRun> push;
  std::unique_ptr<CurlRun> curl;
  // The process id keeps two benches running at once out of each other's files.
  const auto scratch = std::filesystem::temp_directory_path() / ("velmora-scale-bench-curl-" + std::to_string(getpid()));
  bool converged = true;
  auto result = velmora::bench::time_pairs(
      5,
      [&] {
        // Assignment alone would keep the old run alive until the new one was ready, with two
        // services and two full drive folders at once.
        push.reset();
        push = prepare_push();
      },
      [&] {
        if (!run_sync_cycle(*push->world->core).ok()) converged = false;
        // The service starts without files, so one too few or one too many fails the run, as does
        // a job left in the queue. Once false, `converged` stays false.
        converged = converged && push->drive->files().size() == kPushFiles && push->world->jobs() == 0;
      },
      [&] {
        curl.reset();
        curl = prepare_curl(scratch);
      },
      [&] {
        // curl exits with 0 even when a server answers with an HTTP error, so the service's own
        // file count is what reveals a refused request.
        if (run_quietly({"curl", "-K", curl->config.string()}) != 0) converged = false;
        converged = converged && curl->drive->files().size() == kPushFiles;
      });
  push.reset();
  curl.reset();
  std::error_code ec;
  std::filesystem::remove_all(scratch, ec);
  if (!converged) std::printf("push of 5,000 new small files: a run did not send every file once\n");
  velmora::bench::report("push of 5,000 new small files / one curl process, same requests", result, 2.0);
}

// ---- the first scan of a store without agreed stamps ----

void fill_scan_world(World& world) {
  // Disk and rows are made from the same bytes, so size and digest agree. Folder 3, file 7 holds
  // "bytes of 3/7" (12 bytes), and its row is f3-7 under d3.
  std::vector<KossamFolder> folders;
  std::vector<KossamFile> files;
  for (int f = 0; f < kScanFolders; ++f) {
    const std::string folder = "Folder " + std::to_string(f);
    folders.push_back({"d" + std::to_string(f), std::nullopt, folder, ""});
    std::filesystem::create_directories(world.root / folder);
    for (int i = 0; i < kScanFilesPerFolder; ++i) {
      const std::string name = "file " + std::to_string(i) + ".txt";
      const std::string bytes = "bytes of " + std::to_string(f) + "/" + std::to_string(i);
      std::ofstream(world.root / folder / name) << bytes;
      files.push_back({"f" + std::to_string(f) + "-" + std::to_string(i), folders.back().id, name,
                       static_cast<int64_t>(bytes.size()), "text/plain", sha256_hex(bytes), "cloud", "none"});
    }
  }
  // The order matters: folders, then the files that name them as parents, then the paths derived
  // from both. The first failure stops the chain.
  if (!upsert_folder_item(world.core->database, folders).ok() || !upsert_file_item(world.core->database, files).ok() ||
      !rebuild_relative_paths(world.core->database).ok())
    std::abort();
}

// The columns of the agreed state as the migration that added them leaves them.
void forget_agreed_stamps(World& world) {
  // A size of -1 can match no real file. Old jobs are deleted so that they don't count against the
  // next scan, and the checkpoint empties the write-ahead log so that the timed scan doesn't start
  // with this update's pages in it.
  Status reset = world.core->database.with_connection([](sqlite3* db) -> Status {
    const char* sql =
        "UPDATE items SET synced_sha256 = '', synced_size = -1, local_size = -1, local_mtime_ns = 0, "
        "local_inode = 0, local_ctime_ns = 0; DELETE FROM mutation_jobs; PRAGMA wal_checkpoint(TRUNCATE);";
    return sqlite3_exec(db, sql, nullptr, nullptr, nullptr) == SQLITE_OK ? Status() : Status(Error("reset"));
  });
  if (!reset) std::abort();
}

void bench_first_scan() {
  World world;
  fill_scan_world(world);
  // The highest count over the runs, so a single run that queued something still shows after later
  // ones that did not.
  size_t most_jobs = 0;
  bool agreed = true;
  auto result = velmora::bench::time_pairs(
      5, [&] { forget_agreed_stamps(world); },
      [&] {
        if (!scan_local_changes(*world.core).ok()) std::abort();
        most_jobs = std::max(most_jobs, world.jobs());
        auto left = world.core->database.with_connection([](sqlite3* db) -> Result<int64_t> {
          sqlite3_stmt* stmt = nullptr;
          sqlite3_prepare_v2(db, "SELECT COUNT(*) FROM items WHERE local_inode = 0", -1, &stmt, nullptr);
          // A query that fails gives -1, which must not pass for "no rows left"; stepping a null
          // statement ends here too.
          int64_t n = sqlite3_step(stmt) == SQLITE_ROW ? sqlite3_column_int64(stmt, 0) : -1;
          sqlite3_finalize(stmt);
          return n;
        });
        agreed = agreed && left.ok() && *left == 0;
      },
      nullptr, [&] { run_quietly({"find", world.root.string(), "-type", "f"}); });
  std::printf("first scan without agreed stamps: %zu jobs queued, every row agreed: %s\n", most_jobs,
              agreed ? "yes" : "no");
  // A ratio counts only if the scan did its work properly. Otherwise the goal becomes 0, which no
  // measured time can meet.
  const bool met = most_jobs == 0 && agreed;
  velmora::bench::report("first scan of 100,000 unchanged files without agreed stamps / find", result,
                         met ? 10.0 : 0.0);
}

}  // namespace

// `drive_scale_bench [push|scan]`: both lines, or the one named.
int main(int argc, char** argv) {
  const std::string only = argc > 1 ? argv[1] : "";
  // An unknown name stops here with status 2, before any files are made.
  if (!only.empty() && only != "push" && only != "scan") {
    std::fprintf(stderr, "usage: drive_scale_bench [push|scan]\n");
    return 2;
  }
  if (only.empty() || only == "push") bench_push();
  if (only.empty() || only == "scan") bench_first_scan();
  // Missed goals don't change the exit status; they appear only in the printed lines.
  return 0;
}
