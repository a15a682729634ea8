// kossam_ui --headless as a child process: commands as JSON lines on its standard input, answers on
// its standard output, a fake backend on the loopback interface, a fake xdg-open on PATH.
#include <elf.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <thread>

#include <nlohmann/json.hpp>
#include <png.h>

#include "base/process_runner.h"
#include "desktop/src/app/app_config.h"
#ifdef VELMORA_TEST_FUSE_DRIVE
#include "platform/fuse/fuse_cloud_files.h"
#endif
#include "tests/support/fake_backend.h"
#include "tests/support/loopback_server.h"
#include "tests/support/no_local_services.h"
#include "tests/support/temp_dir.h"

namespace velmora::desktop {
namespace {

using nlohmann::json;
using velmora::testing::FakeBackend;
using velmora::testing::LoopbackServer;
using velmora::testing::read_file;
using velmora::testing::TempDir;
using velmora::testing::write_file;

const char* kProgram = VELMORA_BINARY_DIR "/desktop/kossam_ui";

extern "C" char** environ;

// kossam_ui --headless driven line by line: one command written, its output lines read back.
class InteractiveProgram {
 public:
  // `env` replaces inherited variables of the same name; `unset` names variables the child does not get.
  explicit InteractiveProgram(const std::vector<std::pair<std::string, std::string>>& env,
                              const std::vector<std::string>& unset = {}) {
    int in[2], out[2];
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    std::vector<std::string> vars;
    for (char** e = environ; *e; ++e) {
      std::string var = *e;
      bool replaced = false;
      for (const auto& [name, value] : env) replaced |= var.starts_with(name + "=");
      for (const auto& name : unset) replaced |= var.starts_with(name + "=");
      if (!replaced) vars.push_back(var);
    }
    for (const auto& [name, value] : env) vars.push_back(name + "=" + value);
    std::vector<char*> envp;
    for (auto& v : vars) envp.push_back(v.data());
    envp.push_back(nullptr);
    std::string program = kProgram, flag = "--headless";
    char* argv[] = {program.data(), flag.data(), nullptr};
    if (posix_spawn(&pid_, kProgram, &actions, nullptr, argv, envp.data()) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
    ::close(in[0]);
    ::close(out[1]);
    input_ = in[1];
    output_ = out[0];
  }
  ~InteractiveProgram() {
    close_input();
    if (output_ >= 0) ::close(output_);
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  bool started() const { return pid_ > 0; }
  void signal(int number) { ::kill(pid_, number); }
  pid_t pid() const { return pid_; }

  void send(const std::string& line) {
    std::string bytes = line + "\n";
    ASSERT_EQ(::write(input_, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
  }
  void close_input() {
    if (input_ >= 0) ::close(input_);
    input_ = -1;
  }
  // The next output line; empty at the end of output (or when nothing came for a long time).
  std::string line() {
    for (;;) {
      size_t nl = buffer_.find('\n');
      if (nl != std::string::npos) {
        std::string one = buffer_.substr(0, nl);
        buffer_.erase(0, nl + 1);
        return one;
      }
      pollfd p{output_, POLLIN, 0};
      if (::poll(&p, 1, 30000) <= 0) return "";
      char chunk[4096];
      ssize_t n = ::read(output_, chunk, sizeof chunk);
      if (n <= 0) return "";
      buffer_.append(chunk, static_cast<size_t>(n));
    }
  }
  // Lines up to and including the answer to `id`.
  std::vector<std::string> until_answer(int id) {
    std::vector<std::string> lines;
    const std::string prefix = "{\"id\":" + std::to_string(id) + ",";
    for (std::string l = line(); !l.empty(); l = line()) {
      lines.push_back(l);
      if (l.starts_with(prefix)) break;
    }
    return lines;
  }
  int wait_exit() {
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

 private:
  pid_t pid_ = -1;
  int input_ = -1;
  int output_ = -1;
  std::string buffer_;
};

class HeadlessProgramTest : public ::testing::Test {
 protected:
  TempDir dir;
  LoopbackServer backend;
  velmora::testing::NoLocalServices services{dir / "programdata"};

  void SetUp() override {
    backend.reply("GET", "/api/kossam/desktop/discovery", 200,
                  R"({"success":true,"kossam":{"baseUrl":"b","environment":"e","minimumDesktopVersion":"0.1.743",)"
                  R"("maintenance":false}})");
    std::filesystem::create_directories(dir / "bin");
    std::filesystem::create_directories(dir / "runtime");
    write_file(dir / "bin" / "xdg-open", "#!/bin/sh\nprintf '%s\\n' \"$#\" \"$1\" >> \"$XDG_OPEN_RECORD\"\n");
    std::filesystem::permissions(dir / "bin" / "xdg-open", std::filesystem::perms::owner_all);
  }

  // Runs the program with these input lines and returns its standard output lines.
  // The program's environment: every folder it uses below the test's own.
  std::vector<std::pair<std::string, std::string>> program_env(const std::string& backend_url) const {
    const char* path = std::getenv("PATH");
    auto env = services.env();
    env.insert(env.end(), {{"LOCALAPPDATA", (dir / "appdata").string()},
            {"XDG_CONFIG_HOME", (dir / "config").string()},
            {"XDG_RUNTIME_DIR", (dir / "runtime").string()},
            {"XDG_DATA_HOME", (dir / "data").string()},
            {"USERPROFILE", (dir / "profile").string()},
            {"KOSSAM_MAIN_BACKEND_BASE_URL", backend_url},
            {"NO_PROXY", "127.0.0.1,localhost"},
            {"PATH", (dir / "bin").string() + ":" + (path ? path : "/usr/bin:/bin")},
            {"XDG_OPEN_RECORD", (dir / "xdg-open.txt").string()}});
    return env;
  }

  // Runs the program to its end with these input lines.
  Result<ProcessOutput> run_to_end(const std::vector<std::string>& lines) {
    ProcessRequest request;
    request.program = kProgram;
    request.args = {"--headless"};
    std::string input;
    for (const auto& line : lines) input += line + "\n";
    request.stdin_bytes = input;
    request.env = program_env(backend.url());
    request.timeout = std::chrono::seconds(60);
    return system_process_runner().run(request);
  }

  // Runs the program with these input lines and returns its standard output lines.
  std::vector<std::string> run(const std::vector<std::string>& lines, int* exit_code) {
    auto output = run_to_end(lines);
    EXPECT_TRUE(output.ok()) << (output.ok() ? "" : output.error().full());
    if (!output.ok()) return {};
    *exit_code = output->exit_code.value_or(-1);
    std::vector<std::string> out;
    size_t start = 0;
    for (size_t nl; (nl = output->stdout_bytes.find('\n', start)) != std::string::npos; start = nl + 1)
      out.push_back(output->stdout_bytes.substr(start, nl - start));
    EXPECT_EQ(start, output->stdout_bytes.size()) << "output ends inside a line";
    return out;
  }

  // Asks a started program for its version, the first answer of the tests on what it loads for it.
  static void expect_version_answer(InteractiveProgram& program) {
    program.send(R"({"id":1,"cmd":"app.version","window":"main"})");
    auto lines = program.until_answer(1);
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back(), std::string(R"({"id":1,"ok":")") + kAppVersion + "\"}");
  }
  // Whether the running program has a file of this name mapped.
  static bool mapped(InteractiveProgram& program, const char* library) {
    return read_file("/proc/" + std::to_string(program.pid()) + "/maps").find(library) != std::string::npos;
  }

  // The detached xdg-open may finish after the program has quit.
  std::string xdg_open_record(size_t lines) {
    for (int i = 0; i < 2000; ++i) {
      std::string text = read_file(dir / "xdg-open.txt");
      if (static_cast<size_t>(std::count(text.begin(), text.end(), '\n')) >= lines) return text;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return read_file(dir / "xdg-open.txt");
  }
};

TEST_F(HeadlessProgramTest, AnswersEveryCommandAndQuitsAtTheEndOfInput) {
  const std::vector<std::string> input = {
      R"({"id":1,"cmd":"get_desktop_settings","args":{}})",
      R"({"id":2,"cmd":"set_auto_update_enabled","args":{"enabled":true}})",
      R"({"id":3,"cmd":"check_for_update"})",
      R"x({"id":4,"cmd":"open_external_url","args":{"url":"https://example.com/?a=1&b=$(reboot)"}})x",
      R"({"id":5,"cmd":"open_external_url","args":{"url":"file:///etc/passwd"}})",
      R"({"id":6,"cmd":"report_client_error","args":{"request":["ui.widget","boom",null]}})",
      R"({"id":7,"cmd":"no_such_command","args":{}})",
      R"({"id":8,"cmd":"pause_sync","args":{}})",
      R"({"id":9,"cmd":"set_auto_update_enabled","args":{"enabled":"yes"}})",
      R"({"id":10,"cmd":"get_ai_session_token","args":{}})",
      R"({"id":11,"cmd":"resume_sync","args":{}})",
      R"({"id":12,"cmd":"report_client_log","args":{"request":{"level":"warn","source":"ui.x","message":"m"}}})",
      R"({"id":13,"cmd":"get_desktop_settings","args":{}})",
  };
  int code = -1;
  auto lines = run(input, &code);
  EXPECT_EQ(code, 0);

  // The widget is announced first; the start-up refresh may publish before the input runs out.
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.front(), R"({"event":"widget-shown","payload":{}})");
  std::map<int, std::string> answers;  // id -> the rest of the line, exactly as written
  for (const auto& line : lines) {
    auto parsed = json::parse(line, nullptr, false);
    if (parsed.is_object() && parsed.contains("event")) {
      EXPECT_TRUE(parsed["event"] == "widget-shown" || parsed["event"] == "dashboard-cache-updated") << line;
      continue;
    }
    ASSERT_TRUE(parsed.is_object() && parsed.contains("id")) << "not an answer: " << line;
    const std::string prefix = "{\"id\":" + parsed["id"].dump() + ",";
    ASSERT_TRUE(line.starts_with(prefix)) << line;
    EXPECT_TRUE(answers.emplace(parsed["id"].get<int>(), line.substr(prefix.size())).second) << "twice: " << line;
  }
  const std::string download = backend.url() + "/desktop/windows/download";
  const std::map<int, std::string> expected = {
      {1, R"("ok":{"autoUpdateEnabled":false}})"},
      {2, R"("ok":{"autoUpdateEnabled":true}})"},
      {3, R"("ok":{"updateAvailable":true,"currentVersion":"0.1.742","latestVersion":"0.1.743","downloadUrl":")" +
              download + "\"}}"},
      {4, R"("ok":null})"},
      {5, R"("error":"only http and https addresses can be opened in the browser"})"},
      {6, R"("ok":null})"},
      {7, R"("error":"Command no_such_command not found"})"},
      {8, R"("ok":null})"},
      {9, R"("error":"invalid argument `enabled` of command `set_auto_update_enabled`: invalid type: string \"yes\", expected a boolean"})"},
      {10, R"("ok":null})"},
      {11, R"("ok":null})"},
      {12, R"("ok":null})"},
      {13, R"("ok":{"autoUpdateEnabled":true}})"},
  };
  EXPECT_EQ(answers, expected);

  EXPECT_EQ(xdg_open_record(2), "1\nhttps://example.com/?a=1&b=$(reboot)\n");
  EXPECT_EQ(read_file(dir / "appdata" / "Kossam" / "desktop-preferences.json"), "{\n  \"autoUpdateEnabled\": true\n}");
  const std::string log = read_file(dir / "appdata" / "Kossam" / "desktop-error-report.log");
  for (const char* entry : {"] INFO settings.auto_update: Enabling automatic updates\n\n",
                            "] INFO external.open: Opening external URL in default browser\n\n",
                            "] ERROR ui.widget: boom\n\n", "] INFO sync.pause: Pausing sync\n\n",
                            "] INFO sync.resume: Resuming sync\n\n", "] warn ui.x: m\n\n"})
    EXPECT_NE(log.find(entry), std::string::npos) << entry;
  EXPECT_EQ(backend.request_count(), 1u);
}

TEST_F(HeadlessProgramTest, SignsInRefreshesTheDashboardAndSendsItsEvent) {
  FakeBackend fake;
  fake.add_account("tester@example.com", "secret");
  fake.accept_unregistered_devices(true);
  InteractiveProgram program(program_env(fake.url()));
  ASSERT_TRUE(program.started());
  // The start-up announcements come first: the widget, then the background refresh's first pass.
  EXPECT_EQ(program.line(), R"({"event":"widget-shown","payload":{}})");
  EXPECT_TRUE(program.line().starts_with(R"({"event":"dashboard-cache-updated",)"));

  program.send(R"({"id":1,"cmd":"login","args":{"request":{"email":" tester@example.com ","password":"secret"}}})");
  EXPECT_EQ(program.until_answer(1), std::vector<std::string>{R"({"id":1,"ok":null})"});

  program.send(R"({"id":2,"cmd":"refresh_dashboard_cache","args":{}})");
  auto lines = program.until_answer(2);
  ASSERT_EQ(lines.size(), 2u);
  auto event = json::parse(lines[0]);
  EXPECT_EQ(event["event"], "dashboard-cache-updated");
  EXPECT_EQ(event["payload"]["profileData"]["data"]["profile"]["displayName"], "Velmora Tester")
      << event["payload"].dump();
  EXPECT_EQ(lines[1], R"({"id":2,"ok":null})");

  program.send(R"({"id":3,"cmd":"get_cached_profile_data","args":{}})");
  lines = program.until_answer(3);
  ASSERT_EQ(lines.size(), 1u);
  auto section = json::parse(lines[0])["ok"];
  EXPECT_EQ(section["data"], event["payload"]["profileData"]["data"]);
  EXPECT_TRUE(section["updatedAt"].is_string());

  program.send(R"({"id":4,"cmd":"desktop_api_request","args":{"request":["GET","/auth/session"]}})");
  EXPECT_EQ(program.until_answer(4),
            std::vector<std::string>{R"({"id":4,"ok":{"status":200,"ok":true,"body":{"user":{"email":"tester@example.com"}}}})"});

  program.send(R"({"id":5,"cmd":"check_for_update"})");
  EXPECT_EQ(program.until_answer(5),
            std::vector<std::string>{R"({"id":5,"ok":{"updateAvailable":false,"currentVersion":"0.1.742",)"
                                     R"("latestVersion":"0.1.742","downloadUrl":")" + fake.url() +
                                     R"(/desktop/windows/download"}})"});

