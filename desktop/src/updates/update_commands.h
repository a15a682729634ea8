// The update check's commands: the check and opening the download.
#pragma once

#include "desktop/src/command/command_adapter.h"

namespace velmora::desktop::update_commands {

CommandResult check_for_update(const CommandArgs& args);
CommandResult open_update_download(const CommandArgs& args);

}  // namespace velmora::desktop::update_commands
