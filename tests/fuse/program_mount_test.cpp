// kossam_ui --headless as a real user runs it: the set-up mounts the drive folder, the status poll
// sees the provider running, and the mount is gone once the program has quit.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <thread>

#include <sqlite3.h>

#include "base/process_runner.h"
#include "platform/fuse/fuse_cloud_files.h"
#include "core/src/db/item_store.h"
#include "tests/provider/provider_world.h"

namespace velmora::provider {
namespace {

bool mounted_at(const std::filesystem::path& path) {
  std::ifstream mounts("/proc/self/mountinfo");
  std::string line;
  while (std::getline(mounts, line))
    if (line.find(" " + path.string() + " ") != std::string::npos) return true;
  return false;
}

extern "C" char** environ;

// kossam_ui --headless with its standard input and output on pipes, so a test can act between commands.
class RunningProgram {
 public:
  RunningProgram(const std::filesystem::path& runtime_dir) {
    // A program that ended early makes a write to it fail, not the whole test binary.
    ::signal(SIGPIPE, SIG_IGN);
    std::vector<std::string> env_text;
    for (char** e = environ; *e; ++e) {
      if (std::strncmp(*e, "XDG_RUNTIME_DIR=", 16) != 0 && std::strncmp(*e, "NO_PROXY=", 9) != 0 &&
          std::strncmp(*e, "ProgramData=", 12) != 0)
        env_text.push_back(*e);
    }
    env_text.push_back("XDG_RUNTIME_DIR=" + runtime_dir.string());
    // No token in its own shared data folder: the program reaches none of the machine's services.
    env_text.push_back("ProgramData=" + (runtime_dir.parent_path() / "programdata").string());
    env_text.push_back("NO_PROXY=127.0.0.1,localhost");
    std::vector<char*> envp;
    for (auto& e : env_text) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::string program = VELMORA_BINARY_DIR "/desktop/kossam_ui";
    std::string flag = "--headless";
    char* argv[] = {program.data(), flag.data(), nullptr};
    int in[2], out[2];
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(in[0], 0);
      ::dup2(out[1], 1);
      ::execve(argv[0], argv, envp.data());
      ::_exit(127);
    }
    ::close(in[0]);
    ::close(out[1]);
    in_ = in[1];
    out_ = out[0];
  }
  ~RunningProgram() {
    if (in_ >= 0) ::close(in_);
    if (out_ >= 0) ::close(out_);
    if (pid_ > 0 && !exit_code_) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  bool started() const { return pid_ > 0; }
  pid_t pid() const { return pid_; }

  // SIGKILL, then the process followed to its end for at most `limit`: whether it ended.
  bool kill_and_reap(std::chrono::milliseconds limit) {
    const int process = static_cast<int>(::syscall(SYS_pidfd_open, pid_, 0));
    if (process < 0 || ::kill(pid_, SIGKILL) != 0) return false;
    struct pollfd p{process, POLLIN, 0};
    const bool ended = ::poll(&p, 1, static_cast<int>(limit.count())) == 1;
    ::close(process);
    if (!ended) return false;
    int status = 0;
    if (::waitpid(pid_, &status, 0) != pid_) return false;
    exit_code_ = 128 + SIGKILL;
    return true;
  }

  // Sends one command and returns the reply line that carries its id (empty when none came).
  std::string ask(int id, const std::string& cmd) {
    const std::string line = "{\"id\":" + std::to_string(id) + ",\"cmd\":\"" + cmd + "\",\"args\":{}}\n";
    if (::write(in_, line.data(), line.size()) != static_cast<ssize_t>(line.size())) return {};
    const std::string tag = "\"id\":" + std::to_string(id);
    return next_line([&](const std::string& reply) {
      const size_t at = reply.find(tag);
      return at != std::string::npos && at + tag.size() < reply.size() &&
             (reply[at + tag.size()] == ',' || reply[at + tag.size()] == '}');
    });
  }

  // The next output line that holds `text` (empty when none came).
  std::string line_with(const std::string& text) {
    return next_line([&](const std::string& line) { return line.find(text) != std::string::npos; });
  }

  std::string next_line(const std::function<bool(const std::string&)>& wanted) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (std::chrono::steady_clock::now() < deadline) {
      size_t end;
      while ((end = buffer_.find('\n')) != std::string::npos) {
        std::string reply = buffer_.substr(0, end);
        buffer_.erase(0, end + 1);
        if (wanted(reply)) return reply;
      }
      struct pollfd p{out_, POLLIN, 0};
      if (::poll(&p, 1, 100) <= 0) continue;
      char chunk[4096];
      ssize_t got = ::read(out_, chunk, sizeof chunk);
      if (got <= 0) return {};
      buffer_.append(chunk, static_cast<size_t>(got));
    }
    return {};
  }

