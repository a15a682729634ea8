// The window shell's built-in operations that pages may call besides the program's commands, the same
// in every shell: application, path, image, menu, tray, resource, webview and window queries, process
// and updater. Windows are asked through the Shell interface, so each answer comes from the real window.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/result.h"
#include "platform/known_folders.h"
#include "platform/shell.h"

namespace velmora::platform {

// The version of this window shell, as the application module reports it.
inline constexpr const char* kShellVersion = "1.0.0";
// What every update operation answers while the program has no updater.
inline constexpr const char* kUpdaterUnavailable = "the updater is not available in this build";

nlohmann::json monitor_json(const Monitor& monitor);

// One call from a page, as a shell hands it on after its access check: the shell's own operations
// first (`own`, none when it has no operation of that name), then the built-in ones for names with a
// module, then the program's handler; what none takes is answered "Command X not found".
class ShellOperations;
using OwnOperation = std::function<std::optional<Result<std::string>>(const std::string& name, const nlohmann::json& args)>;
void dispatch_page_call(Shell& shell, ShellOperations& operations, const OwnOperation& own,
                        const CommandHandler& handler, CommandCall call);

class ShellOperations {
 public:
  explicit ShellOperations(ShellAppInfo identity = {}, EnvLookup env = process_env);
  ~ShellOperations();
  ShellOperations(const ShellOperations&) = delete;
  ShellOperations& operator=(const ShellOperations&) = delete;

  // The answer as JSON text; none when the name is no built-in operation.
  std::optional<Result<std::string>> run(Shell& shell, const std::string& name, const nlohmann::json& args,
                                         const std::string& caller_window);

  struct State;

 private:
  ShellAppInfo identity_;
  EnvLookup env_;
  std::unique_ptr<State> state_;
};

}  // namespace velmora::platform
