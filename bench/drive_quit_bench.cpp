// kossam_ui --headless signed in to a loopback fake backend whose fake drive service holds 100,000
// items (100 folders of 999 files): the program's own resident memory once its first sync cycle is
// through (goal: at most 48 MiB), and the quit (SIGTERM) at moments spread over a first sync cycle, from
// the signal to the process's end (goal: under 1 s at every moment). After each quit the program starts
// again on the same store, and its next cycle must end up to date with every file.
// Usage: drive_quit_bench [files per folder, 999 by default] [moments, 5 by default]
// The moments are spread evenly over the cycle (the middle of each of that many equal spans). With
// QUIT_STACKS=<file>, a quit still under way after 0.9 s has its threads' stacks appended to that
// file, to see what it waits for; the stop gdb makes counts in that quit's time.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/clock.h"
#include "base/rfc3339.h"
#include "bench/paired_timing.h"
#include "tests/support/fake_backend.h"
#include "tests/support/fake_drive_service.h"
#include "tests/support/no_local_services.h"

namespace {

namespace fs = std::filesystem;
using namespace velmora;
using Steady = std::chrono::steady_clock;

constexpr int kFolders = 100;
// A quit still under way this long after its signal has its stacks kept (QUIT_STACKS).
constexpr double kTraceAfter = 0.9;
constexpr const char* kEmail = "tester@example.com";
constexpr const char* kPassword = "secret";

double seconds_since(Steady::time_point start) { return std::chrono::duration<double>(Steady::now() - start).count(); }

long status_kib(pid_t pid, const char* field) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  const std::string name = field;
  for (std::string line; std::getline(status, line);)
    if (line.rfind(name, 0) == 0) return std::stol(line.substr(name.size()));
  return -1;
}

// The program with pipes on its standard input and output, in a user's folders of its own.
class Program {
 public:
  Program(const fs::path& user, const std::vector<std::string>& shared_env) {
    int in[2], out[2];
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    std::vector<std::string> vars = shared_env;
    for (const char* sub : {"home", "data", "config", "cache", "runtime"}) fs::create_directories(user / sub);
    fs::permissions(user / "runtime", fs::perms::owner_all);
    vars.push_back("HOME=" + (user / "home").string());
    vars.push_back("XDG_DATA_HOME=" + (user / "data").string());
    vars.push_back("XDG_CONFIG_HOME=" + (user / "config").string());
    vars.push_back("XDG_CACHE_HOME=" + (user / "cache").string());
    vars.push_back("XDG_RUNTIME_DIR=" + (user / "runtime").string());
    std::vector<char*> envp;
    for (auto& v : vars) envp.push_back(v.data());
    envp.push_back(nullptr);
    std::string program = KOSSAM_UI_PROGRAM, flag = "--headless";
    char* argv[] = {program.data(), flag.data(), nullptr};
    if (posix_spawn(&pid_, KOSSAM_UI_PROGRAM, &actions, nullptr, argv, envp.data()) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
    ::close(in[0]);
    ::close(out[1]);
    input_ = in[1];
    output_ = out[0];
  }
  ~Program() {
    if (input_ >= 0) ::close(input_);
    if (output_ >= 0) ::close(output_);
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  pid_t pid() const { return pid_; }

  void send(int id, const std::string& command, const nlohmann::json& args = nlohmann::json::object()) {
    const std::string line = nlohmann::json{{"id", id}, {"cmd", command}, {"args", args}}.dump() + "\n";
    (void)!::write(input_, line.data(), line.size());
  }
  // The answer line to `id` (events skipped); empty when none came within `wait`.
  std::string answer(int id, std::chrono::milliseconds wait) {
    const std::string prefix = "{\"id\":" + std::to_string(id) + ",";
    const auto until = Steady::now() + wait;
    for (;;) {
      for (size_t nl; (nl = buffer_.find('\n')) != std::string::npos;) {
        std::string line = buffer_.substr(0, nl);
        buffer_.erase(0, nl + 1);
        if (line.starts_with(prefix)) return line;
      }
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Steady::now()).count();
      if (left <= 0) return {};
      pollfd p{output_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left)) <= 0) continue;
      char chunk[65536];
      const ssize_t n = ::read(output_, chunk, sizeof chunk);
      if (n <= 0) return {};
      buffer_.append(chunk, static_cast<size_t>(n));
    }
  }
  // SIGTERM, then the seconds until the process has ended (negative when it failed or took a minute).
  double quit(const char* stacks = nullptr, const std::string& moment = {}) {
    const auto start = Steady::now();
    ::kill(pid_, SIGTERM);
    bool traced = stacks == nullptr;
    for (;;) {
      int status = 0;
      const pid_t done = ::waitpid(pid_, &status, WNOHANG);
      if (done == pid_) {
        pid_ = -1;
        return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? seconds_since(start) : -1;
      }
      if (!traced && seconds_since(start) > kTraceAfter) {
        traced = true;
        dump_stacks(stacks, moment);
      }
      if (seconds_since(start) > 60) return -1;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }

 private:
  // In the background, so the bench still sees the process end at once: each thread's state and kernel
  // stack every 50 ms while the process stays, and its user stacks once (gdb stops it meanwhile).
  void dump_stacks(const char* file, const std::string& moment) {
    const std::string tasks = "/proc/" + std::to_string(pid_) + "/task";
    const std::string script =
        "(echo '=== quit " + moment + " still under way after " + std::to_string(kTraceAfter) + " s'; "
        "for i in $(seq 200); do [ -d " + tasks + " ] || break; echo \"--- sample $i\"; for t in " + tasks +
        "/*; do echo \"$t $(cut -d' ' -f3 $t/stat) $(cat $t/comm)\"; cat $t/stack; done; "
        "[ $i = 2 ] && gdb -p " + std::to_string(pid_) + " -batch -nx -ex 'thread apply all bt'; "
        "sleep 0.05; done) >>'" + file + "' 2>&1 &";
    (void)!std::system(script.c_str());
  }

  pid_t pid_ = -1;
  int input_ = -1;
  int output_ = -1;
  std::string buffer_;
};

}  // namespace

