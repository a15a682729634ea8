// The set-up hook on the headless shell: its order (widget first, then the side tab, the refresh
// thread, the VPN tasks and the tray, the provider's start on a thread of its own), a provider failure
// that start-up survives, commands answered while the provider starts, windows that exist already, and
// the failures that end the program.
#include "desktop/src/main/setup_hook.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>

#include "tests/desktop/window_fixture.h"

namespace velmora::desktop {
namespace {

using nlohmann::json;
using testing::FaultyShell;
using testing::placement_of;
using testing::WindowTest;

// What the hooks saw, in order.
struct HookRecord {
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<std::string> steps;
  std::vector<VpnState> vpn_copies;

  void add(std::string step) {
    std::lock_guard lock(mutex);
    steps.push_back(std::move(step));
    changed.notify_all();
  }
  bool wait_for(size_t count) {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, std::chrono::seconds(20), [&] { return steps.size() >= count; });
  }
  std::vector<std::string> copy() {
    std::lock_guard lock(mutex);
    return steps;
  }
};

class SetupHookTest : public WindowTest {
 protected:
  // Shared with the VPN tasks, which may still run on the pool when a test ends.
  std::shared_ptr<HookRecord> shared_record = std::make_shared<HookRecord>();
  HookRecord& record = *shared_record;
  std::shared_ptr<AppRuntime> runtime = std::make_shared<AppRuntime>(AppRuntime{nullptr});
  std::shared_ptr<VpnClientState> vpn_client = std::make_shared<VpnClientState>(dir / "vpn-folder");
  std::shared_ptr<DriveProviderState> drive = std::make_shared<DriveProviderState>();
  std::optional<std::string> provider_failure;