  program.send(R"({"id":6,"cmd":"open_authenticated_web_route","args":{"route":"/app/dashboard"}})");
  EXPECT_EQ(program.until_answer(6), std::vector<std::string>{R"({"id":6,"ok":null})"});
  EXPECT_TRUE(xdg_open_record(2).starts_with("1\n" + fake.url() + "/web/handoff?code="));

  program.close_input();
  EXPECT_EQ(program.line(), "");  // nothing more on standard output
  EXPECT_EQ(program.wait_exit(), 0);
  // The quit emptied the write-ahead log into the database.
  std::error_code ec;
  auto wal = std::filesystem::file_size(dir / "appdata" / "Kossam" / "kossam.sqlite3-wal", ec);
  EXPECT_TRUE(ec || wal == 0) << wal;
}

// A Linux user as the program meets one: no Windows variables, no XDG variables, only HOME. Every file
// lands below HOME, the data folders are private, the files with account data are the user's alone,
// and nothing is written to the temporary folder.
TEST_F(HeadlessProgramTest, ALinuxUserKeepsEveryFileBelowHomeAndPrivate) {
  FakeBackend fake;
  fake.add_account("tester@example.com", "secret");
  fake.accept_unregistered_devices(true);
  std::filesystem::create_directories(dir / "home");
  std::filesystem::create_directories(dir / "tmp");
  const char* path = std::getenv("PATH");
  auto env = services.env();
  env.insert(env.end(), {{"HOME", (dir / "home").string()},
                         {"TMPDIR", (dir / "tmp").string()},
                         {"KOSSAM_MAIN_BACKEND_BASE_URL", fake.url()},
                         {"NO_PROXY", "127.0.0.1,localhost"},
                         {"PATH", (dir / "bin").string() + ":" + (path ? path : "/usr/bin:/bin")},
                         {"XDG_OPEN_RECORD", (dir / "xdg-open.txt").string()}});
  InteractiveProgram program(env,
                             {"LOCALAPPDATA", "USERPROFILE", "XDG_DATA_HOME", "XDG_CONFIG_HOME", "XDG_RUNTIME_DIR",
                              "XDG_CACHE_HOME"});
  ASSERT_TRUE(program.started());
  EXPECT_EQ(program.line(), R"({"event":"widget-shown","payload":{}})");
  program.send(R"({"id":1,"cmd":"login","args":{"request":{"email":"tester@example.com","password":"secret"}}})");
  EXPECT_EQ(program.until_answer(1).back(), R"({"id":1,"ok":null})");
  program.send(R"({"id":2,"cmd":"set_auto_update_enabled","args":{"enabled":true}})");
  EXPECT_EQ(program.until_answer(2).back(), R"({"id":2,"ok":{"autoUpdateEnabled":true}})");
  program.send(R"({"id":3,"cmd":"report_client_error","args":{"request":["ui.widget","boom",null]}})");
  EXPECT_EQ(program.until_answer(3).back(), R"({"id":3,"ok":null})");
  program.close_input();
  EXPECT_EQ(program.wait_exit(), 0);

  const auto data = dir / "home" / ".local" / "share" / "Kossam";
  for (const char* name : {"desktop-error-report.log", "desktop-preferences.json", "supabase-session.dpapi"})
    EXPECT_TRUE(std::filesystem::is_regular_file(data / name)) << name;
  EXPECT_TRUE(std::filesystem::is_empty(dir / "tmp"));
  using std::filesystem::perms;
  const auto mode = [](const std::filesystem::path& p) { return std::filesystem::symlink_status(p).permissions(); };
  EXPECT_EQ(mode(data), perms::owner_all);
  std::vector<std::string> files;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(dir / "home")) {
    const auto relative = std::filesystem::relative(entry.path(), dir / "home").string();
    files.push_back(relative);
    if (entry.is_directory()) continue;
    // Every file the program keeps is the user's alone.
    EXPECT_EQ(mode(entry.path()), perms::owner_read | perms::owner_write) << relative;
  }
  for (const char* account_file : {".local/share/Kossam/kossam.sqlite3", ".local/share/Kossam/supabase-session.dpapi"})
    EXPECT_NE(std::find(files.begin(), files.end(), account_file), files.end()) << account_file;
  // Nothing else of the test's folder was touched but what the test made itself.
  std::vector<std::string> top;
  for (const auto& entry : std::filesystem::directory_iterator(dir.path())) top.push_back(entry.path().filename());
  std::sort(top.begin(), top.end());
  EXPECT_EQ(top, (std::vector<std::string>{"bin", "home", "runtime", "tmp"}));
}

// SIGTERM, SIGINT and the end of input all run the one quit routine and end with status 0.
TEST_F(HeadlessProgramTest, EveryQuitRequestRunsTheQuitRoutine) {
  const auto log_path = dir / "appdata" / "Kossam" / "desktop-error-report.log";
  for (int how : {SIGTERM, SIGINT, 0}) {
    std::filesystem::remove(log_path);
    InteractiveProgram program(program_env(backend.url()));
    ASSERT_TRUE(program.started());
    ASSERT_EQ(program.line(), R"({"event":"widget-shown","payload":{}})");
    if (how == 0)
      program.close_input();
    else
      program.signal(how);
    EXPECT_EQ(program.wait_exit(), 0) << how;
    const std::string log = read_file(log_path), entry = "] INFO app.quit: Quitting desktop app\n\n";
    EXPECT_NE(log.find(entry), std::string::npos) << how << log;
    EXPECT_EQ(log.find(entry), log.rfind(entry)) << how << log;
  }
}

// Headless, nothing of GTK or WebKit is mapped, even with a display named: the display shell is a
// module of its own, loaded only for a display.
TEST_F(HeadlessProgramTest, LoadsNeitherGtkNorWebKit) {
  auto env = program_env(backend.url());
  env.emplace_back("DISPLAY", ":4242");
  InteractiveProgram program(env);
  ASSERT_TRUE(program.started());
  ASSERT_NO_FATAL_FAILURE(expect_version_answer(program));
  ASSERT_TRUE(mapped(program, "kossam_ui"));
  for (const char* library : {"libgtk-3", "libgdk-3", "libwebkit2gtk", "libjavascriptcoregtk", "kossam_gtk_shell"})
    EXPECT_FALSE(mapped(program, library)) << library;
  program.close_input();
  EXPECT_EQ(program.wait_exit(), 0);
}

// libcurl and the libraries it brings are not loaded for the first answer, only by the first request
// (here the update check's), which then goes out as before.
TEST_F(HeadlessProgramTest, LoadsLibcurlOnlyForItsFirstRequest) {
  InteractiveProgram program(program_env(backend.url()));
  ASSERT_TRUE(program.started());
  ASSERT_NO_FATAL_FAILURE(expect_version_answer(program));
  for (const char* library : {"libcurl", "libssl", "libnghttp2", "libgnutls", "libldap"})
    EXPECT_FALSE(mapped(program, library)) << library;

  program.send(R"({"id":2,"cmd":"check_for_update"})");
  auto lines = program.until_answer(2);
  ASSERT_FALSE(lines.empty());
  EXPECT_TRUE(lines.back().starts_with(R"({"id":2,"ok":{"updateAvailable":true,)")) << lines.back();
  EXPECT_EQ(backend.request_count(), 1u);
  EXPECT_TRUE(mapped(program, "libcurl"));
  program.close_input();
  EXPECT_EQ(program.wait_exit(), 0);
}

// On a start where the key and identity exist already, nothing is sealed, signed or hashed before the
// first answer, so libcrypto is not loaded for it.
TEST_F(HeadlessProgramTest, LoadsLibcryptoOnlyWhenSomethingNeedsIt) {
  auto first = run_to_end({});  // makes the key and the identity
  ASSERT_TRUE(first.ok()) << first.error().full();
  ASSERT_EQ(first->exit_code, 0);
  InteractiveProgram program(program_env(backend.url()));
  ASSERT_TRUE(program.started());
  ASSERT_NO_FATAL_FAILURE(expect_version_answer(program));
  EXPECT_FALSE(mapped(program, "libcrypto"));
  program.close_input();
  EXPECT_EQ(program.wait_exit(), 0);
}

// The libraries a program names for the dynamic loader (DT_NEEDED), read from its dynamic section.
std::vector<std::string> needed_libraries(const std::string& program) {
  std::ifstream file(program, std::ios::binary);
  auto read = [&file](uint64_t offset, void* into, size_t size) {
    file.seekg(static_cast<std::streamoff>(offset));
    return static_cast<bool>(file.read(static_cast<char*>(into), static_cast<std::streamsize>(size)));
  };
  std::vector<std::string> names;
  Elf64_Ehdr header{};
  if (!read(0, &header, sizeof header)) return names;
  auto section = [&](size_t index) {
    Elf64_Shdr s{};
    if (index < header.e_shnum) (void)read(header.e_shoff + index * sizeof s, &s, sizeof s);
    return s;
  };
  for (size_t i = 0; i < header.e_shnum; ++i) {
    const Elf64_Shdr dynamic = section(i);
    if (dynamic.sh_type != SHT_DYNAMIC) continue;
    const Elf64_Shdr strings = section(dynamic.sh_link);
    std::string text(strings.sh_size, '\0');
    if (!read(strings.sh_offset, text.data(), text.size())) return names;
    for (uint64_t at = 0; at + sizeof(Elf64_Dyn) <= dynamic.sh_size; at += sizeof(Elf64_Dyn)) {
      Elf64_Dyn entry{};
      if (!read(dynamic.sh_offset + at, &entry, sizeof entry)) break;
      if (entry.d_tag == DT_NEEDED && entry.d_un.d_val < text.size()) names.emplace_back(text.c_str() + entry.d_un.d_val);
    }
  }
  return names;
}

// The program links none of the libraries it opens at their first use: the dynamic loader maps none
// of them, nor what they bring, before main.
TEST(HeadlessProgramFile, NamesNoneOfTheLibrariesItOpensAtTheirFirstUse) {
  const auto needed = needed_libraries(kProgram);
  ASSERT_FALSE(needed.empty());
  EXPECT_NE(std::find_if(needed.begin(), needed.end(), [](const auto& n) { return n.starts_with("libc.so"); }),
            needed.end());
  for (const std::string& name : needed)
    for (const char* deferred : {"libcurl", "libcrypto", "libssl", "libpng", "libz.", "libbrotli", "libfuse"})
      EXPECT_FALSE(name.starts_with(deferred)) << name;
}

// Nor are libpng (with zlib) and brotli's decoder loaded for the first answer: the tray's picture was
// made at build time and no page is served. A picture read loads libpng; the drive folder's mount
// loads libfuse.
TEST_F(HeadlessProgramTest, LoadsLibpngAndLibfuseOnlyWhenUsed) {
  InteractiveProgram program(program_env(backend.url()));
  ASSERT_TRUE(program.started());
  ASSERT_NO_FATAL_FAILURE(expect_version_answer(program));
  for (const char* library : {"libpng", "libz.so", "libbrotli"}) EXPECT_FALSE(mapped(program, library)) << library;

  const uint8_t pixel[] = {10, 20, 30, 255};
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  image.width = 1;
  image.height = 1;
  image.format = PNG_FORMAT_RGBA;
  std::vector<uint8_t> png(PNG_IMAGE_PNG_SIZE_MAX(image));
  png_alloc_size_t size = png.size();
  ASSERT_TRUE(png_image_write_to_memory(&image, png.data(), &size, 0, pixel, 0, nullptr));
  png.resize(size);
  program.send(json{{"id", 2}, {"cmd", "image.from_bytes"}, {"window", "main"}, {"args", {{"bytes", png}}}}.dump());
  auto lines = program.until_answer(2);
  ASSERT_FALSE(lines.empty());
  const json answer = json::parse(lines.back());
  ASSERT_TRUE(answer.contains("ok")) << lines.back();
  program.send(json{{"id", 3}, {"cmd", "image.rgba"}, {"window", "main"}, {"args", {{"rid", answer["ok"]}}}}.dump());
  lines = program.until_answer(3);
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.back(), R"({"id":3,"ok":[10,20,30,255]})");
  EXPECT_TRUE(mapped(program, "libpng"));

#ifdef VELMORA_TEST_FUSE_DRIVE
  if (!platform::fuse_unavailable_reason()) {
    program.send(R"({"id":4,"cmd":"start_windows_provider","args":{}})");
    lines = program.until_answer(4);
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back(), R"({"id":4,"ok":null})");
    EXPECT_TRUE(mapped(program, "libfuse3"));
  }
