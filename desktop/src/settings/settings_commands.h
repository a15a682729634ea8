// The desktop settings' commands.
#pragma once

#include "desktop/src/command/command_adapter.h"

namespace velmora::desktop::settings_commands {

CommandResult get_desktop_settings(const CommandArgs& args);
CommandResult set_auto_update_enabled(const CommandArgs& args);

}  // namespace velmora::desktop::settings_commands
