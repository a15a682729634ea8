// The dashboard's commands: the cache refresh and the reads of each cached section.
#pragma once

#include "desktop/src/command/command_adapter.h"

namespace velmora::desktop::dashboard_commands {

CommandResult refresh_dashboard_cache(const CommandArgs& args);
CommandResult get_cached_account_summary(const CommandArgs& args);
CommandResult get_cached_usage(const CommandArgs& args);
CommandResult get_cached_notifications(const CommandArgs& args);
CommandResult get_cached_store_data(const CommandArgs& args);
CommandResult get_cached_profile_data(const CommandArgs& args);
CommandResult get_ai_session_status(const CommandArgs& args);

}  // namespace velmora::desktop::dashboard_commands
