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

#include <cerrno>
#include <cstring>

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

// Runs the accessibility reader against the program; its output, or an error.
Result<std::string> accessible_view(const std::vector<std::string>& args) {
  ProcessRequest request;
  request.program = kAccessibleView;
  request.args = {"kossam_ui"};
  request.args.insert(request.args.end(), args.begin(), args.end());
  request.timeout = std::chrono::seconds(20);
  auto out = VEL_TRY(system_process_runner().run(request));
  if (!out.success()) return Error("accessible view " + args.front() + ": " + out.stderr_bytes);
  return out.stdout_bytes;
}

// What the program's pages show: their buttons (with whether they can be pressed), fields and texts.
struct AccessibleView {
  json buttons = json::array();
  json fields = json::array();
  std::string text;

  static AccessibleView read() {
    AccessibleView view;
    auto out = accessible_view({"view"});
    if (!out.ok()) return view;
    auto parsed = json::parse(*out, nullptr, false);
    if (!parsed.is_object()) return view;
    view.buttons = parsed.value("buttons", json::array());
    view.fields = parsed.value("fields", json::array());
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
  bool shows(const std::string& words) const { return text.find(words) != std::string::npos; }
};

// Presses a button of the pages; the reader's complaint when there is none by that name.
std::string press(const std::string& button) {
  auto pressed = accessible_view({"press", button});
  return pressed.ok() ? "" : pressed.error().full();
}
constexpr const char* kEmail = "ada@example.com";
constexpr const char* kPassword = "correct horse";
constexpr const char* kFileText = "notes kept in the drive\n";

class KossamUiEndToEndTest : public ::testing::Test {
 protected:
  testing::TempDir dir;
  testing::FakeBackend backend;
  testing::FakeDriveService drive;
  testing::LoopbackServer node_probe;
  testing::LoopbackPort no_private_server;  // closed: the program finds no home server service
  std::unique_ptr<testing::FakeTunnelService> tunnel;
  std::map<std::string, std::string> env;