  // Ends standard input (the quit routine) and follows the process to its end; none when it was
  // still running a minute later (then it is killed).
  std::optional<int> quit() {
    ::close(in_);
    in_ = -1;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (std::chrono::steady_clock::now() < deadline) {
      char chunk[4096];
      struct pollfd p{out_, POLLIN, 0};
      if (::poll(&p, 1, 50) > 0 && ::read(out_, chunk, sizeof chunk) < 0) break;
      int status = 0;
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        exit_code_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        return exit_code_;
      }
    }
    return std::nullopt;
  }

 private:
  pid_t pid_ = -1;
  int in_ = -1;
  int out_ = -1;
  std::string buffer_;
  std::optional<int> exit_code_;
};

// One start of the program: a start asked for joins the start-up's own (which runs apart from the
// commands), then the status tells whether the drive folder is served; the end of input quits.
struct StatusRun {
  std::optional<int> exit_code;
  std::string stdout_bytes;
};
StatusRun start_for_status(const std::filesystem::path& runtime_dir) {
  RunningProgram program(runtime_dir);
  StatusRun run;
  if (!program.started()) return run;
  run.stdout_bytes = program.ask(1, "start_windows_provider") + "\n";
  run.stdout_bytes += program.ask(2, "get_status") + "\n";
  run.exit_code = program.quit();
  return run;
}

TEST(ProgramMount, TheProgramMountsTheDriveFolderAndRemovesTheMountWhenItQuits) {
  if (auto reason = platform::fuse_unavailable_reason()) GTEST_SKIP() << *reason;
  testing::UserEnvironment env;
  std::filesystem::create_directories(env.folder() / "runtime");
  auto ran = start_for_status(env.folder() / "runtime");
  const auto root = env.home() / "Kossam";
  const bool left_mounted = mounted_at(root);
  if (left_mounted) platform::detach_stale_mount(root);
  EXPECT_EQ(ran.exit_code, std::optional<int>(0));
  EXPECT_NE(ran.stdout_bytes.find("\"providerRunning\":true"), std::string::npos) << ran.stdout_bytes;
  EXPECT_FALSE(left_mounted);
  // The mount's content lives in the data folder, which the program found through HOME.
  EXPECT_TRUE(std::filesystem::is_directory(env.home() / ".local" / "share" / "Kossam" / "drive-content"));
}

// A process whose working folder is `folder` until it is released, as a shell after `cd` would be.
class FolderHolder {
 public:
  explicit FolderHolder(const std::filesystem::path& folder) {
    int ready[2], hold[2];
    if (::pipe2(ready, O_CLOEXEC) != 0 || ::pipe2(hold, O_CLOEXEC) != 0) return;
    const std::string path = folder.string();
    pid_ = ::fork();
    if (pid_ == 0) {
      // Only its own two pipes: an inherited end of the program's input would keep it from ending.
      ::dup2(hold[0], 0);
      ::dup2(ready[1], 1);
      ::close_range(3, ~0u, 0);
      char ok = ::chdir(path.c_str()) == 0 ? '1' : '0';
      // The parent reads a failed write as a folder never reached; a failed read is the parent gone.
      if (::write(1, &ok, 1) != 1) ::_exit(1);
      char byte;
      if (::read(0, &byte, 1) < 0) ::_exit(1);
      ::_exit(0);
    }
    ::close(ready[1]);
    ::close(hold[0]);
    release_ = hold[1];
    char ok = '0';
    entered_ = ::read(ready[0], &ok, 1) == 1 && ok == '1';
    ::close(ready[0]);
  }
  ~FolderHolder() { release(); }
  bool entered() const { return entered_; }
  void release() {
    if (release_ >= 0) ::close(release_);
    release_ = -1;
    if (pid_ > 0) ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }

 private:
  pid_t pid_ = -1;
  int release_ = -1;
  bool entered_ = false;
};

// Every live process below this one (its children and the orphans it adopted), by pid, with its name
// and state; adopted zombies are reaped on the way. Those in `known` are left out.
std::map<pid_t, std::string> processes_below(const std::map<pid_t, std::string>& known = {}) {
  std::map<pid_t, std::pair<pid_t, std::string>> all;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
    const std::string name = entry.path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream stat_file(entry.path() / "stat");
    std::string text;
    std::getline(stat_file, text);
    // "pid (name) state parent ...", where the name may hold anything.
    const size_t open = text.find('('), close = text.rfind(')');
    if (open == std::string::npos || close == std::string::npos || close + 4 >= text.size()) continue;
    all[std::stoi(name)] = {static_cast<pid_t>(std::atoi(text.c_str() + close + 4)),
                            text.substr(open + 1, close - open - 1) + " " + text[close + 2]};
  }
  const pid_t self = ::getpid();
  std::map<pid_t, std::string> below;
  for (bool grew = true; grew;) {
    grew = false;
    for (const auto& [pid, info] : all) {
      if (below.contains(pid) || (info.first != self && !below.contains(info.first))) continue;
      below[pid] = info.second;
      grew = true;
    }
  }
  for (auto it = below.begin(); it != below.end();) {
    if (it->second.ends_with(" Z") && all[it->first].first == self && ::waitpid(it->first, nullptr, WNOHANG) == it->first)
      it = below.erase(it);
    else
      ++it;
  }
  std::erase_if(below, [&](const auto& entry) { return known.contains(entry.first); });
  return below;
}

std::string describe(const std::map<pid_t, std::string>& processes) {
  std::string text;
  for (const auto& [pid, what] : processes) text += std::to_string(pid) + " " + what + "; ";
  return text;
}

// Follows what this process started since `earlier` until all of it has ended (20 s at most): whether
// it did. What is still there then fails the test and is killed, since later steps would only meet
// what it holds.
bool nothing_left_since(const std::map<pid_t, std::string>& earlier, const char* after) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  auto left = processes_below(earlier);
  while (std::chrono::steady_clock::now() < deadline && !left.empty()) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
    left = processes_below(earlier);
  }
  if (left.empty()) return true;
  ADD_FAILURE() << "left behind " << after << ": " << describe(left);
  for (const auto& [pid, what] : left) ::kill(pid, SIGKILL);
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (std::chrono::steady_clock::now() < until && !processes_below(earlier).empty())
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  return false;
}

// While it lives, orphans of the processes this one starts become its children, so none escapes a look.
struct AdoptingOrphans {
  AdoptingOrphans() { ::prctl(PR_SET_CHILD_SUBREAPER, 1); }
  ~AdoptingOrphans() { ::prctl(PR_SET_CHILD_SUBREAPER, 0); }
};

