// The real program on a display, used through its widget as a person would (fields typed into,
// buttons pressed through the accessibility tree), against the loopback backend, drive service and
// tunnel service: sign in, "Sync now" brings a drive file into the drive folder, a VPN node connects;
// and where things fail (a connect the service could not set up, a drive session the service no longer
// accepts, a full disk) the widget says what happened.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <future>
#include <optional>
#include <thread>

#include <nlohmann/json.hpp>

#include "base/process_runner.h"
#include "tests/gtk/child_program.h"
#include "tests/gtk/gtk_harness.h"
#include "tests/support/fake_backend.h"
#include "tests/support/local_backend.h"
#include "tests/support/fake_drive_service.h"
#include "tests/support/fake_tunnel_service.h"
#include "tests/support/loopback_port.h"
#include "tests/support/loopback_server.h"
#include "tests/support/private_mounts.h"
#include "tests/support/temp_dir.h"

namespace velmora::desktop {
namespace {

using nlohmann::json;
using testing::ChildProgram;
using testing::keep_screenshot;
using testing::read_file;
using testing::test_display;

const char* kProgram = VELMORA_BINARY_DIR "/desktop/kossam_ui";
const char* kAccessibleView = VELMORA_ACCESSIBLE_VIEW;

// Safety nets, not expectations: every wait ends on its condition, or fails naming what it awaited. A
// step may take as long as a loaded machine needs to start WebKit's processes and draw.
constexpr std::chrono::seconds kStepLimit{120};
// The whole test gives up before CTest's own time-out (300 s), a look at the pages under way
// included, so it fails with its own message and its clean-up (the program's end, its mounts) runs.
constexpr std::chrono::seconds kTestLimit{240};
constexpr std::chrono::seconds kLookLimit{30};
// Each look at the pages is a walk of their whole accessibility tree: a pause between looks leaves
// the machine to the program.
constexpr std::chrono::milliseconds kLookPause{200};
// For a field to show what was typed into it; longer, and the keys went astray.
constexpr std::chrono::seconds kTypedLimit{30};

// Runs the accessibility reader against the program; its output, or an error.
Result<std::string> accessible_view(const std::vector<std::string>& args) {
  ProcessRequest request;
  request.program = kAccessibleView;
  request.args = {"kossam_ui"};
  request.args.insert(request.args.end(), args.begin(), args.end());
  request.timeout = kLookLimit;
  auto out = VEL_TRY(system_process_runner().run(request));
  if (!out.success()) return Error("accessible view " + args.front() + ": " + out.stderr_bytes);
  return out.stdout_bytes;
}

// What the program's pages show: their buttons (with whether they can be pressed), fields (with what
// each holds, and the one with the focus) and texts.
struct AccessibleView {
  json buttons = json::array();
  json fields = json::array();
  json values = json::object();
  std::string focused;
  std::string text;
  std::string problem;  // why the pages could not be read, when they could not

