// The application asset cache's commands: look-up, resolve and prune.
#pragma once

#include "desktop/src/command/command_adapter.h"

namespace velmora::desktop::app_cache_commands {

CommandResult get_cached_asset(const CommandArgs& args);
CommandResult resolve_cached_asset(const CommandArgs& args);
CommandResult cleanup_app_cache(const CommandArgs& args);

}  // namespace velmora::desktop::app_cache_commands
