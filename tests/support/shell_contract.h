// What every window shell keeps, whatever draws its windows: windows by label, physical sizes and
// positions with their events, visibility, closing, monitors, the main-thread queue, exit codes. A test
// binary includes this header once and instantiates ShellContractTest with the shells it builds.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <algorithm>
#include <functional>
#include <memory>
#include <mutex>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "platform/shell.h"
#include "platform/shell_operations.h"
#include "tests/support/eventually.h"

namespace velmora::testing {

// One running shell under test.
class ShellSubject {
 public:
  // Tests hold a subject as std::unique_ptr<ShellSubject>, so the derived shell is torn down
  // through this destructor.
  virtual ~ShellSubject() = default;
  virtual platform::Shell& shell() = 0;
  // What the user does: asks the window system to close the window.
  virtual void user_close(const std::string& label) = 0;
  // Waits for run() to return and gives its code; the shell is gone afterwards.
  virtual int exit_code() = 0;
  // Builds a window holding a page served by the shell itself, ready for page_call.
  virtual void open_page(const std::string& label) { ADD_FAILURE() << "no pages in this shell: " << label; }
  // Posts a call as that window's page would, without waiting for its answer.
  virtual void page_post(const std::string& label, const std::string&, const nlohmann::json&) {
    // ADD_FAILURE marks the test as failed but lets it go on, so a shell without pages can skip
    // the override as long as no test of its suite asks for a page.
    ADD_FAILURE() << "no pages in this shell: " << label;
  }
  // A call as that window's page makes it through the bridge: {"ok": value} or {"error": text}.
  virtual nlohmann::json page_call(const std::string& label, const std::string&, const nlohmann::json&) {
    ADD_FAILURE() << "no pages in this shell: " << label;
    // Null has neither an "ok" nor an "error" member, so a caller that looks for one of them sees
    // that no answer came.
    return nullptr;
  }
};

// The test parameter is a recipe and not a running shell, so each test builds its own and no
// windows, trays or exit codes carry over between tests.
struct ShellMaker {
  std::string name;
  // Starts a shell whose run() was handed `setup`.
  std::function<std::unique_ptr<ShellSubject>(std::function<Status(platform::Shell&)> setup)> make;
};

// The name becomes part of the GoogleTest test name, so it has to be unique among the makers and
// made of letters, digits and underscores.
inline std::string shell_maker_name(const ::testing::TestParamInfo<ShellMaker>& info) { return info.param.name; }
// GoogleTest finds this overload by argument-dependent lookup; without it a failure message would
// show the struct, which holds a std::function, as raw bytes.
inline void PrintTo(const ShellMaker& maker, std::ostream* out) { *out << maker.name; }

// Window events as "label:kind" texts, recorded from the shell's main thread.
class ContractEvents {
 public:
  // With keep_open the callback refuses a close request by setting prevent_close on the event, and
  // still records it. Moves and resizes carry their numbers: a resize to 500 by 350 of the window
  // "placed" is kept as "placed:resize 500x350".
  platform::WindowEventCallback recorder(const std::string& label, bool keep_open = false) {
    return [this, label, keep_open](platform::WindowEvent& e) {
      // Indexed by the numeric value of the event kind, so these names have to stay in the order
      // of the WindowEventKind enumerators. A new kind needs its name here, or the lookup reads
      // the wrong entry or past the end.
      static const char* names[] = {"close", "focus", "blur", "move", "resize", "scale", "destroyed"};
      if (e.kind == platform::WindowEventKind::CloseRequested && keep_open) e.prevent_close = true;
      std::string text = label + ":" + names[static_cast<int>(e.kind)];
      if (e.kind == platform::WindowEventKind::Moved)
        text += " " + std::to_string(e.position.x) + "," + std::to_string(e.position.y);
      if (e.kind == platform::WindowEventKind::Resized)
        text += " " + std::to_string(e.size.width) + "x" + std::to_string(e.size.height);
      // The text is complete before the lock is taken, so the shell's thread holds the mutex just
      // for the append while a test thread polls has().
      std::lock_guard lock(mutex_);
      seen_.push_back(text);
    };
  }
  // Compares whole texts, numbers included, anywhere in the record. Intermediate sizes or
  // positions that a window system reports on the way do not disturb a test that waits for the
  // final one.
  bool has(const std::string& text) const {
    std::lock_guard lock(mutex_);
    return std::find(seen_.begin(), seen_.end(), text) != seen_.end();
  }
  // Returns a copy made under the lock, so a failure message can print it while events keep
  // arriving.
  std::vector<std::string> all() const {
    std::lock_guard lock(mutex_);
    return seen_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> seen_;
};

// Real window systems answer later; the in-memory shell at once. Both must get there. A poll may ask
// the shell's main thread, so it asks only every 20 ms.
inline constexpr std::chrono::seconds kWindowWaitLimit{10};
inline constexpr std::chrono::milliseconds kWindowPoll{20};

// The title is built from c.label because label has been moved from by then. The operations suite
// relies on its form: the window "main" has to answer with the title "contract main".
inline platform::WindowConfig contract_window(std::string label, double width = 320, double height = 240) {
  platform::WindowConfig c;
  c.label = std::move(label);
  c.title = "contract " + c.label;
  c.url = "about:blank";
  c.inner_size = {width, height};
  return c;
}

class ShellContractTest;
class ShellOperationsContractTest;
// A test program instantiates one or both suites.
GTEST_ALLOW_UNINSTANTIATED_PARAMETERIZED_TEST(ShellContractTest);
// GoogleTest reports a parameterized suite that nobody instantiates as a failure, which would hit
// a test program that runs just one of the two.
GTEST_ALLOW_UNINSTANTIATED_PARAMETERIZED_TEST(ShellOperationsContractTest);

class ShellContractTest : public ::testing::TestWithParam<ShellMaker> {
 protected:
  // Without an argument the maker receives an empty std::function, so it has to cope with a set-up
  // that cannot be called.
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
  // Neither a different case nor a trailing space may match.
  EXPECT_EQ(shell.window("Alpha"), nullptr);
  EXPECT_EQ(shell.window("alpha "), nullptr);
  EXPECT_EQ(shell.windows().size(), 2u);