  static AccessibleView read() {
    AccessibleView view;
    auto out = accessible_view({"view"});
    if (!out.ok()) {
      view.problem = out.error().full();
      return view;
    }
    auto parsed = json::parse(*out, nullptr, false);
    if (!parsed.is_object()) {
      view.problem = "the accessibility reader printed no view: " + *out;
      return view;
    }
    view.buttons = parsed.value("buttons", json::array());
    view.fields = parsed.value("fields", json::array());
    view.values = parsed.value("values", json::object());
    view.focused = parsed.value("focused", "");
    view.text = parsed.value("text", "");
    return view;
  }
  size_t buttons_named(const std::string& name) const {
    size_t n = 0;
    for (const auto& b : buttons) n += b.value("name", "") == name;
    return n;
  }
  bool button(const std::string& name) const { return buttons_named(name) > 0; }
  bool enabled(const std::string& name) const {
    for (const auto& b : buttons)
      if (b.value("name", "") == name && b.value("enabled", false)) return true;
    return false;
  }
  bool field(const std::string& name) const {
    for (const auto& f : fields)
      if (f == name) return true;
    return false;
  }
  // A filled field's name carries its text after the label ("Email ada@example.com").
  static bool names(const std::string& name, const std::string& field) {
    return name == field || name.starts_with(field + " ");
  }
  std::string value(const std::string& field) const {
    for (const auto& [name, held] : values.items())
      if (names(name, field) && held.is_string()) return held.get<std::string>();
    return "";
  }
  bool has_focus(const std::string& field) const { return names(focused, field); }
  bool shows(const std::string& words) const { return text.find(words) != std::string::npos; }
};

// Presses a button of the pages; the reader's complaint when there is none by that name.
std::string press(const std::string& button) {
  auto pressed = accessible_view({"press", button});
  return pressed.ok() ? "" : pressed.error().full();
}
constexpr const char* kEmail = "ada@example.com";
constexpr const char* kPassword = "correct horse";
// How the password field shows it: a bullet for each character.
std::string password_shown() {
  std::string bullets;
  for (size_t i = 0; i < std::strlen(kPassword); ++i) bullets += "\u2022";
  return bullets;
}
constexpr const char* kFileText = "notes kept in the drive\n";

// Reads a whole file through the drive folder: its bytes, or the errno of the read that failed.
struct ReadThrough {
  std::string bytes;
  int error = 0;
};
ReadThrough read_through(const std::filesystem::path& path) {
  ReadThrough out;
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return {{}, errno};
  char buffer[1 << 16];
  for (;;) {
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0) {
      out.error = errno;
      break;
    }
    if (n == 0) break;
    out.bytes.append(buffer, static_cast<size_t>(n));
  }
  ::close(fd);
  return out;
}

std::string in_seconds(std::chrono::milliseconds limit) {
  return std::to_string(std::chrono::duration_cast<std::chrono::seconds>(limit).count()) + " s";
}

class KossamUiEndToEndTest : public ::testing::Test {
 protected:
  testing::TempDir dir;
  // The program's mounts (its drive folder, the small data file system) live in a namespace of the
  // test's own, so none outlives the test, even one killed part-way.
  std::optional<testing::PrivateMounts> mounts;
  const std::chrono::steady_clock::time_point give_up = std::chrono::steady_clock::now() + kTestLimit;
  testing::FakeBackend backend;
  testing::FakeDriveService drive;
  testing::LoopbackServer node_probe;
  testing::LoopbackPort no_private_server;  // closed: the program finds no home server service
  std::unique_ptr<testing::FakeTunnelService> tunnel;
  std::map<std::string, std::string> env;

  void SetUp() override {
    test_display();
    ASSERT_TRUE(test_display().start_session_bus().ok());
    // Entered after the display and the bus have started: they serve the whole test program.
    mounts.emplace();
    tunnel = std::make_unique<testing::FakeTunnelService>(dir / "programdata" / "VelmoraAI", "tunnel-token");

    backend.add_account(kEmail, kPassword);
    // Drive sessions name the fake drive service; VPN nodes, provisioning and the home-server routes
    // answer as the local backend does.
    testing::wire_local_backend(backend, drive, node_probe);
    tunnel->reply("POST", "/connect", 200, testing::FakeTunnelService::connected_body("as-1", "node-ams", "peer-1"));
    tunnel->before("/connect", [this] {
      tunnel->set_status(testing::FakeTunnelService::connected_body("as-1", "node-ams", "peer-1"));
    });
    tunnel->before("/disconnect", [this] { tunnel->set_status(testing::FakeTunnelService::idle_body()); });

    // A Linux user's environment: folders from HOME alone, a private runtime folder.
    std::filesystem::create_directories(dir / "home");
    std::filesystem::create_directories(dir / "run");
    ::chmod((dir / "run").c_str(), 0700);
    env = {{"HOME", (dir / "home").string()},
           {"LOCALAPPDATA", ""},
           {"USERPROFILE", ""},
           {"XDG_CONFIG_HOME", ""},
           {"XDG_DATA_HOME", ""},
           {"XDG_CACHE_HOME", ""},
           {"XDG_RUNTIME_DIR", (dir / "run").string()},
           {"ProgramData", (dir / "programdata").string()},
           {"KOSSAM_MAIN_BACKEND_BASE_URL", backend.url()},
           {"VELMORA_TUNNEL_SERVICE_URL", tunnel->url()},
           {"VELMORA_PRIVATE_SERVER_URL", "http://127.0.0.1:" + std::to_string(no_private_server.port())},
           {"NO_PROXY", "127.0.0.1,localhost"}};
  }

  void TearDown() override {
    // A program killed part-way leaves its drive folder mounted.
    ::umount2((dir / "home" / "Kossam").c_str(), MNT_DETACH);
    mounts.reset();
  }

  // What is left of the step's limit, and of the test's.
  std::chrono::milliseconds step_limit() const {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(give_up - std::chrono::steady_clock::now());
    return std::clamp<std::chrono::milliseconds>(left, std::chrono::milliseconds(0), kStepLimit);
  }

