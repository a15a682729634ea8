// What the display shell is handed from the application context: the page protocol over the embedded
// front end, the asset protocol's scope, the pages' access check and global scripts, the windows the
// configuration creates at start-up, the default icon and the arguments for a restart.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "desktop/src/manifest/app_context.h"
#include "platform/gtk/gtk_shell.h"

namespace velmora::desktop {

// The shell's settings for a window of the compiled-in configuration.
platform::WindowConfig shell_window_config(const WindowDefinition& window);

// `local_data` is the local application-data folder that the asset scope's `$LOCALDATA` names; without
// it the asset protocol serves nothing. The shell keeps the context for its whole life.
platform::GtkShellOptions display_shell_options(std::shared_ptr<const AppContext> context,
                                                std::optional<std::filesystem::path> local_data,
                                                std::vector<std::string> argv);

}  // namespace velmora::desktop