  // Both refusals, the duplicate and the empty label, come back as errors with a fixed text, and
  // the count of two afterwards shows that neither left a half-made window in the list.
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
  // The callback is added after the window exists, so events of its creation may be missed. The
  // test therefore waits for the events of the later changes alone and checks the initial geometry
  // through the getters.
  window->on_window_event(events.recorder("placed"));

  EXPECT_TRUE(eventually([&] { return window->inner_size().value() == platform::PhysicalSize{400, 300}; },
                         kWindowWaitLimit, kWindowPoll))
      << window->inner_size().value().width << "x" << window->inner_size().value().height;
  EXPECT_TRUE(eventually([&] { return window->outer_position().value() == platform::PhysicalPosition{100, 120}; },
                         kWindowWaitLimit, kWindowPoll));

  // Each of the four numbers differs from its initial value (400 to 500, 300 to 350, 100 to 260,
  // 120 to 210), so a change that was ignored in one direction cannot pass.
  ASSERT_TRUE(window->set_size({500, 350}).ok());
  ASSERT_TRUE(window->set_position({260, 210}).ok());
  EXPECT_TRUE(eventually([&] { return window->inner_size().value() == platform::PhysicalSize{500, 350}; },
                         kWindowWaitLimit, kWindowPoll));
  EXPECT_TRUE(eventually([&] { return window->outer_position().value() == platform::PhysicalPosition{260, 210}; },
                         kWindowWaitLimit, kWindowPoll))
      << window->outer_position().value().x << "," << window->outer_position().value().y;
  // Events get a wait of their own, since a getter may show the new geometry before the callback
  // has run.
  EXPECT_TRUE(eventually([&] { return events.has("placed:resize 500x350") && events.has("placed:move 260,210"); },
                         kWindowWaitLimit, kWindowPoll))
      << ::testing::PrintToString(events.all());
}

TEST_P(ShellContractTest, HiddenWindowsAreNotVisibleAndShowBringsThemBack) {
  auto subject = start();
  auto shown = subject->shell().create_window(contract_window("shown")).value();
  auto config = contract_window("hidden");
  config.visible = false;
  auto hidden = subject->shell().create_window(config).value();

  EXPECT_TRUE(eventually([&] { return shown->is_visible().value(); }, kWindowWaitLimit, kWindowPoll));
  // Checked once, after the window created earlier has become visible; a poll for "not visible"
  // would succeed at once and prove little.
  EXPECT_FALSE(hidden->is_visible().value());
  ASSERT_TRUE(shown->hide().ok());
  ASSERT_TRUE(hidden->show().ok());
  // Both conditions sit in one poll, so they have to hold together and not merely one after the
  // other.
  EXPECT_TRUE(eventually([&] { return !shown->is_visible().value() && hidden->is_visible().value(); }, kWindowWaitLimit,
                         kWindowPoll));
}

TEST_P(ShellContractTest, ClosingDestroysTheWindowAndLaterCallsFail) {
  auto subject = start();
  auto window = subject->shell().create_window(contract_window("short")).value();
  ContractEvents events;
  window->on_window_event(events.recorder("short"));
  ASSERT_TRUE(window->close().ok());

  EXPECT_TRUE(eventually([&] { return events.has("short:destroyed"); }, kWindowWaitLimit, kWindowPoll));
  // Looked up without a wait: by the time the destroyed event is reported, the label must already
  // be out of the shell's list.
  EXPECT_EQ(subject->shell().window("short"), nullptr);
  EXPECT_FALSE(events.has("short:close"));  // a program's close asks nobody
  // The test still holds the window object after the real window is gone. Calls on it have to
  // return an error that names the window, for actions and queries alike.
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
  // The second argument makes this recorder refuse the close; the other window's recorder lets it
  // happen, so the same user action is seen with both outcomes.
  kept->on_window_event(events.recorder("kept", true));
  auto gone = subject->shell().create_window(contract_window("gone")).value();
  gone->on_window_event(events.recorder("gone"));
  // The user can close just what is on the screen, so both windows have to be up before the window
  // system is asked.
  EXPECT_TRUE(eventually([&] { return kept->is_visible().value() && gone->is_visible().value(); }, kWindowWaitLimit,
                         kWindowPoll));

  subject->user_close("kept");
  subject->user_close("gone");
  EXPECT_TRUE(eventually([&] { return events.has("gone:destroyed"); }, kWindowWaitLimit, kWindowPoll))
      << ::testing::PrintToString(events.all());
  // The two windows' events may arrive in either order, so seeing the second one destroyed does
  // not prove that the first one's request was delivered.
  EXPECT_TRUE(eventually([&] { return events.has("kept:close"); }, kWindowWaitLimit, kWindowPoll));
  // Needs no wait: the request has to come before the destruction, which was seen above.
  EXPECT_TRUE(events.has("gone:close"));
  EXPECT_NE(subject->shell().window("kept"), nullptr);
  EXPECT_EQ(subject->shell().window("gone"), nullptr);
  EXPECT_TRUE(kept->is_visible().value());
}

TEST_P(ShellContractTest, FocusMovesToTheWindowAskedForWithEvents) {
  auto subject = start();
  ContractEvents events;
  // Windows made this way do not ask for focus when they are created, so the focus events below
  // can be put down to set_focus.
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
  // The first window must really have the focus before the second one asks for it; otherwise it
  // would have nothing to lose and no blur event would follow.
  EXPECT_TRUE(eventually([&] { return events.has("first:focus"); }, kWindowWaitLimit, kWindowPoll))
      << ::testing::PrintToString(events.all());

  ASSERT_TRUE(second->set_focus().ok());
  EXPECT_TRUE(
      eventually([&] { return events.has("second:focus") && events.has("first:blur"); }, kWindowWaitLimit, kWindowPoll))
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
    // Panels may make the work area smaller than the monitor, but it may not stick out. With
    // bounds from 0 to 1920 and a 60 pixel panel on the left, the work area starts at 60, is 1860
    // wide and ends at 1920, which passes.
    EXPECT_GE(m.work_area.position.x, m.bounds.position.x);
    EXPECT_LE(m.work_area.position.x + m.work_area.size.width, m.bounds.position.x + m.bounds.size.width);
    EXPECT_LE(m.work_area.position.y + m.work_area.size.height, m.bounds.position.y + m.bounds.size.height);
  }
  auto window = subject->shell().create_window(contract_window("anywhere")).value();
  auto current = window->current_monitor();
  ASSERT_TRUE(current.ok());
  // The answer has two layers: a result that can fail, and an optional that is empty when the
  // window is on no monitor. Hence the two assertions here and the two stars below.
  ASSERT_TRUE(current->has_value());
  EXPECT_NE(std::find(monitors->begin(), monitors->end(), **current), monitors->end());
}

TEST_P(ShellContractTest, MainThreadTasksRunInOrderOnOneThread) {
  auto subject = start();
  std::mutex mutex;
  std::vector<int> order;
  std::vector<std::thread::id> threads;
  std::atomic<int> done{0};
  // Posts from a thread that is neither the test's nor the shell's own, so the order has to come
  // from the queue and not from the caller running the tasks itself.
  std::thread poster([&] {
    for (int i = 0; i < 200; ++i) {
      subject->shell().run_on_main_thread([&, i] {
        std::lock_guard lock(mutex);
        order.push_back(i);
        threads.push_back(std::this_thread::get_id());
        // Counted last and under the lock, so a count of 200 means that both vectors are complete.
        ++done;
      });
    }
  });
  poster.join();
  ASSERT_TRUE(eventually([&] { return done == 200; }, kWindowWaitLimit, kWindowPoll));
  std::lock_guard lock(mutex);
  for (int i = 0; i < 200; ++i) EXPECT_EQ(order[i], i);
  for (const auto& id : threads) EXPECT_EQ(id, threads.front());
  // Tasks must not run on the thread that waits for them here.
  EXPECT_NE(threads.front(), std::this_thread::get_id());
}

TEST_P(ShellContractTest, WindowsCanBeBuiltFromAnyThreadAndExistWhenTheCallReturns) {
  auto subject = start();
  std::vector<std::thread> builders;
  std::atomic<int> built{0};
  for (int i = 0; i < 4; ++i) {
    // The builder threads count successes instead of asserting. A window counts when a lookup
    // straight after the call, without polling, returns the very same object; the label differs
    // per thread because a duplicate would be refused.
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
    // The exit is queued as a main-thread task and not called inside the set-up, so the set-up
    // itself returns success and the code 7 comes from a shell that got past it.
    app.run_on_main_thread([&app] { app.exit(7); });
    return {};
  });
  EXPECT_EQ(subject->exit_code(), 7);
}