#endif
  program.close_input();
  EXPECT_EQ(program.wait_exit(), 0);
}

TEST_F(HeadlessProgramTest, EmptyInputQuitsAtOnce) {
  int code = -1;
  auto lines = run({}, &code);
  EXPECT_EQ(code, 0);
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines[0], R"({"event":"widget-shown","payload":{}})");
  for (size_t i = 1; i < lines.size(); ++i)
    EXPECT_TRUE(lines[i].starts_with(R"({"event":"dashboard-cache-updated",)")) << lines[i];
}

TEST_F(HeadlessProgramTest, StartsShowsItsWindowsAnswersAndQuitsCleanly) {
  InteractiveProgram program(program_env(backend.url()));
  ASSERT_TRUE(program.started());
  EXPECT_EQ(program.line(), R"({"event":"widget-shown","payload":{}})");
  EXPECT_TRUE(program.line().starts_with(R"({"event":"dashboard-cache-updated","payload":{"accountSummary":)"));

  program.send(R"({"id":1,"cmd":"set_widget_content_height","args":{"contentHeight":300}})");
  EXPECT_EQ(program.until_answer(1), std::vector<std::string>{R"({"id":1,"ok":null})"});
  program.send(R"({"id":2,"cmd":"toggle_side_tab_popover","args":{}})");
  EXPECT_EQ(program.until_answer(2), (std::vector<std::string>{R"({"event":"side-tab-popover-shown","payload":{}})",
                                                                R"({"id":2,"ok":null})"}));
  program.send(R"({"id":3,"cmd":"toggle_side_tab_popover","args":{}})");
  EXPECT_EQ(program.until_answer(3),
            (std::vector<std::string>{R"({"event":"side-tab-popover-hide-request","payload":{}})",
                                      R"({"id":3,"ok":null})"}));
  program.send(R"({"id":4,"cmd":"start_side_tab_drag","args":{}})");
  EXPECT_EQ(program.until_answer(4), std::vector<std::string>{R"({"id":4,"ok":null})"});
  program.send(R"({"id":5,"cmd":"open_dashboard_route","args":{"route":"/app/settings"}})");
  EXPECT_EQ(program.until_answer(5), std::vector<std::string>{R"({"id":5,"ok":null})"});
  program.send(R"({"id":6,"cmd":"open_dashboard_route","args":{"route":"/app/usage"}})");
  EXPECT_EQ(program.until_answer(6), std::vector<std::string>{R"({"id":6,"ok":null})"});

  program.close_input();
  EXPECT_EQ(program.line(), "");
  EXPECT_EQ(program.wait_exit(), 0);
  const std::string log = read_file(dir / "appdata" / "Kossam" / "desktop-error-report.log");
  EXPECT_TRUE(log.starts_with("[")) << log;
  EXPECT_NE(log.find("] INFO app.startup: Starting Velmora AI desktop app\n\n"), std::string::npos) << log;
  EXPECT_LT(log.find("app.startup"), log.find("Opening local dashboard window\n/app/settings\n\n"));
  EXPECT_NE(log.find("Reusing existing local dashboard window\n/app/usage\n\n"), std::string::npos) << log;
}

