// Runs a GtkShell for a test on the private X display. Every shell of the test program is made, run and
// destroyed on one thread kept for the purpose, since WebKit takes the first thread that used it as its
// main thread for good.
#pragma once

#include <gtest/gtest.h>

#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "platform/gtk/gtk_shell.h"
#include "tests/support/temp_dir.h"
#include "tests/support/virtual_display.h"

namespace velmora::testing {

class GtkThread {
 public:
  static GtkThread& instance() {
    static GtkThread thread;
    return thread;
  }
  void post(std::function<void()> job) {
    {
      std::lock_guard lock(mutex_);
      jobs_.push_back(std::move(job));
    }
    changed_.notify_one();
  }

 private:
  GtkThread() : thread_([this] { loop(); }) {}
  ~GtkThread() {
    {
      std::lock_guard lock(mutex_);
      stop_ = true;
    }
    changed_.notify_one();
    thread_.join();
  }
  void loop() {
    for (;;) {
      std::function<void()> job;
      {
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [&] { return stop_ || !jobs_.empty(); });
        if (jobs_.empty()) return;
        job = std::move(jobs_.front());
        jobs_.pop_front();
      }
      job();
    }
  }
  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<std::function<void()>> jobs_;
  bool stop_ = false;
  std::thread thread_;
};

// The display and a private home for WebKit's files, set up once for the test program.
inline VirtualDisplay& test_display() {
  static TempDir* home = [] {
    auto* dir = new TempDir();
    for (const char* name : {"XDG_DATA_HOME", "XDG_CACHE_HOME", "XDG_CONFIG_HOME"}) {
      std::filesystem::create_directories(dir->path() / name);
      ::setenv(name, (dir->path() / name).c_str(), 1);
    }
    ::setenv("GDK_BACKEND", "x11", 1);
    return dir;
  }();
  (void)home;
  auto display = VirtualDisplay::shared();
  if (!display.ok()) {
    // Nothing in a window test can run without it; scripts/setup installs Xvfb, openbox and trayer.
    std::fprintf(stderr, "no display for the window tests: %s\n", display.error().full().c_str());
    std::abort();
  }
  return **display;
}

// A picture of the screen for a person to look at: in VELMORA_SCREENSHOT_DIR when it names a
// folder, else kept as test output below the build folder.
inline void keep_screenshot(const std::string& name) {
  const char* chosen = std::getenv("VELMORA_SCREENSHOT_DIR");
  const std::filesystem::path folder =
      chosen && *chosen ? std::filesystem::path(chosen) : std::filesystem::path(VELMORA_BINARY_DIR) / "window-screenshots";
  std::filesystem::create_directories(folder);
  auto saved = test_display().screenshot(folder / (name + ".png"));
  EXPECT_TRUE(saved.ok()) << saved.error().full();
}

// What a window says it is to the window manager (_NET_WM_WINDOW_TYPE without its prefix: "NORMAL",
// "POPUP_MENU", "TOOLTIP", ...); empty when it says nothing.
inline std::string window_type(const std::string& id) {
  const std::string said = test_display().tool("xprop", {"-id", id, "_NET_WM_WINDOW_TYPE"}).value_or("");
  const std::string prefix = "= _NET_WM_WINDOW_TYPE_";
  const size_t at = said.find(prefix);
  if (at == std::string::npos) return "";
  const size_t start = at + prefix.size();
  return said.substr(start, said.find_first_of(",\n", start) - start);
}

// The visible windows of a program (by its window class) that are menus. A tooltip, which GTK shows
// as a window of the program as well while the pointer rests on the tray icon, is never one.
inline size_t shown_menus(const std::string& window_class) {
  const std::string found =
      test_display().tool("xdotool", {"search", "--onlyvisible", "--class", window_class}).value_or("");
  size_t menus = 0;
  for (size_t start = 0, end; (end = found.find('\n', start)) != std::string::npos; start = end + 1)
    menus += window_type(found.substr(start, end - start)) == "POPUP_MENU";
  return menus;
}

class GtkHarness {
 public:
  // `prepare` runs on the shell's thread before run(); `setup` is handed to run().
  explicit GtkHarness(platform::GtkShellOptions options = {},
                      std::function<void(platform::GtkShell&)> prepare = {},
                      std::function<Status(platform::Shell&)> setup = {}) {
    test_display();
    auto done = std::make_shared<std::promise<int>>();
    done_ = done->get_future().share();
    auto ready = std::make_shared<std::promise<std::optional<Error>>>();
    auto started = ready->get_future();
    GtkThread::instance().post([this, done, options = std::move(options), prepare = std::move(prepare),
                                setup = std::move(setup), ready]() mutable {
      auto made = platform::GtkShell::create(std::move(options));
      if (!made.ok()) {
        ready->set_value(made.error());
        done->set_value(-1);
        return;
      }
      std::unique_ptr<platform::GtkShell> shell = std::move(made).value();
      if (prepare) prepare(*shell);
      {
        std::lock_guard lock(mutex_);
        shell_ = shell.get();
      }
      ready->set_value(std::nullopt);
      int code = shell->run(std::move(setup));
      {
        std::lock_guard lock(mutex_);
        shell_ = nullptr;
      }
      shell.reset();
      done->set_value(code);
    });
    if (auto error = started.get()) {
      std::fprintf(stderr, "the GTK shell did not start: %s\n", error->full().c_str());
      std::abort();
    }
    // Returns once the loop runs (the start-up windows and the set-up are done), or run() has ended.
    auto looping = std::make_shared<std::promise<void>>();
    auto loop_started = looping->get_future();
    {
      // run() may already have ended (a set-up that exits at once), and the shell with it.
      std::lock_guard lock(mutex_);
      if (shell_) shell_->run_on_main_thread([looping] { looping->set_value(); });
    }
    while (loop_started.wait_for(std::chrono::milliseconds(10)) != std::future_status::ready &&
           done_.wait_for(std::chrono::milliseconds(0)) != std::future_status::ready) {
    }
  }

  ~GtkHarness() {
    {
      std::lock_guard lock(mutex_);
      if (shell_) shell_->exit(0);
    }
    done_.wait();
  }

  GtkHarness(const GtkHarness&) = delete;
  GtkHarness& operator=(const GtkHarness&) = delete;

  // Valid until run() returns.
  platform::GtkShell& shell() {
    std::lock_guard lock(mutex_);
    return *shell_;
  }

  int exit_code() { return done_.get(); }

  // The X11 window of a window, as text for xdotool and wmctrl; waits until it is realised.
  std::string x11_window(const std::string& label) {
    std::optional<unsigned long> id;
    poll_until([&] { return (id = shell().x11_window_id(label)).has_value(); });
    return id ? std::to_string(*id) : std::string("0");
  }

 private:
  std::mutex mutex_;
  platform::GtkShell* shell_ = nullptr;
  std::shared_future<int> done_;
};

}  // namespace velmora::testing