TEST_P(ShellContractTest, ASetUpFailureStopsTheProgramWith101) {
  bool windows_seen = false;
  auto subject = start([&](platform::Shell& app) -> Status {
    // Windows must be buildable during the set-up too, on the thread that runs it. The flag is
    // read after exit_code() has returned, when the set-up is over.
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
  // Refused even though the configuration is the same; the existing tray is neither replaced nor
  // reused.
  auto second = subject->shell().create_tray(tray);
  ASSERT_FALSE(second.ok());
  EXPECT_EQ(second.error().message(), "the tray icon exists already");
}

TEST_P(ShellContractTest, EventsToPagesNeedNoListener) {
  auto subject = start();
  ASSERT_TRUE(subject->shell().create_window(contract_window("page")).ok());
  // The payload may be an object or, as in the next call, a plain string; a page that listens to
  // neither event is no error.
  EXPECT_TRUE(subject->shell().emit("widget-shown", nlohmann::json::object()).ok());
  EXPECT_TRUE(subject->shell().emit("provider-start-failed", "no root").ok());
}

// The built-in operations of the pages, checked through the shell's bridge with the program's own access
// rules: every granted one answers (never "not found"), every other one is refused, and the answers are
// what each operation says.
struct OperationCase {
  // Written as "module.operation"; the tests build the expected error texts from it and pick out
  // the process module by its prefix.
  std::string name;
  bool granted = false;
};

// Carries the access rules separately from the maker, so the fixture can hand them over when it
// starts the shell.
struct OperationsMaker {
  std::string name;
  // A running shell whose bridge checks calls with `authorize`.
  std::function<std::unique_ptr<ShellSubject>(platform::CallAuthorizer authorize)> make;
  platform::CallAuthorizer authorize;
  std::vector<OperationCase> operations;  // every operation of every module
};

inline std::string operations_maker_name(const ::testing::TestParamInfo<OperationsMaker>& info) {
  return info.param.name;
}
inline void PrintTo(const OperationsMaker& maker, std::ostream* out) { *out << maker.name; }

class ShellOperationsContractTest : public ::testing::TestWithParam<OperationsMaker> {
 protected:
  // Opens one window the rules know and one they do not. Tests that list the windows or webviews
  // count on exactly these two.
  void SetUp() override {
    subject = GetParam().make(GetParam().authorize);
    subject->open_page("main");
    subject->open_page("elsewhere");
  }
  // Calls an operation that should succeed and returns its value. A missing "ok" is recorded as a
  // failure and gives null, which is also the value of operations with nothing to say, so the test
  // goes on either way.
  nlohmann::json ok(const std::string& name, const nlohmann::json& args = nlohmann::json::object(),
                    const std::string& window = "main") {
    nlohmann::json answer = subject->page_call(window, name, args);
    EXPECT_TRUE(answer.contains("ok")) << name << " " << args.dump() << ": " << answer.dump();
    return answer.value("ok", nlohmann::json());
  }
  // The counterpart of ok(): expects a refusal and returns its text, or an empty text after
  // recording a failure.
  std::string error(const std::string& name, const nlohmann::json& args = nlohmann::json::object(),
                    const std::string& window = "main") {
    nlohmann::json answer = subject->page_call(window, name, args);
    EXPECT_TRUE(answer.contains("error")) << name << ": " << answer.dump();
    return answer.value("error", "");
  }
  std::unique_ptr<ShellSubject> subject;
};

TEST_P(ShellOperationsContractTest, GrantedOperationsAnswerAndTheOthersAreRefused) {
  // Pins the size of the table, so an operation added to or dropped from it makes somebody look at
  // its access rule.
  ASSERT_EQ(GetParam().operations.size(), 169u);
  for (const auto& op : GetParam().operations) {
    if (op.name.starts_with("process.")) continue;  // they end the shell; below
    const std::string refused = "Command " + op.name + " not allowed by ACL";
    // All operations get the same arguments, which do not suit many of them. An error about
    // arguments is therefore accepted for a granted operation; what counts is that the call got
    // past the access check and found its handler.
    nlohmann::json answer = subject->page_call("main", op.name, {{"label", "main"}});
    const std::string error = answer.value("error", "");
    if (op.granted) {
      EXPECT_NE(error, refused) << op.name;
      EXPECT_NE(error, "Command " + op.name + " not found") << op.name;
      EXPECT_TRUE(answer.contains("ok") || answer.contains("error")) << op.name << ": " << answer.dump();
    } else {
      EXPECT_EQ(error, refused) << op.name;
    }
    // A page of a window outside the four is granted nothing.
    EXPECT_EQ(subject->page_call("elsewhere", op.name, {{"label", "main"}}).value("error", ""), refused) << op.name;
  }
  // An unknown name gets the refusal and not "not found", so access is checked before the
  // operation is looked up and a page cannot probe for names.
  EXPECT_EQ(error("window.no_such_operation"), "Command window.no_such_operation not allowed by ACL");
}

TEST_P(ShellOperationsContractTest, WindowQueriesComeFromTheRealWindow) {
  auto window = subject->shell().window("main");
  ASSERT_NE(window, nullptr);
  ASSERT_TRUE(eventually([&] { return window->is_visible().value(); }, kWindowWaitLimit, kWindowPoll));
  const auto size = window->inner_size().value();
  EXPECT_EQ(ok("window.inner_size"), (nlohmann::json{{"width", size.width}, {"height", size.height}}));
  EXPECT_EQ(ok("webview.webview_size"), (nlohmann::json{{"width", size.width}, {"height", size.height}}));
  const auto outer = ok("window.outer_size");
  // The outer size may include a frame and title bar, and equals the inner size where there is
  // none.
  EXPECT_GE(outer["width"].get<uint32_t>(), size.width);
  EXPECT_EQ(ok("window.title"), "contract main");
  EXPECT_EQ(ok("window.title", {{"label", "elsewhere"}}), "contract elsewhere");
  EXPECT_EQ(ok("window.is_visible"), true);
  EXPECT_EQ(ok("window.is_decorated"), true);
  EXPECT_EQ(ok("window.is_resizable"), true);
  EXPECT_EQ(ok("window.is_minimized"), false);
  EXPECT_EQ(ok("window.is_fullscreen"), false);
  EXPECT_EQ(ok("window.is_closable"), true);
  EXPECT_EQ(ok("window.scale_factor"), 1.0);
  EXPECT_EQ(error("window.title", {{"label", "nowhere"}}), "window `nowhere` not found");
  auto all = ok("window.get_all_windows");
  // The order of the labels is not part of the contract, so they are sorted before the comparison.
  std::sort(all.begin(), all.end());
  EXPECT_EQ(all, (nlohmann::json{"elsewhere", "main"}));
  EXPECT_EQ(ok("webview.get_all_webviews").size(), 2u);
  const auto monitors = subject->shell().monitors().value();
  EXPECT_EQ(ok("window.available_monitors").size(), monitors.size());
  // The primary monitor has to be the first of the shell's own list.
  EXPECT_EQ(ok("window.primary_monitor")["name"], monitors.front().name);
  // One pixel in from the top left corner is a point surely on that monitor; the far negative
  // point below lies on none and has to give null, not an error.
  EXPECT_EQ(ok("window.monitor_from_point", {{"x", monitors.front().bounds.position.x + 1},
                                            {"y", monitors.front().bounds.position.y + 1}})["name"],
            monitors.front().name);
  EXPECT_EQ(ok("window.monitor_from_point", {{"x", -100000}, {"y", -100000}}), nullptr);
  EXPECT_TRUE(ok("window.cursor_position").contains("x"));

  // The title bar's maximize toggle maximizes a resizable window, and restores it.
  ok("window.internal_toggle_maximize");
  EXPECT_TRUE(eventually([&] { return ok("window.is_maximized") == true; }, kWindowWaitLimit, kWindowPoll));
  // Toggled again after the maximized state has been seen, since a toggle sent earlier could act
  // on the old state.
  ok("window.internal_toggle_maximize");
  EXPECT_TRUE(eventually([&] { return ok("window.is_maximized") == false; }, kWindowWaitLimit, kWindowPoll));
}

TEST_P(ShellOperationsContractTest, ApplicationPathAndUpdaterOperationsAnswerAsTheySay) {
  EXPECT_EQ(ok("app.supports_multiple_windows"), true);
  EXPECT_TRUE(ok("app.version").is_string());
  EXPECT_TRUE(ok("app.shell_version").is_string());
  // Registering answers with an id, and that id, not the handler number, is what removes the
  // listener.
  const auto listener = ok("app.register_listener", {{"event", "theme"}, {"handler", 1}});
  EXPECT_EQ(ok("app.remove_listener", {{"event", "theme"}, {"id", listener}}), nullptr);

  // A later part with a leading slash does not start the path anew: "/a/b", "../c" and "/d.txt"
  // are strung together, ".." takes away "b", and "/a/c/d.txt" remains.
  EXPECT_EQ(ok("path.join", {{"paths", {"/a/b", "../c", "/d.txt"}}}), "/a/c/d.txt");
  // The double slash shrinks to one, "." disappears, and ".." cancels "c".
  EXPECT_EQ(ok("path.normalize", {{"path", "/a//b/./c/.."}}), "/a/b");
  EXPECT_EQ(ok("path.dirname", {{"path", "/a/b/c.tar.gz"}}), "/a/b");
  // Just the last extension counts, without its dot, while basename below takes the suffix to
  // strip with its dot.
  EXPECT_EQ(ok("path.extname", {{"path", "/a/b/c.tar.gz"}}), "gz");
  EXPECT_EQ(ok("path.basename", {{"path", "/a/b/c.tar.gz"}, {"ext", ".gz"}}), "c.tar");
  EXPECT_EQ(ok("path.is_absolute", {{"path", "a/b"}}), false);
  EXPECT_EQ(ok("path.resolve", {{"paths", {"/x", "y", "../z"}}}), "/x/z");
  EXPECT_EQ(error("path.extname", {{"path", "/a/b"}}), "`/a/b` has no extension");
  const auto home = ok("path.resolve_directory", {{"directory", "Home"}});
  EXPECT_TRUE(home.is_string() && home.get<std::string>().starts_with("/")) << home;
  EXPECT_EQ(error("path.resolve_directory", {{"directory", "Nowhere"}}), "unknown base directory `Nowhere`");

  for (const char* op : {"updater.check", "updater.download", "updater.install", "updater.download_and_install"})
    EXPECT_EQ(error(op, {{"rid", 1}}), platform::kUpdaterUnavailable) << op;
}

TEST_P(ShellOperationsContractTest, ImagesMenusAndTraysAreResourcesUntilClosed) {
  // Four bytes per pixel: 2 by 1 pixels need 8 bytes. The three bytes given further down for the
  // same size are refused.
  const auto image = ok("image.new", {{"rgba", {1, 2, 3, 4, 5, 6, 7, 8}}, {"width", 2}, {"height", 1}});
  EXPECT_EQ(ok("image.size", {{"rid", image}}), (nlohmann::json{{"width", 2}, {"height", 1}}));
  EXPECT_EQ(ok("image.rgba", {{"rid", image}}), (nlohmann::json{1, 2, 3, 4, 5, 6, 7, 8}));
  EXPECT_EQ(error("image.new", {{"rgba", {1, 2, 3}}, {"width", 2}, {"height", 1}}),
            "the RGBA bytes do not match the image's size");
  // Compares the beginning alone, as the rest of the message may tell the cause.
  EXPECT_TRUE(error("image.from_bytes", {{"bytes", {1, 2, 3}}}).starts_with("the image cannot be read"));
  EXPECT_EQ(ok("resource.close", {{"rid", image}}), nullptr);
  // A closed id is dead for use and for a second close alike.
  EXPECT_EQ(error("image.size", {{"rid", image}}), "resource id " + image.dump() + " is invalid");
  EXPECT_EQ(error("resource.close", {{"rid", image}}), "resource id " + image.dump() + " is invalid");

  const auto menu = ok("menu.new", {{"kind", "Menu"}, {"options", {{"id", "root"}}}});
  // A new menu or item answers with an array whose first element is its resource id; the calls
  // below pass that element on.
  ASSERT_TRUE(menu.is_array());
  const auto item = ok("menu.new", {{"kind", "MenuItem"}, {"options", {{"id", "open"}, {"text", "Open"}}}});
  const auto check = ok("menu.new", {{"kind", "Check"}, {"options", {{"id", "pin"}, {"checked", true}}}});
  EXPECT_EQ(ok("menu.append", {{"rid", menu[0]}, {"items", {{item[0], "MenuItem"}}}}), nullptr);
  EXPECT_EQ(ok("menu.prepend", {{"rid", menu[0]}, {"items", {{check[0], "Check"}}}}), nullptr);
  // The prepended item comes first. Each inner pair starts with a number, so nlohmann::json builds
  // an array of arrays here and not an object.
  EXPECT_EQ(ok("menu.items", {{"rid", menu[0]}}),
            (nlohmann::json{{check[0], "Check"}, {item[0], "MenuItem"}}));
  EXPECT_EQ(ok("menu.get", {{"rid", menu[0]}, {"id", "open"}}), (nlohmann::json{item[0], "MenuItem"}));
  EXPECT_EQ(ok("menu.text", {{"rid", item[0]}}), "Open");
  ok("menu.set_text", {{"rid", item[0]}, {"text", "Open Kossam"}});
  EXPECT_EQ(ok("menu.text", {{"rid", item[0]}}), "Open Kossam");
  EXPECT_EQ(ok("menu.is_checked", {{"rid", check[0]}}), true);
  ok("menu.set_enabled", {{"rid", check[0]}, {"enabled", false}});
  EXPECT_EQ(ok("menu.is_enabled", {{"rid", check[0]}}), false);
  // Removing by position returns the removed entry, and the item itself stays alive: it is
  // inserted again below.
  EXPECT_EQ(ok("menu.remove_at", {{"rid", menu[0]}, {"position", 0}}), (nlohmann::json{check[0], "Check"}));
  // Bare resource ids do as well as pairs; a closed item leaves its menu.
  const auto other = ok("menu.new", {{"kind", "MenuItem"}, {"options", {{"text", "Quit"}}}});
  // The menu holds one item at this point, so position 1 is its end, and the two new entries
  // follow in the order given.
  ok("menu.insert", {{"rid", menu[0]}, {"items", {other[0], check[0]}}, {"position", 1}});
  EXPECT_EQ(ok("menu.items", {{"rid", menu[0]}}),
            (nlohmann::json{{item[0], "MenuItem"}, {other[0], "MenuItem"}, {check[0], "Check"}}));
  ok("menu.remove", {{"rid", menu[0]}, {"item", {check[0], "Check"}}});
  ok("resource.close", {{"rid", other[0]}});
  EXPECT_EQ(ok("menu.items", {{"rid", menu[0]}}), (nlohmann::json{{item[0], "MenuItem"}}));
  // Answers with the menu that was set before: null the first time, and the first menu when the
  // next call replaces it.
  EXPECT_EQ(ok("menu.set_as_app_menu", {{"rid", menu[0]}}), nullptr);
  EXPECT_EQ(ok("menu.set_as_app_menu", {{"rid", item[0]}}), (nlohmann::json{menu[0], "Menu"}));

  const auto tray = ok("tray.new", {{"options", {{"id", "page-tray"}, {"tooltip", "t"}}}});
  // The lookup by name gives the bare resource id, not the array that tray.new returned; after the
  // removal it gives null instead of an error.
  EXPECT_EQ(ok("tray.get_by_id", {{"id", "page-tray"}}), tray[0]);
  EXPECT_EQ(ok("tray.set_menu", {{"rid", tray[0]}, {"menu", {menu[0], "Menu"}}}), nullptr);
  EXPECT_EQ(ok("tray.set_tooltip", {{"rid", tray[0]}, {"tooltip", "u"}}), nullptr);
  EXPECT_EQ(ok("tray.remove_by_id", {{"id", "page-tray"}}), nullptr);
  EXPECT_EQ(ok("tray.get_by_id", {{"id", "page-tray"}}), nullptr);
}

TEST_P(ShellOperationsContractTest, APageCanEndTheProgramWithACode) {
  // Posted without waiting, because the shell may be gone before it could answer; exit_code() then
  // waits for run() to return.
  subject->page_post("main", "process.exit", {{"code", 4}});
  EXPECT_EQ(subject->exit_code(), 4);
}

}  // namespace velmora::testing
