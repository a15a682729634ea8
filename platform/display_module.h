// Opening the shell for a real display. It lives in a module of its own (GTK and WebKitGTK), loaded only
// when a display is used, so a headless run never maps those libraries.
#pragma once

#include <filesystem>
#include <memory>

#include "base/result.h"
#include "platform/display_shell_options.h"
#include "platform/shell.h"

namespace velmora::platform {

// The module's file name; it is looked for beside the program.
inline constexpr const char* kDisplayShellModule = "kossam_gtk_shell.so";

// True when DISPLAY or WAYLAND_DISPLAY names a display.
bool display_configured();

// Loads the module from `module_path` (default: beside the running program) and makes its shell.
Result<std::unique_ptr<Shell>> open_display_shell(GtkShellOptions options,
                                                  std::optional<std::filesystem::path> module_path = std::nullopt);

}  // namespace velmora::platform