  // The provider's start runs on a thread of its own and looks at the shell: it ends before the shell.
  void TearDown() override {
    for (int i = 0; i < 20000 && drive->starting; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    WindowTest::TearDown();
  }

  SetupOptions options() {
    SetupOptions options;
    options.tray_icon_png = "png";
    StartupHooks& hooks = options.hooks;
    hooks.start_windows_provider = [this](AppRuntime& r, DriveProviderState& d) -> std::optional<std::string> {
      // What exists when the provider starts: the widget up, both side-tab windows, no tray yet.
      auto windows = shell->windows();
      std::string seen = "provider:";
      for (const auto& w : windows) seen += " " + w->label();
      seen += headless().tray() ? " tray" : "";
      record.add(seen + (&r == runtime.get() && &d == drive.get() ? "" : " (another runtime)"));
      return provider_failure;
    };
    hooks.start_background_refresh = [this](platform::Shell& s, core::CoreHandle core) {
      record.add(std::string("refresh thread") + (&s == shell.get() && core == runtime->core ? "" : " (wrong handles)"));
    };
    hooks.auto_connect_vpn_on_login = [rec = shared_record](core::CoreHandle, VpnState vpn) {
      {
        std::lock_guard lock(rec->mutex);
        rec->vpn_copies.push_back(vpn);
      }
      rec->add("auto-connect");
    };
    hooks.report_vpn_session_loop = [rec = shared_record](core::CoreHandle, VpnState vpn) {
      {
        std::lock_guard lock(rec->mutex);
        rec->vpn_copies.push_back(vpn);
      }
      rec->add("session reports");
    };
    hooks.request_tunnel_disconnect = [this](VpnState) -> Status {
      record.add("disconnect");
      return {};
    };
    return options;
  }

  // Waits for the hook to finish unless it is expected to fail (then the loop never runs).
  void start_setup(std::function<void(FaultyShell&)> prepare = {}, bool expect_success = true) {
    start({.prepare =
               [this, prepare](FaultyShell& s) {
                 s.manage(runtime);
                 s.manage(vpn_client);
                 s.manage(drive);
                 if (prepare) prepare(s);
               },
           .setup = [this](platform::Shell& s) { return setup_app(s, options()); }});
    if (expect_success) headless().sync();
  }
};

TEST_F(SetupHookTest, BuildsEverythingInOrder) {
  start_setup();
  ASSERT_TRUE(record.wait_for(4));
  auto steps = record.copy();
  ASSERT_EQ(steps.size(), 4u);
  // The provider starts on a thread of its own once the windows and the tray are up; the two VPN tasks
  // run apart (the auto-connect on the pool, the report loop on a thread of its own). The refresh
  // thread comes before both VPN tasks.
  auto provider = std::find_if(steps.begin(), steps.end(), [](const std::string& s) { return s.starts_with("provider:"); });
  ASSERT_NE(provider, steps.end());
  EXPECT_EQ(*provider, "provider: main side-tab-button side-tab-popover tray");
  steps.erase(provider);
  EXPECT_EQ(steps[0], "refresh thread");
  EXPECT_EQ(std::set<std::string>(steps.begin() + 1, steps.end()),
            (std::set<std::string>{"auto-connect", "session reports"}));
  for (const auto& copy : record.vpn_copies) EXPECT_EQ(copy.preferences_dir, dir / "vpn-folder");

  // The widget was shown and announced before the side-tab windows existed.
  auto sent = shell->sent();
  ASSERT_FALSE(sent.empty());
  EXPECT_EQ(sent[0].name, "widget-shown");
  EXPECT_EQ(sent[0].windows, std::set<std::string>{"main"});
  EXPECT_EQ(app->lines().front(), R"({"event":"widget-shown","payload":{}})");

  auto widget_window = window("main");
  EXPECT_TRUE(widget_window.visible);
  EXPECT_TRUE(widget_window.focused);
  EXPECT_EQ(placement_of(widget_window), "420x700 at (1444, 316)");

  auto button = window("side-tab-button");
  EXPECT_TRUE(button.visible);
  EXPECT_EQ(placement_of(button), "48x48 at (1868, 980)");
  EXPECT_EQ(button.config.url, "index.html?surface=side-tab-button");
  EXPECT_EQ(button.config.title, "Velmora AI");
  EXPECT_FALSE(button.config.resizable);
  EXPECT_FALSE(button.config.decorations);
  EXPECT_TRUE(button.config.transparent);
  EXPECT_TRUE(button.config.always_on_top);
  EXPECT_TRUE(button.config.skip_taskbar);
  EXPECT_FALSE(button.config.initialization_script.has_value());

  auto popover = window("side-tab-popover");
  EXPECT_FALSE(popover.visible);
  EXPECT_EQ(placement_of(popover), "450x720 at (1466, 308)");
  EXPECT_EQ(popover.config.url, "index.html?surface=side-tab-popover");
  EXPECT_EQ(popover.config.inner_size, (platform::LogicalSize{450, 700}));
  EXPECT_FALSE(popover.config.decorations);
  EXPECT_TRUE(popover.config.always_on_top);

  auto tray = headless().tray();
  ASSERT_TRUE(tray.has_value());
  EXPECT_EQ(tray->icon_png, std::optional<std::string>("png"));
  EXPECT_EQ(tray->menu.size(), 2u);
  EXPECT_EQ(log_text(), "");

  // The callbacks are in place: the widget hides on focus loss, the popover hides on close, the
  // button survives a close, and the tray's quit goes through the disconnect hook.
  headless().user_unfocus("main");
  headless().user_close("side-tab-popover");
  headless().user_close("side-tab-button");
  EXPECT_FALSE(window("main").visible);
  EXPECT_TRUE(exists("side-tab-popover"));
  EXPECT_TRUE(window("side-tab-button").visible);
  headless().tray_menu_select("quit");
  EXPECT_EQ(app->exit_code(), 0);
  EXPECT_EQ(record.copy().back(), "disconnect");
}

// The set-up returns and commands are answered while the provider's start (the mount, the placeholder
// refresh) is still under way; those that need the drive folder say it is starting rather than wait.
TEST_F(SetupHookTest, CommandsAreAnsweredWhileTheProviderStarts) {
  std::mutex mutex;
  std::condition_variable changed;
  bool release = false;
  bool in_start = false;
  auto opts = options();
  opts.hooks.start_windows_provider = [&](AppRuntime&, DriveProviderState&) -> std::optional<std::string> {
    std::unique_lock lock(mutex);
    in_start = true;
    changed.notify_all();
    // Bounded, so a set-up that waits for the start ends this test as a failure, not a hang.
    changed.wait_for(lock, std::chrono::seconds(20), [&] { return release; });
    in_start = false;
    changed.notify_all();
    record.add("provider done");
    return std::nullopt;
  };
  start({.prepare = [this](FaultyShell& s) {
           s.manage(runtime);
           s.manage(vpn_client);
           s.manage(drive);
         },
         .setup = [&opts](platform::Shell& s) { return setup_app(s, opts); }});
  headless().sync();
  {
    std::unique_lock lock(mutex);
    ASSERT_TRUE(changed.wait_for(lock, std::chrono::seconds(20), [&] { return in_start; }));
  }
  EXPECT_TRUE(headless().tray().has_value());
  EXPECT_TRUE(drive->starting);
  EXPECT_EQ(testing::answer_of(call("request_manual_sync")), std::string("error:") + kDriveStartingText);
  EXPECT_EQ(testing::answer_of(call("reveal_kossam_file", {{"fileId", "f1"}})),
            std::string("error:") + kDriveStartingText);
  {
    std::lock_guard lock(mutex);
    release = true;
  }
  changed.notify_all();
  ASSERT_TRUE(record.wait_for(4));
  std::unique_lock lock(mutex);
  EXPECT_TRUE(changed.wait_for(lock, std::chrono::seconds(20), [&] { return !in_start; }));
}

// A call already waiting when the bridge opens is answered before the provider's start (the mount) and
// the refresh thread begin, so the first answer never competes with them; the drive folder counts as
// starting from the set-up on.
TEST_F(SetupHookTest, TheCallsWaitingAtTheStartAreAnsweredBeforeTheStartUpWorkBegins) {
  std::atomic<bool> said_starting{false};
  auto opts = options();
  // Each start-up step puts a line of its own in the output, which keeps the order things happened in.
  opts.hooks.start_windows_provider = [&](AppRuntime&, DriveProviderState& d) -> std::optional<std::string> {
    said_starting = d.starting.load();
    (void)shell->emit("probe", "provider");
    record.add("provider");
    return std::nullopt;
  };
  opts.hooks.start_background_refresh = [&](platform::Shell& s, core::CoreHandle) {
    (void)s.emit("probe", "refresh thread");
    record.add("refresh thread");
  };
  opts.hooks.auto_connect_vpn_on_login = [rec = shared_record](core::CoreHandle, VpnState) { rec->add("auto-connect"); };
  opts.hooks.report_vpn_session_loop = [rec = shared_record](core::CoreHandle, VpnState) {
    rec->add("session reports");
  };
  start({.prepare =
             [this](FaultyShell& s) {
               s.manage(runtime);
               s.manage(vpn_client);
               s.manage(drive);
               // Waiting before the loop runs, as a page's first call or the first line of the input.
               headless().submit_line(R"({"id":1,"cmd":"get_vpn_preferences","args":{}})");
             },
         .setup = [&opts](platform::Shell& s) { return setup_app(s, opts); }});
  ASSERT_TRUE(record.wait_for(4));
  auto lines = app->lines();
  auto answer = std::find_if(lines.begin(), lines.end(), [](const std::string& l) { return l.starts_with(R"({"id":1,)"); });
  ASSERT_NE(answer, lines.end());
  EXPECT_TRUE(answer->starts_with(R"({"id":1,"ok":)")) << *answer;
  std::vector<std::string> probes_before;
  for (auto line = lines.begin(); line != answer; ++line)
    if (line->find(R"("event":"probe")") != std::string::npos) probes_before.push_back(*line);
  EXPECT_EQ(probes_before, std::vector<std::string>{}) << "started before the first answer";
  EXPECT_EQ(std::count_if(answer, lines.end(), [](const std::string& l) { return l.find("probe") != std::string::npos; }),
            2);
  EXPECT_TRUE(said_starting);
}

TEST_F(SetupHookTest, AProviderFailureIsLoggedSentAndStartUpGoesOn) {
  provider_failure = "create local Kossam folder: Permission denied";
  start_setup();
  auto failed = app->events("provider-start-failed", 1);
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(failed[0]["payload"], json("create local Kossam folder: Permission denied"));
  EXPECT_NE(log_text().find("] ERROR provider.startup: create local Kossam folder: Permission denied\n\n"),
            std::string::npos)
      << log_text();
  EXPECT_TRUE(headless().tray().has_value());
  EXPECT_TRUE(window("main").visible);
  EXPECT_TRUE(window("side-tab-button").visible);
  ASSERT_TRUE(record.wait_for(4));
}

TEST_F(SetupHookTest, SideTabWindowsThatExistAreLeftAlone) {
  platform::WindowConfig button_config, popover_config;
  button_config.label = "side-tab-button";
  button_config.inner_size = {100, 100};
  button_config.position = platform::PhysicalPosition{10, 10};
  button_config.visible = false;
  popover_config = button_config;
  popover_config.label = "side-tab-popover";
  popover_config.visible = true;
  popover_config.focused = false;
  start_setup([&](FaultyShell& s) {
    ASSERT_TRUE(s.create_window(button_config).ok());
    ASSERT_TRUE(s.create_window(popover_config).ok());
  });
  auto button = window("side-tab-button");
  EXPECT_EQ(placement_of(button), "100x100 at (10, 10)");
  EXPECT_FALSE(button.visible);
  auto popover = window("side-tab-popover");
  EXPECT_EQ(placement_of(popover), "100x100 at (10, 10)");
  EXPECT_TRUE(popover.visible);
  // No callback was registered: a close really closes them, and a move records no anchor.
  headless().user_move("side-tab-button", {300, 300});
  headless().user_close("side-tab-button");
  headless().user_close("side-tab-popover");
  EXPECT_FALSE(exists("side-tab-button"));
  EXPECT_FALSE(exists("side-tab-popover"));
  EXPECT_FALSE(side_tab->anchor.get().has_value());
  EXPECT_TRUE(headless().tray().has_value());
}

TEST_F(SetupHookTest, WithoutTheWidgetWindowTheRestStillHappens) {
  start({.with_widget = false,
         .prepare =
             [this](FaultyShell& s) {
               s.manage(runtime);
               s.manage(vpn_client);
               s.manage(drive);
             },
         .setup = [this](platform::Shell& s) { return setup_app(s, options()); }});
  headless().sync();
  EXPECT_EQ(shell->count("widget-shown"), 0u);
  EXPECT_TRUE(exists("side-tab-button"));
  EXPECT_TRUE(headless().tray().has_value());
}

struct FailureCase {
  const char* name;
  std::function<void(FaultyShell&)> fault;
  const char* log_entry;  // empty: nothing logged
  bool popover_built;
};

void PrintTo(const FailureCase& c, std::ostream* os) { *os << c.name; }

class SetupFailureTest : public SetupHookTest, public ::testing::WithParamInterface<FailureCase> {};

TEST_P(SetupFailureTest, EndsStartUpWithStatus101AfterTheWidgetWasShown) {
  const FailureCase& c = GetParam();
  start_setup(c.fault, false);
  EXPECT_EQ(app->exit_code(), 101);
  EXPECT_EQ(shell->count("widget-shown"), 1u);
  if (*c.log_entry)
    EXPECT_NE(log_text().find(c.log_entry), std::string::npos) << log_text();
  else
    EXPECT_EQ(log_text(), "");
  EXPECT_EQ(headless().snapshot("side-tab-popover").has_value(), c.popover_built);
  EXPECT_FALSE(headless().tray().has_value());
}

INSTANTIATE_TEST_SUITE_P(
    Faults, SetupFailureTest,
    ::testing::Values(
        FailureCase{"button", [](FaultyShell& s) { s.refuse_windows.insert("side-tab-button"); },
                    "] ERROR side_tab.window: Failed to build side tab button window\n"
                    "the window system refused `side-tab-button`\n\n",
                    false},
        FailureCase{"popover", [](FaultyShell& s) { s.refuse_windows.insert("side-tab-popover"); },
                    "] ERROR side_tab.window: Failed to build side tab popover window\n"
                    "the window system refused `side-tab-popover`\n\n",
                    false},
        FailureCase{"tray", [](FaultyShell& s) { s.refuse_tray = true; }, "", true}),
    [](const ::testing::TestParamInfo<FailureCase>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace velmora::desktop
