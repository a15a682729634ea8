// What every window shell keeps, whatever draws its windows: windows by label, physical sizes and
// positions with their events, visibility, closing, monitors, the main-thread queue, exit codes. A test
// binary includes this header once and instantiates ShellContractTest with the shells it builds.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "platform/shell.h"

namespace velmora::testing {

// One running shell under test.
class ShellSubject {
 public:
  virtual ~ShellSubject() = default;
  virtual platform::Shell& shell() = 0;
  // What the user does: asks the window system to close the window.
  virtual void user_close(const std::string& label) = 0;
  // Waits for run() to return and gives its code; the shell is gone afterwards.
  virtual int exit_code() = 0;
};

struct ShellMaker {
  std::string name;
  // Starts a shell whose run() was handed `setup`.
  std::function<std::unique_ptr<ShellSubject>(std::function<Status(platform::Shell&)> setup)> make;
};

inline std::string shell_maker_name(const ::testing::TestParamInfo<ShellMaker>& info) { return info.param.name; }
inline void PrintTo(const ShellMaker& maker, std::ostream* out) { *out << maker.name; }

// Window events as "label:kind" texts, recorded from the shell's main thread.
class ContractEvents {
 public:
  platform::WindowEventCallback recorder(const std::string& label, bool keep_open = false) {
    return [this, label, keep_open](platform::WindowEvent& e) {
      static const char* names[] = {"close", "focus", "blur", "move", "resize", "scale", "destroyed"};
      if (e.kind == platform::WindowEventKind::CloseRequested && keep_open) e.prevent_close = true;
      std::string text = label + ":" + names[static_cast<int>(e.kind)];
      if (e.kind == platform::WindowEventKind::Moved)
        text += " " + std::to_string(e.position.x) + "," + std::to_string(e.position.y);
      if (e.kind == platform::WindowEventKind::Resized)
        text += " " + std::to_string(e.size.width) + "x" + std::to_string(e.size.height);
      std::lock_guard lock(mutex_);
      seen_.push_back(text);
    };
  }
  bool has(const std::string& text) const {
    std::lock_guard lock(mutex_);
    return std::find(seen_.begin(), seen_.end(), text) != seen_.end();
  }
  std::vector<std::string> all() const {
    std::lock_guard lock(mutex_);
    return seen_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> seen_;
};

// Real window systems answer later; the in-memory shell at once. Both must get there.
inline bool eventually(const std::function<bool()>& ready, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  const auto end = std::chrono::steady_clock::now() + limit;
  for (;;) {
    if (ready()) return true;
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

inline platform::WindowConfig contract_window(std::string label, double width = 320, double height = 240) {
  platform::WindowConfig c;
  c.label = std::move(label);
  c.title = "contract " + c.label;
  c.url = "about:blank";
  c.inner_size = {width, height};
  return c;
}

class ShellContractTest : public ::testing::TestWithParam<ShellMaker> {
 protected:
  std::unique_ptr<ShellSubject> start(std::function<Status(platform::Shell&)> setup = {}) {
    return GetParam().make(std::move(setup));
  }
};

TEST_P(ShellContractTest, WindowsAreFoundByTheirExactLabel) {
  auto subject = start();
  auto& shell = subject->shell();
  ASSERT_TRUE(shell.create_window(contract_window("alpha")).ok());
  ASSERT_TRUE(shell.create_window(contract_window("beta")).ok());

  ASSERT_NE(shell.window("alpha"), nullptr);
  EXPECT_EQ(shell.window("alpha")->label(), "alpha");
  EXPECT_EQ(shell.window("Alpha"), nullptr);
  EXPECT_EQ(shell.window("alpha "), nullptr);
  EXPECT_EQ(shell.windows().size(), 2u);

  auto again = shell.create_window(contract_window("alpha"));
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.error().message(), "a window labelled `alpha` exists already");
  auto unnamed = shell.create_window(contract_window(""));
  ASSERT_FALSE(unnamed.ok());
  EXPECT_EQ(unnamed.error().message(), "a window needs a label");
  EXPECT_EQ(shell.windows().size(), 2u);
}

TEST_P(ShellContractTest, SizesAndPositionsArePhysicalPixelsAndReportedAsEvents) {
  auto subject = start();
  auto config = contract_window("placed", 400, 300);
  config.position = platform::PhysicalPosition{100, 120};
  auto window = subject->shell().create_window(config).value();
  ContractEvents events;
  window->on_window_event(events.recorder("placed"));

  EXPECT_TRUE(eventually([&] { return window->inner_size().value() == platform::PhysicalSize{400, 300}; }))
      << window->inner_size().value().width << "x" << window->inner_size().value().height;
  EXPECT_TRUE(eventually([&] { return window->outer_position().value() == platform::PhysicalPosition{100, 120}; }));

  ASSERT_TRUE(window->set_size({500, 350}).ok());
  ASSERT_TRUE(window->set_position({260, 210}).ok());
  EXPECT_TRUE(eventually([&] { return window->inner_size().value() == platform::PhysicalSize{500, 350}; }));
  EXPECT_TRUE(eventually([&] { return window->outer_position().value() == platform::PhysicalPosition{260, 210}; }))
      << window->outer_position().value().x << "," << window->outer_position().value().y;
  EXPECT_TRUE(eventually([&] { return events.has("placed:resize 500x350") && events.has("placed:move 260,210"); }))
      << ::testing::PrintToString(events.all());
}

TEST_P(ShellContractTest, HiddenWindowsAreNotVisibleAndShowBringsThemBack) {
  auto subject = start();
  auto shown = subject->shell().create_window(contract_window("shown")).value();
  auto config = contract_window("hidden");
  config.visible = false;
  auto hidden = subject->shell().create_window(config).value();

  EXPECT_TRUE(eventually([&] { return shown->is_visible().value(); }));
  EXPECT_FALSE(hidden->is_visible().value());
  ASSERT_TRUE(shown->hide().ok());
  ASSERT_TRUE(hidden->show().ok());
  EXPECT_TRUE(eventually([&] { return !shown->is_visible().value() && hidden->is_visible().value(); }));
}

TEST_P(ShellContractTest, ClosingDestroysTheWindowAndLaterCallsFail) {
  auto subject = start();
  auto window = subject->shell().create_window(contract_window("short")).value();
  ContractEvents events;
  window->on_window_event(events.recorder("short"));
  ASSERT_TRUE(window->close().ok());

  EXPECT_TRUE(eventually([&] { return events.has("short:destroyed"); }));
  EXPECT_EQ(subject->shell().window("short"), nullptr);
  EXPECT_FALSE(events.has("short:close"));  // a program's close asks nobody
  auto later = window->show();
  ASSERT_FALSE(later.ok());
  EXPECT_EQ(later.error().message(), "window `short` is closed");
  EXPECT_FALSE(window->inner_size().ok());
  // The label is free again.
  EXPECT_TRUE(subject->shell().create_window(contract_window("short")).ok());
}

TEST_P(ShellContractTest, AUserCloseIsACloseRequestThatACallbackCanRefuse) {
  auto subject = start();
  ContractEvents events;
  auto kept = subject->shell().create_window(contract_window("kept")).value();
  kept->on_window_event(events.recorder("kept", true));
  auto gone = subject->shell().create_window(contract_window("gone")).value();
  gone->on_window_event(events.recorder("gone"));
  EXPECT_TRUE(eventually([&] { return kept->is_visible().value() && gone->is_visible().value(); }));

  subject->user_close("kept");
  subject->user_close("gone");
  EXPECT_TRUE(eventually([&] { return events.has("gone:destroyed"); })) << ::testing::PrintToString(events.all());
  EXPECT_TRUE(eventually([&] { return events.has("kept:close"); }));
  EXPECT_TRUE(events.has("gone:close"));
  EXPECT_NE(subject->shell().window("kept"), nullptr);
  EXPECT_EQ(subject->shell().window("gone"), nullptr);
  EXPECT_TRUE(kept->is_visible().value());
}

TEST_P(ShellContractTest, FocusMovesToTheWindowAskedForWithEvents) {
  auto subject = start();
  ContractEvents events;
  auto quiet = [](std::string label) {
    auto config = contract_window(std::move(label));
    config.focused = false;
    return config;
  };
  auto first = subject->shell().create_window(quiet("first")).value();
  first->on_window_event(events.recorder("first"));
  auto second = subject->shell().create_window(quiet("second")).value();
  second->on_window_event(events.recorder("second"));
  ASSERT_TRUE(first->set_focus().ok());
  EXPECT_TRUE(eventually([&] { return events.has("first:focus"); })) << ::testing::PrintToString(events.all());

  ASSERT_TRUE(second->set_focus().ok());
  EXPECT_TRUE(eventually([&] { return events.has("second:focus") && events.has("first:blur"); }))
      << ::testing::PrintToString(events.all());
}

TEST_P(ShellContractTest, EveryWindowIsOnAMonitorOfTheList) {
  auto subject = start();
  auto monitors = subject->shell().monitors();
  ASSERT_TRUE(monitors.ok());
  ASSERT_FALSE(monitors->empty());
  for (const auto& m : *monitors) {
    EXPECT_GE(m.scale_factor, 1.0);
    EXPECT_GT(m.bounds.size.width, 0u);
    EXPECT_GE(m.work_area.position.x, m.bounds.position.x);
    EXPECT_LE(m.work_area.position.x + m.work_area.size.width, m.bounds.position.x + m.bounds.size.width);
    EXPECT_LE(m.work_area.position.y + m.work_area.size.height, m.bounds.position.y + m.bounds.size.height);
  }
  auto window = subject->shell().create_window(contract_window("anywhere")).value();
  auto current = window->current_monitor();
  ASSERT_TRUE(current.ok());
  ASSERT_TRUE(current->has_value());
  EXPECT_NE(std::find(monitors->begin(), monitors->end(), **current), monitors->end());
}

TEST_P(ShellContractTest, MainThreadTasksRunInOrderOnOneThread) {
  auto subject = start();
  std::mutex mutex;
  std::vector<int> order;
  std::vector<std::thread::id> threads;
  std::atomic<int> done{0};
  std::thread poster([&] {
    for (int i = 0; i < 200; ++i) {
      subject->shell().run_on_main_thread([&, i] {
        std::lock_guard lock(mutex);
        order.push_back(i);
        threads.push_back(std::this_thread::get_id());
        ++done;
      });
    }
  });
  poster.join();
  ASSERT_TRUE(eventually([&] { return done == 200; }));
  std::lock_guard lock(mutex);
  for (int i = 0; i < 200; ++i) EXPECT_EQ(order[i], i);
  for (const auto& id : threads) EXPECT_EQ(id, threads.front());
  EXPECT_NE(threads.front(), std::this_thread::get_id());
}

TEST_P(ShellContractTest, WindowsCanBeBuiltFromAnyThreadAndExistWhenTheCallReturns) {
  auto subject = start();
  std::vector<std::thread> builders;
  std::atomic<int> built{0};
  for (int i = 0; i < 4; ++i) {
    builders.emplace_back([&, i] {
      auto made = subject->shell().create_window(contract_window("pool-" + std::to_string(i)));
      if (made.ok() && subject->shell().window("pool-" + std::to_string(i)) == made.value()) ++built;
    });
  }
  for (auto& t : builders) t.join();
  EXPECT_EQ(built, 4);
}

TEST_P(ShellContractTest, RunReturnsTheExitCode) {
  auto subject = start([](platform::Shell& app) -> Status {
    app.run_on_main_thread([&app] { app.exit(7); });
    return {};
  });
  EXPECT_EQ(subject->exit_code(), 7);
}

TEST_P(ShellContractTest, ASetUpFailureStopsTheProgramWith101) {
  bool windows_seen = false;
  auto subject = start([&](platform::Shell& app) -> Status {
    windows_seen = app.create_window(contract_window("before-failure")).ok();
    return Error("the tray icon cannot be built");
  });
  EXPECT_EQ(subject->exit_code(), 101);
  EXPECT_TRUE(windows_seen);
}

TEST_P(ShellContractTest, OneTrayAtATime) {
  auto subject = start();
  platform::TrayConfig tray;
  tray.tooltip = "Velmora AI";
  tray.menu = {{"open", "Open Velmora AI"}, {"quit", "Quit"}};
  ASSERT_TRUE(subject->shell().create_tray(tray).ok());
  auto second = subject->shell().create_tray(tray);
  ASSERT_FALSE(second.ok());
  EXPECT_EQ(second.error().message(), "the tray icon exists already");
}

TEST_P(ShellContractTest, EventsToPagesNeedNoListener) {
  auto subject = start();
  ASSERT_TRUE(subject->shell().create_window(contract_window("page")).ok());
  EXPECT_TRUE(subject->shell().emit("widget-shown", nlohmann::json::object()).ok());
  EXPECT_TRUE(subject->shell().emit("provider-start-failed", "no root").ok());
}

}  // namespace velmora::testing