  // Waits, within the step's limit and while the program runs, for `awaited`: its pages showing what
  // `ready` looks for. `view` keeps the last look.
  ::testing::AssertionResult wait_for(ChildProgram& program, const std::string& awaited,
                                      const std::function<bool(const AccessibleView&)>& ready, AccessibleView& view,
                                      std::chrono::milliseconds shorter = kStepLimit) {
    const auto limit = std::min(step_limit(), shorter);
    const auto end = std::chrono::steady_clock::now() + limit;
    for (;;) {
      view = AccessibleView::read();
      if (ready(view)) return ::testing::AssertionSuccess();
      if (!program.running())
        return ::testing::AssertionFailure() << "the program ended before " << awaited << "; its pages showed:\n"
                                             << view.text << view.problem << "\n" << program_log();
      if (std::chrono::steady_clock::now() >= end)
        return ::testing::AssertionFailure() << "no " << awaited << " within " << in_seconds(limit)
                                             << "; the pages show:\n" << view.text << view.problem << "\n" << program_log();
      std::this_thread::sleep_for(kLookPause);
    }
  }

  // The same for a condition of the program's folders.
  ::testing::AssertionResult wait_until(ChildProgram& program, const std::string& awaited,
                                        const std::function<bool()>& ready) {
    const auto limit = step_limit();
    if (program.wait_until(ready, limit)) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << (program.running() ? "no " + awaited + " within " + in_seconds(limit)
                                                               : "the program ended before " + awaited)
                                         << "\n" << program_log();
  }

  // Reads a file through the drive folder on a thread of its own, within the step's limit: a fetch
  // that never ends kills the program, which ends the read, and the test fails.
  std::optional<ReadThrough> read_in_time(ChildProgram& program, const std::filesystem::path& path) {
    auto reading = std::async(std::launch::async, [path] { return read_through(path); });
    if (reading.wait_for(step_limit()) == std::future_status::ready) return reading.get();
    program.signal(SIGKILL);
    reading.wait();
    return std::nullopt;
  }

  // Ends the program as the environment does and waits for it within the step's limit.
  void quit(ChildProgram& program) {
    program.signal(SIGTERM);
    const auto limit = step_limit();
    const auto code = program.wait(limit);
    ASSERT_TRUE(code.has_value()) << "the program did not end within " << in_seconds(limit) << " of SIGTERM\n"
                                  << program_log();
    EXPECT_EQ(*code, 0) << program_log();
  }

  // The widget's window (the larger of the two the program titles "Velmora AI").
  std::string widget_window() {
    auto found = test_display().tool("xdotool", {"search", "--onlyvisible", "--name", "^Velmora AI$"}).value_or("");
    for (size_t start = 0, end; (end = found.find('\n', start)) != std::string::npos; start = end + 1) {
      std::string id = found.substr(start, end - start);
      auto geometry = test_display().tool("xdotool", {"getwindowgeometry", id}).value_or("");
      if (geometry.find("Geometry: 48x48") == std::string::npos) return id;
    }
    return "";
  }

  // Types into a field of the page the way a keyboard does, once the field has the focus, and waits
  // for the field to show `shown`. On a loaded machine a key can still go astray; the field is then
  // emptied and typed into again, a few times at most.
  void type_into(ChildProgram& program, const std::string& field, const std::string& text, const std::string& shown) {
    AccessibleView view;
    for (int attempt = 1;; ++attempt) {
      auto focused = accessible_view({"focus", field});
      ASSERT_TRUE(focused.ok()) << focused.error().full();
      ASSERT_TRUE(wait_for(program, "focus in the " + field + " field",
                           [&](const AccessibleView& v) { return v.has_focus(field); }, view));
      ASSERT_TRUE(test_display().tool("xdotool", {"key", "ctrl+a", "BackSpace"}).ok());
      ASSERT_TRUE(test_display().tool("xdotool", {"type", "--delay", "5", text}).ok());
      auto took = wait_for(program, "typed text in the " + field + " field",
                           [&](const AccessibleView& v) { return v.value(field) == shown; }, view, kTypedLimit);
      if (took) return;
      ASSERT_LT(attempt, 3) << took.message() << "\nthe field holds \"" << view.value(field) << "\"";
    }
  }

  // From the sign-in page to the drive card, by keyboard.
  void sign_in(testing::ChildProgram& program) {
    AccessibleView view;
    ASSERT_TRUE(wait_for(program, "sign-in page", [](const AccessibleView& v) { return v.field("Email") && v.button("Sign in"); }, view));
    const std::string widget = widget_window();
    ASSERT_FALSE(widget.empty());
    ASSERT_TRUE(test_display().tool("xdotool", {"windowactivate", "--sync", widget}).ok());
    ASSERT_NO_FATAL_FAILURE(type_into(program, "Email", kEmail, kEmail));
    ASSERT_NO_FATAL_FAILURE(type_into(program, "Password", kPassword, password_shown()));
    ASSERT_EQ(press("Sign in"), "");
    ASSERT_TRUE(wait_for(program, "drive card with its \"Sync now\" enabled after the sign-in",
                         [](const AccessibleView& v) { return v.enabled("Sync now"); }, view));
  }

