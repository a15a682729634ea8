// The desktop shell's windows on the headless shell for a test: a private data folder for the log, the
// managed states, the widget window `main` as the configuration declares it, and the dispatcher. The
// application handle is a decorator around the headless shell that can refuse to build chosen windows
// or the tray, and that notes which windows existed when each event was sent.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "desktop/src/command/app_runtime.h"
#include "desktop/src/main/commands.h"
#include "platform/headless/headless_shell.h"
#include "tests/support/headless_harness.h"
#include "tests/core/core_fixture.h"
#include "tests/support/temp_dir.h"

namespace velmora::desktop::testing {

struct SentEvent {
  std::string name;
  nlohmann::json payload;
  std::set<std::string> windows;  // the labels that existed when it was sent
};

class FaultyShell : public platform::Shell {
 public:
  explicit FaultyShell(platform::HeadlessShell& inner) : inner_(inner) {}

  std::set<std::string> refuse_windows;  // create_window fails for these labels
  bool refuse_tray = false;

  std::shared_ptr<platform::Window> window(std::string_view label) override { return inner_.window(label); }
  std::vector<std::shared_ptr<platform::Window>> windows() override { return inner_.windows(); }
  Result<std::shared_ptr<platform::Window>> create_window(const platform::WindowConfig& config) override {
    if (refuse_windows.count(config.label)) return Error("the window system refused `" + config.label + "`");
    return inner_.create_window(config);
  }
  Result<std::vector<platform::Monitor>> monitors() override { return inner_.monitors(); }
  Status emit(std::string_view event, const nlohmann::json& payload) override {
    std::set<std::string> labels;
    for (const auto& w : inner_.windows()) labels.insert(w->label());
    {
      std::lock_guard lock(mutex_);
      sent_.push_back({std::string(event), payload, std::move(labels)});
    }
    return inner_.emit(event, payload);
  }
  void set_command_handler(platform::CommandHandler handler) override {
    inner_.set_command_handler([this, handler](platform::Shell&, platform::CommandCall call) {
      return handler(*this, std::move(call));
    });
  }
  Status create_tray(platform::TrayConfig config) override {
    if (refuse_tray) return Error("no notification area");
    auto on_menu = config.on_menu_event;
    auto on_icon = config.on_icon_event;
    if (on_menu) config.on_menu_event = [this, on_menu](platform::Shell&, const std::string& id) { on_menu(*this, id); };
    if (on_icon)
      config.on_icon_event = [this, on_icon](platform::Shell&, const platform::TrayIconEvent& e) { on_icon(*this, e); };
    return inner_.create_tray(std::move(config));
  }
  void run_on_main_thread(std::function<void()> fn) override { inner_.run_on_main_thread(std::move(fn)); }
  void run_after_waiting_calls(std::function<void()> fn) override { inner_.run_after_waiting_calls(std::move(fn)); }
  void exit(int code) override { inner_.exit(code); }
  void restart() override { inner_.restart(); }
  void set_quit_request_handler(std::function<void(platform::Shell&)> handler) override {
    inner_.set_quit_request_handler([this, handler](platform::Shell&) { handler(*this); });
  }
  int run(std::function<Status(platform::Shell&)> setup) override {
    return inner_.run([this, setup](platform::Shell&) { return setup ? setup(*this) : Status(); });
  }

  std::vector<SentEvent> sent() const {
    std::lock_guard lock(mutex_);
    return sent_;
  }
  size_t count(const std::string& name) const {
    size_t n = 0;
    for (const auto& e : sent()) n += e.name == name;
    return n;
  }

