// What the display shell is handed from the application context: the page protocol over the embedded
// front end, the asset protocol's scope, the pages' access check and global scripts, the windows the
// configuration creates at start-up, the default icon and the arguments for a restart.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "desktop/src/app/app_context.h"
#include "platform/display_shell_options.h"
#include "platform/headless/headless_shell.h"

namespace velmora::desktop {

// The shell's settings for a window of the compiled-in configuration.
platform::WindowConfig shell_window_config(const WindowDefinition& window);

// `local_data` is the local application-data folder that the asset scope's `$LOCALDATA` names; without
// it the asset protocol serves nothing. The shell keeps the context for its whole life.
platform::GtkShellOptions display_shell_options(std::shared_ptr<const AppContext> context,
                                                std::optional<std::filesystem::path> local_data,
                                                std::vector<std::string> argv);

// The check of every page call against the access rules: the program's own commands for local pages,
// the granted built-in operations for local pages of the four windows.
platform::CallAuthorizer page_call_check(std::shared_ptr<const AccessAuthority> access);

// What the shells' application operations report of this program.
platform::ShellAppInfo shell_app_info(const AppContext& context);

// The headless shell's share: the same access check (a line's "window" names the calling page's
// window; its page counts as served by the shell) and the application's facts.
void fill_headless_options(platform::HeadlessOptions& options, const AppContext& context);

}  // namespace velmora::desktop
