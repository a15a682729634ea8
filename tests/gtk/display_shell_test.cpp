// The GTK shell with the program's own application context: the embedded front end in its windows, the
// compiled-in access rules on real page calls, and the configured asset scope.
#include "desktop/src/main/display_shell.h"
#include "core/src/startup/core_startup.h"

#include <gtest/gtest.h>

#include "tests/core/core_fixture.h"

#include <cstdlib>

#include "core/src/runtime/desktop_core.h"
#include "desktop/src/command/app_runtime.h"
#include "desktop/src/main/commands.h"
#include "desktop/src/settings/desktop_settings.h"
#include "desktop/src/assets/embedded_assets.h"
#include "tests/gtk/gtk_harness.h"
#include "tests/gtk/page_reports.h"
#include "tests/support/loopback_server.h"
#include "tests/support/temp_dir.h"

namespace velmora::desktop {
namespace {

using nlohmann::json;
using testing::GtkHarness;
using testing::keep_screenshot;
using testing::LoopbackServer;
using testing::PageReports;
using testing::poll_until;
using testing::ScopedEnv;
using testing::TempDir;
using testing::test_display;

// Each test here drives real windows over a temporary data folder and a loopback backend. SetUp
// builds the application context and the core runtime; a test then passes options() and prepare()
// to a GtkHarness, which yields the shell whose windows it examines. Questions go to a page
// through ask(): it evaluates script in the window, the page answers with the "report" command,
// and the handler from prepare() passes that to reports, where ask() picks it up. Because
// prepare() captures the fixture, the harness is a local of the test body and ends before the
// fixture does.
class DisplayShellTest : public ::testing::Test {
 protected:
  // Declaration order matters: the environment variables below are built from dir and backend, so
  // these two must be constructed first, and they are destroyed after them.
  TempDir dir;
  LoopbackServer backend;
  ScopedEnv local_app_data{"LOCALAPPDATA", (dir / "appdata").c_str()};
  ScopedEnv profile{"USERPROFILE", (dir / "profile").c_str()};
  // The account key too: never the user's own ~/.config/velmora.
  ScopedEnv config_home{"XDG_CONFIG_HOME", (dir / "config").c_str()};
  // Like the other variables, this is set while the fixture is constructed, before SetUp starts
  // the core.
  ScopedEnv backend_url{"KOSSAM_MAIN_BACKEND_BASE_URL", backend.url().c_str()};
  std::shared_ptr<const AppContext> context;
  PageReports reports;
  std::shared_ptr<AppRuntime> runtime;

  void SetUp() override {
    auto built = build_app_context(embedded_asset_table());
    ASSERT_TRUE(built.ok()) << built.error().full();
    context = std::make_shared<const AppContext>(std::move(built).value());
    auto core = core::core_startup(core::testing::test_paths());
    ASSERT_TRUE(core.ok()) << core.error().full();
    runtime = std::make_shared<AppRuntime>(AppRuntime{std::move(core).value()});
  }

  platform::GtkShellOptions options() { return display_shell_options(context, dir / "appdata", {"kossam_ui"}); }

  // The program's dispatcher, with the test's "report" command beside it.
  std::function<void(platform::GtkShell&)> prepare() {
    return [this](platform::GtkShell& shell) {
      shell.manage(runtime);
      shell.manage(std::make_shared<DesktopSettingsState>(DesktopSettingsState{dir / "appdata" / "Kossam"}));
      // "report" is matched before dispatch_command, so the program's own dispatcher never sees
      // the test's command.
      auto reporter = reports.handler();
      shell.set_command_handler([reporter](platform::Shell& app, platform::CommandCall call) {
        if (call.name == "report") return reporter(app, std::move(call));
        return dispatch_command(app, std::move(call));
      });
    };
  }