int main(int argc, char** argv) {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  const int files_each = argc > 1 ? std::atoi(argv[1]) : 999;
  const int moments = argc > 2 ? std::max(1, std::atoi(argv[2])) : 5;
  const char* stacks = std::getenv("QUIT_STACKS");
  const int items = kFolders * (files_each + 1);
  // Below the build folder, not in a shared temporary folder.
  const fs::path dir = fs::path(VELMORA_BINARY_DIR) / "bench-drive-quit";
  std::error_code ec;
  fs::remove_all(dir, ec);
  fs::create_directories(dir);

  testing::FakeDriveService drive;
  for (int f = 0; f < kFolders; ++f) {
    drive.add_folder({"d" + std::to_string(f), "Folder " + std::to_string(f)});
    for (int i = 0; i < files_each; ++i)
      drive.add_file({"f" + std::to_string(f) + "-" + std::to_string(i), "file " + std::to_string(i) + ".txt",
                      "d" + std::to_string(f), "x"});
  }
  testing::FakeBackend backend;
  backend.add_account(kEmail, kPassword);
  backend.accept_unregistered_devices(true);
  // The drive sessions name the fake drive service, on loopback like the backend.
  backend.on("POST", "/api/kossam/desktop/session", [&drive](const testing::BackendRequest& request) {
    const auto body = nlohmann::json::parse(request.body, nullptr, false);
    const std::string device = body.is_object() ? body.value("deviceId", "") : "";
    const nlohmann::json session{{"token", "bench-drive-token"},
                                 {"tokenType", "Bearer"},
                                 {"expiresAt", format_rfc3339_utc(unix_seconds_now() + 3600).value_or("")},
                                 {"expiresInSeconds", 3600},
                                 {"kossamBaseUrl", drive.base_url()},
                                 {"deviceId", device},
                                 {"sourceIp", "127.0.0.1"},
                                 {"scopes", nlohmann::json::array({"files:read", "files:write"})}};
    return testing::BackendResponse::json(200, nlohmann::json{{"desktopSession", session}}.dump());
  });
  const testing::NoLocalServices services{dir / "programdata"};
  const char* path = std::getenv("PATH");
  std::vector<std::string> env = {"KOSSAM_MAIN_BACKEND_BASE_URL=" + backend.url(), "NO_PROXY=127.0.0.1,localhost",
                                  std::string("PATH=") + (path ? path : "/usr/bin:/bin")};
  for (const auto& [name, value] : services.env()) env.push_back(name + "=" + value);
  const auto fail = [&](const std::string& what) {
    std::fprintf(stderr, "%s\n", what.c_str());
    if (!std::getenv("KEEP")) fs::remove_all(dir, ec);
    return 1;
  };
  const auto forever = std::chrono::minutes(30);
  const std::string up_to_date = "Kossam is up to date (" + std::to_string(kFolders * files_each) + " files).";
  // The drive folder's start (with the program's, or with a sign-in) is through once a start asked for
  // answers; a cycle asked for before would be refused.
  const auto drive_started = [](Program& program, int id) {
    program.send(id, "start_windows_provider");
    return program.answer(id, std::chrono::minutes(10)) == "{\"id\":" + std::to_string(id) + ",\"ok\":null}";
  };
  // Asks for a cycle as command `id`, again while the start's own flag still says it is under way (a
  // start after a quit in the middle of a refresh goes through the entries left unrecorded first).
  const auto ask_cycle = [](Program& program, int id) {
    for (const auto until = Steady::now() + std::chrono::minutes(10); Steady::now() < until;) {
      program.send(id, "request_manual_sync");
      const std::string early = program.answer(id, std::chrono::milliseconds(50));
      if (early.find("still starting") == std::string::npos) return early;  // empty: under way
    }
    return std::string("never began");
  };
  // Signs in (which starts the drive folder) and asks for a cycle as command 2; true when it is under way.
  const auto sign_in_and_sync = [&](Program& program) {
    program.send(1, "login", {{"request", {{"email", kEmail}, {"password", kPassword}}}});
    if (program.answer(1, std::chrono::minutes(2)) != R"({"id":1,"ok":null})") return false;
    return drive_started(program, 9) && ask_cycle(program, 2).empty();
  };
  // A start on a store left by a quit: its cycle must end up to date.
  const auto resumes = [&](const fs::path& user) {
    Program again(user, env);
    if (!drive_started(again, 9)) return false;
    std::string answered = ask_cycle(again, 1);
    if (answered.empty()) answered = again.answer(1, forever);
    if (answered != R"({"id":1,"ok":null})") {
      std::fprintf(stderr, "the cycle after the quit: %s\n", answered.c_str());
      return false;
    }
    again.send(2, "get_status");
    const std::string status = again.answer(2, std::chrono::minutes(1));
    if (status.find(up_to_date) == std::string::npos) std::fprintf(stderr, "after the quit: %s\n", status.c_str());
    return status.find(up_to_date) != std::string::npos && again.quit() >= 0;
  };

  // Memory: a first cycle of the whole drive, then the program as it stays.
  double cycle_seconds = 0;
  {
    Program program(dir / "memory", env);
    if (!sign_in_and_sync(program)) return fail("the program did not sign in");
    const auto start = Steady::now();
    const std::string answered = program.answer(2, forever);
    cycle_seconds = seconds_since(start);
    if (answered != R"({"id":2,"ok":null})") return fail("the first cycle failed: " + answered);
    program.send(3, "get_status");
    const std::string status = program.answer(3, std::chrono::minutes(1));
    if (status.find(up_to_date) == std::string::npos) return fail("not up to date: " + status);
    const long rss = status_kib(program.pid(), "VmRSS:");
    const long hwm = status_kib(program.pid(), "VmHWM:");
    std::printf("first sync cycle of %d items: %.1f s\n", items, cycle_seconds);
    std::printf("kossam_ui steady memory with %d items after one sync cycle: %.1f MiB (peak %.1f MiB) (goal <= 48 MiB): %s\n",
                items, rss / 1024.0, hwm / 1024.0, rss / 1024.0 <= 48 ? "met" : "MISSED");
    if (program.quit() < 0) return fail("the program did not quit");
  }

  // The quit at moments spread over a first cycle, each on a fresh user; the next start resumes.
  std::vector<double> quits;
  double worst = 0, worst_at = 0;
  int resumed = 0, runs = 0;
  for (int m = 0; m < moments; ++m) {
    const double at = cycle_seconds * (m + 0.5) / moments;
    const fs::path user = dir / ("quit-" + std::to_string(runs));
    {
      Program program(user, env);
      if (!sign_in_and_sync(program)) return fail("the program did not sign in");
      if (!program.answer(2, std::chrono::milliseconds(static_cast<int64_t>(at * 1000))).empty())
        continue;  // the cycle was through before the moment came
      char moment[64];
      std::snprintf(moment, sizeof moment, "%.1f s into the cycle", at);
      const double quit = program.quit(stacks, moment);
      if (quit < 0) return fail("the program did not quit");
      std::printf("  quit %s: %.1f ms\n", moment, quit * 1e3);
      quits.push_back(quit);
      if (quit > worst) worst = quit, worst_at = at;
    }
    ++runs;
    resumed += resumes(user);
    fs::remove_all(user, ec);
  }
  if (quits.empty()) return fail("every cycle was through before its quit");
  std::printf("quit during a sync cycle with %d items: %.1f ms (%.1f to %.1f, %zu moments; the most %.1f s into the "
              "cycle of %.1f s) (goal <= 1000 ms): %s\n",
              items, bench::median(quits) * 1e3, *std::min_element(quits.begin(), quits.end()) * 1e3, worst * 1e3,
              quits.size(), worst_at, cycle_seconds, worst <= 1.0 ? "met" : "MISSED");
  std::printf("the next start after each quit ended up to date: %d of %d\n", resumed, runs);
  fs::remove_all(dir, ec);
  return 0;
}
