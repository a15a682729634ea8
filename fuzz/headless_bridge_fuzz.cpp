// Feeds arbitrary bytes as the headless shell's command lines, through the real dispatcher's
// argument reading, until the end of input quits the shell.
#include <cstddef>
#include <cstdint>
#include <string>

#include "desktop/src/main/commands.h"
#include "platform/headless/headless_shell.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  velmora::platform::HeadlessOptions options;
  options.input_fd = -1;
  options.output = [](const std::string&) {};
  velmora::platform::HeadlessShell shell(options);
  // No AppRuntime: commands that need the core are rejected at their first argument, so nothing
  // touches the disk or the network; the others read their arguments strictly.
  shell.set_command_handler([](velmora::platform::Shell& app, velmora::platform::CommandCall call) {
    const auto* entry = velmora::desktop::find_command(call.name);
    if (!entry || call.name.starts_with("report_client") || call.name.starts_with("set_") ||
        call.name.starts_with("open_"))
      return false;
    velmora::desktop::run_command(*entry, app, call);
    return true;
  });
  std::string input(reinterpret_cast<const char*>(data), size);
  size_t start = 0;
  for (size_t nl; (nl = input.find('\n', start)) != std::string::npos; start = nl + 1)
    shell.submit_line(input.substr(start, nl - start));
  shell.submit_line(input.substr(start));
  shell.close_input();
  shell.run({});
  return 0;
}