  std::string program_log() const {
    return read_file(dir / "stderr.txt") + read_file(dir / "home" / ".local" / "share" / "Kossam" / "desktop-error-report.log");
  }
};

TEST_F(KossamUiEndToEndTest, SignInSyncADriveFileAndConnectAVpnNode) {
  ChildProgram program(kProgram, {}, env, dir / "stderr.txt");
  ASSERT_TRUE(program.started());

  // Signed out, the widget asks for the account; signed in, the drive card with its manual sync.
  ASSERT_NO_FATAL_FAILURE(sign_in(program));
  EXPECT_EQ(backend.count("POST", "/auth/login"), 1u);
  keep_screenshot("kossam_ui-e2e-signed-in");

  // A file appears in the cloud drive; "Sync now" lists it and makes it readable in the drive folder.
  AccessibleView view;
  drive.add_file({"file-1", "notes.txt", std::nullopt, kFileText});
  ASSERT_EQ(press("Sync now"), "");
  // A file outside any folder sits at the top of the drive folder; reading it fetches its content.
  const auto file = dir / "home" / "Kossam" / "notes.txt";
  EXPECT_TRUE(wait_until(program, "notes.txt readable in the drive folder", [&] { return read_file(file) == kFileText; }));
  EXPECT_EQ(drive.requests_to("/desktop/user/files/file-1/download").size(), 1u);
  // The card's facts are drawn in capitals; the file count reads 1.
  EXPECT_TRUE(wait_for(program, "file count of 1 on the drive card",
                       [](const AccessibleView& v) { return v.shows("FILES AND FOLDERS\n1\n"); }, view));
  keep_screenshot("kossam_ui-e2e-synced");

  // The VPN: the node is listed with its measured latency, then connected.
  ASSERT_TRUE(wait_for(program, "Amsterdam node with its latency",
                       [](const AccessibleView& v) { return v.shows("Amsterdam") && v.shows(" ms"); }, view));
  ASSERT_EQ(view.buttons_named("Connect"), 1u) << view.text;
  ASSERT_EQ(press("Connect"), "");
  EXPECT_TRUE(wait_for(program, "connected VPN with its \"Disconnect\"",
                       [](const AccessibleView& v) { return v.shows("Connected to") && v.button("Disconnect"); }, view));
  const size_t said = view.text.find("Connected to");
  EXPECT_NE(view.text.substr(said == std::string::npos ? view.text.size() : said, 40).find("Amsterdam"),
            std::string::npos)
      << view.text;
  EXPECT_TRUE(view.button("Disconnect")) << view.text;
  keep_screenshot("kossam_ui-e2e-vpn-connected");

  size_t connects = 0;
  for (const auto& request : tunnel->requests()) {
    if (request.method != "POST" || request.path != "/connect") continue;
    ++connects;
    auto body = json::parse(request.body, nullptr, false);
    EXPECT_EQ(body.value("configText", ""), "[Interface]\nPrivateKey = test-only\n") << request.body;
  }
  EXPECT_EQ(connects, 1u);
  auto provision = json::parse(backend.last_request_to("/api/vpn/provision").body, nullptr, false);
  EXPECT_EQ(provision.value("selectedNodeId", json()).dump(), "\"node-ams\"") << provision.dump();
  // Calls made before the key's registration cannot be checked; every other signature verified.
  for (const auto& failure : backend.signature_failures())
    EXPECT_NE(failure.find("no key registered for the device"), std::string::npos) << failure;

  // Quitting takes the tunnel down and unmounts the drive folder.
  ASSERT_NO_FATAL_FAILURE(quit(program));
  bool disconnected = false;
  for (const auto& request : tunnel->requests()) disconnected |= request.method == "POST" && request.path == "/disconnect";
  EXPECT_TRUE(disconnected);
}

// Three failures in one session, as a user meets them: the VPN's service cannot set up its tunnel, the
// drive service stops accepting the session while a file is opened, and the disk the program keeps
// its files on is full. Each leaves a true text on the widget and nothing stale.
TEST_F(KossamUiEndToEndTest, AFailedConnectARejectedSessionAndAFullDiskSayWhatHappened) {
  // The program's data folder on a small file system of its own, so a large file cannot be fetched.
  const auto data = dir / "home" / ".local" / "share" / "Kossam";
  std::filesystem::create_directories(data);
  if (::mount("kossam-e2e", data.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, "size=24m,mode=0700") != 0)
    GTEST_SKIP() << "a small file system cannot be mounted here: " << std::strerror(errno);
  struct Unmount {
    std::filesystem::path at;
    ~Unmount() { ::umount2(at.c_str(), MNT_DETACH); }
  } unmount{data};

  // The tunnel service answers the connect as it does when its tunnel could not be set up.
  tunnel->reply("POST", "/connect", 500,
                R"({"error":"Morvek is still setting up. Please restart Velmora AI or reinstall the latest update if this keeps showing.","success":false})");
  tunnel->before("/connect", [this] { tunnel->set_status(testing::FakeTunnelService::idle_body()); });
  drive.add_file({"file-1", "notes.txt", std::nullopt, kFileText});
  drive.add_file({"file-big", "big.bin", std::nullopt, std::string(40u << 20, 'b')});

  ChildProgram program(kProgram, {}, env, dir / "stderr.txt");
  ASSERT_TRUE(program.started());
  ASSERT_NO_FATAL_FAILURE(sign_in(program));

  // 1. A failed connect: the plain reason, the service's own words only under Details.
  AccessibleView view;
  ASSERT_TRUE(wait_for(program, "Amsterdam node with its \"Connect\"",
                       [](const AccessibleView& v) { return v.shows("Amsterdam") && v.button("Connect"); }, view));
  ASSERT_EQ(press("Connect"), "");
  ASSERT_TRUE(wait_for(program, "\"The VPN could not be turned on\" after the failed connect",
                       [](const AccessibleView& v) { return v.shows("The VPN could not be turned on"); }, view));
  EXPECT_TRUE(view.shows("failed to set up the tunnel")) << view.text;
  EXPECT_FALSE(view.shows("Morvek")) << view.text;
  EXPECT_FALSE(view.button("Disconnect")) << view.text;
  keep_screenshot("kossam_ui-e2e-failed-connect");

  // 2. The drive service turns the session down while a file is opened: the program signs in again
  //    and the file opens; the status never claims the sign-in was restored meanwhile.
  ASSERT_EQ(press("Sync now"), "");
  const auto folder = dir / "home" / "Kossam";
  // The files are opened once the sync has ended: a fetch that fails while a cycle runs leaves the
  // status to the cycle's end instead.
  ASSERT_TRUE(wait_for(program, "end of the manual sync, with notes.txt in the drive folder", [&](const AccessibleView& v) {
    return v.enabled("Sync now") && std::filesystem::exists(folder / "notes.txt");
  }, view));
  const size_t refreshes = backend.count("POST", "/auth/refresh");
  drive.fail_next("/desktop/user/files/file-1/download", 401);
  const auto notes = read_in_time(program, folder / "notes.txt");
  ASSERT_TRUE(notes) << "reading notes.txt did not end within the step's limit\n" << program_log();
  EXPECT_EQ(notes->error, 0) << std::strerror(notes->error) << program_log();
  EXPECT_EQ(notes->bytes, kFileText);
  EXPECT_GT(backend.count("POST", "/auth/refresh"), refreshes) << "a 401 from the drive refreshes the sign-in first";
  view = AccessibleView::read();
  EXPECT_EQ(view.problem, "");
  EXPECT_FALSE(view.shows("Login restored")) << view.text;
  keep_screenshot("kossam_ui-e2e-session-renewed");

  // 3. A full disk: the read fails, and the drive card names the file and the reason.
  const auto big = read_in_time(program, folder / "big.bin");
  ASSERT_TRUE(big) << "reading big.bin did not end within the step's limit\n" << program_log();
  EXPECT_NE(big->error, 0) << "a file that could not be fetched must not read as whole";
  EXPECT_LT(big->bytes.size(), 40u << 20);
  // The widget reads a status that no sync changed at its own pace (every 30 s while idle): the
  // longest wait of the test. The note can come a poll before the badge changes; a badge that stays
  // "Up to date" fails here.
  EXPECT_TRUE(wait_for(program, "\"The disk is full\" without \"Up to date\" after the failed fetch",
                       [](const AccessibleView& v) { return v.shows("The disk is full") && !v.shows("Up to date"); }, view));
  EXPECT_TRUE(view.shows("could not fetch 1 files: big.bin")) << view.text;
  keep_screenshot("kossam_ui-e2e-disk-full");

  ASSERT_NO_FATAL_FAILURE(quit(program));
}

}  // namespace
}  // namespace velmora::desktop