  void SetUp() override {
    test_display();
    ASSERT_TRUE(test_display().start_session_bus().ok());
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

  // Waits, for as long as the program runs, for its pages to show what `ready` looks for; the last
  // view read.
  AccessibleView wait_for(testing::ChildProgram& program, const std::function<bool(const AccessibleView&)>& ready) {
    AccessibleView view;
    program.wait_until([&] {
      view = AccessibleView::read();
      return ready(view);
    });
    return view;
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

  // Types into a field of the page the way a keyboard does.
  void type_into(const std::string& field, const std::string& text) {
    auto focused = accessible_view({"focus", field});
    ASSERT_TRUE(focused.ok()) << focused.error().full();
    ASSERT_TRUE(test_display().tool("xdotool", {"type", "--delay", "5", text}).ok());
  }

  // From the sign-in page to the drive card, by keyboard.
  void sign_in(testing::ChildProgram& program) {
    auto view = wait_for(program, [](const AccessibleView& v) { return v.field("Email") && v.button("Sign in"); });
    ASSERT_TRUE(view.button("Sign in")) << view.text << read_file(dir / "stderr.txt");
    const std::string widget = widget_window();
    ASSERT_FALSE(widget.empty());
    ASSERT_TRUE(test_display().tool("xdotool", {"windowactivate", "--sync", widget}).ok());
    type_into("Email", kEmail);
    type_into("Password", kPassword);
    ASSERT_EQ(press("Sign in"), "");
    view = wait_for(program, [](const AccessibleView& v) { return v.enabled("Sync now"); });
    ASSERT_TRUE(view.enabled("Sync now")) << view.text << read_file(dir / "stderr.txt");
  }

  std::string program_log() const {
    return read_file(dir / "stderr.txt") + read_file(dir / "home" / ".local" / "share" / "Kossam" / "desktop-error-report.log");
  }
};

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
  EXPECT_TRUE(program.wait_until([&] { return read_file(file) == kFileText; }))
      << read_file(dir / "stderr.txt") << read_file(dir / "home" / ".local" / "share" / "Kossam" / "desktop-error-report.log");
  EXPECT_EQ(drive.requests_to("/desktop/user/files/file-1/download").size(), 1u);
  // The card's facts are drawn in capitals; the file count reads 1.
  view = wait_for(program, [](const AccessibleView& v) { return v.shows("FILES AND FOLDERS\n1\n"); });
  EXPECT_TRUE(view.shows("FILES AND FOLDERS\n1\n")) << view.text;
  keep_screenshot("kossam_ui-e2e-synced");

  // The VPN: the node is listed with its measured latency, then connected.
  view = wait_for(program, [](const AccessibleView& v) { return v.shows("Amsterdam") && v.shows(" ms"); });
  ASSERT_TRUE(view.shows("Amsterdam")) << view.text;
  ASSERT_EQ(view.buttons_named("Connect"), 1u) << view.text;
  ASSERT_EQ(press("Connect"), "");
  view = wait_for(program, [](const AccessibleView& v) { return v.shows("Connected to") && v.button("Disconnect"); });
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
  program.signal(SIGTERM);
  EXPECT_EQ(program.wait(), 0) << read_file(dir / "stderr.txt");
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
  auto view = wait_for(program, [](const AccessibleView& v) { return v.shows("Amsterdam") && v.button("Connect"); });
  ASSERT_EQ(press("Connect"), "");
  view = wait_for(program, [](const AccessibleView& v) { return v.shows("The VPN could not be turned on"); });
  EXPECT_TRUE(view.shows("failed to set up the tunnel")) << view.text;
  EXPECT_FALSE(view.shows("Morvek")) << view.text;
  EXPECT_FALSE(view.button("Disconnect")) << view.text;
  keep_screenshot("kossam_ui-e2e-failed-connect");

  // 2. The drive service turns the session down while a file is opened: the program signs in again
  //    and the file opens; the status never claims the sign-in was restored meanwhile.
  ASSERT_EQ(press("Sync now"), "");
  const auto folder = dir / "home" / "Kossam";
  ASSERT_TRUE(program.wait_until([&] { return std::filesystem::exists(folder / "notes.txt"); })) << program_log();
  const size_t refreshes = backend.count("POST", "/auth/refresh");
  drive.fail_next("/desktop/user/files/file-1/download", 401);
  ReadThrough notes = read_through(folder / "notes.txt");
  EXPECT_EQ(notes.error, 0) << std::strerror(notes.error) << program_log();
  EXPECT_EQ(notes.bytes, kFileText);
  EXPECT_GT(backend.count("POST", "/auth/refresh"), refreshes) << "a 401 from the drive refreshes the sign-in first";
  view = AccessibleView::read();
  EXPECT_FALSE(view.shows("Login restored")) << view.text;
  keep_screenshot("kossam_ui-e2e-session-renewed");

  // 3. A full disk: the read fails, and the drive card names the file and the reason.
  ReadThrough big = read_through(folder / "big.bin");
  EXPECT_NE(big.error, 0) << "a file that could not be fetched must not read as whole";
  EXPECT_LT(big.bytes.size(), 40u << 20);
  // The note can come a poll before the badge changes; a badge that stays "Up to date" fails below.
  view = wait_for(program, [](const AccessibleView& v) { return v.shows("The disk is full") && !v.shows("Up to date"); });
  EXPECT_TRUE(view.shows("could not fetch 1 files: big.bin")) << view.text;
  EXPECT_FALSE(view.shows("Up to date")) << view.text;
  keep_screenshot("kossam_ui-e2e-disk-full");

  program.signal(SIGTERM);
  EXPECT_EQ(program.wait(), 0) << read_file(dir / "stderr.txt");
}

}  // namespace
}  // namespace velmora::desktop