  // Runs `expression` (a promise) in the window's page until it reports; its value.
  json ask(platform::Window& window, const std::string& expression) {
    // The counter is shared by all tests in the process, so a late report of one question cannot
    // pass for the answer to another: the first call waits for "answer-1", the next for
    // "answer-2".
    static int next = 0;
    const std::string what = "answer-" + std::to_string(++next);
    // Starting from a resolved promise lets the expression be a plain value or a promise, and
    // turns an exception it throws into a rejection. The page thus reports {what, ok} or {what,
    // error}, with the error as text.
    const std::string script = "Promise.resolve().then(() => " + expression +
                               ").then((v) => ({ok: v}), (e) => ({error: String(e)})).then((r) => "
                               "window.__VELMORA_SHELL__.invoke(\"report\", Object.assign({what: \"" +
                               what + "\"}, r)));";
    json answer;
    poll_until([&] {
      // A script evaluated before the page is ready may be lost, so it is sent again after each
      // 300 ms without a report. The expression can therefore run more than once and must bear
      // repeating.
      if (reports.count(what) == 0) (void)window.eval(script);
      return poll_until([&] { return reports.count(what) > 0; }, std::chrono::milliseconds(300));
    });
    answer = reports.wait(what);
    answer.erase("what");
    return answer;
  }
};

TEST_F(DisplayShellTest, TheFrontEndShowsInEachOfTheProgramsWindows) {
  GtkHarness h(options(), prepare());
  ASSERT_NE(h.shell().window("main"), nullptr);  // made from the configuration when the loop starts
  auto& shell = h.shell();

  platform::WindowConfig button;
  button.label = "side-tab-button";
  button.url = "index.html?surface=side-tab-button";
  button.title = "Velmora AI";
  button.inner_size = {48, 48};
  button.resizable = button.decorations = button.skip_taskbar = false;
  button.transparent = button.always_on_top = true;
  button.skip_taskbar = true;
  button.position = platform::PhysicalPosition{1868, 980};
  ASSERT_TRUE(shell.create_window(button).ok());
  // The copy keeps the button's title and its undecorated, transparent, always-on-top flags; only
  // what differs is set below.
  platform::WindowConfig popover = button;
  popover.label = "side-tab-popover";
  popover.url = "index.html?surface=side-tab-popover";
  popover.inner_size = {450, 700};
  // The right edges line up: 1466 + 450 and the button's 1868 + 48 are both 1916. The popover ends
  // at 308 + 700 = 1008, below the button's top at 980, so the two windows overlap.
  popover.position = platform::PhysicalPosition{1466, 308};
  ASSERT_TRUE(shell.create_window(popover).ok());
  platform::WindowConfig dashboard;
  dashboard.label = "dashboard";
  dashboard.url = "react-app/index.html";
  dashboard.title = "Velmora AI";
  dashboard.inner_size = {1280, 860};
  dashboard.position = platform::PhysicalPosition{0, 0};
  dashboard.initialization_script = "window.__VELMORA_DESKTOP_INITIAL_ROUTE__ = \"/app/dashboard\";";
  ASSERT_TRUE(shell.create_window(dashboard).ok());

  const std::string rendered = "(document.querySelector('#app, #root') || {children: []}).children.length > 0";
  for (const char* label : {"main", "side-tab-button", "side-tab-popover", "dashboard"}) {
    auto window = shell.window(label);
    ASSERT_NE(window, nullptr) << label;
    json state;
    EXPECT_TRUE(poll_until([&] {
      state = ask(*window, "({title: document.title, rendered: " + rendered + ", path: location.href})");
      // When the answer holds an error, indexing the non-const json adds nulls rather than
      // throwing, so the comparison is false and the poll goes on.
      return state["ok"]["rendered"] == true;
    })) << label << ": " << state.dump();
    // A page that drew itself has many colours; an empty or failed one has a handful. The window is
    // raised first, since the picture of a covered window shows what covers it.
    const std::string id = h.x11_window(label);
    std::string colours;
    EXPECT_TRUE(poll_until([&] {
      (void)test_display().tool("xdotool", {"windowraise", id});
      // "%k" prints the number of distinct colours. A failed capture counts as 0, so it is tried
      // again.
      colours = test_display().tool("import", {"-window", id, "-format", "%k", "info:"}).value_or("0");
      return std::stoi(colours) > 20;
    })) << label << " shows " << colours << " colours";
    keep_screenshot(std::string("program-") + label);
  }
  EXPECT_EQ(ask(*shell.window("main"), "document.title")["ok"], "Kossam");
  EXPECT_EQ(ask(*shell.window("dashboard"), "document.title")["ok"], "Velmora AI");
  // The route given by the dashboard's initialization script, "/app/dashboard", must come back as
  // the page's hash.
  EXPECT_EQ(ask(*shell.window("dashboard"), "location.hash")["ok"], "#/app/dashboard");

  auto main_window = shell.window("main");
  // Size and position are polled because the window system applies them some time after the
  // request.
  EXPECT_TRUE(poll_until([&] { return main_window->inner_size().value() == platform::PhysicalSize{420, 700}; }));
  EXPECT_TRUE(poll_until([&] { return h.shell().window("side-tab-button")->outer_position().value() ==
                                      platform::PhysicalPosition{1868, 980}; }));
}

TEST_F(DisplayShellTest, PageCallsFollowTheCompiledInAccessRules) {
  // Declared before the harness, so the server is still there while the gallery window exists.
  LoopbackServer remote;
  remote.reply("GET", "/gallery", 200, "<!DOCTYPE html><html><body>gallery</body></html>", "text/html");
  remote.reply("GET", "/result", 200, "", "text/plain");
  GtkHarness h(options(), prepare());
  auto& shell = h.shell();
  platform::WindowConfig other;
  other.label = "Main";  // not one of the four granted labels: case counts
  other.url = "index.html";
  other.inner_size = {300, 300};
  ASSERT_TRUE(shell.create_window(other).ok());
  platform::WindowConfig gallery;
  gallery.label = "media-gallery";
  gallery.url = remote.url() + "/gallery";
  ASSERT_TRUE(shell.create_window(gallery).ok());
  const auto main_window = shell.window("main");
  const auto other_window = shell.window("Main");

  const std::string shell_js = "window.__VELMORA_SHELL__";
  // Three outcomes are told apart from here on: a granted call resolves, a refused one rejects
  // with the ACL message, and an unknown name rejects with "not found".
  EXPECT_EQ(ask(*main_window, shell_js + ".invoke('window.inner_size')")["ok"],
            (json{{"width", 420}, {"height", 700}}));
  EXPECT_EQ(ask(*main_window, shell_js + ".invoke('window.set_size', {width: 10, height: 10})")["error"],
            "Command window.set_size not allowed by ACL");
  EXPECT_EQ(ask(*main_window, shell_js + ".invoke('window.hide')")["error"], "Command window.hide not allowed by ACL");
  EXPECT_TRUE(ask(*main_window, shell_js + ".invoke('get_desktop_settings')").contains("ok"));
  EXPECT_EQ(ask(*main_window, shell_js + ".invoke('no_such_command')")["error"], "Command no_such_command not found");

  // The same call succeeded for "main", so only the label makes the difference. The application's
  // own command is still expected to answer in this window.
  EXPECT_EQ(ask(*other_window, shell_js + ".invoke('window.inner_size')")["error"],
            "Command window.inner_size not allowed by ACL");
  EXPECT_TRUE(ask(*other_window, shell_js + ".invoke('get_desktop_settings')").contains("ok"));

  // The gallery's own page is remote: it cannot use the bridge, so it tells the loopback server.
  auto gallery_window = shell.window("media-gallery");
  // An empty string means no report yet. Retries may send several, and the first is taken.
  auto told = [&]() -> std::string {
    for (const auto& r : remote.requests())
      if (r.path == "/result") return r.query;
    return "";
  };
  EXPECT_TRUE(poll_until([&] {
    // Success and rejection both end in the fetch, so a call wrongly let through would arrive as
    // "answered" instead of leaving the test to time out.
    if (told().empty())
      (void)gallery_window->eval(shell_js + ".invoke('get_desktop_settings').then(() => 'answered', String)"
                                 ".then((t) => fetch('/result?' + encodeURIComponent(t)))");
    return poll_until([&] { return !told().empty(); }, std::chrono::milliseconds(300));
  }));
  // encodeURIComponent turns each space into %20 and leaves the underscores alone.
  EXPECT_EQ(told(), "Command%20get_desktop_settings%20not%20allowed%20by%20ACL");
}

TEST_F(DisplayShellTest, TheAssetProtocolServesOnlyTheWebAssetCache) {
  const auto kossam = dir / "appdata" / "Kossam";
  const auto cache = kossam / ".velmora-app-cache";
  // The same valid picture is used for every file, since an image that cannot be decoded also
  // fires onerror; only the path may decide the result.
  const std::string svg =
      "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"4\" height=\"4\"><rect width=\"4\" height=\"4\"/></svg>";
  std::filesystem::create_directories(cache / "files" / "ab" / "cd");
  // This folder's name begins with the cache folder's whole name, so a scope compared as a bare
  // text prefix would wrongly let it in.
  std::filesystem::create_directories(kossam / ".velmora-app-cache-old");
  testing::write_file(cache / "files" / "ab" / "cd" / "picture.svg", svg);
  testing::write_file(cache / "top.svg", svg);
  testing::write_file(kossam / "database.svg", svg);
  testing::write_file(kossam / ".velmora-app-cache-old" / "picture.svg", svg);

  GtkHarness h(options(), prepare());
  auto main_window = h.shell().window("main");
  auto load = [&](const std::filesystem::path& file) {
    // Both events resolve the promise, so a refusal arrives under "ok" too. Dumping the path as
    // JSON quotes and escapes it as a script string.
    return ask(*main_window, "new Promise((ok) => { const i = new Image(); i.onload = () => ok('loaded'); "
                             "i.onerror = () => ok('refused'); i.src = window.__VELMORA_SHELL__.assetUrl(" +
                                 json(file.string()).dump() + "); })")["ok"];
  };
  EXPECT_EQ(load(cache / "files" / "ab" / "cd" / "picture.svg"), "loaded");
  EXPECT_EQ(load(cache / "top.svg"), "loaded");
  EXPECT_EQ(load(kossam / "database.svg"), "refused");
  EXPECT_EQ(load(kossam / ".velmora-app-cache-old" / "picture.svg"), "refused");
  // Joining paths does not normalise them, so the ".." reaches the page: the text starts inside
  // the cache but names database.svg outside it, a file that does exist.
  EXPECT_EQ(load(cache / ".." / "database.svg"), "refused");
}

}  // namespace
}  // namespace velmora::desktop
