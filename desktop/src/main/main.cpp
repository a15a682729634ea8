// Entry of the desktop program kossam_ui. On a display it opens real windows (GTK and WebKitGTK, from a
// module loaded only then). With --headless it runs without one: its windows live in memory and the
// pages' command bridge is JSON lines on standard input and output.
#include <malloc.h>

#include <csignal>
#include <cstdlib>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/src/runtime/desktop_core.h"
#include "core/src/config/desktop_paths.h"
#include "desktop/src/drive/provider_commands.h"
#include "desktop/src/command/app_runtime.h"
#include "desktop/src/main/commands.h"
#include "desktop/src/main/quit.h"
#include "desktop/src/main/startup.h"
#include "desktop/src/app/app_context.h"
#include "desktop/src/assets/embedded_assets.h"
#include "desktop/src/main/display_shell.h"
#include "platform/display_module.h"
#include "platform/headless/headless_shell.h"

namespace {

bool has_switch(const std::vector<std::string>& arguments, const std::string& name) {
  for (size_t i = 1; i < arguments.size(); ++i)
    if (arguments[i] == name) return true;
  return false;
}

}  // namespace

int main(int argc, char** argv) {
  using namespace velmora;
  const std::vector<std::string> arguments(argv, argv + argc);
  const bool headless = has_switch(arguments, "--headless");
#ifdef VELMORA_HAVE_GTK_SHELL
  const bool on_display = !headless && platform::display_configured();
#else
  const bool on_display = false;
#endif
  if (!headless && !on_display) {
    std::fprintf(stderr, "kossam_ui: no display to open; start it with --headless\n");
    return 2;
  }
  // Two heaps at most: otherwise each thread that allocates (the pool, the mount's loop, the sync)
  // gets one of its own, and what a large pass frees stays spread over them.
  ::mallopt(M_ARENA_MAX, 2);
  // A closed output pipe must end in a failed write, not in a signal.
  std::signal(SIGPIPE, SIG_IGN);
  // Without a display, SIGTERM and SIGINT reach the quit routine through a thread of their own. (The
  // display shell watches them itself.)
  std::optional<desktop::QuitSignals> quit_signals;
  if (!on_display) quit_signals.emplace();
  // The application context is built on its own thread while the core starts: it reads nothing of the
  // machine and writes nothing, so nothing of it is seen before it is taken below.
  desktop::PendingAppContext pending_context = desktop::start_app_context(desktop::embedded_asset_table());

  // Every folder the program writes to, resolved once here and passed down.
  auto paths = core::resolve_desktop_paths();
  if (!paths.ok()) {
    std::fprintf(stderr, "failed to open Kossam core: %s\n", paths.error().full().c_str());
    return 101;
  }
  // The single-instance guard, the log's age check, the core and the managed states.
  auto started = desktop::prepare_desktop_app(*paths, desktop::read_service_settings());
  if (!started.app) return started.exit_code;
  desktop::AppContext context = pending_context.take();
  const desktop::ShellStartup startup = desktop::shell_startup_from(context);

  int code = 0;
#ifdef VELMORA_HAVE_GTK_SHELL
  if (on_display) {
    auto shell = platform::open_display_shell(desktop::display_shell_options(
        std::make_shared<const desktop::AppContext>(std::move(context)), paths->local_app_data_dir, arguments));
    if (!shell.ok()) {
      std::fprintf(stderr, "failed to run Kossam desktop app: %s\n", shell.error().full().c_str());
      return 101;
    }
    code = desktop::run_desktop_app(**shell, *started.app, startup);
    desktop::stop_drive(*started.app->runtime->core, *started.app->drive);
    std::fflush(nullptr);
    std::_Exit(code);
  }
#endif
  // The headless shell has no pages to serve: of the context it needs what `startup` holds, the
  // access rules and the application's facts.
  platform::HeadlessOptions options;
  options.argv = arguments;
  desktop::fill_headless_options(options, context);
  platform::HeadlessShell shell(std::move(options));
  quit_signals->start(shell, startup.setup.hooks.request_tunnel_disconnect);
  code = desktop::run_desktop_app(shell, *started.app, startup);
  // The drive's work stops, and the drive folder's mount goes with the program.
  desktop::stop_drive(*started.app->runtime->core, *started.app->drive);
  // The states, the core and the pool's tasks live until the process ends; nothing is torn down
  // under a task that may still be running.
  std::fflush(nullptr);
  std::_Exit(code);
}
