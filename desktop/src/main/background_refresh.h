// The background refresh thread: for the life of the program, refresh the dashboard cache, and only
// when that succeeded send it to the front end and run one home-server poll; then sleep 60 seconds.
// The first pass runs at once.
#pragma once

#include <chrono>
#include <functional>

#include "base/result.h"
#include "core/src/runtime/desktop_core.h"
#include "platform/shell.h"

namespace velmora::desktop {

inline constexpr std::chrono::milliseconds kBackgroundRefreshPause{60'000};

struct BackgroundRefreshSteps {
  std::function<Status()> refresh_dashboard;   // to completion
  std::function<void()> publish_dashboard;     // sends "dashboard-cache-updated"
  std::function<void()> poll_home_server;      // one cycle, to completion; its outcome is not looked at
};

// One pass; a failed refresh is dropped without a trace. True when the refresh succeeded.
bool run_background_refresh_pass(const BackgroundRefreshSteps& steps);

// Passes without end, each followed by a pause through velmora::sleeper().
[[noreturn]] void run_background_refresh_loop(const BackgroundRefreshSteps& steps);

// The real steps: the refresh and the poll run on a runtime of their own (never the shared pool)
// while this thread waits for them.
BackgroundRefreshSteps background_refresh_steps(platform::Shell& app, core::CoreHandle core,
                                                std::function<void(core::CoreHandle)> poll_home_server);

// Starts the loop on a detached thread of its own; the program stops when the thread cannot start.
void start_background_refresh_thread(platform::Shell& app, core::CoreHandle core,
                                     std::function<void(core::CoreHandle)> poll_home_server);

}  // namespace velmora::desktop