TEST_F(HeadlessProgramTest, ASecondInstanceLeavesAtOnceWithoutATrace) {
  const auto log_path = dir / "appdata" / "Kossam" / "desktop-error-report.log";
  {
    InteractiveProgram first(program_env(backend.url()));
    ASSERT_TRUE(first.started());
    ASSERT_EQ(first.line(), R"({"event":"widget-shown","payload":{}})");
    // The drive provider's start runs apart from the set-up; a start asked for joins it, so its answer
    // means everything the start logs is written.
    first.send(R"({"id":6,"cmd":"start_windows_provider","args":{}})");
    ASSERT_FALSE(first.until_answer(6).empty());
    const std::string log_before = read_file(log_path);
    ASSERT_NE(log_before, "");

    auto second = run_to_end({R"({"id":1,"cmd":"pause_sync","args":{}})"});
    ASSERT_TRUE(second.ok()) << second.error().full();
    EXPECT_EQ(second->exit_code, 0);
    EXPECT_EQ(second->stdout_bytes, "");
    EXPECT_EQ(second->stderr_bytes, "");
    // The first instance may still add lines of its own start; the second adds none (its own start
    // would log first of all).
    const std::string log_after = read_file(log_path);
    EXPECT_TRUE(log_after.starts_with(log_before)) << log_after;
    size_t starts = 0;
    for (size_t at = log_after.find("app.startup: Starting"); at != std::string::npos;
         at = log_after.find("app.startup: Starting", at + 1))
      ++starts;
    EXPECT_EQ(starts, 1u) << log_after;

    // The running instance is untouched and still answers.
    first.send(R"({"id":7,"cmd":"get_desktop_settings","args":{}})");
    auto lines = first.until_answer(7);
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back(), R"({"id":7,"ok":{"autoUpdateEnabled":false}})");
    // Leaving this scope kills the first instance outright.
  }
  // The guard goes with the process that held it, however it ended.
  int code = -1;
  auto lines = run({}, &code);
  EXPECT_EQ(code, 0);
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines[0], R"({"event":"widget-shown","payload":{}})");
}

TEST_F(HeadlessProgramTest, WithoutTheSwitchTheProgramSaysWhatItNeeds) {
  ProcessRequest request;
  request.program = kProgram;
  request.env = {{"LOCALAPPDATA", (dir / "appdata").string()}, {"XDG_CONFIG_HOME", (dir / "config").string()}};
  request.timeout = std::chrono::seconds(60);
  auto output = system_process_runner().run(request);
  ASSERT_TRUE(output.ok());
  EXPECT_EQ(output->exit_code, 2);
  EXPECT_EQ(output->stdout_bytes, "");
  EXPECT_NE(output->stderr_bytes.find("--headless"), std::string::npos);
}

}  // namespace
}  // namespace velmora::desktop