// A program killed at any step of its start (the mount up, the refresh going through many entries,
// the refresh through, a later start that finds nothing changed) ends at once: nothing it does asks the
// program's own mount, whose threads die with it. Nothing it started outlives it (the mount's watchdog
// ends too), and the next start mounts over whatever the dead one left and answers.
TEST(ProgramMount, AKillAtAnyStepOfTheStartLeavesNoProcessBehindAndTheNextStartWorks) {
  if (auto reason = platform::fuse_unavailable_reason()) GTEST_SKIP() << *reason;
  AdoptingOrphans adopting;
  testing::ProviderWorld world;
  const auto content = world.core->config.data_dir / "drive-content";
  // Files of the user's own stand where the placeholders go, so the refresh spends its time examining
  // the entries it finds.
  constexpr int kFolders = 40, kFilesEach = 50;
  std::vector<core::KossamFolder> folders;
  std::vector<core::KossamFile> files;
  for (int f = 0; f < kFolders; ++f) {
    const std::string folder_name = "f" + std::to_string(f);
    folders.push_back({"folder-" + std::to_string(f), std::nullopt, folder_name, ""});
    std::filesystem::create_directories(content / folder_name);
    for (int i = 0; i < kFilesEach; ++i) {
      core::KossamFile file;
      file.id = "file-" + std::to_string(f) + "-" + std::to_string(i);
      file.folder_id = folders.back().id;
      file.display_name = "file" + std::to_string(i) + ".bin";
      file.size_bytes = 10;
      file.mime_type = "application/octet-stream";
      std::ofstream(content / folder_name / file.display_name) << "mine";
      files.push_back(std::move(file));
    }
  }
  ASSERT_TRUE(core::upsert_folder_item(world.core->database, folders).ok());
  ASSERT_TRUE(core::upsert_file_item(world.core->database, files).ok());
  ASSERT_TRUE(core::rebuild_relative_paths(world.core->database).ok());
  const auto runtime_dir = world.env.folder() / "runtime";
  std::filesystem::create_directories(runtime_dir);
  const auto root = world.drive_root();
  const auto log = core::error_report_log_path();
  struct KillPoint {
    const char* what;
    bool first_refresh;  // the entries are examined as at a first start
    std::function<bool(const std::string& logged)> reached;
  };
  const std::string summary = "Materialized placeholders";
  const KillPoint points[] = {
      {"the mount just up", true, [](const std::string&) { return true; }},
      // A few hundred of the entries it kept are logged by then.
      {"the refresh going through the entries", true,
       [](const std::string& logged) { return logged.size() > 30'000; }},
      {"the refresh through", true, [&](const std::string& logged) { return logged.find(summary) != std::string::npos; }},
      {"a start with nothing changed", false,
       [](const std::string& logged) { return logged.find("Drive folder connected") != std::string::npos; }},
  };
  for (const auto& point : points) {
    SCOPED_TRACE(point.what);
    if (point.first_refresh) {
      ASSERT_TRUE(world.core->database.with_connection([](sqlite3* db) {
        return sqlite3_exec(db, "DELETE FROM shown_entries", nullptr, nullptr, nullptr) == SQLITE_OK;
      }));
    }
    const std::string log_before = velmora::testing::read_file(log);
    // What this test process had started before.
    const auto earlier = processes_below();
    {
      RunningProgram program(runtime_dir);
      ASSERT_TRUE(program.started());
      const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
      auto reached = [&] {
        if (!mounted_at(root)) return false;
        const std::string text = velmora::testing::read_file(log);
        return point.reached(text.size() > log_before.size() ? text.substr(log_before.size()) : std::string());
      };
      while (std::chrono::steady_clock::now() < deadline && !reached())
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      ASSERT_TRUE(mounted_at(root)) << "the program never mounted its drive folder";
      const bool reaped = program.kill_and_reap(std::chrono::seconds(20));
      // One stuck on its own mount ends only once that mount's connection is cut.
      if (!reaped) ::umount2(root.c_str(), MNT_FORCE);
      EXPECT_TRUE(reaped) << "the killed program did not end";
      // Whatever it started ends too: the mount's watchdog, nothing stuck in the kernel (a process in
      // state D stays listed). A kill just as the mount comes up may leave the mount once the watchdog
      // has ended; the next start detaches it.
      if (!nothing_left_since(earlier, "by the killed program")) return;
    }
    auto ran = start_for_status(runtime_dir);
    const bool left_mounted = mounted_at(root);
    if (left_mounted) platform::detach_stale_mount(root);
    if (!nothing_left_since(earlier, "by the next start after its quit")) return;
    EXPECT_EQ(ran.exit_code, std::optional<int>(0));
    EXPECT_NE(ran.stdout_bytes.find("\"providerRunning\":true"), std::string::npos) << ran.stdout_bytes;
    EXPECT_FALSE(left_mounted);
    // The user's files stay as they were.
    EXPECT_EQ(velmora::testing::read_file(content / ("f" + std::to_string(kFolders - 1)) /
                                          ("file" + std::to_string(kFilesEach - 1) + ".bin")),
              "mine");
  }
}

// Sign-out and quit never wait on the mount, whatever holds the drive folder open, and the next start
// mounts over what was left.
// The program started as a user runs it, its drive folder mounted.
class MountedProgram : public ::testing::Test {
 protected:
  void SetUp() override {
    if (auto reason = platform::fuse_unavailable_reason()) GTEST_SKIP() << *reason;
    std::filesystem::create_directories(runtime_dir);
    running = std::make_unique<RunningProgram>(runtime_dir);
    ASSERT_TRUE(running->started());
    auto started = running->ask(100, "start_windows_provider");
    ASSERT_NE(started.find("\"ok\":"), std::string::npos) << started;
    auto status = running->ask(1, "get_status");
    ASSERT_NE(status.find("\"providerRunning\":true"), std::string::npos) << status;
    ASSERT_TRUE(mounted_at(root));
  }
  testing::UserEnvironment env;
  const std::filesystem::path runtime_dir = env.folder() / "runtime";
  const std::filesystem::path root = env.home() / "Kossam";
  std::unique_ptr<RunningProgram> running;
};

TEST_F(MountedProgram, SignOutAndQuitFinishWhileAnotherProcessIsInTheDriveFolder) {
  {
    RunningProgram& program = *running;
    FolderHolder shell(root);
    ASSERT_TRUE(shell.entered());

    auto signed_out = program.ask(2, "logout");
    EXPECT_FALSE(signed_out.empty()) << "no reply to logout";
    EXPECT_FALSE(mounted_at(root));
    auto status = program.ask(3, "get_status");
    EXPECT_NE(status.find("\"providerRunning\":false"), std::string::npos) << status;

    // Mounted again, held again, then quit.
    auto started = program.ask(4, "start_windows_provider");
    EXPECT_NE(started.find("\"ok\":"), std::string::npos) << started;
    FolderHolder second(root);
    ASSERT_TRUE(second.entered());
    EXPECT_EQ(program.quit(), std::optional<int>(0));
    const bool left_mounted = mounted_at(root);
    if (left_mounted) platform::detach_stale_mount(root);
    EXPECT_FALSE(left_mounted);
  }
  running.reset();
  // The next start mounts cleanly.
  auto ran = start_for_status(runtime_dir);
  EXPECT_EQ(ran.exit_code, std::optional<int>(0));
  EXPECT_NE(ran.stdout_bytes.find("\"providerRunning\":true"), std::string::npos) << ran.stdout_bytes;
  EXPECT_FALSE(mounted_at(root));
}

// `fusermount3 -u -z` from outside: the program notices, says so to the front end, no longer counts
// the provider as running, and the next start mounts again.
TEST_F(MountedProgram, AMountRemovedFromOutsideIsNoticedAndTheNextStartMountsAgain) {
  RunningProgram& program = *running;

  ProcessRequest unmount;
  unmount.program = "fusermount3";
  unmount.args = {"-u", "-z", root.string()};
  unmount.timeout = std::chrono::seconds(30);
  auto ran = process_runner().run(unmount);
  ASSERT_TRUE(ran.ok() && ran->success()) << (ran.ok() ? ran->stderr_bytes : ran.error().full());

  auto event = program.line_with("\"event\":\"provider-start-failed\"");
  EXPECT_NE(event.find("the drive folder is no longer mounted"), std::string::npos) << event;
  auto status = program.ask(2, "get_status");
  EXPECT_NE(status.find("\"providerRunning\":false"), std::string::npos) << status;

  auto started = program.ask(3, "start_windows_provider");
  EXPECT_NE(started.find("\"ok\":"), std::string::npos) << started;
  status = program.ask(4, "get_status");
  EXPECT_NE(status.find("\"providerRunning\":true"), std::string::npos) << status;
  EXPECT_TRUE(mounted_at(root));
  EXPECT_EQ(program.quit(), std::optional<int>(0));
  EXPECT_FALSE(mounted_at(root));
}

}  // namespace
}  // namespace velmora::provider
