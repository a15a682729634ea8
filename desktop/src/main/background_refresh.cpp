// The background refresh loop and its real steps. The loop takes no lock of its own; whatever
// serialises dashboard refreshes is the core's business.
#include "desktop/src/main/background_refresh.h"

#include <exception>
#include <system_error>
#include <thread>

#include "base/clock.h"
#include "base/thread_pool.h"
#include "core/src/dashboard/dashboard_publication.h"
#include "core/src/dashboard/dashboard_refresh.h"
#include "desktop/src/app_windows/app_shell_port.h"
#include "desktop/src/command/named_lock.h"

namespace velmora::desktop {

namespace {

// The refresh's own runtime: one thread apart from the shared pool, so commands that fill the pool
// never hold up a pass, and a pass that waits on the network never takes a command's thread.
ThreadPool& background_refresh_runtime() {
  static ThreadPool* runtime = new ThreadPool(1, ThreadPoolLimits{.max_workers = 1});
  return *runtime;
}

// Runs work on the refresh's runtime and blocks this thread until it has ended.
Status run_on_own_runtime(std::function<Status()> work) {
  auto future = background_refresh_runtime().submit(std::move(work));
  if (!future.ok()) return std::move(future).error();
  try {
    return future->get();
  } catch (const std::exception& e) {
    return Error(e.what());
  }
}

}  // namespace

bool run_background_refresh_pass(const BackgroundRefreshSteps& steps) {
  if (!steps.refresh_dashboard().ok()) return false;
  steps.publish_dashboard();
  steps.poll_home_server();
  return true;
}

void run_background_refresh_loop(const BackgroundRefreshSteps& steps) {
  for (;;) {
    (void)run_background_refresh_pass(steps);
    // Counted from the end of the pass: passes start 60 seconds plus a pass's length apart.
    sleeper().sleep_for(kBackgroundRefreshPause);
  }
}

BackgroundRefreshSteps background_refresh_steps(platform::Shell& app, core::CoreHandle core,
                                                std::function<void(core::CoreHandle)> poll_home_server) {
  BackgroundRefreshSteps steps;
  steps.refresh_dashboard = [core] {
    return run_on_own_runtime([core] { return core::rebuild_dashboard_cache(*core); });
  };
  steps.publish_dashboard = [&app, core] {
    AppShellPort shell(app);
    core::publish_dashboard_cache(shell, *core);
  };
  steps.poll_home_server = [core, poll = std::move(poll_home_server)] {
    (void)run_on_own_runtime([core, poll]() -> Status {
      poll(core);
      return {};
    });
  };
  return steps;
}

void start_background_refresh_thread(platform::Shell& app, core::CoreHandle core,
                                     std::function<void(core::CoreHandle)> poll_home_server) {
  try {
    std::thread(
        [steps = background_refresh_steps(app, std::move(core), std::move(poll_home_server))] {
          run_background_refresh_loop(steps);
        })
        .detach();
  } catch (const std::system_error& e) {
    fatal_stop(std::string("failed to spawn thread: ") + e.what());
  }
}

}  // namespace velmora::desktop