 private:
  platform::HeadlessShell& inner_;
  mutable std::mutex mutex_;
  std::vector<SentEvent> sent_;
};

inline platform::Monitor full_hd_monitor() {
  return platform::Monitor{"headless-0", {{0, 0}, {1920, 1080}}, {{0, 0}, {1920, 1040}}, 1.0};
}

// The widget window as the compiled-in configuration declares it.
inline platform::WindowConfig widget_window_config() {
  platform::WindowConfig config;
  config.label = "main";
  config.url = "index.html";
  config.title = "Velmora AI";
  config.inner_size = {420, 700};
  config.min_inner_size = platform::LogicalSize{400, 640};
  config.resizable = false;
  return config;
}

class WindowTest : public ::testing::Test {
 protected:
  velmora::testing::TempDir dir;
  velmora::testing::ScopedEnv local{"LOCALAPPDATA", (dir / "appdata").c_str()};
  core::testing::ScopedErrorReportLog log_file{dir / "appdata" / "Kossam" / "desktop-error-report.log"};
  std::shared_ptr<SideTabState> side_tab = std::make_shared<SideTabState>();
  std::shared_ptr<WidgetState> widget = std::make_shared<WidgetState>();
  std::unique_ptr<FaultyShell> shell;
  std::unique_ptr<velmora::testing::HeadlessHarness> app;
  // Set before the loop starts, so the set-up (which runs while `app` is still being assigned) can use it.
  platform::HeadlessShell* inner_shell = nullptr;

  struct Start {
    std::vector<platform::Monitor> monitors{full_hd_monitor()};
    bool with_widget = true;
    bool with_states = true;
    // Runs before the loop starts, after the widget and the states.
    // Empty unless a test names them, without each test having to.
    std::function<void(FaultyShell&)> prepare = {};
    std::function<Status(platform::Shell&)> setup = {};  // handed the decorator
  };

  void start() { start(Start{}); }
  void start(Start options) {
    platform::HeadlessOptions headless;
    headless.monitors = options.monitors;
    std::function<Status(platform::Shell&)> setup;
    if (options.setup) setup = [this, s = options.setup](platform::Shell&) { return s(*shell); };
    app = std::make_unique<velmora::testing::HeadlessHarness>(
        [&](platform::HeadlessShell& inner) {
          inner_shell = &inner;
          shell = std::make_unique<FaultyShell>(inner);
          if (options.with_states) {
            shell->manage(side_tab);
            shell->manage(widget);
          }
          shell->set_command_handler(dispatch_command);
          if (options.with_widget) {
            ASSERT_TRUE(inner.create_window(widget_window_config()).ok());
          }
          if (options.prepare) options.prepare(*shell);
        },
        setup, headless);
  }

  void TearDown() override { app.reset(); }

  platform::HeadlessShell& headless() { return *inner_shell; }

  // The window after everything asked so far has been carried out; a default snapshot when it is gone.
  platform::HeadlessWindowSnapshot window(const std::string& label) {
    headless().sync();
    return headless().snapshot(label).value_or(platform::HeadlessWindowSnapshot{});
  }
  bool exists(const std::string& label) {
    headless().sync();
    return headless().snapshot(label).has_value();
  }

  nlohmann::json call(const std::string& name, const nlohmann::json& args = nlohmann::json::object()) {
    return app->call(name, args);
  }

  std::string log_text() const {
    return velmora::testing::read_file(dir / "appdata" / "Kossam" / "desktop-error-report.log");
  }
};

// "ok:<value>" or "error:<text>", for short assertions on answers.
inline std::string answer_of(const nlohmann::json& answer) {
  if (answer.contains("ok")) return "ok:" + answer["ok"].dump();
  return "error:" + answer.value("error", std::string("?"));
}

inline size_t count_of(const std::string& text, const std::string& needle) {
  size_t n = 0;
  for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
  return n;
}

inline std::string placement_of(const platform::HeadlessWindowSnapshot& w) {
  return std::to_string(w.size.width) + "x" + std::to_string(w.size.height) + " at (" + std::to_string(w.position.x) +
         ", " + std::to_string(w.position.y) + ")";
}

}  // namespace velmora::desktop::testing
