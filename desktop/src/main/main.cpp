// Entry of the desktop program kossam_ui. With --headless the program runs without a display: its
// windows live in memory and the pages' command bridge is JSON lines on standard input and output.
#include <csignal>
#include <cstdlib>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "core/src/lib/desktop_core.h"
#include "desktop/src/main/app_runtime.h"
#include "desktop/src/main/commands.h"
#include "desktop/src/manifest/app_context.h"
#include "desktop/src/manifest/embedded_assets.h"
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
  if (!has_switch(arguments, "--headless")) {
    std::fprintf(stderr, "kossam_ui: this build has no display shell; start it with --headless\n");
    return 2;
  }
  // A closed output pipe must end in a failed write, not in a signal.
  std::signal(SIGPIPE, SIG_IGN);

  auto core = core::core_startup();
  if (!core.ok()) {
    std::fprintf(stderr, "failed to open Kossam core: %s\n", core.error().full().c_str());
    return 101;
  }
  // The window shell takes the context once the display shell is built around it.
  desktop::AppContext context = desktop::create_app_context(desktop::embedded_asset_table());
  (void)context;

  platform::HeadlessOptions options;
  options.argv = arguments;
  platform::HeadlessShell shell(std::move(options));
  shell.manage(std::make_shared<desktop::AppRuntime>(desktop::AppRuntime{std::move(core).value()}));
  shell.set_command_handler(desktop::dispatch_command);
  const int code = shell.run({});
  // The states, the core and the pool's tasks live until the process ends; nothing is torn down
  // under a task that may still be running.
  std::fflush(nullptr);
  std::_Exit(code);
}
